#pragma once
#include <optional>
#include <string>

namespace tavo_embedder_lib {

// The value of environment variable `name`; a value that is not valid UTF-8 counts as absent.
std::optional<std::string> env_var(const char* name);

}  // namespace tavo_embedder_lib
