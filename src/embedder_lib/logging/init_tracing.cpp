/*
 * Builds and installs the daemon's logging: it resolves the log directory from the home directory,
 * creates the file logger, parses TAVO_LOG into a Filter, prints any ceiling warning straight to
 * standard error before the pipeline exists, then installs the pipeline. Each failure goes through
 * fatal.
 */
#include "embedder_lib/logging/init_tracing.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "embedder_lib/logging/console.h"
#include "embedder_lib/env.h"
#include "embedder_lib/logging/pipeline.h"

namespace tavo_embedder_lib::logging {
namespace {

[[noreturn]] void fatal(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(nullptr);
  // _Exit skips atexit handlers and static destructors; the fflush(nullptr) before it flushes
  // every output stream so the diagnostic is written.
  std::_Exit(101);
}

}  // namespace

std::filesystem::path resolve_home(const std::optional<std::string>& home_env,
                                   const std::function<std::optional<std::string>()>& account_home) {
  if (home_env && !home_env->empty()) return *home_env;
  if (std::optional<std::string> account = account_home(); account && !account->empty()) {
    return *account;
  }
  return "/tmp";
}

std::optional<std::string> account_home_dir() {
  const long limit = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it gives no limit, and then a 512-byte buffer is used.
  std::vector<char> scratch(limit > 0 ? static_cast<std::size_t>(limit) : 512);
  struct passwd entry {};
  struct passwd* found = nullptr;
  // Nothing is returned on a look-up error, when the uid has no entry, or when the entry has no
  // home directory.
  if (::getpwuid_r(::getuid(), &entry, scratch.data(), scratch.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr) {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

std::filesystem::path log_dir_for(const std::filesystem::path& home) {
  // A home of "/home/a" gives "/home/a/tavo/var/logs".
  return home / "tavo" / "var" / "logs";
}

tavolib_core::logger::LoggerConfig daemon_logger_config(std::filesystem::path dir) {
  tavolib_core::logger::LoggerConfig config;
  config.dir = std::move(dir);
  config.rate_per_sec = 100;
  return config;
}

void init_tracing() {
  const std::filesystem::path dir = log_dir_for(resolve_home(env_var("HOME"), account_home_dir));
  auto logger = tavolib_core::logger::Logger::with_overflow(daemon_logger_config(dir),
                                                            tavolib_core::logger::kOverflowDrop);
  if (!logger) fatal("failed to create tavolib_core logger: " + logger.error().debug());

  Filter filter = Filter::from_env_value(env_var("TAVO_LOG"));
  write_ceiling_warning(stderr, filter);

  PipelineParts parts{std::move(filter), std::move(*logger)};
  parts.out_colour = colour_from_env();
  parts.err_colour = colour_from_env();
  if (!install(make_pipeline(std::move(parts)))) {
    fatal("failed to set global default subscriber: a process-wide pipeline is already installed");
  }
}

}  // namespace tavo_embedder_lib::logging
