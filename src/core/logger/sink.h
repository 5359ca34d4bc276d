#pragma once
// The file logger: turns each LogRecord into one line of a per-source, per-day log file.
// On the emitting thread it checks the record, asks the rate limiter, builds the path and the
// line, and queues both for the writer thread. A refusal is never reported to the emitter's
// caller beyond the returned error, and is always counted.
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/logger/buffer_pool.h"
#include "core/logger/clock.h"
#include "core/logger/config.h"
#include "core/logger/errors.h"
#include "core/logger/ratelimit.h"
#include "core/logger/record.h"
#include "core/logger/stripes.h"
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

  // Files the record's line or refuses it. Any thread, any time. The record is handed over: a
  // refusal may move its texts into the error; otherwise they are left as they were, so a caller
  // may reuse the record's buffers for its next line.
  std::expected<void, LoggerError> log(LogRecord&& record);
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
  // The counters, split by thread stripe and summed when read; `sending` counts the stripe's
  // threads between taking a handle on the sender and releasing it. Shutdown raises `shut_down_`
  // first and takes the sender out only once every stripe's `sending` is back to 0.
  struct alignas(kCacheLine) Stripe {
    std::atomic<std::uint64_t> dropped_debug{0};
    std::atomic<std::uint64_t> dropped_info{0};
    std::atomic<std::uint64_t> dropped_other{0};
    std::atomic<std::uint64_t> rate_limited{0};
    std::atomic<std::uint64_t> too_large{0};
    std::atomic<std::uint64_t> sending{0};
  };
  class SenderHandle;

  std::optional<WriterChannel::Sender> sender_;
  std::mutex writer_mu_;
  std::optional<std::thread> writer_handle_;
  LoggerConfig config_;
  RateLimiter limiter_;
  std::array<Stripe, kStripes> stripes_;
  std::uint8_t overflow_;
  alignas(kCacheLine) std::atomic<bool> shut_down_{false};
  WallClock clock_;
  // Tells this logger apart in the emitting threads' caches of their last line's parts.
  const std::uint64_t id_;
  // Spent line buffers from the writer thread.
  const std::shared_ptr<BufferPool> spent_;
};

}  // namespace tavolib_core::logger
