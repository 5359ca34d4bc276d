#include "tokenizers/normalizers/strip.h"

#include "tokenizers/json_fields.h"
#include "tokenizers/unicode.h"

namespace tokenizers::normalizers {

std::expected<Strip, std::string> Strip::from_json(const tavo_json::Value& v) {
  Fields f(v, "normalizer `Strip`");
  auto left = f.boolean_or("strip_left", true);
  if (!left) return std::unexpected(left.error());
  auto right = f.boolean_or("strip_right", true);
  if (!right) return std::unexpected(right.error());
  return Strip{*left, *right};
}

void Strip::apply(NormalizedString& s) const {
  const std::string_view t = s.text;
  std::size_t begin = 0;
  std::size_t end = t.size();
  if (left) {
    while (begin < end) {
      std::size_t pos = begin;
      if (!unicode::is_whitespace(unicode::next(t, pos))) break;
      begin = pos;
    }
  }
  if (right) {
    while (end > begin) {
      std::size_t start = end - 1;
      while (start > begin && (static_cast<unsigned char>(t[start]) & 0xC0) == 0x80) --start;
      std::size_t pos = start;
      if (!unicode::is_whitespace(unicode::next(t, pos))) break;
      end = start;
    }
  }
  if (begin > 0 && begin < t.size()) s.at_origin = false;
  s.text.erase(end);
  s.text.erase(0, begin);
}

void StripAccents::apply(NormalizedString& s, bool decompose) const {
  if (unicode::is_ascii(s.text)) return;
  if (decompose) unicode::normalize(s.text, unicode::Form::Nfd, s.scratch);
  std::string& out = s.scratch;
  out.clear();
  const std::string_view in = s.text;
  std::size_t pos = 0;
  bool first = true;
  while (pos < in.size()) {
    const std::size_t start = pos;
    const char32_t c = unicode::next(in, pos);
    if (unicode::is_mark_nonspacing(c)) {
      if (first) s.at_origin = false;
    } else {
      out.append(in.substr(start, pos - start));
    }
    first = false;
  }
  s.commit();
}

void lowercase_into(NormalizedString& s) {
  std::string& out = s.scratch;
  out.clear();
  out.reserve(s.text.size());
  const std::string_view in = s.text;
  std::size_t pos = 0;
  while (pos < in.size()) {
    const auto b = static_cast<unsigned char>(in[pos]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b));
      ++pos;
      continue;
    }
    unicode::append_lowercase(out, unicode::next(in, pos));
  }
  s.commit();
}

void Lowercase::apply(NormalizedString& s) const { lowercase_into(s); }

}  // namespace tokenizers::normalizers
