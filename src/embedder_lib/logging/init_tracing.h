#pragma once
// Process-wide logging set-up. init_tracing is the daemon's first call: it builds the file
// logger with its writer thread, the level filter from TAVO_LOG and the two consoles, and
// installs the pipeline for the rest of the process. Each of its failures ends the process
// with status 101 and a diagnostic on standard error.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/logger/config.h"

namespace tavo_embedder_lib::logging {

void init_tracing();

// The home directory: `home_env` when set and not empty, else the account's home directory
// when the look-up yields a non-empty one, else "/tmp".
std::filesystem::path resolve_home(const std::optional<std::string>& home_env,
                                   const std::function<std::optional<std::string>()>& account_home);

// The home directory of the real user id's account, from the user database.
std::optional<std::string> account_home_dir();

// The home directory joined with "tavo", "var" and "logs".
std::filesystem::path log_dir_for(const std::filesystem::path& home);

// The file logger's configuration as the daemon uses it.
tavolib_core::logger::LoggerConfig daemon_logger_config(std::filesystem::path dir);

}  // namespace tavo_embedder_lib::logging
