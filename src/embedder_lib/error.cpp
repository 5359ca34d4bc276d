#include "embedder_lib/error.h"

#include <cstring>

#include <fmt/format.h>

namespace tavo_embedder_lib {

// Formats as "<strerror text> (os error N)" for the given errno.
Error Error::from_os(int code) {
  return Error(fmt::format("{} (os error {})", std::strerror(code), code));
}

}  // namespace tavo_embedder_lib
