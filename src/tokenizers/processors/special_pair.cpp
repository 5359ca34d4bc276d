/*
 * Builds the Bert and Roberta processors as fixed Template layouts from the cls and sep tokens in
 * their JSON, so processing and token counts both go through Template. Each token is read as a
 * [text, id] pair, and only the id is kept.
 */
#include "tokenizers/processors/special_pair.h"

#include "tokenizers/json_fields.h"

namespace tokenizers::processors {

namespace {

// Reads ["token", id].
std::expected<std::uint32_t, std::string> read_token(const Fields& f, std::string_view key) {
  const auto* v = f.find(key);
  if (v == nullptr) return std::unexpected(f.missing(key));
  // The text must be a string but is not used; a second element that is not an id, or any other
  // shape, is a type error.
  if (v->is_array() && v->size() == 2 && (*v)[0].is_string()) {
    if (const auto id = as_id((*v)[1])) return *id;
  }
  return std::unexpected(f.wrong_type(key, "a pair [\"token\", id]"));
}

// Reads the cls and sep tokens of a processor.
std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> read_cls_sep(
    const tavo_json::Value& v, std::string where) {
  Fields f(v, std::move(where));
  auto cls = read_token(f, "cls");
  if (!cls) return std::unexpected(cls.error());
  auto sep = read_token(f, "sep");
  if (!sep) return std::unexpected(sep.error());
  return std::pair{*cls, *sep};
}

using Piece = Template::Piece;
// special puts one id with a type id; sequence refers to input 0 (A) or 1 (B) and carries no ids.
Piece special(std::uint32_t id, std::uint32_t type_id) { return {false, 0, {id}, type_id}; }
Piece sequence(std::uint32_t which, std::uint32_t type_id) { return {true, which, {}, type_id}; }

}  // namespace

std::expected<SpecialPair, std::string> SpecialPair::bert_from_json(const tavo_json::Value& v) {
  auto tokens = read_cls_sep(v, "post-processor `BertProcessing`");
  if (!tokens) return std::unexpected(tokens.error());
  const auto [cls, sep] = *tokens;
  // Adds 2 tokens for one sequence and 3 for a pair; B and its closing sep get type id 1.
  return SpecialPair{Template{
      {special(cls, 0), sequence(0, 0), special(sep, 0)},
      {special(cls, 0), sequence(0, 0), special(sep, 0), sequence(1, 1), special(sep, 1)}}};
}

std::expected<SpecialPair, std::string> SpecialPair::roberta_from_json(
    const tavo_json::Value& v) {
  auto tokens = read_cls_sep(v, "post-processor `RobertaProcessing`");
  if (!tokens) return std::unexpected(tokens.error());
  const auto [cls, sep] = *tokens;
  // Adds 2 tokens for one sequence and 4 for a pair, counting the two sep tokens between A and B;
  // every type id is 0.
  return SpecialPair{Template{
      {special(cls, 0), sequence(0, 0), special(sep, 0)},
      {special(cls, 0), sequence(0, 0), special(sep, 0), special(sep, 0), sequence(1, 0),
       special(sep, 0)}}};
}

}  // namespace tokenizers::processors
