/*
 * Reads the Prepend text from JSON and implements Nmt, which rewrites the text one character at a
 * time through rewrite_chars: listed control characters are dropped, listed line breaks and
 * invisible characters become an ASCII space, and all others are copied.
 */
#include "tokenizers/normalizers/prepend.h"

#include "tokenizers/json_fields.h"
#include "tokenizers/unicode.h"

namespace tokenizers::normalizers {

std::expected<Prepend, std::string> Prepend::from_json(const tavo_json::Value& v) {
  Fields f(v, "normalizer `Prepend`");
  auto p = f.string("prepend");
  if (!p) return std::unexpected(p.error());
  return Prepend{std::string(*p)};
}

void Nmt::apply(NormalizedString& s) const {
  rewrite_chars(s, [](char32_t c, std::string_view bytes, std::string& out) {
    const bool dropped = (c >= 0x01 && c <= 0x08) || c == 0x0B || (c >= 0x0E && c <= 0x1F) ||
                         c == 0x7F || c == 0x8F || c == 0x9F;
    if (dropped) return;
    // Tab, newline, form feed and carriage return are outside the dropped set, so they reach this
    // test and each becomes one space.
    if (c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x1680 ||
        (c >= 0x200B && c <= 0x200F) || c == 0x2028 || c == 0x2029 || c == 0x2581 ||
        c == 0xFEFF || c == 0xFFFD) {
      out.push_back(' ');
    } else {
      out += bytes;
    }
  });
}

}  // namespace tokenizers::normalizers
