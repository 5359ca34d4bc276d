/*
 * Parses TAVO_LOG directive lists into a Filter and answers per-event level checks with it. parse
 * splits on commas and hands each trimmed piece to parse_directive, whose rejection fails the
 * whole spec; the constructor then derives max_level_ from the list. enabled picks the longest
 * matching target prefix, and below_ceiling with write_ceiling_warning report directives asking
 * for levels under kStaticCeiling.
 */
#include "embedder_lib/logging/filter.h"

#include <cctype>

#include <fmt/format.h>

namespace tavo_embedder_lib::logging {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Level names and "off" (which sets `out` to nothing); false for an unknown word.
bool parse_threshold(std::string_view word, std::optional<Level>& out) {
  if (auto level = parse_level(word)) {
    out = *level;
    return true;
  }
  // Case-insensitive match of "off", which leaves `out` empty so the directive lets nothing
  // through.
  if (word.size() == 3 && std::tolower(static_cast<unsigned char>(word[0])) == 'o' &&
      std::tolower(static_cast<unsigned char>(word[1])) == 'f' &&
      std::tolower(static_cast<unsigned char>(word[2])) == 'f') {
    out.reset();
    return true;
  }
  return false;
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  for (unsigned char c : target) {
    // Rejects space, control bytes, DEL, '=', brackets, braces and double quotes; bytes from 0x80
    // up pass.
    if (c <= 0x20 || c == 0x7F || c == '=' || c == '[' || c == ']' || c == '{' || c == '}' ||
        c == '"')
      return false;
  }
  return true;
}

std::optional<Filter::Directive> parse_directive(std::string_view text) {
  const std::size_t eq = text.find('=');
  std::optional<Level> threshold;
  if (eq == std::string_view::npos) {
    // A bare level word such as "debug" applies to every target; any other bare word is a target
    // enabled at every level, so "tavo" gives target "tavo" at Trace.
    if (parse_threshold(text, threshold)) return Filter::Directive{std::string(text), "", threshold};
    if (!valid_target(text)) return std::nullopt;
    return Filter::Directive{std::string(text), std::string(text), Level::Trace};
  }
  const std::string_view target = trim(text.substr(0, eq));
  // Both sides are trimmed, so "tavo = warn" parses; an empty target such as "=warn" or an unknown
  // level fails the directive.
  if (!parse_threshold(trim(text.substr(eq + 1)), threshold) || !valid_target(target))
    return std::nullopt;
  return Filter::Directive{std::string(text), std::string(target), threshold};
}

}  // namespace

Filter::Filter(std::vector<Directive> directives) : directives_(std::move(directives)) {
  for (const Directive& d : directives_) {
    // Keeps the most verbose level seen and skips off directives: "warn,tavo=debug" gives Debug,
    // and the value stays absent when every directive is off.
    if (d.level && (!max_level_ || !at_least(*d.level, *max_level_))) max_level_ = d.level;
  }
}

std::optional<Filter> Filter::parse(std::string_view spec) {
  std::vector<Directive> directives;
  while (true) {
    const std::size_t comma = spec.find(',');
    const std::string_view piece = trim(spec.substr(0, comma));
    if (!piece.empty()) {
      auto directive = parse_directive(piece);
      if (!directive) return std::nullopt;
      directives.push_back(std::move(*directive));
    }
    if (comma == std::string_view::npos) break;
    spec.remove_prefix(comma + 1);
  }
  return Filter(std::move(directives));
}

Filter Filter::from_env_value(const std::optional<std::string>& value) {
  if (value) {
    if (auto parsed = parse(*value)) return std::move(*parsed);
  }
  // Cannot fail, since "info" is one valid directive; an unset and a malformed value both end
  // here.
  return *parse("info");
}

bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const Directive& d : directives_) {
    if (!target.starts_with(d.target)) continue;
    // The empty target is a prefix of every target, and >= lets a later directive replace an
    // earlier one of equal length. With "info,tavo=off", target "tavo::x" resolves to off and
    // "other" to info; matching is by raw prefix, so "tavo" also matches "tavox".
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  return best != nullptr && best->level && at_least(level, *best->level);
}

std::vector<std::string> Filter::below_ceiling() const {
  std::vector<std::string> texts;
  for (const Directive& d : directives_) {
    if (d.level && !compiled_in(*d.level)) texts.push_back(d.text);
  }
  return texts;
}

void write_ceiling_warning(std::FILE* out, const Filter& filter) {
  const std::vector<std::string> texts = filter.below_ceiling();
  if (texts.empty()) return;
  std::string text = fmt::format(
      "warning: some log filter directives enable levels that this build removed at compile time\n"
      "  directives below the static ceiling: {}\n"
      "  this build's static ceiling is {}: events less severe than {} are never emitted\n",
      fmt::join(texts, ", "), level_name(kStaticCeiling), level_name(kStaticCeiling));
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

}  // namespace tavo_embedder_lib::logging
