#pragma once
// The Precompiled normalizer: a sentencepiece normalization table (a double-array trie from
// byte sequences to replacement strings), applied one extended grapheme cluster at a time.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tokenizers::normalizers {

class Precompiled {
 public:
  // `charsmap_b64`: the "precompiled_charsmap" member, base64 of the table blob.
  static std::expected<Precompiled, std::string> from_base64(std::string_view charsmap_b64);
  // The table blob itself: a 4-byte little-endian trie size in bytes, the trie units, then the
  // NUL-terminated replacement strings.
  static std::expected<Precompiled, std::string> from_blob(std::string_view blob);

  // Appends the normalized form of `in` to `out`. A cluster shorter than six bytes is replaced
  // whole by the replacement of its shortest prefix in the table; otherwise, and when no prefix
  // of it is in the table, each character is replaced by its own entry or kept. `in` must not
  // view `out`, which may grow.
  void normalize(std::string_view in, std::string& out) const;

 private:
  Precompiled(std::vector<std::uint32_t> units, std::string replacements);

  // The replacement of the shortest table key that is a prefix of `chunk` (the search stops
  // at a NUL byte); a view into replacements_.
  std::optional<std::string_view> transform(std::string_view chunk) const;

  // A lone ASCII character's replacement as (offset, length) in replacements_, or length -1.
  struct AsciiEntry {
    std::uint32_t offset = 0;
    std::int32_t length = -1;
  };

  std::vector<std::uint32_t> units_;
  std::string replacements_;
  std::array<AsciiEntry, 128> ascii_{};
};

}  // namespace tokenizers::normalizers
