/*
 * Converts IP and socket addresses between text, raw bytes and socket address structures. An
 * IpAddress keeps sixteen bytes in network order plus a family; IPv4 uses only the first four.
 * parse and from_sockaddr fill that form, text and to_sockaddr read it, and the loopback and
 * unspecified tests inspect the bytes directly.
 */
#include "embedder_lib/ip_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace tavo_embedder_lib::config_env {
namespace {

std::string dotted(const std::uint8_t* b) {
  return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

bool all_zero(const std::uint8_t* b, std::size_t n) {
  return std::all_of(b, b + n, [](std::uint8_t x) { return x == 0; });
}

}  // namespace

IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddress ip;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  return ip;
}

IpAddress IpAddress::v6(const std::array<std::uint8_t, 16>& bytes) {
  IpAddress ip;
  ip.family = Family::V6;
  ip.bytes = bytes;
  return ip;
}

std::optional<IpAddress> IpAddress::from_sockaddr(const sockaddr& address) {
  // family defaults to V4, so the IPv4 branch only copies bytes.
  IpAddress ip;
  if (address.sa_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    std::memcpy(ip.bytes.data(), &in.sin_addr, 4);
    return ip;
  }
  if (address.sa_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    ip.family = Family::V6;
    std::memcpy(ip.bytes.data(), &in6.sin6_addr, 16);
    return ip;
  }
  return std::nullopt;
}

unsigned SocketAddress::to_sockaddr(sockaddr_storage& storage) const {
  // Zeroing the whole storage first leaves every field not set below (IPv6 flow info and scope id
  // among them) at 0.
  storage = sockaddr_storage{};
  if (ip.family == IpAddress::Family::V6) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    std::memcpy(&in6.sin6_addr, ip.bytes.data(), 16);
    return sizeof in6;
  }
  auto& in = reinterpret_cast<sockaddr_in&>(storage);
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  std::memcpy(&in.sin_addr, ip.bytes.data(), 4);
  return sizeof in;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton wants a terminated string; a NUL inside the text is no address.
  if (text.size() > 64 || text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string s(text);
  IpAddress ip;
  // IPv4 is tried first; inet_pton writes only the first four bytes.
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) return ip;
  // family is set before the IPv6 attempt so a successful parse comes back as V6.
  ip.family = IpAddress::Family::V6;
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

bool is_loopback(const IpAddress& ip) {
  if (ip.family == IpAddress::Family::V4) return ip.bytes[0] == 127;
  // ::1 is fifteen zero bytes followed by 1.
  return all_zero(ip.bytes.data(), 15) && ip.bytes[15] == 1;
}

bool is_unspecified(const IpAddress& ip) {
  return all_zero(ip.bytes.data(), ip.family == IpAddress::Family::V4 ? 4 : 16);
}

std::string IpAddress::text() const {
  const std::uint8_t* b = bytes.data();
  if (family == IpAddress::Family::V4) return dotted(b);
  // Ten zero bytes then 0xFF 0xFF is an IPv4-mapped address, written with its last four bytes in
  // dotted form.
  if (all_zero(b, 10) && b[10] == 0xFF && b[11] == 0xFF) return "::ffff:" + dotted(b + 12);
  std::uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<std::uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  // The first longest run of two or more zero groups becomes "::".
  int best = -1;
  // Starting at 1 means a single zero group is never compressed.
  int best_len = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // A strict > keeps the earliest run on ties: 2001:db8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // Skips the rest of the run; together with ++i, i lands on the first group after it.
      i += best_len - 1;
      continue;
    }
    // No separator after "::" or before the first group.
    if (!out.empty() && out.back() != ':') out += ':';
    fmt::format_to(std::back_inserter(out), "{:x}", groups[i]);
  }
  return out;
}

std::string SocketAddress::text() const {
  if (ip.family == IpAddress::Family::V4) return fmt::format("{}:{}", ip.text(), port);
  return fmt::format("[{}]:{}", ip.text(), port);
}

}  // namespace tavo_embedder_lib::config_env
