#pragma once
// Environment variables as the logging set-up reads them: a value that is not valid UTF-8
// counts as absent.
#include <optional>
#include <string>
#include <string_view>

namespace tavo_embedder_lib::logging {

bool is_valid_utf8(std::string_view bytes);

// The variable's value, or nothing when it is unset or not valid UTF-8.
std::optional<std::string> env_utf8(const char* name);

}  // namespace tavo_embedder_lib::logging
