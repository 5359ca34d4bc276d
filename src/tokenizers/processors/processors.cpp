/*
 * Parses a post-processor description into a PostProcessor variant by type name and dispatches
 * calls to the chosen component. Sequence is unwrapped here: added_tokens sums over its members,
 * and process runs them in order on the same vector of encodings.
 */
#include "tokenizers/processors/processors.h"

#include "tokenizers/component_table.h"
#include "tokenizers/json_fields.h"

namespace tokenizers::processors {

namespace {

template <class T>
std::expected<PostProcessor, std::string> wrap(std::expected<T, std::string> r) {
  return wrap_component<PostProcessor>(std::move(r));
}

// The three flags are only checked to be booleans; the processor keeps none of them.
std::expected<PostProcessor, std::string> byte_level(const tavo_json::Value& v) {
  Fields f(v, "post-processor `ByteLevel`");
  for (const char* key : {"add_prefix_space", "trim_offsets", "use_regex"}) {
    auto b = f.boolean_or(key, true);
    if (!b) return std::unexpected(b.error());
  }
  return PostProcessor{ByteLevel{}};
}

std::expected<PostProcessor, std::string> sequence(const tavo_json::Value& v) {
  Fields f(v, "post-processor `Sequence`");
  auto list = f.array("processors");
  if (!list) return std::unexpected(list.error());
  Sequence seq;
  // The first member that fails to parse ends the Sequence with its error.
  for (const auto& item : **list) {
    auto p = parse_post_processor(item);
    if (!p) return std::unexpected(p.error());
    seq.processors.push_back(std::move(*p));
  }
  return PostProcessor{std::move(seq)};
}

const ComponentTable<PostProcessor> kTable = {
    {"TemplateProcessing", [](const tavo_json::Value& v) { return wrap(Template::from_json(v)); }},
    {"BertProcessing",
     [](const tavo_json::Value& v) { return wrap(SpecialPair::bert_from_json(v)); }},
    {"RobertaProcessing",
     [](const tavo_json::Value& v) { return wrap(SpecialPair::roberta_from_json(v)); }},
    {"ByteLevel", byte_level},
    {"Sequence", sequence},
};

}  // namespace

std::expected<PostProcessor, std::string> parse_post_processor(const tavo_json::Value& v) {
  return parse_component(kTable, v, "post-processor");
}

std::size_t added_tokens(const PostProcessor& p, bool is_pair) {
  return std::visit(
      [&](const auto& c) -> std::size_t {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Sequence>) {
          std::size_t n = 0;
          // Example: Bert processing followed by ByteLevel adds 3 for a pair, that is 3 plus 0.
          for (const PostProcessor& inner : c.processors) n += added_tokens(inner, is_pair);
          return n;
        } else {
          return c.added_tokens(is_pair);
        }
      },
      p.component);
}

void process(const PostProcessor& p, std::vector<Encoding>& encodings) {
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Sequence>) {
          // Template-based members replace the vector with one merged encoding. A later one in the
          // list therefore sees a single encoding and takes its single layout.
          for (const PostProcessor& inner : c.processors) process(inner, encodings);
        } else {
          c.process(encodings);
        }
      },
      p.component);
}

}  // namespace tokenizers::processors
