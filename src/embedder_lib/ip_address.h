#pragma once
// IP and socket addresses in their standard text forms.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;
struct sockaddr_storage;

namespace tavo_embedder_lib::config_env {

struct IpAddress {
  enum class Family : std::uint8_t { V4, V6 };
  Family family = Family::V4;
  // Network order; an IPv4 address uses the first four bytes.
  std::array<std::uint8_t, 16> bytes{};

  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  static IpAddress v6(const std::array<std::uint8_t, 16>& bytes);
  // Dotted decimal IPv4 or standard IPv6 text; no brackets, port or zone suffix.
  static std::optional<IpAddress> parse(std::string_view text);
  // The address part of an AF_INET or AF_INET6 socket address; empty for other families.
  static std::optional<IpAddress> from_sockaddr(const sockaddr& address);
  // Dotted decimal; IPv6 as RFC 5952 writes it (lowercase, the first longest run of two or more
  // zero groups as "::", IPv4-mapped addresses as ::ffff: and dotted decimal).
  std::string text() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// An IPv4 address whose first octet is 127, or ::1 (an IPv4-mapped IPv6 address is neither).
bool is_loopback(const IpAddress& ip);
// 0.0.0.0 or ::.
bool is_unspecified(const IpAddress& ip);

struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;

  // 127.0.0.1:8092, [::]:8092.
  std::string text() const;
  // Fills an AF_INET or AF_INET6 socket address; returns its length.
  unsigned to_sockaddr(sockaddr_storage& storage) const;

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

}  // namespace tavo_embedder_lib::config_env
