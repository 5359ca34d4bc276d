#include "core/logger/sink.h"

#include <pthread.h>

#include <string_view>
#include <system_error>
#include <utility>

#include "core/logger/line.h"
#include "core/logger/path.h"

namespace tavolib_core::logger {
namespace {

// Spent buffers kept between the writer thread and the emitting threads.
constexpr std::size_t kSpareBuffersPerStripe = 64;

std::atomic<std::uint64_t> next_logger_id{1};

void count(std::atomic<std::uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

// What this thread built for its last line, reused while the logger and the inputs are the same:
// the file path (same source, same UTC day) and the numeric columns (same epoch, aux, level).
// `spare` is a line buffer that a refused send handed back.
struct LineParts {
  std::uint64_t path_logger = 0;  // 0: no path cached
  std::uint64_t path_day = 0;
  std::string path_src;
  std::string path;

  bool numbers_valid = false;
  std::uint32_t epoch = 0, aux = 0;
  std::uint8_t level = 0;
  char numbers[kNumericColumnsMax];
  std::size_t numbers_size = 0;

  std::string spare;
};

thread_local LineParts this_thread_parts;

// Appends "epoch TAB aux TAB level TAB".
void append_numbers(std::string& out, LineParts& parts, std::uint32_t epoch, std::uint32_t aux,
                    std::uint8_t level) {
  if (!parts.numbers_valid || parts.epoch != epoch || parts.aux != aux || parts.level != level) {
    parts.numbers_size = write_numeric_columns(parts.numbers, epoch, aux, level);
    parts.epoch = epoch;
    parts.aux = aux;
    parts.level = level;
    parts.numbers_valid = true;
  }
  out.append(parts.numbers, parts.numbers_size);
}

}  // namespace

// A handle on the sender for one send, or none once shutdown has begun. While any handle is
// held, shutdown waits before it takes the sender out.
class Logger::SenderHandle {
 public:
  explicit SenderHandle(Logger& logger) : stripe_(logger.stripes_[thread_stripe()]) {
    // Pairs with shutdown: either this load sees the flag, or shutdown sees this mark.
    stripe_.sending.fetch_add(1, std::memory_order_seq_cst);
    if (!logger.shut_down_.load(std::memory_order_seq_cst) && logger.sender_) sender_ = &*logger.sender_;
  }
  ~SenderHandle() { stripe_.sending.fetch_sub(1, std::memory_order_release); }
  SenderHandle(const SenderHandle&) = delete;
  SenderHandle& operator=(const SenderHandle&) = delete;

  WriterChannel::Sender* get() const { return sender_; }

 private:
  Stripe& stripe_;
  WriterChannel::Sender* sender_ = nullptr;
};

Logger::Logger(Private, LoggerConfig config, std::uint8_t overflow, WallClock clock,
               WriterChannel::Sender sender)
    : sender_(std::move(sender)),
      config_(std::move(config)),
      limiter_(config_, clock),
      overflow_(overflow),
      clock_(std::move(clock)),
      id_(next_logger_id.fetch_add(1, std::memory_order_relaxed)),
      spent_(std::make_shared<BufferPool>(kSpareBuffersPerStripe)) {}

std::expected<std::shared_ptr<Logger>, LoggerError> Logger::with_overflow(LoggerConfig config,
                                                                          std::uint8_t overflow,
                                                                          WallClock clock) {
  auto [tx, rx] = WriterChannel::create(config.queue_capacity);
  auto logger = std::make_shared<Logger>(Private{}, config, overflow, std::move(clock), std::move(tx));
  try {
    std::thread writer([rx = std::move(rx), config = std::move(config), spent = logger->spent_]() mutable {
      run_writer(std::move(rx), std::move(config), std::move(spent));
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

std::expected<void, LoggerError> Logger::log(LogRecord&& record) {
  const std::size_t stripe_index = thread_stripe();
  Stripe& stripe = stripes_[stripe_index];
  if (shut_down_.load(std::memory_order_acquire)) {
    count(stripe.dropped_other);
    return std::unexpected(LoggerError::AlreadyShutdown{});
  }
  if (record.message.size() > kMaxMessageBytes) {
    count(stripe.too_large);
    return std::unexpected(LoggerError::MessageTooLarge{record.message.size(), kMaxMessageBytes});
  }
  if (limiter_.enabled() && !limiter_.check(record.src)) {
    count(stripe.rate_limited);
    return std::unexpected(LoggerError::RateLimited{std::move(record.src), 1});
  }

  // The path and the line go into one buffer, the only allocation per line (and none while
  // spent buffers come back from the writer).
  LineParts& parts = this_thread_parts;
  const std::size_t expected_size = config_.dir.native().size() + record.src.size() + 48 +
                                    record.message.size() + record.message.size() / 8;
  std::string text = std::exchange(parts.spare, std::string());
  if (text.capacity() < expected_size) text = spent_->take(stripe_index);  // a smaller spare is released
  text.clear();
  text.reserve(expected_size);
  const std::uint64_t now = epoch_seconds(clock_());
  if (parts.path_logger == id_ && parts.path_day == now / 86400 && parts.path_src == record.src) {
    text += parts.path;
  } else if (auto path = append_log_file_path(text, config_.dir, record.src, now); path) {
    parts.path_logger = id_;
    parts.path_day = now / 86400;
    parts.path_src.assign(record.src);
    parts.path.assign(text);
  } else {
    count(stripe.dropped_other);
    parts.spare = std::move(text);
    return std::unexpected(std::move(path.error()));
  }
  const std::size_t path_size = text.size();
  const std::uint32_t epoch =
      record.epoch != 0 ? record.epoch : static_cast<std::uint32_t>(epoch_seconds(clock_()));
  append_numbers(text, parts, epoch, record.aux, record.level);
  append_text_columns(text, record.tags, record.message);
  WriterMsg msg{WriterMsg::Record(std::move(text), path_size, static_cast<std::uint32_t>(stripe_index))};

  SendResult sent = SendResult::Closed;
  {
    const SenderHandle sender(*this);
    if (sender.get() == nullptr) {
      count(stripe.dropped_other);
      parts.spare = std::move(std::get<WriterMsg::Record>(msg.kind).text);
      return std::unexpected(LoggerError::ChannelClosed{});
    }
    sent = overflow_ == kOverflowBlock ? sender.get()->send(msg) : sender.get()->try_send(msg);
  }
  if (sent == SendResult::Sent) return {};
  parts.spare = std::move(std::get<WriterMsg::Record>(msg.kind).text);
  if (sent == SendResult::Full && record.level == 0) {
    count(stripe.dropped_debug);
  } else if (sent == SendResult::Full && record.level == 10) {
    count(stripe.dropped_info);
  } else {
    count(stripe.dropped_other);
  }
  return std::unexpected(LoggerError::ChannelClosed{});
}

void Logger::shutdown() {
  bool expected = false;
  if (!shut_down_.compare_exchange_strong(expected, true, std::memory_order_seq_cst)) return;

  // Threads that took a handle before the flag rose finish their send first.
  for (const Stripe& stripe : stripes_) {
    while (stripe.sending.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
  }
  std::optional<WriterChannel::Sender> sender;
  sender.swap(sender_);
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
  const SenderHandle sender(*this);
  return sender.get() != nullptr ? sender.get()->pending() : 0;
}

LoggerCounters Logger::counters() const {
  LoggerCounters c{0, 0, 0, 0, 0};
  for (const Stripe& stripe : stripes_) {
    c.dropped_debug += stripe.dropped_debug.load();
    c.dropped_info += stripe.dropped_info.load();
    c.dropped_other += stripe.dropped_other.load();
    c.rate_limited += stripe.rate_limited.load();
    c.too_large += stripe.too_large.load();
  }
  return c;
}

}  // namespace tavolib_core::logger
