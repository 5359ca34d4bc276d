/*
 * Turns a JSON object of token to id into a Vocab, labelling errors with the caller's location.
 * Each value must pass as_id, or the whole read fails. A token seen twice keeps its later id.
 */
#include "tokenizers/models/vocab_json.h"

#include "tokenizers/json_fields.h"

namespace tokenizers::models {

std::expected<Vocab, std::string> read_vocab(const tavo_json::Value& v, const std::string& where) {
  if (!v.is_object()) return std::unexpected(where + ": field `vocab` must be an object");
  Vocab vocab;
  vocab.reserve(v.size());
  for (const auto& [token, id] : v.items()) {
    const auto n = as_id(id);
    if (!n) {
      return std::unexpected(where + ": the id of vocabulary token \"" + token +
                             "\" must be an integer from 0 to 4294967295");
    }
    vocab.insert_or_assign(token, *n);
  }
  return vocab;
}

}  // namespace tokenizers::models
