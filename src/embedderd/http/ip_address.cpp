/*
 * Converts IP addresses between byte form, text and the system's socket address structures. An
 * IpAddress holds 16 bytes and a family; IPv4 uses only the first four, in network order, as
 * inet_pton and sockaddr_in store them. Text output is a dotted quad or the compressed IPv6 form.
 * SocketAddress adds a port, which it writes after a colon (or after a bracketed IPv6 address),
 * and it fills a sockaddr_storage for socket calls such as bind.
 */
#include "embedderd/http/ip_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include <fmt/format.h>

namespace tavo_embedderd::http {

// Only bytes 0 to 3 are set, and the family is left as default-constructed.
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

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton wants a terminated string; the longest IPv6 text form is 45 bytes.
  if (text.size() > 63 || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  char buffer[64];
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  IpAddress ip;
  if (inet_pton(AF_INET, buffer, ip.bytes.data()) == 1) {
    return ip;
  }
  if (inet_pton(AF_INET6, buffer, ip.bytes.data()) == 1) {
    ip.family = Family::V6;
    return ip;
  }
  return std::nullopt;
}

std::optional<IpAddress> IpAddress::from_sockaddr(const sockaddr& address) {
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

namespace {

std::string dotted(const std::uint8_t* b) { return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]); }

// Example: the groups 2001:db8:0:0:1:0:0:1 hold two zero runs of length 2, at index 2 and index 5.
// The strict > keeps the first run, so the output is "2001:db8::1:0:0:1". All-zero bytes give
// best_start 0 and length 8, which produces "::".
std::string rfc5952(const std::array<std::uint8_t, 16>& bytes) {
  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < 8; ++i) {
    groups[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];
  }
  // IPv4-mapped: ::ffff:a.b.c.d
  if (groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 && groups[4] == 0 &&
      groups[5] == 0xffff) {
    return "::ffff:" + dotted(bytes.data() + 12);
  }
  // The first longest run of at least two zero groups becomes "::".
  std::size_t best_start = 8, best_length = 0;
  for (std::size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  // A single zero group is not compressed. Setting best_start to 8 means no index ever matches it,
  // so the group prints as "0".
  if (best_length < 2) best_start = 8;

  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // This jumps to the run's last group, and the loop's ++ then lands after the run. The next
      // group gets no extra colon because out already ends in ':'.
      i += best_length - 1;
      continue;
    }
    // A colon is added only between groups, never before the first one or after "::".
    if (!out.empty() && out.back() != ':') out += ':';
    fmt::format_to(std::back_inserter(out), "{:x}", groups[i]);
  }
  return out;
}

}  // namespace

std::string IpAddress::text() const {
  return family == Family::V4 ? dotted(bytes.data()) : rfc5952(bytes);
}

std::string SocketAddress::text() const {
  if (ip.family == IpAddress::Family::V4) {
    return fmt::format("{}:{}", ip.text(), port);
  }
  return fmt::format("[{}]:{}", ip.text(), port);
}

// The whole storage is zeroed first, so fields that are not set here (the IPv6 flow info and scope
// id) are zero. The returned size is the address length that socket calls expect for the family
// written.
unsigned SocketAddress::to_sockaddr(sockaddr_storage& storage) const {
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

}  // namespace tavo_embedderd::http
