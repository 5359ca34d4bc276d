/*
 * Implements the pre-tokenizers that cut text by character class. Each one either passes
 * PreTokenizedString::split a scanner or passes split_matches a finder of single-character matches
 * plus a split behavior. The scanner walks the UTF-8 text and emits the byte ranges [begin, end)
 * of the pieces to keep. parse_behavior turns a behavior name from JSON into a SplitBehavior and
 * is shared with Split.
 */
#include "tokenizers/pre_tokenizers/char_classes.h"

#include "tokenizers/json_fields.h"
#include "tokenizers/unicode.h"

namespace tokenizers::pre_tokenizers {

void Bert::apply(PreTokenizedString& p) const {
  // Equal to splitting on white space (removed), then on punctuation (isolated), in one pass.
  p.split([](std::string_view text, auto&& emit) {
    // word is where the current word began; each space or punctuation character closes it, even
    // when that leaves an empty range.
    std::uint32_t word = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
      const auto start = static_cast<std::uint32_t>(pos);
      const auto b = static_cast<unsigned char>(text[pos]);
      bool space;
      bool punct;
      // ASCII is classed inline without decoding: tab to carriage return and the space are white
      // space, and every printable character other than letters and digits is punctuation.
      if (b < 0x80) {
        ++pos;
        space = b == ' ' || (b >= 0x09 && b <= 0x0D);
        punct = !space && ((b >= 33 && b <= 47) || (b >= 58 && b <= 64) ||
                           (b >= 91 && b <= 96) || (b >= 123 && b <= 126));
      } else {
        const char32_t c = unicode::next(text, pos);
        space = unicode::is_whitespace(c);
        punct = !space && unicode::is_punctuation(c);
      }
      // Example: "a, b" emits [0,1) "a" and [1,2) "," at the comma, the empty [2,2) at the space,
      // and [3,4) "b" after the loop.
      if (space || punct) {
        emit(word, start);
        if (punct) emit(start, static_cast<std::uint32_t>(pos));
        word = static_cast<std::uint32_t>(pos);
      }
    }
    emit(word, static_cast<std::uint32_t>(text.size()));
  });
}

void Whitespace::apply(PreTokenizedString& p) const {
  p.split([](std::string_view text, auto&& emit) {
    enum Kind { Space, Word, Other };
    std::uint32_t run = 0;
    // Starting in Space means leading white space emits nothing.
    Kind kind = Space;
    std::size_t pos = 0;
    while (pos < text.size()) {
      const auto start = static_cast<std::uint32_t>(pos);
      const char32_t c = unicode::next(text, pos);
      const Kind k = unicode::is_word(c) ? Word : unicode::is_whitespace(c) ? Space : Other;
      // A change of class closes the previous run unless that run was white space. Example: "ab,
      // c" emits [0,2) "ab" and [2,3) ",", then [4,5) "c" after the loop.
      if (k != kind) {
        if (kind != Space) emit(run, start);
        run = start;
        kind = k;
      }
    }
    if (kind != Space) emit(run, static_cast<std::uint32_t>(text.size()));
  });
}

void WhitespaceSplit::apply(PreTokenizedString& p) const {
  p.split([](std::string_view text, auto&& emit) {
    std::uint32_t word = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
      const auto start = static_cast<std::uint32_t>(pos);
      // Every white-space character ends the word, so two spaces in a row leave an empty range
      // between them.
      if (unicode::is_whitespace(unicode::next(text, pos))) {
        emit(word, start);
        word = static_cast<std::uint32_t>(pos);
      }
    }
    emit(word, static_cast<std::uint32_t>(text.size()));
  });
}

std::expected<SplitBehavior, std::string> parse_behavior(const tavo_json::Value& v,
                                                         const std::string& where) {
  // Names match exactly and case-sensitively; a non-string value falls through to the error, which
  // shows the value as JSON.
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s == "Removed") return SplitBehavior::Removed;
    if (s == "Isolated") return SplitBehavior::Isolated;
    if (s == "MergedWithPrevious") return SplitBehavior::MergedWithPrevious;
    if (s == "MergedWithNext") return SplitBehavior::MergedWithNext;
    if (s == "Contiguous") return SplitBehavior::Contiguous;
  }
  return std::unexpected(where + ": unknown split behavior " + v.dump() +
                         ", expected one of `Removed`, `Isolated`, `MergedWithPrevious`, "
                         "`MergedWithNext`, `Contiguous`");
}

std::expected<Punctuation, std::string> Punctuation::from_json(const tavo_json::Value& v) {
  Fields f(v, "pre-tokenizer `Punctuation`");
  // A missing or null behavior keeps the default, Isolated.
  const auto* b = f.find_non_null("behavior");
  if (b == nullptr) return Punctuation{};
  auto behavior = parse_behavior(*b, f.where());
  if (!behavior) return std::unexpected(behavior.error());
  return Punctuation{*behavior};
}

void Punctuation::apply(PreTokenizedString& p) const {
  p.split_matches(
      [](std::string_view t, std::vector<Match>& out) {
        find_char_matches(t, unicode::is_bert_punctuation, out);
      },
      behavior);
}

std::expected<Digits, std::string> Digits::from_json(const tavo_json::Value& v) {
  Fields f(v, "pre-tokenizer `Digits`");
  auto individual = f.boolean_or("individual_digits", false);
  if (!individual) return std::unexpected(individual.error());
  return Digits{*individual};
}

void Digits::apply(PreTokenizedString& p) const {
  p.split_matches(
      [](std::string_view t, std::vector<Match>& out) {
        find_char_matches(t, unicode::is_numeric, out);
      },
      individual_digits ? SplitBehavior::Isolated : SplitBehavior::Contiguous);
}

}  // namespace tokenizers::pre_tokenizers
