#pragma once
// One loaded tokenizer.json definition. Read-only after loading; every method may run on many
// threads at once.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.h"
#include "tokenizers/added_vocabulary.h"
#include "tokenizers/encoding.h"
#include "tokenizers/models/models.h"
#include "tokenizers/normalizers/normalizers.h"
#include "tokenizers/padding.h"
#include "tokenizers/pre_tokenizers/pre_tokenizers.h"
#include "tokenizers/processors/processors.h"
#include "tokenizers/truncation.h"

namespace tokenizers {

class Tokenizer {
 public:
  // Builds a tokenizer from a parsed definition; an unknown component or a malformed field is an
  // error that names it.
  static std::expected<Tokenizer, std::string> from_json(const tavo_json::Value& definition);

  // Encodes one text, or a pair, with special tokens, truncated and padded as declared.
  // Text that is not UTF-8 is refused with "invalid UTF-8 at byte N" (N the offset of the first
  // byte that does not begin or continue a well-formed sequence; for a pair, followed by
  // " of the first text" or " of the second text"). An exception inside an encode is its error
  // "internal error: " and the exception's text; none leaves these methods.
  std::expected<Encoding, std::string> encode(std::string_view text) const;
  std::expected<Encoding, std::string> encode_pair(std::string_view first,
                                                   std::string_view second) const;

  // Encodes a list in input order (on the shared pool when parallelism is on) and pads the list
  // together as declared. The first failing input, in input order, fails the list with its
  // reason, as the single encodes give it.
  //
  // A caller that uses only the first `keep` tokens of each padded encoding may say so: each
  // encoding is then cut to its first `keep` tokens as soon as it is made, so that a list of long
  // texts never holds all their tokens at once. The first `keep` tokens of every padded encoding
  // are the same either way (the cut is left out when padding goes on the left).
  static constexpr std::size_t kWhole = static_cast<std::size_t>(-1);
  std::expected<std::vector<Encoding>, std::string> encode_batch(std::span<const std::string_view> texts,
                                                                 std::size_t keep = kWhole) const;
  std::expected<std::vector<Encoding>, std::string> encode_pair_batch(
      std::span<const std::pair<std::string_view, std::string_view>> pairs, std::size_t keep = kWhole) const;

  std::optional<std::uint32_t> token_to_id(std::string_view token) const;

 private:
  Tokenizer() = default;
  // Added tokens, normalizer, pre-tokenizer and model over one sequence: the sequence's ids.
  // The text is valid UTF-8.
  std::expected<void, std::string> encode_sequence(std::string_view text,
                                                   std::vector<std::uint32_t>& ids) const;
  std::expected<Encoding, std::string> encode_valid(std::string_view text) const;
  std::expected<Encoding, std::string> encode_pair_valid(std::string_view first,
                                                         std::string_view second) const;
  bool cuts_early(std::size_t keep) const;
  // Encodes a list with encode_one, each cut to `keep` tokens when that is safe, then pads it.
  template <class Input, class EncodeOne>
  std::expected<std::vector<Encoding>, std::string> encode_padded(std::span<const Input> inputs, std::size_t keep,
                                                                  const EncodeOne& encode_one) const;
  // Truncation, post-processing and padding of one input's sequences.
  std::expected<Encoding, std::string> post_process(std::vector<Encoding>& sequences) const;

  std::optional<normalizers::Normalizer> normalizer_;
  std::optional<pre_tokenizers::PreTokenizer> pre_tokenizer_;
  std::optional<models::Model> model_;
  std::optional<processors::PostProcessor> post_processor_;
  AddedVocabulary added_;
  std::optional<Truncation> truncation_;
  std::optional<Padding> padding_;
};

}  // namespace tokenizers
