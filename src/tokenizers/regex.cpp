#include "tokenizers/regex.h"

#include <dlfcn.h>
#include <oniguruma.h>

#include <mutex>

#include "tokenizers/unicode.h"

namespace tokenizers {

namespace {

// Oniguruma is opened privately (RTLD_LOCAL) rather than linked: its library also exports the
// POSIX names regcomp, regexec and regfree, which would otherwise replace the C library's for the
// whole process.
struct Onig {
  decltype(&onig_initialize) initialize;
  decltype(&onig_new) create;
  decltype(&onig_free) free;
  decltype(&onig_search) search;
  decltype(&onig_region_new) region_new;
  decltype(&onig_region_free) region_free;
  decltype(&onig_region_clear) region_clear;
  decltype(&onig_error_code_to_str) error_text;
  OnigEncoding utf8;
  OnigSyntaxType* syntax;
  bool ok = false;
};

const Onig& onig() {
  static const Onig lib = [] {
    Onig o{};
    void* h = dlopen("libonig.so.5", RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) return o;
    auto sym = [&](const char* name) { return dlsym(h, name); };
    o.initialize = reinterpret_cast<decltype(o.initialize)>(sym("onig_initialize"));
    o.create = reinterpret_cast<decltype(o.create)>(sym("onig_new"));
    o.free = reinterpret_cast<decltype(o.free)>(sym("onig_free"));
    o.search = reinterpret_cast<decltype(o.search)>(sym("onig_search"));
    o.region_new = reinterpret_cast<decltype(o.region_new)>(sym("onig_region_new"));
    o.region_free = reinterpret_cast<decltype(o.region_free)>(sym("onig_region_free"));
    o.region_clear = reinterpret_cast<decltype(o.region_clear)>(sym("onig_region_clear"));
    o.error_text = reinterpret_cast<decltype(o.error_text)>(sym("onig_error_code_to_str"));
    o.utf8 = static_cast<OnigEncoding>(sym("OnigEncodingUTF8"));
    auto* syntax = static_cast<OnigSyntaxType**>(sym("OnigDefaultSyntax"));
    o.syntax = syntax != nullptr ? *syntax : nullptr;
    o.ok = o.initialize && o.create && o.free && o.search && o.region_new && o.region_free &&
           o.region_clear && o.error_text && o.utf8 && o.syntax;
    if (o.ok) {
      OnigEncoding encodings[] = {o.utf8};
      o.initialize(encodings, 1);
    }
    return o;
  }();
  return lib;
}

}  // namespace

struct Regex::Compiled {
  regex_t* reg = nullptr;
  ~Compiled() {
    if (reg != nullptr) onig().free(reg);
  }
};

namespace {

// One match region per thread, reused by every search on that thread.
struct RegionHolder {
  OnigRegion* region = onig().region_new();
  ~RegionHolder() { onig().region_free(region, 1); }
};

OnigRegion* thread_region() {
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
      i += rest[2] == '^' ? 8 : 7;
    } else {
      out.append(pattern.substr(i, 2));  // any other escape, kept whole
      ++i;
    }
  }
  return out;
}

}  // namespace

std::expected<Regex, std::string> Regex::create(std::string_view source) {
  const Onig& lib = onig();
  if (!lib.ok) return std::unexpected(std::string("the Oniguruma library libonig.so.5 cannot be opened"));
  const std::string spelled = spell_out_word_class(source);
  const std::string_view pattern = spelled;
  auto compiled = std::make_shared<Compiled>();
  OnigErrorInfo info;
  const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
  const int r = lib.create(&compiled->reg, p, p + pattern.size(), ONIG_OPTION_NONE, lib.utf8,
                           lib.syntax, &info);
  if (r != ONIG_NORMAL) {
    compiled->reg = nullptr;
    OnigUChar message[ONIG_MAX_ERROR_MESSAGE_LEN];
    lib.error_text(message, r, &info);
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
    onig().region_clear(region);
    const int r = onig().search(compiled_->reg, begin, end, begin + search_from, end, region,
                              ONIG_OPTION_NONE);
    if (r < 0) break;  // ONIG_MISMATCH, or a search error: no further matches
    const auto s = static_cast<std::size_t>(region->beg[0]);
    const auto e = static_cast<std::size_t>(region->end[0]);
    if (s == e && have_last_match && last_match_end == e) {
      if (search_from >= text.size()) break;
      search_from += unicode::sequence_length(static_cast<unsigned char>(text[search_from]));
      continue;
    }
    search_from = e;
    have_last_match = true;
    last_match_end = e;
    if (previous != s) out.push_back({std::uint32_t(previous), std::uint32_t(s), false});
    out.push_back({std::uint32_t(s), std::uint32_t(e), true});
    previous = e;
  }
  if (previous != text.size()) {
    out.push_back({std::uint32_t(previous), std::uint32_t(text.size()), false});
  }
}

}  // namespace tokenizers
