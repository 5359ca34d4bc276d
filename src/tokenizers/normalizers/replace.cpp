/*
 * Parses the pattern shared by Replace and Split, builds Replace from JSON, and applies it by
 * rebuilding the text from the pattern's match list in the scratch buffer. find_matches covers the
 * text with ranges marked as match or not; matched ranges become the content, the rest is copied,
 * and commit moves the result into place.
 */
#include "tokenizers/normalizers/replace.h"

#include <vector>

#include "tokenizers/json_fields.h"
#include "tokenizers/kept_buffers.h"

namespace tokenizers::normalizers {

std::expected<Regex, std::string> parse_pattern(const tavo_json::Value& v,
                                                const std::string& where) {
  if (v.is_object() && v.size() == 1) {
    const std::string& kind = v.begin().key();
    const auto& value = v.begin().value();
    if (value.is_string()) {
      const auto& text = value.get_ref<const std::string&>();
      // Starts as an error so that r holds a value before a branch assigns it; every branch below
      // either assigns it or returns.
      std::expected<Regex, std::string> r = std::unexpected(std::string());
      if (kind == "String") {
        r = Regex::literal(text);
      } else if (kind == "Regex") {
        r = Regex::create(text);
      } else {
        return std::unexpected(where + ": unknown pattern kind `" + kind +
                               "`, expected `String` or `Regex`");
      }
      if (!r) return std::unexpected(where + ": " + r.error());
      return r;
    }
  }
  // Reached when the value is not a one-member object whose member is a string.
  return std::unexpected(where +
                         ": field `pattern` must be {\"String\": text} or {\"Regex\": text}");
}

std::expected<Replace, std::string> Replace::from_json(const tavo_json::Value& v) {
  Fields f(v, "normalizer `Replace`");
  const auto* pattern = f.find("pattern");
  if (pattern == nullptr) return std::unexpected(f.missing("pattern"));
  auto content = f.string("content");
  if (!content) return std::unexpected(content.error());
  auto regex = parse_pattern(*pattern, f.where());
  if (!regex) return std::unexpected(regex.error());
  return Replace{std::move(*regex), std::string(*content)};
}

void Replace::apply(NormalizedString& s) const {
  // One match vector per thread is reused across calls, and the guard on the next line keeps its
  // capacity bounded after a long text.
  thread_local std::vector<Match> matches;
  const KeepBoundedOnExit bounded(matches);
  matches.clear();
  pattern.find_matches(s.text, matches);
  std::string& out = s.scratch;
  out.clear();
  out.reserve(s.text.size());
  for (const Match& m : matches) {
    if (m.is_match) {
      // A non-empty match at the very start replaced by nothing removes the segment's first bytes,
      // so the text no longer begins at the input's origin; e.g. pattern " " with empty content on
      // " ab" gives "ab" and clears at_origin.
      if (m.start == 0 && content.empty() && m.end > 0) s.at_origin = false;
      out += content;
    } else {
      out.append(s.text, m.start, m.end - m.start);
    }
  }
  s.commit();
}

}  // namespace tokenizers::normalizers
