#pragma once
// The file logger's configuration. The logger keeps one copy; its writer thread gets its own.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace tavolib_core::logger {

struct LoggerConfig {
  std::filesystem::path dir;                    // root of all log files
  std::optional<std::uint32_t> rate_per_sec;    // tokens per second per source; present = limiter on
  std::uint64_t queue_capacity = 100000;        // messages between emitters and the writer
  std::uint64_t flush_interval_ms = 100;        // idle time before buffers are written out (0 as 1)
  std::uint64_t write_buffer_bytes = 262144;    // buffer per open log file
  std::uint64_t max_open_files = 128;           // log files held open at once
  std::uint64_t rotate_bytes = 268435456;       // size at which a log file is rotated
  std::uint64_t rotate_keep = 8;                // rotated files kept (.1 to .8)
  std::uint64_t max_sources = 4096;             // sources tracked by the rate limiter
  std::uint32_t burst = 200;                    // bucket size per source, in lines
  std::uint32_t sustain_secs = 3;               // seconds without tokens before a block
  std::uint32_t block_secs = 30;                // length of a block
  bool fsync_on_shutdown = false;               // sync every open file when the writer ends
};

}  // namespace tavolib_core::logger
