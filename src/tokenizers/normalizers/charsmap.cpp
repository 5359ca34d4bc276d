/*
 * Builds the Precompiled normalizer stage from its base64 `precompiled_charsmap` string. A failure
 * to load the map is reported with this normalizer's location prefixed.
 */
#include "tokenizers/normalizers/charsmap.h"

#include "tokenizers/json_fields.h"

namespace tokenizers::normalizers {

std::expected<Charsmap, std::string> Charsmap::from_json(const tavo_json::Value& v) {
  Fields f(v, "normalizer `Precompiled`");
  auto b64 = f.string("precompiled_charsmap");
  if (!b64) return std::unexpected(b64.error());
  auto map = Precompiled::from_base64(*b64);
  if (!map) return std::unexpected(f.where() + ": " + map.error());
  return Charsmap{std::move(*map)};
}

}  // namespace tokenizers::normalizers
