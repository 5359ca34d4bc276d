/*
 * Runs the whole logger against a temporary directory and a fake clock set to December 14. Records
 * pass through a writer thread into <dir>/<source parts>/<MM-DD>.log, one tab-separated line each.
 * The tests cover the line format, how each refusal is counted, rate limiting, overflow by level,
 * draining on shutdown, writing while idle, and accounting under many threads. They also check
 * that each line that cannot be written costs one line on standard error. A FIFO at a source's
 * path stalls the writer so the queue state can be controlled.
 */
#include "core/logger/sink.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/logger/path.h"
#include "test_support.h"

namespace tavolib_core::logger {
namespace {

using testing::FakeClock;
using testing::read_file;
using testing::TempDir;
using namespace std::chrono;

const std::int64_t kDec14 = testing::utc_seconds(2026y / December / 14);

// The default epoch 1000 and level 30 give the "1000\t0\t30" prefix seen in the expected lines.
LogRecord record(std::string src, std::string message, std::uint8_t level = 30,
                 std::uint32_t epoch = 1000) {
  LogRecord r;
  r.src = std::move(src);
  r.message = std::move(message);
  r.level = level;
  r.epoch = epoch;
  return r;
}

class LoggerTest : public ::testing::Test {
 protected:
  // Builds a logger over dir_ and the fake clock with the given overflow policy, queue capacity
  // and optional rate; the limiter stays off by default.
  std::shared_ptr<Logger> make(std::uint8_t overflow = kOverflowDrop,
                               std::uint64_t capacity = 100000,
                               std::optional<std::uint32_t> rate = std::nullopt) {
    LoggerConfig c;
    c.dir = dir_.path();
    c.queue_capacity = capacity;
    c.rate_per_sec = rate;
    auto logger = Logger::with_overflow(c, overflow, clock_.clock());
    EXPECT_TRUE(logger.has_value());
    return *logger;
  }
  std::filesystem::path file(const std::string& src_dir) const {
    return dir_.path() / src_dir / "12-14.log";
  }

  TempDir dir_;
  FakeClock clock_{kDec14};
};

TEST_F(LoggerTest, WriterThreadIsNamed) {
  auto logger = make();
  bool found = false;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    found = found || read_file(task.path() / "comm") == "tavo-logger\n";
  }
  EXPECT_TRUE(found);
}

TEST_F(LoggerTest, FilesOneTabSeparatedLinePerRecord) {
  auto logger = make();
  ASSERT_TRUE(logger->log(record("tavo_embedderd", "M")));
  // Epoch 0 is written as the clock's current second (kDec14). The tab becomes a space and CR LF
  // becomes [BR].
  ASSERT_TRUE(logger->log(record("tavo_embedderd", "two\tparts\r\nand more", 254, 0)));
  LogRecord tagged = record("a.b.c", "x", 10, 5);
  tagged.tags = {" a b ", "c,d"};
  ASSERT_TRUE(logger->log(std::move(tagged)));
  logger->shutdown();
  EXPECT_EQ(read_file(file("tavo_embedderd")),
            "1000\t0\t30\t-\tM\n" + std::to_string(kDec14) + "\t0\t254\t-\ttwo parts[BR]and more\n");
  // The tags are cleaned to "ab,cd", and source a.b.c files under a/b/c.
  EXPECT_EQ(read_file(file("a/b/c")), "5\t0\t10\tab,cd\tx\n");
}

TEST_F(LoggerTest, RefusalsAreCountedOnceEach) {
  auto logger = make();
  // The message limit is 2048 bytes inclusive: 2048 passes and 2049 is refused as too large.
  EXPECT_TRUE(logger->log(record("s", std::string(2048, 'x'))));
  auto too_large = logger->log(record("s", std::string(2049, 'x')));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().debug(), "MessageTooLarge { len: 2049, limit: 2048 }");
  for (const char* src : {"a.b.c.d", "a..b", ".a", "a.", "a/b", ""}) {
    EXPECT_FALSE(logger->log(record(src, "m"))) << src;
  }
  const LoggerCounters c = logger->counters();
  EXPECT_EQ(c.too_large, 1u);
  // All six bad sources, the four-part one included, count as dropped_other. No directory is made
  // for any of them.
  EXPECT_EQ(c.dropped_other, 6u);
  EXPECT_EQ(c.rate_limited + c.dropped_debug + c.dropped_info, 0u);
  logger->shutdown();
  EXPECT_EQ(read_file(file("s")), "1000\t0\t30\t-\t" + std::string(2048, 'x') + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "a"));
}

TEST_F(LoggerTest, RateLimiterRefusesPastTheBurst) {
  auto logger = make(kOverflowDrop, 100000, 100);
  int accepted = 0;
  for (int i = 0; i < 250; ++i) accepted += logger->log(record("s", "m")) ? 1 : 0;
  EXPECT_EQ(accepted, 200);
  // With rate 100, 250 lines give 200 accepted and 50 rate_limited. Another source has its own
  // bucket.
  EXPECT_EQ(logger->counters().rate_limited, 50u);
  EXPECT_TRUE(logger->log(record("other", "m")));
}

TEST_F(LoggerTest, AfterShutdownEveryLineIsDroppedAndShutdownIsIdempotent) {
  auto logger = make();
  logger->shutdown();
  logger->shutdown();
  auto refused = logger->log(record("s", "m"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<LoggerError::AlreadyShutdown>());
  // A second shutdown is harmless. A line logged afterwards is refused with AlreadyShutdown and
  // counted once in dropped_other.
  EXPECT_EQ(logger->counters().dropped_other, 1u);
}

// A FIFO at a source's log path stalls the writer in open() until the test opens the read end,
// so the queue can be filled deterministically. Declare it after the logger: when a test fails
// early, it releases the writer before the logger's shutdown waits for it.
class StalledWriter {
 public:
  explicit StalledWriter(const std::filesystem::path& fifo) : fifo_(fifo) {
    // The writer may still write to the FIFO after the test closes its read end, so SIGPIPE is
    // ignored to keep that from ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::filesystem::create_directories(fifo.parent_path());
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  }
  void release() {
    // Opening the read end lets the writer's blocked open for writing finish. The descriptor check
    // makes repeated calls open it only once.
    if (reader_ < 0) reader_ = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK);
  }
  ~StalledWriter() {
    release();
    ::close(reader_);
  }

 private:
  std::filesystem::path fifo_;
  int reader_ = -1;
};

// Waits until the writer has taken every queued line (it is then stuck opening the FIFO).
void wait_until_taken(Logger& logger) {
  // This polls for up to about five seconds.
  for (int i = 0; i < 5000 && logger.queued() > 0; ++i) std::this_thread::sleep_for(milliseconds(1));
  ASSERT_EQ(logger.queued(), 0u);
}

TEST_F(LoggerTest, FullQueueDropsByLevel) {
  auto logger = make(kOverflowDrop, 2);
  StalledWriter stall(file("stall"));
  ASSERT_TRUE(logger->log(record("stall", "first")));
  wait_until_taken(*logger);
  // The writer is stuck on the FIFO, so these two lines fill the queue of capacity 2 and stay
  // there.
  ASSERT_TRUE(logger->log(record("q", "fills slot 1")));
  ASSERT_TRUE(logger->log(record("q", "fills slot 2")));
  const LoggerCounters before = logger->counters();

  for (std::uint8_t level : {0, 10, 30, 254}) EXPECT_FALSE(logger->log(record("q", "m", level)));
  const LoggerCounters after = logger->counters();
  EXPECT_EQ(after.dropped_debug - before.dropped_debug, 1u);
  EXPECT_EQ(after.dropped_info - before.dropped_info, 1u);
  // Of the refused levels 0, 10, 30 and 254, one counts as debug, one as info and two as other.
  EXPECT_EQ(after.dropped_other - before.dropped_other, 2u);

  stall.release();
  logger->shutdown();
  // Once released, only the two queued lines reach q's file.
  EXPECT_EQ(read_file(file("q")), "1000\t0\t30\t-\tfills slot 1\n1000\t0\t30\t-\tfills slot 2\n");
}

TEST_F(LoggerTest, ShutdownDrainsQueuedLinesBeforeItReturns) {
  auto logger = make();
  StalledWriter stall(file("stall"));
  ASSERT_TRUE(logger->log(record("stall", "first")));
  wait_until_taken(*logger);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(logger->log(record("q", std::to_string(i))));
  auto done = std::async(std::launch::async, [&] { logger->shutdown(); });
  // Shutdown is still waiting 50 ms later because the writer is stalled. It returns only after
  // release, by which time all ten lines are filed.
  EXPECT_EQ(done.wait_for(milliseconds(50)), std::future_status::timeout);
  stall.release();
  done.get();
  std::string expected;
  for (int i = 0; i < 10; ++i) expected += "1000\t0\t30\t-\t" + std::to_string(i) + "\n";
  EXPECT_EQ(read_file(file("q")), expected);
}

TEST_F(LoggerTest, IdleWriterWritesItsBuffersOut) {
  auto logger = make();
  ASSERT_TRUE(logger->log(record("s", "m")));
  std::string content;
  // No shutdown here: the line must reach the file within about five seconds, so the writer writes
  // its buffer out while idle.
  for (int i = 0; i < 500 && content.empty(); ++i) {
    std::this_thread::sleep_for(milliseconds(10));
    content = read_file(file("s"));
  }
  EXPECT_EQ(content, "1000\t0\t30\t-\tm\n");
}

TEST_F(LoggerTest, ManyThreadsLoseNoLineWhenBlocking) {
  // Blocking overflow with capacity 64 means 8 × 2000 = 16000 lines, spread over sources t0, t1
  // and t2. All of them must be filed, and none dropped.
  auto logger = make(kOverflowBlock, 64);
  constexpr int kThreads = 8, kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) (void)logger->log(record("t" + std::to_string(t % 3), "m"));
    });
  }
  for (auto& th : threads) th.join();
  logger->shutdown();
  std::size_t lines = 0;
  for (int s = 0; s < 3; ++s) {
    const std::string text = read_file(file("t" + std::to_string(s)));
    lines += static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kLines));
  const LoggerCounters c = logger->counters();
  EXPECT_EQ(c.dropped_other + c.dropped_debug + c.dropped_info, 0u);
}

}  // namespace
}  // namespace tavolib_core::logger

namespace tavolib_core::logger {
namespace {

TEST_F(LoggerTest, ManyThreadsAccountForEveryLineWhenDropping) {
  auto logger = make(kOverflowDrop, 16, 100);
  constexpr int kThreads = 8, kLines = 3000;
  std::atomic<int> accepted{0}, limited_source_accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        const bool shared = i % 2 == 0;  // every thread also hammers one shared source
        if (logger->log(record(shared ? "shared" : "t" + std::to_string(t), "m"))) {
          ++accepted;
          if (shared) ++limited_source_accepted;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  logger->shutdown();

  const LoggerCounters c = logger->counters();
  // Each of the 24000 attempts ends in exactly one way: accepted, dropped as overflow, or
  // rate_limited.
  EXPECT_EQ(static_cast<std::uint64_t>(accepted) + c.dropped_other + c.rate_limited,
            static_cast<std::uint64_t>(kThreads * kLines));
  EXPECT_LE(limited_source_accepted.load(), 200);  // one burst: the clock stands still
  std::size_t filed = 0;
  // Every accepted line is counted across all source directories.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
    if (!entry.is_regular_file()) continue;
    const std::string text = read_file(entry.path());
    filed += static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  EXPECT_EQ(filed, static_cast<std::size_t>(accepted));
}

}  // namespace
}  // namespace tavolib_core::logger

namespace tavolib_core::logger {
namespace {

// Each line that cannot reach its file costs one line on standard error, in one form whatever
// the cause: a file where its directory goes, no room (lost when the buffer is written out,
// whether it is full, idle or closing), a read-only file system. The other sources still file.
TEST_F(LoggerTest, EachLineThatCannotBeFiledCostsOneErrorLineWhateverTheCause) {
  namespace fs = std::filesystem;
  using Prepare = bool (*)(const fs::path& dir, std::optional<testing::MountedTmpfs>& mount);
  struct Cause {
    const char* name;
    Prepare prepare;  // false: this machine cannot set the cause up
    std::uint64_t buffer_bytes;
    const char* told;
  } causes[] = {
      {"a file where the directory goes",
       [](const fs::path& dir, std::optional<testing::MountedTmpfs>&) {
         // A regular file named broken means the source directory cannot be made, so opening fails
         // with ENOTDIR.
         testing::write_file(dir / "broken", "a regular file where the source directory goes");
         return true;
       },
       262144, "Not a directory (os error 20)"},
      {"no room, a buffer of two lines",
       [](const fs::path& dir, std::optional<testing::MountedTmpfs>&) {
         fs::create_directories(dir / "broken");
         // The log path points at /dev/full, so each write fails with ENOSPC.
         fs::create_symlink("/dev/full", dir / "broken" / "12-14.log");
         return true;
       },
       32, "No space left on device (os error 28)"},
      {"no room, a large buffer",
       [](const fs::path& dir, std::optional<testing::MountedTmpfs>&) {
         fs::create_directories(dir / "broken");
         fs::create_symlink("/dev/full", dir / "broken" / "12-14.log");
         return true;
       },
       262144, "No space left on device (os error 28)"},
      {"a read-only file system",
       [](const fs::path& dir, std::optional<testing::MountedTmpfs>& mount) {
         // Mounting needs privilege; when the mount does not take, the case is skipped.
         return mount.emplace(dir / "broken", MS_RDONLY, "size=64k").mounted();
       },
       262144, "Read-only file system (os error 30)"},
  };
  for (const Cause& cause : causes) {
    SCOPED_TRACE(cause.name);
    TempDir dir;
    std::optional<testing::MountedTmpfs> mount;
    if (!cause.prepare(dir.path(), mount)) {
      std::cout << "[ SKIPPED  ] " << cause.name << ": cannot be set up here\n";
      continue;
    }
    LoggerConfig c;
    c.dir = dir.path();
    c.write_buffer_bytes = cause.buffer_bytes;
    auto logger = *Logger::with_overflow(c, kOverflowDrop, clock_.clock());
    ::testing::internal::CaptureStderr();
    // Each broken line is still accepted; it is lost only when the writer tries to file it.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(logger->log(record("broken", "m" + std::to_string(i))));
    EXPECT_TRUE(logger->log(record("fine", "m")));
    logger->shutdown();
    const std::string err = ::testing::internal::GetCapturedStderr();
    std::string expected;
    // Exactly one error line per lost line, in the same form for every cause, while the fine
    // source still files normally.
    for (int i = 0; i < 5; ++i) expected += std::string("tavo-logger: write failed: ") + cause.told + "\n";
    EXPECT_EQ(err, expected);
    EXPECT_EQ(read_file(dir.path() / "fine" / "12-14.log"), "1000\t0\t30\t-\tm\n");
  }
}

}  // namespace
}  // namespace tavolib_core::logger

namespace tavolib_core::logger {
namespace {

// Each thread reuses parts of its previous line (path, numeric columns); every change of the
// clock's day, the source, the numbers or the logger must show in the next line.
TEST_F(LoggerTest, EachLineFollowsItsOwnDaySourceNumbersAndLogger) {
  TempDir other_dir;
  auto first = make();
  LoggerConfig c;
  c.dir = other_dir.path();
  // A second logger with its own directory shares the clock. A change of logger must also change
  // where the next line goes.
  auto second = *Logger::with_overflow(c, kOverflowDrop, clock_.clock());
  const std::int64_t last = kDec14 + 11 * 3600 + 59 * 60 + 59;  // 23:59:59 UTC
  struct Step {
    Logger* logger;
    std::int64_t now;
    const char* src;
    std::uint32_t epoch, aux;
    std::uint8_t level;
  } steps[] = {
      {first.get(), last, "s", 0, 0, 30},      {first.get(), last + 1, "s", 0, 0, 30},
      {first.get(), last + 1, "s", 0, 7, 30},  {first.get(), last + 1, "s", 0, 7, 254},
      {first.get(), last + 1, "t", 0, 7, 254}, {second.get(), last + 1, "t", 0, 7, 254},
      {first.get(), last + 1, "t", 5, 7, 254},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    clock_.set(s.now);
    LogRecord r = record(s.src, "m" + std::to_string(i), s.level, s.epoch);
    r.aux = s.aux;
    ASSERT_TRUE(s.logger->log(std::move(r))) << i;
  }
  first->shutdown();
  second->shutdown();
  const std::string e0 = std::to_string(last), e1 = std::to_string(last + 1);
  EXPECT_EQ(read_file(dir_.path() / "s" / "12-14.log"), e0 + "\t0\t30\t-\tm0\n");
  // One second later the UTC day has changed, so these lines go to 12-15.log. Their second column
  // and level follow each record's own values.
  EXPECT_EQ(read_file(dir_.path() / "s" / "12-15.log"),
            e1 + "\t0\t30\t-\tm1\n" + e1 + "\t7\t30\t-\tm2\n" + e1 + "\t7\t254\t-\tm3\n");
  // m6 carries epoch 5, so its first column is 5 rather than the clock's time.
  EXPECT_EQ(read_file(dir_.path() / "t" / "12-15.log"), e1 + "\t7\t254\t-\tm4\n5\t7\t254\t-\tm6\n");
  EXPECT_EQ(read_file(other_dir.path() / "t" / "12-15.log"), e1 + "\t7\t254\t-\tm5\n");
}

TEST_F(LoggerTest, ShutdownDuringAFloodLosesNoAcceptedLine) {
  // The queue holds 1000 with no rate limit, so every refusal here is dropped_other.
  auto logger = make(kOverflowDrop, 1000);
  constexpr int kThreads = 8;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> attempts{0}, accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string src = "s" + std::to_string(t % 2);
      while (!stop.load()) {
        ++attempts;
        if (logger->log(record(src, "m"))) ++accepted;
      }
    });
  }
  while (accepted.load() < 2000) std::this_thread::yield();
  logger->shutdown();  // while every thread keeps logging
  const std::uint64_t dropped_at_shutdown = logger->counters().dropped_other;
  while (logger->counters().dropped_other < dropped_at_shutdown + 1000) std::this_thread::yield();
  stop = true;
  for (auto& th : threads) th.join();

  const LoggerCounters c = logger->counters();
  // Every attempt, before or after shutdown, was either accepted or counted as dropped_other.
  EXPECT_EQ(accepted.load() + c.dropped_other, attempts.load());
  std::size_t filed = 0;
  for (const char* src : {"s0", "s1"}) {
    const std::string text = read_file(file(src));
    filed += static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  // Every line accepted before shutdown reached a file.
  EXPECT_EQ(filed, accepted.load());
}

}  // namespace
}  // namespace tavolib_core::logger
