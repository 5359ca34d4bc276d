#pragma once
// Strict and lossy UTF-8 decoding of reply bytes.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace tavo_rpc_openrpc::utf8 {

// Where a text stops being UTF-8: the valid prefix, and the length of the bad sequence
// (0 when the text ends inside an otherwise valid sequence).
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::size_t error_len = 0;

  // "invalid utf-8 sequence of N bytes from index I" or
  // "incomplete utf-8 byte sequence from index I".
  std::string display() const;
};

// Checks that the bytes are well-formed UTF-8 (no overlong forms, surrogates or values
// above U+10FFFF).
std::expected<void, Utf8Error> validate(std::string_view bytes);

// The bytes with every maximal ill-formed subsequence replaced by U+FFFD.
std::string decode_lossy(std::string_view bytes);

}  // namespace tavo_rpc_openrpc::utf8
