#pragma once
// Reading the tokenizer tests' own data (tests/tokenizers/data) and the shared fixtures.
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace tokenizers::testing {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A test parameter as a test name: every character that is not a letter or digit becomes "_".
inline std::string param_name(std::string s) {
  for (char& c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return s;
}

inline nlohmann::json own_data(const std::string& name) {
  return nlohmann::json::parse(
      read_file(std::filesystem::path(TAVO_SOURCE_DIR) / "tests/tokenizers/data" / name));
}

// A file below ../shared/fixtures, or nothing when the shared folder is absent.
inline std::optional<std::filesystem::path> shared_fixture(const std::string& relative) {
  const auto path = std::filesystem::path(TAVO_SHARED_DIR) / "fixtures" / relative;
  if (!std::filesystem::exists(path)) return std::nullopt;
  return path;
}

}  // namespace tokenizers::testing
