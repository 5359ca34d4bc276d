#pragma once
// The file logger: turns each LogRecord into one line of a per-source, per-day log file.
// On the emitting thread it checks the record, asks the rate limiter, builds the path and the
// line, and queues both for the writer thread. A refusal is never reported to the emitter's
// caller beyond the returned error, and is always counted.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>

#include "core/logger/clock.h"
#include "core/logger/config.h"
#include "core/logger/errors.h"
#include "core/logger/ratelimit.h"
#include "core/logger/record.h"
#include "core/logger/writer.h"

namespace tavolib_core::logger {

class LogSink {
 public:
  virtual ~LogSink() = default;
  // Drains the queue, waits for the writer's acknowledgement and joins it. Idempotent.
  virtual void shutdown() = 0;
};

// Overflow policy: a full queue blocks the emitting thread until there is room.
inline constexpr std::uint8_t kOverflowBlock = 1;
// Any other value: a line that finds the queue full is dropped and counted.
inline constexpr std::uint8_t kOverflowDrop = 2;

inline constexpr std::uint64_t kMaxMessageBytes = 2048;

struct LoggerCounters {
  std::uint64_t dropped_debug, dropped_info, dropped_other, rate_limited, too_large;
};

class Logger final : public LogSink {
 public:
  // Starts the writer thread "tavo-logger"; fails with LoggerError::Io when it cannot start.
  static std::expected<std::shared_ptr<Logger>, LoggerError> with_overflow(
      LoggerConfig config, std::uint8_t overflow, WallClock clock = system_wall_clock());

  ~Logger() override;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Files the record's line or refuses it. Any thread, any time.
  std::expected<void, LoggerError> log(LogRecord record);
  void shutdown() override;

  LoggerCounters counters() const;
  // Lines queued and not yet taken by the writer (0 after shutdown).
  std::size_t queued();

 private:
  struct Private {};

 public:
  Logger(Private, LoggerConfig config, std::uint8_t overflow, WallClock clock,
         WriterChannel::Sender sender);

 private:
  // Emitting threads send under a shared lock; shutdown takes the sender out under the
  // exclusive one, so a send never meets a sender that is being released.
  std::shared_mutex sender_mu_;
  std::optional<WriterChannel::Sender> sender_;
  std::mutex writer_mu_;
  std::optional<std::thread> writer_handle_;
  LoggerConfig config_;
  RateLimiter limiter_;
  std::atomic<std::uint64_t> dropped_debug_{0};
  std::atomic<std::uint64_t> dropped_info_{0};
  std::atomic<std::uint64_t> dropped_other_{0};
  std::atomic<std::uint64_t> rate_limited_{0};
  std::atomic<std::uint64_t> too_large_{0};
  std::uint8_t overflow_;
  std::atomic<bool> shut_down_{false};
  WallClock clock_;
};

}  // namespace tavolib_core::logger
