#pragma once
// The Unigram model: the best-scoring split of a piece into vocabulary pieces (Viterbi over the
// piece trie), with unknown characters scored below every piece, runs of unknowns fused into
// one token, and optional byte fallback to <0xNN> pieces.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "tokenizers/models/unigram/piece_trie.h"

namespace tokenizers::models {

class Unigram {
 public:
  // `model_block`: {"type": "Unigram", "unk_id": N or null, "vocab": [[piece, score], ...],
  // "byte_fallback": bool}; "type" and "byte_fallback" may be absent, other members are ignored.
  static std::expected<Unigram, std::string> from_json(const tavo_json::Value& model_block);

  // Appends the ids of `piece` to `ids`. Fails, leaving `ids` as it was, when a character has
  // no piece of its own and the model has no unknown id.
  std::expected<void, std::string> tokenize(std::string_view piece,
                                            std::vector<std::uint32_t>& ids) const;

  std::optional<std::uint32_t> token_to_id(std::string_view token) const;
  std::size_t vocab_size() const { return scores_.size(); }

 private:
  Unigram() = default;

  // Emits one run of unknown-scored nodes: the run's own piece if it is one, else its bytes'
  // <0xNN> pieces when byte fallback is on and all exist, else the unknown id.
  void emit_unknown(std::string_view run, std::vector<std::uint32_t>& ids) const;

  unigram::PieceTrie trie_;
  std::vector<double> scores_;
  std::optional<std::uint32_t> unk_id_;
  double unk_score_ = 0.0;
  bool byte_fallback_ = false;
  std::array<std::int64_t, 256> byte_ids_{};  // the <0xNN> piece of each byte, or -1
};

}  // namespace tokenizers::models
