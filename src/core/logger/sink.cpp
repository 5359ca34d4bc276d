#include "core/logger/sink.h"

#include <pthread.h>

#include <system_error>

#include "core/logger/line.h"
#include "core/logger/path.h"

namespace tavolib_core::logger {
namespace {

void count(std::atomic<std::uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

Logger::Logger(Private, LoggerConfig config, std::uint8_t overflow, WallClock clock,
               WriterChannel::Sender sender)
    : sender_(std::move(sender)),
      config_(std::move(config)),
      limiter_(config_, clock),
      overflow_(overflow),
      clock_(std::move(clock)) {}

std::expected<std::shared_ptr<Logger>, LoggerError> Logger::with_overflow(LoggerConfig config,
                                                                          std::uint8_t overflow,
                                                                          WallClock clock) {
  auto [tx, rx] = WriterChannel::create(config.queue_capacity);
  auto logger = std::make_shared<Logger>(Private{}, config, overflow, std::move(clock), std::move(tx));
  try {
    std::thread writer([rx = std::move(rx), config = std::move(config)]() mutable {
      run_writer(std::move(rx), std::move(config));
    });
    pthread_setname_np(writer.native_handle(), "tavo-logger");
    std::lock_guard lock(logger->writer_mu_);
    logger->writer_handle_ = std::move(writer);
  } catch (const std::system_error& e) {
    return std::unexpected(LoggerError::Io{e.code()});
  }
  return logger;
}

Logger::~Logger() {
  shutdown();
  std::lock_guard lock(writer_mu_);
  if (writer_handle_ && writer_handle_->joinable()) writer_handle_->detach();
}

std::expected<void, LoggerError> Logger::log(LogRecord record) {
  if (shut_down_.load(std::memory_order_acquire)) {
    count(dropped_other_);
    return std::unexpected(LoggerError::AlreadyShutdown{});
  }
  if (record.message.size() > kMaxMessageBytes) {
    count(too_large_);
    return std::unexpected(LoggerError::MessageTooLarge{record.message.size(), kMaxMessageBytes});
  }
  if (limiter_.enabled() && !limiter_.check(record.src)) {
    count(rate_limited_);
    return std::unexpected(LoggerError::RateLimited{std::move(record.src), 1});
  }
  // The path and the line go into one buffer: one allocation per line.
  std::string text;
  text.reserve(config_.dir.native().size() + record.src.size() + 48 + record.message.size() +
               record.message.size() / 8);
  if (auto path = append_log_file_path(text, config_.dir, record.src, epoch_seconds(clock_()));
      !path) {
    count(dropped_other_);
    return std::unexpected(std::move(path.error()));
  }
  const std::size_t path_size = text.size();
  const std::uint32_t epoch =
      record.epoch != 0 ? record.epoch : static_cast<std::uint32_t>(epoch_seconds(clock_()));
  append_line(text, epoch, record.aux, record.level, record.tags, record.message);
  WriterMsg msg{WriterMsg::Record(std::move(text), path_size)};

  SendResult sent;
  {
    std::shared_lock lock(sender_mu_);
    if (!sender_) {
      count(dropped_other_);
      return std::unexpected(LoggerError::ChannelClosed{});
    }
    sent = overflow_ == kOverflowBlock ? sender_->send(msg) : sender_->try_send(msg);
  }
  if (sent == SendResult::Sent) return {};
  if (sent == SendResult::Full && record.level == 0) {
    count(dropped_debug_);
  } else if (sent == SendResult::Full && record.level == 10) {
    count(dropped_info_);
  } else {
    count(dropped_other_);
  }
  return std::unexpected(LoggerError::ChannelClosed{});
}

void Logger::shutdown() {
  bool expected = false;
  if (!shut_down_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return;

  std::optional<WriterChannel::Sender> sender;
  {
    std::unique_lock lock(sender_mu_);
    sender.swap(sender_);
  }
  if (sender) {
    std::promise<void> ack;
    std::future<void> acked = ack.get_future();
    WriterMsg msg{WriterMsg::Shutdown{std::move(ack)}};
    (void)sender->send(msg);  // a writer that is gone fails the send; msg releases the promise
    msg = WriterMsg{};
    sender.reset();
    acked.wait();
  }

  std::optional<std::thread> handle;
  {
    std::lock_guard lock(writer_mu_);
    handle.swap(writer_handle_);
  }
  if (handle && handle->joinable()) handle->join();  // a failed join terminates the process
}

std::size_t Logger::queued() {
  std::shared_lock lock(sender_mu_);
  return sender_ ? sender_->pending() : 0;
}

LoggerCounters Logger::counters() const {
  return {dropped_debug_.load(), dropped_info_.load(), dropped_other_.load(), rate_limited_.load(),
          too_large_.load()};
}

}  // namespace tavolib_core::logger
