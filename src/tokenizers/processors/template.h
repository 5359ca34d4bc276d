#pragma once
// TemplateProcessing: the single and pair templates, each a list of special tokens and the
// sequences A and B, every piece with its type id.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "json/value.h"
#include "tokenizers/encoding.h"

namespace tokenizers::processors {

struct Template {
  struct Piece {
    bool is_sequence;
    std::uint32_t sequence;  // 0 for A, 1 for B
    std::vector<std::uint32_t> ids;  // a special token's ids
    std::uint32_t type_id;
  };
  std::vector<Piece> single;
  std::vector<Piece> pair;

  static std::expected<Template, std::string> from_json(const tavo_json::Value& v);
  std::size_t added_tokens(bool is_pair) const;
  void process(std::vector<Encoding>& encodings) const;
};

// Builds one encoding from pieces over the given sequences (the shared form of the processors).
void apply_pieces(const std::vector<Template::Piece>& pieces, std::vector<Encoding>& encodings);

}  // namespace tokenizers::processors
