#pragma once
// Reads a {"token": id, ...} vocabulary object.
#include <expected>
#include <string>

#include "json/value.h"
#include "tokenizers/vocab.h"

namespace tokenizers::models {

std::expected<Vocab, std::string> read_vocab(const tavo_json::Value& v, const std::string& where);

}  // namespace tokenizers::models
