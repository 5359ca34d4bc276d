/*
 * Dispatches the model stage over a variant of the four models. parse_model reads a block through
 * the shared component table when it carries a type tag. Without one, it picks the type from the
 * fields present. tokenize, token_to_id and vocab_size forward to whichever model the variant
 * holds.
 */
#include "tokenizers/models/models.h"

#include "tokenizers/component_table.h"

namespace tokenizers::models {

namespace {

// Adapts each model's own from_json result to the Model wrapper, so every table entry has the same
// signature.
template <class T>
std::expected<Model, std::string> wrap(std::expected<T, std::string> r) {
  return wrap_component<Model>(std::move(r));
}

// The lambdas capture nothing, so they convert to the plain function pointers that ComponentTable
// stores.
const ComponentTable<Model> kTable = {
    {"WordPiece", [](const tavo_json::Value& v) { return wrap(WordPiece::from_json(v)); }},
    {"BPE", [](const tavo_json::Value& v) { return wrap(Bpe::from_json(v)); }},
    {"WordLevel", [](const tavo_json::Value& v) { return wrap(WordLevel::from_json(v)); }},
    {"Unigram", [](const tavo_json::Value& v) { return wrap(Unigram::from_json(v)); }},
};

bool has(const tavo_json::Value& v, const char* key) { return v.contains(key); }

// A model block without "type" is taken to be the first model whose required fields it has, in
// the order BPE (vocab and merges), WordPiece (unk_token, continuing_subword_prefix,
// max_input_chars_per_word and vocab), WordLevel (vocab and unk_token), Unigram. WordPiece must
// come before WordLevel: its fields include all of WordLevel's.
std::string_view infer_type(const tavo_json::Value& v) {
  // BPE, WordPiece and WordLevel are inferred only when vocab is an object. A block whose vocab is
  // an array, for example, goes to Unigram.
  const bool map_vocab = v.contains("vocab") && v["vocab"].is_object();
  if (map_vocab && has(v, "merges")) return "BPE";
  if (map_vocab && has(v, "unk_token") && has(v, "continuing_subword_prefix") &&
      has(v, "max_input_chars_per_word")) {
    return "WordPiece";
  }
  if (map_vocab && has(v, "unk_token")) return "WordLevel";
  // Every other block is handed to the Unigram reader, which then reports any field it lacks.
  return "Unigram";
}

}  // namespace

std::expected<Model, std::string> parse_model(const tavo_json::Value& v) {
  if (!v.is_object()) return std::unexpected(std::string("model must be an object"));
  // A type tag, when present, takes precedence over the fields; inference runs only without one.
  if (v.contains("type")) return parse_component(kTable, v, "model");
  const std::string_view type = infer_type(v);
  for (const auto& [name, parse] : kTable) {
    if (name == type) return parse(v);
  }
  return std::unexpected(std::string("model: cannot tell the model type"));
}

std::expected<void, std::string> tokenize(const Model& m, std::string_view piece,
                                          std::vector<std::uint32_t>& ids) {
  return std::visit(
      [&](const auto& model) -> std::expected<void, std::string> {
        using R = decltype(model.tokenize(piece, ids));
        // Some models' tokenize returns void and others an expected. This gives every model the
        // expected<void> shape, with a void tokenize counting as success.
        if constexpr (std::is_void_v<R>) {
          model.tokenize(piece, ids);
          return {};
        } else {
          return model.tokenize(piece, ids);
        }
      },
      m.component);
}

std::optional<std::uint32_t> token_to_id(const Model& m, std::string_view token) {
  return std::visit([&](const auto& model) { return model.token_to_id(token); }, m.component);
}

std::size_t vocab_size(const Model& m) {
  return std::visit([](const auto& model) { return model.vocab_size(); }, m.component);
}

}  // namespace tokenizers::models
