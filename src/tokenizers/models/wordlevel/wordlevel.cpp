/*
 * Builds WordLevel from JSON: a required vocabulary and an optional unknown token. tokenize maps a
 * whole word to one id: its own id, else the unknown id, else an error.
 */
#include "tokenizers/models/wordlevel/wordlevel.h"

#include "tokenizers/json_fields.h"
#include "tokenizers/models/vocab_json.h"

namespace tokenizers::models {

std::expected<WordLevel, std::string> WordLevel::from_json(const tavo_json::Value& v) {
  Fields f(v, "model `WordLevel`");
  const auto* vocab_json = f.find("vocab");
  if (vocab_json == nullptr) return std::unexpected(f.missing("vocab"));
  auto vocab = read_vocab(*vocab_json, f.where());
  if (!vocab) return std::unexpected(vocab.error());
  WordLevel wl;
  wl.vocab_ = std::move(*vocab);
  // A null unk_token counts as absent; a given one must name a token in the vocabulary.
  if (f.find_non_null("unk_token") != nullptr) {
    auto unk = f.string("unk_token");
    if (!unk) return std::unexpected(unk.error());
    wl.unk_id_ = wl.vocab_.find(*unk);
    if (!wl.unk_id_) {
      return std::unexpected(f.where() + ": the unknown token \"" + std::string(*unk) +
                             "\" is not in the vocabulary");
    }
  } else {
    // Without unk_token, the unknown id is that of "<unk>" if present, else empty.
    wl.unk_id_ = wl.vocab_.find("<unk>");  // the default; words outside the vocabulary fail
  }
  return wl;
}

std::expected<void, std::string> WordLevel::tokenize(std::string_view word,
                                                     std::vector<std::uint32_t>& ids) const {
  // The word must match a vocabulary token exactly; there is no splitting.
  if (const auto id = vocab_.find(word)) {
    ids.push_back(*id);
  } else if (unk_id_) {
    ids.push_back(*unk_id_);
  } else {
    return std::unexpected(std::string("WordLevel error: Missing [UNK] token from the vocabulary"));
  }
  return {};
}

}  // namespace tokenizers::models
