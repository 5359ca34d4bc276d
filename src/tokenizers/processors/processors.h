#pragma once
// The post-processing stage: special tokens and type ids around the encoded sequences.
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "json/value.h"
#include "tokenizers/encoding.h"
#include "tokenizers/processors/special_pair.h"
#include "tokenizers/processors/template.h"

namespace tokenizers::processors {

// The byte-level processor only trims offsets, which encodings here do not carry.
struct ByteLevel {
  std::size_t added_tokens(bool) const { return 0; }
  void process(std::vector<Encoding>&) const {}
};

struct PostProcessor;

struct Sequence {
  std::vector<PostProcessor> processors;
};

struct PostProcessor {
  std::variant<Template, SpecialPair, ByteLevel, Sequence> component;
};

std::expected<PostProcessor, std::string> parse_post_processor(const tavo_json::Value& v);
// How many special tokens the processor adds to one sequence or a pair.
std::size_t added_tokens(const PostProcessor& p, bool is_pair);
// Turns the encoded sequences (one, or two for a pair) into the processed encodings.
void process(const PostProcessor& p, std::vector<Encoding>& encodings);

}  // namespace tokenizers::processors
