// init_tracing installs process-wide state, so each case runs it in a child process.
#include "embedder_lib/logging/init_tracing.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../../core/logger/test_support.h"
#include "core/logger/path.h"
#include "embedder_lib/logging/bridge.h"
#include "embedder_lib/logging/log.h"

namespace tavo_embedder_lib::logging {
namespace {

using tavolib_core::logger::testing::read_file;
using tavolib_core::logger::testing::TempDir;

// A non-empty HOME wins; empty or unset HOME falls to the account callback, and when that is also
// empty or absent the result is /tmp.
TEST(ResolveHome, PrefersHomeThenTheAccountThenTmp) {
  struct Case {
    std::optional<std::string> home;
    std::optional<std::string> account;
    std::string resolved;
  } cases[] = {
      {"/home/d", "/home/acct", "/home/d"},
      {"", "/home/acct", "/home/acct"},
      {std::nullopt, "/home/acct", "/home/acct"},
      {std::nullopt, std::nullopt, "/tmp"},
      {"", "", "/tmp"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_home(c.home, [&] { return c.account; }), c.resolved);
  }
  EXPECT_EQ(log_dir_for("/home/d"), std::filesystem::path("/home/d/tavo/var/logs"));
}

// 268435456 is 256 × 1024 × 1024, so files rotate at 256 MiB.
TEST(DaemonLoggerConfig, UsesTheDaemonsLimits) {
  const auto c = daemon_logger_config("/d");
  EXPECT_EQ(c.dir, std::filesystem::path("/d"));
  EXPECT_EQ(c.rate_per_sec, 100u);
  EXPECT_EQ(c.queue_capacity, 100000u);
  EXPECT_EQ(c.rotate_bytes, 268435456u);
  EXPECT_FALSE(c.fsync_on_shutdown);
}

// In a child process: HOME is `dir`, standard output and standard error go to files in `dir`,
// `env` is applied, then init_tracing runs and `body` returns the child's verdict (diagnostics
// go to the original standard error, which the death test shows on failure).
struct Child {
  std::filesystem::path dir;
  // A duplicate of the original standard error, taken before the redirection, so failed checks
  // still reach the output the death test shows.
  std::FILE* report;

  std::string out() const { return read_file(dir / "stdout"); }
  std::string err() const { return read_file(dir / "stderr"); }
  // The file name comes from today's month and day on the real clock, under
  // tavo/var/logs/<source>/.
  std::filesystem::path log_file(const std::string& src) const {
    const auto now = tavolib_core::logger::epoch_seconds(std::chrono::system_clock::now());
    return dir / "tavo/var/logs" / src / (tavolib_core::logger::month_day(now) + ".log");
  }
  // Polls until the log file holds `lines` lines (the writer flushes after 100 ms idle).
  std::string wait_for_lines(const std::string& src, int lines) const {
    std::string text;
    // 500 tries 10 ms apart cap the wait near five seconds; the last text read is returned even
    // when short, so the caller's checks print what was there.
    for (int i = 0; i < 500; ++i) {
      text = read_file(log_file(src));
      if (std::count(text.begin(), text.end(), '\n') >= lines) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return text;
  }
  // Returns ok so callers can join checks with &, which unlike && evaluates every check and
  // reports each failure.
  bool expect(bool ok, const std::string& what) const {
    if (!ok) std::fprintf(report, "child check failed: %s\n", what.c_str());
    return ok;
  }
};

// Ends with _Exit so the death-test child never returns into the test framework; exit status 0 or
// 1 carries the verdict.
[[noreturn]] void run_child(const std::filesystem::path& dir,
                            std::initializer_list<std::pair<const char*, const char*>> env,
                            const std::function<bool(const Child&)>& body) {
  // The duplicate is taken before freopen replaces standard error, and fdopen gives the stream
  // ownership of it.
  Child child{dir, fdopen(::dup(STDERR_FILENO), "w")};
  ::setenv("HOME", dir.c_str(), 1);
  ::unsetenv("TAVO_LOG");
  ::unsetenv("NO_COLOR");
  // A null value unsets the variable, so a case can test the unset state.
  for (auto [name, value] : env) {
    if (value == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value, 1);
    }
  }
  // Both console streams go to files in dir, where out() and err() read them back.
  std::freopen((dir / "stdout").c_str(), "w", stdout);
  std::freopen((dir / "stderr").c_str(), "w", stderr);
  init_tracing();
  const bool ok = body(child);
  // _Exit skips stdio flushing, so the report stream is flushed here by hand.
  std::fflush(child.report);
  std::_Exit(ok ? 0 : 1);
}

class InitTracing : public ::testing::Test {
 protected:
  // In threadsafe style each death-test child re-executes the test binary up to this test, rather
  // than forking a process that may already run threads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  TempDir dir_;
};

// A second init_tracing must end the process with status 101 and this message on standard error.
TEST_F(InitTracing, SecondCallEndsTheProcess) {
  EXPECT_EXIT(
      {
        ::setenv("HOME", dir_.path().c_str(), 1);
        ::setenv("TAVO_LOG", "warn", 1);
        init_tracing();
        init_tracing();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(101), "failed to set global default subscriber");
}

// TAVO_LOG is unset, so the info default applies and the start-up warning comes first on standard
// error. Warn events go to standard error and the file, a bridged Info goes to standard output and
// the file, and Debug is filtered out. Filed lines carry 30 for Warn and 10 for Info, and the wait
// is for those three lines.
TEST_F(InitTracing, DefaultFilterWarnsFilesWarnEventsAndBridgesInfoRecords) {
  EXPECT_EXIT(run_child(dir_.path(), {{"NO_COLOR", "1"}},
                        [](const Child& c) {
                          int evaluated = 0;
                          TAVO_WARN("tavo_embedderd", "warned {}", 1);
                          TAVO_INFO("tavo_embedderd", "never {}", ++evaluated);
                          bridge_record({Level::Info, "bridged info"});
                          bridge_record({Level::Debug, "bridged debug"});
                          bridge_record({Level::Warn, "bridged warn"});
                          const std::string filed = c.wait_for_lines("tavo_embedderd", 3);
                          const std::string err = c.err();
                          const std::string out = c.out();
                          return c.expect(evaluated == 0, "INFO arguments evaluated") &
                                 c.expect(err.find("warning: some log filter directives") == 0, err) &
                                 c.expect(err.find(" WARN tavo_embedderd: warned 1\n") != err.npos, err) &
                                 c.expect(err.find(" WARN log: bridged warn\n") != err.npos, err) &
                                 c.expect(err.find("bridged info") == err.npos, err) &
                                 c.expect(out.find(" INFO log: bridged info\n") != out.npos, out) &
                                 c.expect(out.find("warned") == out.npos, out) &
                                 c.expect(filed.find("\t0\t30\t-\twarned 1\n") != filed.npos, filed) &
                                 c.expect(filed.find("\t0\t10\t-\tbridged info\n") != filed.npos, filed) &
                                 c.expect(filed.find("\t0\t30\t-\tbridged warn\n") != filed.npos, filed) &
                                 c.expect(filed.find("debug") == filed.npos && filed.find("never") == filed.npos, filed) &
                                 c.expect(err.find("\x1b[") == err.npos, "colour despite NO_COLOR");
                        }),
              ::testing::ExitedWithCode(0), "");
}

// Unset TAVO_LOG warns because of the info default, a malformed value falls back to info and
// warns, a=debug warns, and "warn" and "" stay quiet.
TEST_F(InitTracing, FilterVariableDecidesTheStartUpWarning) {
  struct Case {
    const char* value;
    bool warns;
  } cases[] = {{nullptr, true}, {"warn", false}, {"warn,x=loud", true}, {"error,a=debug", true},
               {"\xff", true}, {"", false}};
  for (const Case& c : cases) {
    TempDir dir;
    // A fresh TempDir per case gives each child its own HOME and output files.
    EXPECT_EXIT(run_child(dir.path(), {{"TAVO_LOG", c.value}},
                          [&](const Child& child) {
                            const bool warned = child.err().find("warning:") != std::string::npos;
                            return child.expect(warned == c.warns, child.err());
                          }),
                ::testing::ExitedWithCode(0), "")
        << (c.value ? c.value : "(unset)");
  }
}

// An empty filter passes nothing, not even Error, from either the macros or the bridge.
TEST_F(InitTracing, EmptyFilterLetsNothingThrough) {
  EXPECT_EXIT(run_child(dir_.path(), {{"TAVO_LOG", ""}},
                        [](const Child& c) {
                          TAVO_ERROR("tavo_embedderd", "not shown");
                          bridge_record({Level::Error, "not shown"});
                          return c.expect(c.err() + c.out() == "", c.err() + c.out());
                        }),
              ::testing::ExitedWithCode(0), "");
}

// Colour stays on unless NO_COLOR is set to a non-empty value; the target check confirms the event
// was printed at all.
TEST_F(InitTracing, NoColorTurnsColourOffOnlyWhenNonEmpty) {
  struct Case {
    const char* value;
    bool colour;
  } cases[] = {{nullptr, true}, {"", true}, {"1", false}, {"no", false}, {"\xff", true}};
  for (const Case& c : cases) {
    TempDir dir;
    EXPECT_EXIT(run_child(dir.path(), {{"TAVO_LOG", "warn"}, {"NO_COLOR", c.value}},
                          [&](const Child& child) {
                            TAVO_WARN("t", "m");
                            bridge_record({Level::Warn, "b"});
                            const std::string err = child.err();
                            const bool coloured = err.find("\x1b[33m WARN\x1b[0m") != std::string::npos;
                            return child.expect(coloured == c.colour, err) &
                                   child.expect(err.find("t:") != std::string::npos, err);
                          }),
                ::testing::ExitedWithCode(0), "")
        << (c.value ? c.value : "(unset)");
  }
}

}  // namespace
}  // namespace tavo_embedder_lib::logging
