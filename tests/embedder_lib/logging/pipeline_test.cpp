/*
 * Tests the logging pipeline that the daemon builds: events pass the filter, then go to the
 * console and to a Logger that files one line per event. WARN and ERROR go to the err stream and
 * lower levels to the out stream, and the Logger files under a directory named for the source.
 * PipelineTest builds it over a temporary directory, a FakeClock and two Capture memory streams,
 * so console text and filed lines can be compared exactly. Console formatting is also tested on
 * its own.
 */
#include "embedder_lib/logging/pipeline.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "../../core/logger/test_support.h"
#include "capture.h"
#include "embedder_lib/logging/bridge.h"
#include "embedder_lib/logging/console.h"

namespace tavo_embedder_lib::logging {
namespace {

using namespace std::chrono;
using tavolib_core::logger::testing::FakeClock;
using tavolib_core::logger::testing::read_file;
using tavolib_core::logger::testing::TempDir;
using testing::Capture;

// utc_seconds gives noon UTC of that day: the console prints 12:00:00, and the Console test
// subtracts 12 * 3600 to reach midnight.
const std::int64_t kDec14 = tavolib_core::logger::testing::utc_seconds(2026y / December / 14);

// The daemon's pipeline over a temporary log directory, a fixed clock and captured consoles.
class PipelineTest : public ::testing::Test {
 protected:
  // Each test calls this first; the logger drops on overflow and shares the fake clock with the
  // pipeline, and both consoles are uncoloured.
  void build(const char* filter_spec) {
    tavolib_core::logger::LoggerConfig config;
    config.dir = dir_.path();
    logger_ = *tavolib_core::logger::Logger::with_overflow(config, tavolib_core::logger::kOverflowDrop,
                                                           clock_.clock());
    PipelineParts parts{*Filter::parse(filter_spec), logger_};
    parts.out = out_.stream();
    parts.err = err_.stream();
    parts.out_colour = parts.err_colour = false;
    parts.clock = clock_.clock();
    pipeline_ = make_pipeline(std::move(parts));
  }
  void event(Level level, std::string_view target, std::string_view message,
             std::initializer_list<Field> fields = {}) {
    // The span points into the initializer_list, which lives only until dispatch returns.
    pipeline_->dispatch(Event{level, target, std::span(fields.begin(), fields.size()), message});
  }
  // Every line filed so far for the source directory.
  std::string filed(const std::string& src_dir) {
    // Shutting down writes the queued lines before they are read, so tests call this once, after
    // their last event, and read any other source directory after it.
    logger_->shutdown();
    return read_file(dir_.path() / src_dir / "12-14.log");
  }
  // The expected filed form is seconds, 0, level code, "-", message, tab-separated; line(30, "m")
  // gives kDec14 followed by "\t0\t30\t-\tm\n".
  std::string line(int code, const std::string& message) {
    return std::to_string(kDec14) + "\t0\t" + std::to_string(code) + "\t-\t" + message + "\n";
  }

  TempDir dir_;
  FakeClock clock_{kDec14};
  Capture out_, err_;
  std::shared_ptr<tavolib_core::logger::Logger> logger_;
  std::unique_ptr<Pipeline> pipeline_;
};

// The error is filed with code 254 and the warning with 30, each under its own target's directory.
TEST_F(PipelineTest, WarnAndErrorGoToTheFileAndStandardErrorOnly) {
  build("info");
  event(Level::Warn, "tavo_embedderd", "[embedderd] low memory");
  event(Level::Error, "tavo_embedder_lib::download", "[download] failed");
  EXPECT_EQ(out_.text(), "");
  EXPECT_EQ(err_.text(),
            "2026-12-14T12:00:00.000000Z  WARN tavo_embedderd: [embedderd] low memory\n"
            "2026-12-14T12:00:00.000000Z ERROR tavo_embedder_lib::download: [download] failed\n");
  EXPECT_EQ(filed("tavo_embedder_lib::download"), line(254, "[download] failed"));
  EXPECT_EQ(read_file(dir_.path() / "tavo_embedderd" / "12-14.log"), line(30, "[embedderd] low memory"));
}

// Info files as 10 and Debug and Trace as 0; the console prints fields ("t n=1"), but the filed
// line keeps only the message.
TEST_F(PipelineTest, InfoAndBelowGoToStandardOutputAndTheFile) {
  build("trace");
  event(Level::Info, "a", "i");
  event(Level::Debug, "a", "d");
  event(Level::Trace, "a", "t", {{"n", 1}});
  EXPECT_EQ(err_.text(), "");
  EXPECT_EQ(out_.text(),
            "2026-12-14T12:00:00.000000Z  INFO a: i\n"
            "2026-12-14T12:00:00.000000Z DEBUG a: d\n"
            "2026-12-14T12:00:00.000000Z TRACE a: t n=1\n");
  EXPECT_EQ(filed("a"), line(10, "i") + line(0, "d") + line(0, "t"));
}

// noisy=off covers noisy::part through prefix matching, so even an Error there is dropped, and the
// info event is below warn.
TEST_F(PipelineTest, FilterRejectionReachesNeitherFileNorConsole) {
  build("warn,noisy=off");
  event(Level::Info, "a", "below");
  event(Level::Error, "noisy::part", "off");
  EXPECT_EQ(out_.text() + err_.text(), "");
  EXPECT_EQ(filed("a") + read_file(dir_.path() / "noisy::part" / "12-14.log"), "");
}

// An empty target and exactly "log" are filed under tavo_embedderd, while "logs" and "log::x" keep
// directories of their own.
TEST_F(PipelineTest, SourceIsTheTargetOrTheServiceName) {
  build("trace");
  event(Level::Warn, "", "empty target");
  event(Level::Warn, "log", "bridge target");
  event(Level::Warn, "logs", "not the bridge");
  event(Level::Warn, "log::x", "nor this");
  EXPECT_EQ(filed("tavo_embedderd"), line(30, "empty target") + line(30, "bridge target"));
  EXPECT_EQ(read_file(dir_.path() / "logs" / "12-14.log"), line(30, "not the bridge"));
  EXPECT_EQ(read_file(dir_.path() / "log::x" / "12-14.log"), line(30, "nor this"));
}

// The dotted target counts as dropped_other and the 3000-character message as too_large, so
// neither is filed, yet both still reach standard error.
TEST_F(PipelineTest, FileLimitsDoNotSilenceTheConsole) {
  build("info");
  event(Level::Warn, "a.b.c.d", "too deep for a file");
  event(Level::Warn, "a", std::string(3000, 'x'));
  EXPECT_NE(err_.text().find("too deep for a file"), std::string::npos);
  EXPECT_NE(err_.text().find(std::string(3000, 'x')), std::string::npos);
  EXPECT_EQ(filed("a"), "");
  EXPECT_EQ(logger_->counters().too_large, 1u);
  EXPECT_EQ(logger_->counters().dropped_other, 1u);
}

// Bridged records print with target log, and their source target, file and line become log.*
// fields on the console only. The file gets just the message under tavo_embedderd, and Debug is
// rejected by info.
TEST_F(PipelineTest, BridgedRecordsKeepTheirLevelAndAreFiledUnderTheService) {
  build("info");
  bridge_record(*pipeline_, {Level::Warn, "from a library", "lib::mod", "lib.c", 42});
  bridge_record(*pipeline_, {Level::Info, "library info"});
  bridge_record(*pipeline_, {Level::Debug, "library debug"});
  EXPECT_EQ(err_.text(),
            "2026-12-14T12:00:00.000000Z  WARN log: from a library log.target=\"lib::mod\" "
            "log.file=\"lib.c\" log.line=42\n");
  EXPECT_EQ(out_.text(), "2026-12-14T12:00:00.000000Z  INFO log: library info\n");
  EXPECT_EQ(filed("tavo_embedderd"), line(30, "from a library") + line(10, "library info"));
}

TEST_F(PipelineTest, BridgePassesNothingWhenTheFilterIsEmpty) {
  build("");
  bridge_record(*pipeline_, {Level::Error, "dropped"});
  event(Level::Error, "a", "dropped too");
  EXPECT_EQ(out_.text() + err_.text(), "");
  EXPECT_EQ(filed("tavo_embedderd") + read_file(dir_.path() / "a" / "12-14.log"), "");
}

// A wall clock 86400 seconds before the epoch is filed with timestamp 0 in 01-01.log.
TEST_F(PipelineTest, WallClockBeforeTheEpochFilesTheCurrentReadingAsZero) {
  build("info");
  clock_.set(-86400);
  event(Level::Warn, "a", "m");
  logger_->shutdown();
  EXPECT_EQ(read_file(dir_.path() / "a" / "01-01.log"), "0\t0\t30\t-\tm\n");
}

Event warn_event(std::span<const Field> fields, std::optional<std::string_view> message) {
  return Event{Level::Warn, "tavo_embedderd", fields, message};
}

TEST(Console, LayoutWithAndWithoutColour) {
  // kDec14 is noon, so subtracting 12 hours and adding 9:30:01 plus 123456 µs gives
  // 09:30:01.123456 that day.
  const auto at = system_clock::time_point(seconds(kDec14 - 12 * 3600 + 9 * 3600 + 30 * 60 + 1) +
                                           microseconds(123456));
  const Field fields[] = {{"count", 3}, {"name", "x"}};
  // The stream is null because only format is called, and format returns the text without writing
  // it.
  const Console plain(nullptr, Level::Trace, Level::Error, false, [=] { return at; });
  EXPECT_EQ(plain.format(warn_event(fields, "hello")),
            "2026-12-14T09:30:01.123456Z  WARN tavo_embedderd: hello count=3 name=\"x\"\n");
  EXPECT_EQ(plain.format(warn_event(fields, std::nullopt)),
            "2026-12-14T09:30:01.123456Z  WARN tavo_embedderd: count=3 name=\"x\"\n");
  const Console colour(nullptr, Level::Trace, Level::Error, true, [=] { return at; });
  EXPECT_EQ(colour.format(warn_event({}, "hi")),
            "\x1b[2m2026-12-14T09:30:01.123456Z\x1b[0m \x1b[33m WARN\x1b[0m "
            "\x1b[2mtavo_embedderd:\x1b[0m hi\n");
  // A time half a second before the epoch prints second 59 with .500000, not a negative fraction.
  const Console early(nullptr, Level::Trace, Level::Error, false,
                      [] { return system_clock::time_point(-milliseconds(500)); });
  EXPECT_EQ(early.format(warn_event({}, "m")), "1969-12-31T23:59:59.500000Z  WARN tavo_embedderd: m\n");
}

}  // namespace
}  // namespace tavo_embedder_lib::logging
