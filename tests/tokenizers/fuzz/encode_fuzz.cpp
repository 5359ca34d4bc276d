// libFuzzer target for Tokenizer::encode and encode_pair over raw bytes. Built only with
// -DTAVO_BUILD_FUZZ=ON and clang (see tests/tokenizers/CMakeLists.txt). The first input byte
// picks one of the tokenizer definitions in tests/tokenizers/data/definitions, the rest is the
// text; the second half of the text is also the second side of a pair.
// Every answer must agree with the UTF-8 check: success exactly for well-formed text, and for
// other text the error that names its first bad byte.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/utf8.h"
#include "tokenizers/tokenizer.h"

namespace {

std::vector<tokenizers::Tokenizer> load_all() {
  namespace fs = std::filesystem;
  std::vector<fs::path> paths;
  const fs::path dir = fs::path(TAVO_SOURCE_DIR) / "tests/tokenizers/data/definitions";
  for (const auto& e : fs::directory_iterator(dir)) {
    if (!e.path().stem().string().starts_with("trunc-only")) paths.push_back(e.path());
  }
  std::sort(paths.begin(), paths.end());
  std::vector<tokenizers::Tokenizer> out;
  for (const auto& p : paths) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    auto tok = tokenizers::Tokenizer::from_json(nlohmann::json::parse(text.str()));
    if (!tok) std::abort();
    out.push_back(std::move(*tok));
  }
  return out;
}

void expect(bool ok) {
  if (!ok) std::abort();
}

template <class Result>
void check(const Result& r, std::string_view text, std::string_view suffix) {
  const std::size_t bad = tavo_json::first_invalid_utf8(text);
  if (bad == std::string_view::npos) {
    expect(r.has_value());
  } else {
    expect(!r.has_value() &&
           r.error() == "invalid UTF-8 at byte " + std::to_string(bad) + std::string(suffix));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<tokenizers::Tokenizer> all = load_all();
  if (size == 0) return 0;
  const tokenizers::Tokenizer& tok = all[data[0] % all.size()];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  check(tok.encode(text), text, "");
  const std::string_view first = text.substr(0, text.size() / 2);
  const std::string_view second = text.substr(text.size() / 2);
  auto pair = tok.encode_pair(first, second);
  if (tavo_json::first_invalid_utf8(first) != std::string_view::npos) {
    check(pair, first, " of the first text");
  } else {
    check(pair, second, " of the second text");
  }
  return 0;
}
