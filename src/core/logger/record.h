#pragma once
// One event as the file logger receives it.
#include <cstdint>
#include <string>
#include <vector>

namespace tavolib_core::logger {

struct LogRecord {
  std::string src;                // source: dot-separated parts, one directory level each
  std::vector<std::string> tags;  // written comma-joined, "-" when empty
  std::string message;
  std::uint32_t aux = 0;
  std::uint32_t epoch = 0;        // seconds since the Unix epoch; 0 = read the clock when filed
  std::uint8_t level = 0;         // level code: 0, 10, 30 or 254
};

}  // namespace tavolib_core::logger
