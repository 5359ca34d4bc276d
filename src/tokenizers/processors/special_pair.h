#pragma once
// BertProcessing ([CLS] A [SEP], pair B [SEP] with type id 1) and RobertaProcessing
// (<s> A </s>, pair </s> B </s>, every type id 0): fixed templates over a cls and a sep token.
#include <expected>
#include <string>
#include <vector>

#include "json/value.h"
#include "tokenizers/encoding.h"
#include "tokenizers/processors/template.h"

namespace tokenizers::processors {

struct SpecialPair {
  Template layout;

  static std::expected<SpecialPair, std::string> bert_from_json(const tavo_json::Value& v);
  static std::expected<SpecialPair, std::string> roberta_from_json(const tavo_json::Value& v);
  std::size_t added_tokens(bool is_pair) const { return layout.added_tokens(is_pair); }
  void process(std::vector<Encoding>& encodings) const { layout.process(encodings); }
};

}  // namespace tokenizers::processors
