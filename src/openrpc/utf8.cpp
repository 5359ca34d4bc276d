#include "openrpc/utf8.h"

#include <fmt/format.h>

namespace tavo_rpc_openrpc::utf8 {
namespace {

// Length of the well-formed sequence at `pos`, or the error with the length of the maximal
// ill-formed subpart there (0 when the bytes end before the sequence does).
struct Step {
  bool ok;
  std::size_t len;
};

Step step(std::string_view s, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {true, 1};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {false, 1};
  }
  for (std::size_t i = 1; i < need; ++i) {
    if (pos + i >= s.size()) return {false, 0};
    const unsigned char b = byte(pos + i);
    const bool in_range = i == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!in_range) return {false, i};
  }
  return {true, need};
}

}  // namespace

std::string Utf8Error::display() const {
  if (error_len == 0) return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", error_len, valid_up_to);
}

std::expected<void, Utf8Error> validate(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const Step s = step(bytes, pos);
    if (!s.ok) return std::unexpected(Utf8Error{pos, s.len});
    pos += s.len;
  }
  return {};
}

std::string decode_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const Step s = step(bytes, pos);
    if (s.ok) {
      out.append(bytes.substr(pos, s.len));
      pos += s.len;
    } else {
      out.append(kReplacement);
      // An incomplete sequence at the end is one ill-formed subpart reaching the end.
      pos = s.len == 0 ? bytes.size() : pos + s.len;
    }
  }
  return out;
}

}  // namespace tavo_rpc_openrpc::utf8
