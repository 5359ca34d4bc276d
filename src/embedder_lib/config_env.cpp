/*
 * Reads daemon settings through an Environment, either the live process environment or a fixed
 * map. From it come the models directory, the ONNX Runtime library path, the supervisor socket,
 * the port and the listen addresses. Each reader falls back to a default instead of failing. Only
 * settle_ort_dylib_path writes a variable back.
 */
#include "embedder_lib/config_env.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>

#include "embedder_lib/env.h"
#include "embedder_lib/logging/log.h"
#include "embedder_lib/utf8.h"
#include "embedder_lib/white_space.h"

namespace tavo_embedder_lib::config_env {
namespace {

constexpr const char* kTarget = "tavo_embedderd";

// The text between double quotes with backslash escapes for quotes, backslashes and control
// characters.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      // U+0080..U+009F
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}",
                     static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      // Bytes of longer UTF-8 sequences pass through unchanged, one byte at a time.
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace

Environment Environment::process() {
  return Environment();
}

Environment Environment::fixed(std::map<std::string, std::string, std::less<>> vars) {
  Environment env;
  // With process_ false, get and set use vars_ only and never touch the real environment.
  env.process_ = false;
  env.vars_ = std::move(vars);
  return env;
}

std::optional<std::string> Environment::get(std::string_view name) const {
  if (process_) return env_var(std::string(name).c_str());
  std::optional<std::string> value;
  if (const auto it = vars_.find(name); it != vars_.end()) {
    value = it->second;
  }
  // A fixed value that is not valid UTF-8 counts as unset here.
  if (value && !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

void Environment::set(std::string_view name, const std::string& value) {
  if (process_) {
    ::setenv(std::string(name).c_str(), value.c_str(), 1);
  } else {
    vars_.insert_or_assign(std::string(name), value);
  }
}

std::string models_dir(const Environment& env) {
  if (auto dir = env.get("EMBEDDER_MODELS")) return std::move(*dir);
  // HOME=/home/u gives "/home/u/tavo/var/embedder/models".
  if (auto home = env.get("HOME")) return *home + "/tavo/var/embedder/models";
  return "./models";
}

std::optional<std::string> settle_ort_dylib_path(Environment& env,
                                                 std::span<const std::string_view> candidates) {
  if (auto path = env.get("ORT_DYLIB_PATH")) {
    TAVO_INFO(kTarget, "Using ORT_DYLIB_PATH: {}", *path);
    return path;
  }
  for (const std::string_view candidate : candidates) {
    const std::string path(candidate);
    struct stat st;
    // stat follows symbolic links, so a dangling link is skipped and a directory at that path
    // would be accepted.
    if (::stat(path.c_str(), &st) == 0) {
      TAVO_INFO(kTarget, "Auto-detected ONNX Runtime dylib: {}", path);
      // Written back so that later gets of ORT_DYLIB_PATH see the detected path; with process_ set
      // this goes through setenv.
      env.set("ORT_DYLIB_PATH", path);
      return path;
    }
  }
  return std::nullopt;
}

std::string supervisor_socket_path(const Environment& env) {
  if (auto path = env.get("TAVO_PROC_SOCKET")) return std::move(*path);
  // With HOME unset this gives "/tmp/tavo/var/sockets/tavo_proc/rpc.sock".
  return env.get("HOME").value_or("/tmp") + "/tavo/var/sockets/tavo_proc/rpc.sock";
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after every digit, so the 32-bit value never overflows: "65536" fails and "0008092"
    // gives 8092.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::uint16_t port(const Environment& env) {
  const auto text = env.get("TAVO_EMBEDDERD_PORT");
  if (!text) return kDefaultPort;
  // A set but unreadable value such as "80a" falls back to 8092 with no warning, unlike the
  // address.
  return parse_port(*text).value_or(kDefaultPort);
}

std::expected<std::optional<IpAddress>, std::string> read_extra_address(
    const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string_view text = trim_white_space(*value);
  // Text of white space only, such as "  ", counts as no address rather than as an error.
  if (text.empty()) return std::nullopt;
  if (auto ip = IpAddress::parse(text)) return ip;
  // The offending text is quoted and escaped, so control characters in it cannot split the log
  // line.
  return std::unexpected(
      fmt::format("TAVO_EMBEDDERD_ADDRESS={} is not a valid IP: {} \u2014 ignoring", quoted(text),
                  "invalid IP address syntax"));
}

std::optional<IpAddress> extra_listen_address(const Environment& env) {
  auto read = read_extra_address(env.get("TAVO_EMBEDDERD_ADDRESS"));
  if (!read) {
    TAVO_WARN(kTarget, "{}", read.error());
    return std::nullopt;
  }
  return *read;
}

std::vector<SocketAddress> listen_list(const std::optional<IpAddress>& extra, std::uint16_t port) {
  const SocketAddress local{IpAddress::v4(127, 0, 0, 1), port};
  if (!extra || is_loopback(*extra)) return {local};
  if (is_unspecified(*extra)) return {SocketAddress{*extra, port}};
  return {local, SocketAddress{*extra, port}};
}

}  // namespace tavo_embedder_lib::config_env
