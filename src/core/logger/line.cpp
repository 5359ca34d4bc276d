#include "core/logger/line.h"

#include <fmt/format.h>

namespace tavolib_core::logger {
namespace {

// Length of the White_Space character at the start of `s`, or 0 when there is none.
// White_Space: U+0009-000D, U+0020, U+0085, U+00A0, U+1680, U+2000-200A, U+2028, U+2029,
// U+202F, U+205F, U+3000.
std::size_t white_space_length(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (b(0) == 0x20 || (b(0) >= 0x09 && b(0) <= 0x0D)) return 1;
  if (s.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() < 3) return 0;
  if (b(0) == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;
  if (b(0) == 0xE2 && b(1) == 0x80 &&
      (b(2) <= 0x8A ? b(2) >= 0x80 : b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
    return 3;
  if (b(0) == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;
  if (b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;
  return 0;
}

}  // namespace

void append_tags(std::string& out, std::span<const std::string> tags) {
  if (tags.empty()) {
    out += '-';
    return;
  }
  for (std::size_t t = 0; t < tags.size(); ++t) {
    if (t > 0) out += ',';
    std::string_view tag = tags[t];
    while (!tag.empty()) {
      if (tag[0] == ',') {
        tag.remove_prefix(1);
        continue;
      }
      if (const std::size_t ws = white_space_length(tag); ws > 0) {
        tag.remove_prefix(ws);
        continue;
      }
      out += tag[0];
      tag.remove_prefix(1);
    }
  }
}

void append_escaped_message(std::string& out, std::string_view message) {
  std::size_t i = 0;
  while (i < message.size()) {
    const std::size_t plain = message.find_first_of("\t\r\n", i);
    out.append(message.substr(i, plain == std::string_view::npos ? plain : plain - i));
    if (plain == std::string_view::npos) return;
    const char c = message[plain];
    i = plain + 1;
    if (c == '\t') {
      out += ' ';
      continue;
    }
    out += "[BR]";
    if (c == '\r' && i < message.size() && message[i] == '\n') ++i;
  }
}

std::string format_line(std::uint32_t epoch, std::uint32_t aux, std::uint8_t level,
                        std::span<const std::string> tags, std::string_view message) {
  std::string line;
  line.reserve(32 + message.size() + message.size() / 8);
  fmt::format_to(std::back_inserter(line), "{}\t{}\t{}\t", epoch, aux, level);
  append_tags(line, tags);
  line += '\t';
  append_escaped_message(line, message);
  line += '\n';
  return line;
}

}  // namespace tavolib_core::logger
