#pragma once
// Base64 (standard alphabet) decoding with the leniency of the tokenizer.json reference reader:
// padding may be left out, but when present it sits only at the end of the last quad, and the
// unused bits of the last symbol must be zero.
#include <expected>
#include <string>
#include <string_view>

namespace tokenizers {

// The decoded bytes, or a text naming the first fault and its offset.
std::expected<std::string, std::string> decode_base64(std::string_view text);

}  // namespace tokenizers
