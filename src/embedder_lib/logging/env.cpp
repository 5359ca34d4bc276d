/*
 * Checks UTF-8 well-formedness and reads environment variables as UTF-8 text.
 */
#include "embedder_lib/logging/env.h"

#include <cstdlib>

namespace tavo_embedder_lib::logging {

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < bytes.size()) {
    const unsigned char b = at(i);
    std::size_t len;
    // Per lead byte, a narrower second-byte range rejects overlong forms, surrogates and code
    // points above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      // E0 followed by 0x9F is rejected, since that would encode an overlong form.
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      // F0 needs 0x90 or more and F4 at most 0x8F.
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      // Continuation bytes, C0, C1 and F5 upward cannot start a sequence.
      return false;
    }
    // A sequence cut off by the end of the input is invalid, and checking it first keeps the reads
    // below in range.
    if (i + len > bytes.size()) return false;
    if (at(i + 1) < lo || at(i + 1) > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if (at(i + k) < 0x80 || at(i + k) > 0xBF) return false;
    i += len;
  }
  return true;
}

std::optional<std::string> env_utf8(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace tavo_embedder_lib::logging
