#pragma once
// IP and socket addresses in their standard text forms.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavo_embedder_lib::config_env {

struct IpAddress {
  enum class Family : std::uint8_t { V4, V6 };
  Family family = Family::V4;
  // Network order; an IPv4 address uses the first four bytes.
  std::array<std::uint8_t, 16> bytes{};

  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// Dotted decimal or the standard IPv6 text, without brackets, port or zone suffix.
std::optional<IpAddress> parse_ip(std::string_view text);

// An IPv4 address whose first octet is 127, or ::1 (an IPv4-mapped IPv6 address is neither).
bool is_loopback(const IpAddress& ip);
// 0.0.0.0 or ::.
bool is_unspecified(const IpAddress& ip);

// Dotted decimal; IPv6 as RFC 5952 writes it (lowercase, longest zero run as "::", IPv4-mapped
// addresses as ::ffff: and dotted decimal).
std::string to_string(const IpAddress& ip);

struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// 127.0.0.1:8092, [::]:8092.
std::string to_string(const SocketAddress& address);

}  // namespace tavo_embedder_lib::config_env
