#pragma once
// Encoding a list of inputs on the pool, and the error an exception inside an encode becomes.
#include <cstddef>
#include <exception>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "tokenizers/encoding.h"
#include "tokenizers/parallel.h"

namespace tokenizers {

// The reason for the exception being handled: "internal error: " and its text. Call it only
// inside a catch block.
inline std::string exception_reason() {
  try {
    throw;
  } catch (const std::exception& e) {
    return std::string("internal error: ") + e.what();
  } catch (...) {
    return "internal error: unknown exception";
  }
}

// Encodes every input with encode_one (on the pool when parallelism is on) and returns the
// encodings in input order. The first input, in input order, whose encode fails fails the list
// with its reason; an encode that throws fails its input with exception_reason().
template <class Input, class EncodeOne>
std::expected<std::vector<Encoding>, std::string> encode_list(std::span<const Input> inputs,
                                                              const EncodeOne& encode_one) {
  std::vector<std::expected<Encoding, std::string>> results(
      inputs.size(), std::expected<Encoding, std::string>(Encoding{}));
  parallel_for(inputs.size(), [&](std::size_t i) {
    try {
      results[i] = encode_one(inputs[i]);
    } catch (...) {
      results[i] = std::unexpected(exception_reason());
    }
  });
  std::vector<Encoding> out;
  out.reserve(inputs.size());
  for (auto& r : results) {
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace tokenizers
