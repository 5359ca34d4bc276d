#pragma once
// A bench's own memory readings from /proc/self/status.
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

namespace tavo_bench {

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM"); nothing when it cannot be read.
inline std::optional<std::uint64_t> status_bytes(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stoull(line.substr(field.size() + 1)) * 1024;
    }
  }
  return std::nullopt;
}

}  // namespace tavo_bench
