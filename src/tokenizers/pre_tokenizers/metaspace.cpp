/*
 * Reads the Metaspace settings and applies them in two steps. First a rewrite turns each space
 * into the replacement character and may put one in front; then, if split is on, the text is cut
 * before every replacement. from_json rejects an add_prefix_space that contradicts prepend_scheme,
 * so both steps follow one prepend rule.
 */
#include "tokenizers/pre_tokenizers/metaspace.h"

#include "tokenizers/json_fields.h"
#include "tokenizers/unicode.h"

namespace tokenizers::pre_tokenizers {

std::expected<Metaspace, std::string> Metaspace::from_json(const tavo_json::Value& v) {
  Fields f(v, "pre-tokenizer `Metaspace`");
  auto rep = f.string("replacement");
  if (!rep) return std::unexpected(rep.error());
  // The replacement must be exactly one character. Its code point is kept for matching and its
  // UTF-8 text for writing.
  if (rep->empty() || unicode::count_chars(*rep) != 1) {
    return std::unexpected(f.invalid("replacement", "must be one character"));
  }
  Metaspace m;
  std::size_t pos = 0;
  m.replacement = unicode::next(*rep, pos);
  m.replacement_utf8 = std::string(*rep);
  // The scheme defaults to always; the older add_prefix_space may only agree with it (false
  // goes with never alone).
  if (const auto* scheme = f.find_non_null("prepend_scheme")) {
    // A non-string scheme becomes the empty name and is rejected below, with its JSON shown.
    const std::string s = scheme->is_string() ? scheme->get<std::string>() : std::string();
    if (s == "always") {
      m.prepend = Prepend::Always;
    } else if (s == "first") {
      m.prepend = Prepend::First;
    } else if (s == "never") {
      m.prepend = Prepend::Never;
    } else {
      return std::unexpected(f.where() + ": unknown prepend_scheme " + scheme->dump() +
                             ", expected one of `always`, `first`, `never`");
    }
  }
  auto add = f.boolean_or("add_prefix_space", true);
  if (!add) return std::unexpected(add.error());
  // This is read after the scheme so the check sees it; with no scheme, the default Always makes
  // add_prefix_space false an error.
  if (!*add && m.prepend != Prepend::Never) {
    return std::unexpected(f.where() + ": add_prefix_space does not match declared prepend_scheme");
  }
  auto split = f.boolean_or("split", true);
  if (!split) return std::unexpected(split.error());
  m.split = *split;
  return m;
}

void Metaspace::apply(PreTokenizedString& p) const {
  p.rewrite([&](std::string_view text, std::string& out, bool at_origin) {
    // Spaces are replaced first, so a leading space counts as a leading replacement.
    const bool starts_with_replacement =
        text.starts_with(replacement_utf8) || text.starts_with(' ');
    // Empty text gets nothing, and First prepends only to text at the start of the original input.
    if (!starts_with_replacement && !text.empty() &&
        (prepend == Prepend::Always || (prepend == Prepend::First && at_origin))) {
      out += replacement_utf8;
    }
    // Replacing byte by byte works because 0x20 never occurs inside a multi-byte UTF-8 sequence.
    // Example with Always: "hi there" becomes "▁hi▁there".
    for (char c : text) {
      if (c == ' ') {
        out += replacement_utf8;
      } else {
        out.push_back(c);
      }
    }
  });
  if (!split) return;
  // MergedWithNext keeps each replacement with the text after it, so "▁hi▁there" gives "▁hi" and
  // "▁there".
  p.split_matches(
      [&](std::string_view t, std::vector<Match>& out) {
        find_char_matches(t, [&](char32_t c) { return c == replacement; }, out);
      },
      SplitBehavior::MergedWithNext);
}

}  // namespace tokenizers::pre_tokenizers
