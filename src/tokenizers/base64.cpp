#include "tokenizers/base64.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace tokenizers {
namespace {

constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr std::array<std::uint8_t, 256> kTable = make_table();

std::string invalid_byte(std::size_t offset, unsigned char byte) {
  return fmt::format("invalid base64: byte 0x{:02X} at offset {}", byte, offset);
}

}  // namespace

std::expected<std::string, std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 == 1) {
    return std::unexpected(
        fmt::format("invalid base64: a length of {} leaves a lone 6-bit symbol", text.size()));
  }
  std::size_t body = text.size();
  while (body > 0 && text[body - 1] == '=') --body;
  // Each padding symbol must stand in the third or fourth place of its quad; reported at the
  // first padding symbol, as a misplaced one makes the whole padding invalid.
  for (std::size_t i = body; i < text.size(); ++i) {
    if (i % 4 < 2) return std::unexpected(invalid_byte(body, '='));
  }

  std::string out;
  out.reserve(body / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < body; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const std::uint8_t morsel = kTable[byte];
    if (morsel == kInvalid) return std::unexpected(invalid_byte(i, byte));
    bits = (bits << 6) | morsel;
    if (++count == 4) {
      out.push_back(static_cast<char>(bits >> 16));
      out.push_back(static_cast<char>(bits >> 8));
      out.push_back(static_cast<char>(bits));
      bits = 0;
      count = 0;
    }
  }
  // A final partial quad of two or three symbols holds one or two bytes; its spare low bits
  // must be zero so that each text has one decoding.
  if (count == 1) {
    return std::unexpected(
        fmt::format("invalid base64: a lone 6-bit symbol at offset {}", body - 1));
  }
  if (count > 0) {
    const int spare = count == 2 ? 4 : 2;
    if ((bits & ((1u << spare) - 1)) != 0) {
      return std::unexpected(
          fmt::format("invalid base64: last symbol '{}' at offset {} has bits set past the data",
                      text[body - 1], body - 1));
    }
    bits >>= spare;
    if (count == 3) out.push_back(static_cast<char>(bits >> 8));
    out.push_back(static_cast<char>(bits));
  }
  return out;
}

}  // namespace tokenizers
