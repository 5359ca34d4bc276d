/*
 * Turns a JSON pre-tokenizer description into a PreTokenizer variant by looking up its type name
 * in kTable, and runs a PreTokenizer on a PreTokenizedString. Sequence is handled here rather than
 * in its own struct. Parsing recurses through parse_pre_tokenizer for each element, and applying
 * recurses through apply in list order.
 */
#include "tokenizers/pre_tokenizers/pre_tokenizers.h"

#include "tokenizers/component_table.h"
#include "tokenizers/json_fields.h"

namespace tokenizers::pre_tokenizers {

namespace {

// Lifts a component's own parse result into the variant and keeps its error.
template <class T>
std::expected<PreTokenizer, std::string> wrap(std::expected<T, std::string> r) {
  return wrap_component<PreTokenizer>(std::move(r));
}

// Used for the parameterless pre-tokenizers; the JSON is not read.
template <class T>
std::expected<PreTokenizer, std::string> plain(const tavo_json::Value&) {
  return PreTokenizer{T{}};
}

std::expected<PreTokenizer, std::string> sequence(const tavo_json::Value& v) {
  Fields f(v, "pre-tokenizer `Sequence`");
  auto list = f.array("pretokenizers");
  if (!list) return std::unexpected(list.error());
  Sequence seq;
  seq.pre_tokenizers.reserve((*list)->size());
  // The first element that fails to parse ends the whole Sequence with its error.
  for (const auto& item : **list) {
    auto p = parse_pre_tokenizer(item);
    if (!p) return std::unexpected(p.error());
    seq.pre_tokenizers.push_back(std::move(*p));
  }
  return PreTokenizer{std::move(seq)};
}

const ComponentTable<PreTokenizer> kTable = {
    {"BertPreTokenizer", plain<Bert>},
    {"Whitespace", plain<Whitespace>},
    {"WhitespaceSplit", plain<WhitespaceSplit>},
    {"Metaspace", [](const tavo_json::Value& v) { return wrap(Metaspace::from_json(v)); }},
    {"ByteLevel", [](const tavo_json::Value& v) { return wrap(ByteLevel::from_json(v)); }},
    {"Split", [](const tavo_json::Value& v) { return wrap(Split::from_json(v)); }},
    {"Punctuation", [](const tavo_json::Value& v) { return wrap(Punctuation::from_json(v)); }},
    {"Digits", [](const tavo_json::Value& v) { return wrap(Digits::from_json(v)); }},
    {"Sequence", sequence},
};

}  // namespace

std::expected<PreTokenizer, std::string> parse_pre_tokenizer(const tavo_json::Value& v) {
  return parse_component(kTable, v, "pre-tokenizer");
}

void apply(const PreTokenizer& p, PreTokenizedString& s) {
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        // Each inner pre-tokenizer works on the pieces the one before it left, so list order
        // matters.
        if constexpr (std::is_same_v<T, Sequence>) {
          for (const PreTokenizer& inner : c.pre_tokenizers) apply(inner, s);
        } else {
          c.apply(s);
        }
      },
      p.component);
}

}  // namespace tokenizers::pre_tokenizers
