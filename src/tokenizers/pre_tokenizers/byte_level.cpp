/*
 * Builds the byte-level pre-tokenizer from its JSON fields and runs it in three steps. An optional
 * space goes in front, then the GPT-2 style expression splits the text with each match kept as its
 * own piece, then every byte is rewritten as one printable character. That character comes from a
 * fixed 256-entry table, which is built on first use and shared by ByteLevel::apply and
 * append_byte_level.
 */
#include "tokenizers/pre_tokenizers/byte_level.h"

#include <array>

#include "tokenizers/json_fields.h"
#include "tokenizers/unicode.h"

namespace tokenizers::pre_tokenizers {

namespace {

// Contractions, then optionally space-led runs of letters, of digits or of other non-space
// characters, then white space; the leading ' ?' keeps a space attached to the word that follows
// it.
constexpr std::string_view kSplit =
    "'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)|\\s+";

// The printable bytes stand for themselves; the others take code points from U+0100 up, in
// byte order.
struct ByteTable {
  std::array<std::array<char, 3>, 256> utf8{};
  std::array<unsigned char, 256> length{};
  ByteTable() {
    char32_t next = 256;
    for (int b = 0; b < 256; ++b) {
      // Byte 0 is the first non-printable byte, so it takes U+0100; the 33 bytes 0 to 32 take
      // U+0100 to U+0120, so a space becomes U+0120. Every entry encodes to one or two UTF-8
      // bytes.
      const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || b >= 0xAE;
      const char32_t cp = printable ? static_cast<char32_t>(b) : next++;
      std::string s;
      unicode::append(s, cp);
      length[b] = static_cast<unsigned char>(s.size());
      for (std::size_t i = 0; i < s.size(); ++i) utf8[b][i] = s[i];
    }
  }
};

// A function-local static is built once, on the first call, and its initialization is thread-safe
// by the language's rules.
const ByteTable& byte_table() {
  static const ByteTable table;
  return table;
}

}  // namespace

void append_byte_level(std::string_view text, std::string& out) {
  const ByteTable& t = byte_table();
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    out.append(t.utf8[b].data(), t.length[b]);
  }
}

std::expected<ByteLevel, std::string> ByteLevel::from_json(const tavo_json::Value& v) {
  Fields f(v, "pre-tokenizer `ByteLevel`");
  auto add = f.boolean_or("add_prefix_space", true);
  if (!add) return std::unexpected(add.error());
  auto trim = f.boolean_or("trim_offsets", true);
  if (!trim) return std::unexpected(trim.error());
  auto use_regex = f.boolean_or("use_regex", true);
  if (!use_regex) return std::unexpected(use_regex.error());
  ByteLevel b;
  b.add_prefix_space = *add;
  if (*use_regex) {
    auto r = Regex::create(kSplit);
    if (!r) return std::unexpected(r.error());
    b.split = std::move(*r);
  }
  return b;
}

void ByteLevel::apply(PreTokenizedString& p) const {
  // The space is added before splitting so the expression's ' ?' attaches it to the first word.
  // The third argument is ignored, so each text the rewrite is given gets the space unless it
  // already starts with one.
  if (add_prefix_space) {
    p.rewrite([](std::string_view text, std::string& out, bool) {
      if (!text.starts_with(' ')) out.push_back(' ');
      out += text;
    });
  }
  if (split) {
    p.split_matches(
        [&](std::string_view t, std::vector<Match>& out) { split->find_matches(t, out); },
        SplitBehavior::Isolated);
  }
  p.rewrite([](std::string_view text, std::string& out, bool) { append_byte_level(text, out); });
}

}  // namespace tokenizers::pre_tokenizers
