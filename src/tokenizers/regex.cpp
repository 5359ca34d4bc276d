/*
 * Wraps Oniguruma regular expressions compiled for UTF-8. create rewrites the \p{Word} spellings
 * and compiles the pattern once; the compiled form is shared through a shared_ptr, so copies of a
 * Regex use the same regex_t. literal escapes a string and then goes through create. find_matches
 * splits a text into alternating unmatched and matched byte ranges that cover it end to end. It
 * uses a per-thread match region, so searches on different threads do not share state.
 */
#include "tokenizers/regex.h"

#include <oniguruma.h>

#include <mutex>

#include "tokenizers/unicode.h"

namespace tokenizers {

// Owns the compiled expression and frees it when the last Regex sharing it goes away.
struct Regex::Compiled {
  regex_t* reg = nullptr;
  ~Compiled() {
    if (reg != nullptr) onig_free(reg);
  }
};

namespace {

void initialize_once() {
  static std::once_flag flag;
  // The library is set up for UTF-8 once per process, before the first compile.
  std::call_once(flag, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
}

// One match region per thread, reused by every search on that thread.
struct RegionHolder {
  OnigRegion* region = onig_region_new();
  ~RegionHolder() { onig_region_free(region, 1); }
};

OnigRegion* thread_region() {
  // The region is created on a thread's first search and freed, with its contents, when the thread
  // ends.
  thread_local RegionHolder holder;
  return holder.region;
}

// The reference library's regular expressions take \p{Word} to be \w, which in the system
// library is a larger class than its own \p{Word} (connector punctuation, superscripts); so
// \p{Word}, \P{Word} and \p{^Word} are written as \w and \W before compiling.
std::string spell_out_word_class(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size());
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // A lone trailing backslash is copied as it is.
    if (pattern[i] != '\\' || i + 1 >= pattern.size()) {
      out.push_back(pattern[i]);
      continue;
    }
    const std::string_view rest = pattern.substr(i + 1);
    if (rest.starts_with("p{Word}")) {
      out += "\\w";
      i += 7;
    } else if (rest.starts_with("P{Word}") || rest.starts_with("p{^Word}")) {
      out += "\\W";
      // rest[2] tells P{Word} (W) from p{^Word} (^); the loop's ++i then steps past the closing
      // brace.
      i += rest[2] == '^' ? 8 : 7;
    } else {
      // Keeping escape pairs whole means that an escaped backslash followed by p{Word} is not
      // rewritten.
      out.append(pattern.substr(i, 2));  // any other escape, kept whole
      ++i;
    }
  }
  return out;
}

}  // namespace

std::expected<Regex, std::string> Regex::create(std::string_view source) {
  initialize_once();
  const std::string spelled = spell_out_word_class(source);
  const std::string_view pattern = spelled;
  auto compiled = std::make_shared<Compiled>();
  OnigErrorInfo info;
  const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
  // The rewritten pattern is what gets compiled, but error messages quote the source as given.
  const int r = onig_new(&compiled->reg, p, p + pattern.size(), ONIG_OPTION_NONE,
                         ONIG_ENCODING_UTF8, OnigDefaultSyntax, &info);
  if (r != ONIG_NORMAL) {
    // The pointer is cleared so the Compiled destructor frees nothing after a failed compile.
    compiled->reg = nullptr;
    OnigUChar message[ONIG_MAX_ERROR_MESSAGE_LEN];
    onig_error_code_to_str(message, r, &info);
    return std::unexpected("invalid regular expression `" + std::string(source) +
                           "`: " + reinterpret_cast<const char*>(message));
  }
  return Regex(std::move(compiled));
}

std::expected<Regex, std::string> Regex::literal(std::string_view literal) {
  std::string escaped;
  escaped.reserve(literal.size() * 2);
  for (char c : literal) {
    switch (c) {
      // Each metacharacter gets a backslash in front. A backslash in the literal becomes a doubled
      // backslash, so the word-class rewrite in create leaves it alone.
      case '\\': case '.': case '+': case '*': case '?': case '(': case ')': case '|':
      case '[': case ']': case '{': case '}': case '^': case '$': case '#': case '&':
      case '-': case '~':
        escaped.push_back('\\');
        break;
      default:
        break;
    }
    escaped.push_back(c);
  }
  return create(escaped);
}

void Regex::find_matches(std::string_view text, std::vector<Match>& out) const {
  // Empty text still yields one empty unmatched range, so callers always get at least one entry.
  if (text.empty()) {
    out.push_back({0, 0, false});
    return;
  }
  OnigRegion* region = thread_region();
  const auto* begin = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = begin + text.size();
  std::size_t search_from = 0;
  std::size_t previous = 0;
  bool have_last_match = false;
  std::size_t last_match_end = 0;
  while (search_from <= text.size()) {
    onig_region_clear(region);
    const int r = onig_search(compiled_->reg, begin, end, begin + search_from, end, region,
                              ONIG_OPTION_NONE);
    if (r < 0) break;  // ONIG_MISMATCH, or a search error: no further matches
    const auto s = static_cast<std::size_t>(region->beg[0]);
    const auto e = static_cast<std::size_t>(region->end[0]);
    // An empty match exactly where the last match ended is skipped by stepping forward one UTF-8
    // character, so the search keeps moving. Example: a* over "ab" gives [0,1) matched, then skips
    // the empty match at 1. It then accepts the empty match at 2, which yields [1,2) unmatched and
    // [2,2) matched.
    if (s == e && have_last_match && last_match_end == e) {
      if (search_from >= text.size()) break;
      search_from += unicode::sequence_length(static_cast<unsigned char>(text[search_from]));
      continue;
    }
    search_from = e;
    have_last_match = true;
    last_match_end = e;
    // The gap before a match, if there is one, goes out as an unmatched range.
    if (previous != s) out.push_back({std::uint32_t(previous), std::uint32_t(s), false});
    out.push_back({std::uint32_t(s), std::uint32_t(e), true});
    previous = e;
  }
  // Any text after the last match closes the list as an unmatched range.
  if (previous != text.size()) {
    out.push_back({std::uint32_t(previous), std::uint32_t(text.size()), false});
  }
}

}  // namespace tokenizers
