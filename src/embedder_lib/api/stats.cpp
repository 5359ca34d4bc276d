/*
 * Turns a statm-style file into resident bytes: get_process_memory reads the whole file and gives
 * 0 when it cannot be opened, read or is not valid UTF-8; otherwise resident_bytes_from_statm
 * parses the text.
 */
#include "embedder_lib/api/stats.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <string>

#include "embedder_lib/utf8.h"

namespace tavo_embedder_lib::api::stats {
namespace {

constexpr std::uint64_t kPageSize = 4096;

bool is_space(char c) {
  // Space plus the ASCII controls tab through carriage return, so a newline also separates fields.
  return c == ' ' || (c >= '\t' && c <= '\r');
}

}  // namespace

std::uint64_t resident_bytes_from_statm(std::string_view text) {
  std::string_view fields[2];
  std::size_t found = 0;
  std::size_t i = 0;
  while (found < 2) {
    while (i < text.size() && is_space(text[i])) ++i;
    // Fewer than two fields, as in empty text or "1000", gives 0.
    if (i == text.size()) return 0;
    const std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    fields[found++] = text.substr(start, i - start);
  }
  std::string_view pages = fields[1];
  if (pages.starts_with('+')) pages.remove_prefix(1);
  if (pages.empty() || pages.front() < '0' || pages.front() > '9') return 0;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(pages.data(), pages.data() + pages.size(), value);
  // A count too large for 64 bits, or a field such as "12k", fails here and gives 0.
  if (ec != std::errc{} || end != pages.data() + pages.size()) return 0;
  // "1000 250 30" gives 250 * 4096 = 1024000.
  return value * kPageSize;
}

std::uint64_t get_process_memory(const char* statm_path) {
  std::ifstream in(statm_path, std::ios::binary);
  if (!in) return 0;
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad() || !is_valid_utf8(text)) return 0;
  return resident_bytes_from_statm(text);
}

std::uint64_t get_process_memory() {
  return get_process_memory("/proc/self/statm");
}

}  // namespace tavo_embedder_lib::api::stats
