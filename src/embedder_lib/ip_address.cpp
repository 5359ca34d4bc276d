#include "embedder_lib/ip_address.h"

#include <arpa/inet.h>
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

std::optional<IpAddress> parse_ip(std::string_view text) {
  // inet_pton wants a terminated string; a NUL inside the text is no address.
  if (text.size() > 64 || text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string s(text);
  IpAddress ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) return ip;
  ip.family = IpAddress::Family::V6;
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

bool is_loopback(const IpAddress& ip) {
  if (ip.family == IpAddress::Family::V4) return ip.bytes[0] == 127;
  return all_zero(ip.bytes.data(), 15) && ip.bytes[15] == 1;
}

bool is_unspecified(const IpAddress& ip) {
  return all_zero(ip.bytes.data(), ip.family == IpAddress::Family::V4 ? 4 : 16);
}

std::string to_string(const IpAddress& ip) {
  const std::uint8_t* b = ip.bytes.data();
  if (ip.family == IpAddress::Family::V4) return dotted(b);
  if (all_zero(b, 10) && b[10] == 0xFF && b[11] == 0xFF) return "::ffff:" + dotted(b + 12);
  std::uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<std::uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  // The first longest run of two or more zero groups becomes "::".
  int best = -1;
  int best_len = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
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
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    fmt::format_to(std::back_inserter(out), "{:x}", groups[i]);
  }
  return out;
}

std::string to_string(const SocketAddress& address) {
  if (address.ip.family == IpAddress::Family::V4) {
    return fmt::format("{}:{}", to_string(address.ip), address.port);
  }
  return fmt::format("[{}]:{}", to_string(address.ip), address.port);
}

}  // namespace tavo_embedder_lib::config_env
