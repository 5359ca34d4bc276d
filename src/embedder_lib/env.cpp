/*
 * Reads an environment variable and treats a missing value or one that is not valid UTF-8 as
 * absent.
 */
#include "embedder_lib/env.h"

#include <cstdlib>

#include "embedder_lib/utf8.h"

namespace tavo_embedder_lib {

std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace tavo_embedder_lib
