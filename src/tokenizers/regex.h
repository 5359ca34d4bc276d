#pragma once
// An Oniguruma regular expression (UTF-8, the library's default syntax) owned by one value and
// shared read-only by copies; searches may run on many threads at once.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tokenizers {

// A byte range of a searched text and whether it is a match of the searched pattern.
struct Match {
  std::uint32_t start;
  std::uint32_t end;
  bool is_match;
};

class Regex {
 public:
  static std::expected<Regex, std::string> create(std::string_view pattern);
  // A pattern that matches `literal` as it is.
  static std::expected<Regex, std::string> literal(std::string_view literal);

  // Splits text into consecutive ranges covering it, each a match or the text between matches.
  // Matches come leftmost first without overlap; an empty match right after the previous match
  // is skipped. An empty text gives one empty non-match.
  void find_matches(std::string_view text, std::vector<Match>& out) const;

 private:
  struct Compiled;
  explicit Regex(std::shared_ptr<const Compiled> c) : compiled_(std::move(c)) {}
  std::shared_ptr<const Compiled> compiled_;
};

}  // namespace tokenizers
