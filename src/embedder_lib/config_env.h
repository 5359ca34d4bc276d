#pragma once
// Configuration from the environment: the variables read once at start and the values derived
// from them. A variable counts as set when present and valid UTF-8; set values are used
// verbatim unless a rule below says otherwise.
#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "embedder_lib/ip_address.h"

namespace tavo_embedder_lib::config_env {

// Where variables are read and written: the process environment, or a fixed set for tests.
class Environment {
 public:
  static Environment process();
  static Environment fixed(std::map<std::string, std::string, std::less<>> vars);

  // The value when the variable is present and valid UTF-8.
  std::optional<std::string> get(std::string_view name) const;
  void set(std::string_view name, const std::string& value);

 private:
  bool process_ = true;
  std::map<std::string, std::string, std::less<>> vars_;
};

inline constexpr std::uint16_t kDefaultPort = 8092;
inline constexpr std::array<std::string_view, 2> kOrtDylibCandidates = {
    "/usr/local/onnxruntime/lib/libonnxruntime.so", "/usr/lib/libonnxruntime.so"};

// EMBEDDER_MODELS, else $HOME/tavo/var/embedder/models, else ./models.
std::string models_dir(const Environment& env);

// Leaves a set ORT_DYLIB_PATH alone; otherwise sets it to the first candidate that exists
// (symbolic links followed, any kind of entry). Returns the path in effect, if any.
std::optional<std::string> settle_ort_dylib_path(
    Environment& env, std::span<const std::string_view> candidates = kOrtDylibCandidates);

// TAVO_PROC_SOCKET, else ($HOME or /tmp)/tavo/var/sockets/tavo_proc/rpc.sock.
std::string supervisor_socket_path(const Environment& env);

// An optional "+", ASCII digits only, at most 65535; anything else gives nullopt.
std::optional<std::uint16_t> parse_port(std::string_view text);
// TAVO_EMBEDDERD_PORT when it reads as a port, else 8092.
std::uint16_t port(const Environment& env);

// The TAVO_EMBEDDERD_ADDRESS rule: white space trimmed; empty means none; an unreadable text is
// the WARN message that reports it.
std::expected<std::optional<IpAddress>, std::string> read_extra_address(
    const std::optional<std::string>& value);
// The extra listen address, writing the WARN event for an unreadable one.
std::optional<IpAddress> extra_listen_address(const Environment& env);

// 127.0.0.1 alone for none or a loopback address, the address alone when unspecified,
// else 127.0.0.1 then the address; all with `port`.
std::vector<SocketAddress> listen_list(const std::optional<IpAddress>& extra, std::uint16_t port);

}  // namespace tavo_embedder_lib::config_env
