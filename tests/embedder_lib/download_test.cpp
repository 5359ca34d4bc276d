/*
 * Tests the model downloader by putting a shell script named curl first on PATH, so every download
 * runs that script. The script logs its arguments to a file and writes the requested URL as the
 * file's content. Each DownloadTest case gets its own directory holding the script, the models
 * tree and the log. SetUp points PATH and the script's environment variables there, and TearDown
 * restores PATH and deletes the directory. Cases create the model files that should already exist,
 * call ensure_models_downloaded or download_file, then check the logged curl runs, the files on
 * disk and the get_download_progress snapshot.
 */
#include "embedder_lib/download.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "embedder_lib/download_child.h"
#include "embedder_lib/download_progress.h"

namespace tavo_embedder_lib::download {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A stand-in for curl on PATH: it records its arguments, one line per run, and writes the
// URL's text into the --output file. FAKE_CURL_FAIL names a URL suffix that exits 22 after
// writing a partial file; FAKE_CURL_SLOW makes it write 5 chunks 150 ms apart.
constexpr const char* kFakeCurl = R"(#!/bin/sh
out=""; url=""
printf '%s' "$1" >> "$FAKE_CURL_LOG"; shift
for a in "$@"; do printf ' %s' "$a" >> "$FAKE_CURL_LOG"; done
printf '\n' >> "$FAKE_CURL_LOG"
while [ $# -gt 0 ]; do
  case "$1" in --output) out="$2"; shift 2;; --*) shift;; *) url="$1"; shift;; esac
done
echo "   " >&2
echo "######## 100.0%" >&2
case "$url" in *"$FAKE_CURL_FAIL") if [ -n "$FAKE_CURL_FAIL" ]; then echo partial > "$out"; exit 22; fi;; esac
if [ -n "$FAKE_CURL_SLOW" ]; then
  for i in 1 2 3 4 5; do head -c 100000 /dev/zero >> "$out"; sleep 0.15; done
else
  printf '%s' "$url" > "$out"
fi
)";

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test name go into the directory name, so separate processes and separate
    // cases use separate directories.
    root_ = fs::temp_directory_path() /
            ("tavo-download-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything left by an earlier run with the same pid and test name, so the log and the
    // models tree start empty.
    fs::remove_all(root_);
    fs::create_directories(root_ / "bin");
    const fs::path curl = root_ / "bin" / "curl";
    std::ofstream(curl) << kFakeCurl;
    // owner_all includes execute permission; CurlIsLookedUpAlongPath shows that a non-executable
    // curl is passed over during the PATH lookup.
    fs::permissions(curl, fs::perms::owner_all);
    models_ = (root_ / "models").string();
    log_ = (root_ / "curl.log").string();
    const char* path = std::getenv("PATH");
    // An unset PATH is saved as "", so TearDown then sets PATH to an empty value rather than
    // unsetting it.
    saved_path_ = path ? path : "";
    ::setenv("PATH", ((root_ / "bin").string() + ":" + saved_path_).c_str(), 1);
    ::setenv("FAKE_CURL_LOG", log_.c_str(), 1);
    ::unsetenv("FAKE_CURL_FAIL");
    ::unsetenv("FAKE_CURL_SLOW");
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    fs::remove_all(root_);
  }

  // Creates an empty file and its parent directories; an empty file is enough for the downloader
  // to treat the model as present.
  void touch(const std::string& relative) {
    fs::create_directories(fs::path(models_ + "/" + relative).parent_path());
    std::ofstream(models_ + "/" + relative);
  }
  // std::find compares each const char* entry with the std::string elements by content;
  // touch_all_but({}) creates all eight files.
  void touch_all_but(const std::vector<std::string>& absent) {
    for (const char* f : kAllFiles) {
      if (std::find(absent.begin(), absent.end(), f) == absent.end()) touch(f);
    }
  }
  // Returns one entry per curl run; with no log file the stream fails at once and the vector is
  // empty.
  std::vector<std::string> curl_runs() const {
    std::vector<std::string> runs;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) runs.push_back(line);
    return runs;
  }
  // Reads the whole file; a missing file reads as "".
  std::string content(const std::string& relative) const {
    std::ifstream in(models_ + "/" + relative);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // With all eight of these present, ensure_models_downloaded starts no curl at all, as
  // NothingMissingRunsNoCurl checks.
  static constexpr const char* kAllFiles[] = {
      "bge-small/tokenizer.json", "bge-small/model.onnx",        "bge-small/model.int8.onnx",
      "bge-base/tokenizer.json",  "bge-base/model.onnx",         "bge-base/model.int8.onnx",
      "bge-reranker-base/tokenizer.json", "bge-reranker-base/model.onnx"};

  // Every download call in these tests passes this same options value.
  DownloadOptions fast_{std::chrono::milliseconds(20)};
  fs::path root_;
  std::string models_, log_, saved_path_;
};

// Progress is read from shared state after the call, so this pins what a run with nothing to fetch
// leaves behind: finished, zero counts and no current file.
TEST_F(DownloadTest, NothingMissingRunsNoCurl) {
  touch_all_but({});
  ASSERT_TRUE(ensure_models_downloaded(models_, fast_));
  EXPECT_TRUE(curl_runs().empty());
  const auto p = get_download_progress();
  EXPECT_TRUE(p.finished);
  EXPECT_EQ(p.files_total, 0u);
  EXPECT_EQ(p.files_done, 0u);
  EXPECT_EQ(p.current_file, "");
}

// The script writes the URL as the file body, so bytes_downloaded must equal url.size(). Curl
// writes to the .download path, and only the final name is left afterwards.
TEST_F(DownloadTest, FetchesOnlyTheMissingFileWithExactArguments) {
  touch_all_but({"bge-base/model.int8.onnx"});
  ASSERT_TRUE(ensure_models_downloaded(models_, fast_));
  const std::string url =
      "https://huggingface.co/Qdrant/bge-base-en-v1.5-onnx-Q/resolve/main/model_optimized.onnx";
  // The log line is curl's argv joined by spaces, so this pins every flag, their order, and the
  // temporary output path.
  EXPECT_THAT(curl_runs(), ElementsAre("--progress-bar --location --fail --output " + models_ +
                                       "/bge-base/model.int8.onnx.download " + url));
  EXPECT_EQ(content("bge-base/model.int8.onnx"), url);
  EXPECT_FALSE(fs::exists(models_ + "/bge-base/model.int8.onnx.download"));
  const auto p = get_download_progress();
  EXPECT_EQ(p.current_file, "bge-base/model.int8.onnx");
  EXPECT_EQ(p.bytes_downloaded, url.size());
  EXPECT_EQ(p.files_done, 1u);
  EXPECT_EQ(p.files_total, 1u);
  EXPECT_TRUE(p.finished);
}

TEST_F(DownloadTest, EmptyFileAndDirectoryCountAsPresentButLeftoverTempDoesNot) {
  touch_all_but({"bge-small/model.onnx", "bge-reranker-base/model.onnx"});
  fs::create_directories(models_ + "/bge-reranker-base/model.onnx");  // a directory counts
  touch("bge-small/model.onnx.download");
  ASSERT_TRUE(ensure_models_downloaded(models_, fast_));
  ASSERT_EQ(curl_runs().size(), 1u);
  EXPECT_THAT(curl_runs()[0], HasSubstr("/bge-small/model.onnx.download "));
  EXPECT_EQ(content("bge-small/model.onnx"),
            "https://huggingface.co/BAAI/bge-small-en-v1.5/resolve/main/onnx/model.onnx");
}

// The fail suffix matches only the bge-small model URL, so one of three runs writes "partial" and
// exits 22. Neither the temporary nor the final file survives, files_done counts only the two
// successes, and the call as a whole still succeeds.
TEST_F(DownloadTest, FailedFileIsRemovedAndTheOthersAreStillFetched) {
  touch_all_but({"bge-small/tokenizer.json", "bge-small/model.onnx", "bge-base/model.onnx"});
  ::setenv("FAKE_CURL_FAIL", "bge-small-en-v1.5/resolve/main/onnx/model.onnx", 1);
  ASSERT_TRUE(ensure_models_downloaded(models_, fast_));
  EXPECT_EQ(curl_runs().size(), 3u);
  EXPECT_FALSE(fs::exists(models_ + "/bge-small/model.onnx"));
  EXPECT_FALSE(fs::exists(models_ + "/bge-small/model.onnx.download"));
  EXPECT_TRUE(fs::exists(models_ + "/bge-small/tokenizer.json"));
  EXPECT_TRUE(fs::exists(models_ + "/bge-base/model.onnx"));
  const auto p = get_download_progress();
  EXPECT_EQ(p.files_done, 2u);
  EXPECT_EQ(p.files_total, 3u);
  EXPECT_TRUE(p.finished);
}

// The error names the URL, and the partial .download file the script wrote before exiting 22 is
// removed.
TEST_F(DownloadTest, DownloadFileReportsTheFailedUrl) {
  ::setenv("FAKE_CURL_FAIL", "/x.onnx", 1);
  const auto r = download_file("https://hub.invalid/x.onnx", models_ + "/d/x.onnx", fast_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Download failed for URL: https://hub.invalid/x.onnx");
  EXPECT_FALSE(fs::exists(models_ + "/d/x.onnx.download"));
}

// With PATH naming a directory that does not exist, starting curl fails with ENOENT.
// ensure_models_downloaded still returns success after trying both files, with zero of two done.
TEST_F(DownloadTest, CurlMissingFromPathFailsEveryFileButTheRunSucceeds) {
  touch_all_but({"bge-small/tokenizer.json", "bge-base/tokenizer.json"});
  ::setenv("PATH", (root_ / "empty").string().c_str(), 1);
  const auto one = download_file("https://hub.invalid/a", models_ + "/x/a", fast_);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message(), "curl execution failed: No such file or directory (os error 2)");
  ASSERT_TRUE(ensure_models_downloaded(models_, fast_));
  const auto p = get_download_progress();
  EXPECT_EQ(p.files_done, 0u);
  EXPECT_EQ(p.files_total, 2u);
  EXPECT_TRUE(p.finished);
}

// The script appends five blocks of 100000 bytes 150 ms apart, 500000 bytes in all, while the
// watcher samples every 10 ms. Any sample strictly between 0 and 500000 shows the size is
// published during the download and not only at its end.
TEST_F(DownloadTest, SlowDownloadShowsGrowingSize) {
  ::setenv("FAKE_CURL_SLOW", "1", 1);
  // done is atomic because the watcher thread reads it while the main thread sets it; seen is read
  // only after join.
  std::atomic<bool> done = false;
  std::vector<std::uint64_t> seen;
  std::thread watcher([&] {
    while (!done) {
      const auto p = get_download_progress();
      if (p.current_file == "d/big.onnx") seen.push_back(p.bytes_downloaded);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const auto r = download_file("https://hub.invalid/big.onnx", models_ + "/d/big.onnx", fast_);
  done = true;
  watcher.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, models_ + "/d/big.onnx");
  EXPECT_EQ(fs::file_size(*r), 500000u);
  EXPECT_EQ(get_download_progress().bytes_downloaded, 500000u);
  const bool saw_partial = std::any_of(seen.begin(), seen.end(),
                                       [](std::uint64_t b) { return b > 0 && b < 500000; });
  EXPECT_TRUE(saw_partial) << "no intermediate size was published";
}

// A regular file used as a path component makes directory creation fail with ENOTDIR. The
// unchanged progress fields show the failure comes before progress is touched.
TEST_F(DownloadTest, ModelsDirectoryThatCannotBeCreatedFailsBeforeAnything) {
  std::ofstream(root_ / "blocker");
  const auto before = get_download_progress();
  const auto r = ensure_models_downloaded((root_ / "blocker" / "models").string(), fast_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Not a directory (os error 20)");
  EXPECT_TRUE(curl_runs().empty());
  const auto after = get_download_progress();
  EXPECT_EQ(after.files_total, before.files_total);
  EXPECT_EQ(after.finished, before.finished);
}

// curl is looked up on PATH as posix_spawnp does: an entry without it, or where it cannot be
// run (a directory, a file without execute permission), passes to the next entry; when none
// runs, the first refusal is the report. A start that fails leaves no child behind.
TEST_F(DownloadTest, CurlIsLookedUpAlongPath) {
  const fs::path dir_named_curl = root_ / "d1";
  fs::create_directories(dir_named_curl / "curl");
  const fs::path not_executable = root_ / "d2";
  fs::create_directories(not_executable);
  std::ofstream(not_executable / "curl") << kFakeCurl;
  fs::permissions(not_executable / "curl", fs::perms::owner_read | fs::perms::owner_write);
  const std::string missing = (root_ / "missing").string();
  const std::string fake = (root_ / "bin").string();
  // Row one reaches the script only after passing a missing entry, a directory named curl and a
  // non-executable file. Rows two and three report Permission denied whatever the missing entry's
  // position, and only the all-missing row reports No such file or directory.
  struct Case {
    std::string path;
    const char* error;  // empty: the fake curl ran
  } cases[] = {
      {missing + ":" + dir_named_curl.string() + ":" + not_executable.string() + ":" + fake, ""},
      {missing + ":" + dir_named_curl.string(), "curl execution failed: Permission denied (os error 13)"},
      {not_executable.string() + ":" + missing, "curl execution failed: Permission denied (os error 13)"},
      {missing, "curl execution failed: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Each row starts with no models tree and no log, so the run count and the content check see
    // only that row's run.
    fs::remove_all(models_);
    fs::remove(log_);
    ::setenv("PATH", c.path.c_str(), 1);
    const auto r = download_file("https://hub.invalid/a", models_ + "/x/a", fast_);
    if (*c.error == '\0') {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(content("x/a"), "https://hub.invalid/a");
      EXPECT_EQ(curl_runs().size(), 1u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_TRUE(curl_runs().empty());
      // waitpid(-1, WNOHANG) failing with ECHILD means the process has no children at all, so the
      // failed start left neither a running nor an unreaped one.
      int status = 0;
      EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
      EXPECT_EQ(errno, ECHILD);
    }
  }
}

// kill(pid, 0) only probes whether the pid exists. An unreaped zombie would still answer 0, so
// ESRCH after the scope shows the dropped child was both killed and reaped.
TEST(DownloadChild, OneDroppedBeforeItEndedIsKilledAndReaped) {
  pid_t pid = -1;
  {
    auto child = DownloadChild::start({"sleep", "30"});
    ASSERT_TRUE(child) << child.error().message();
    pid = child->pid();
    ASSERT_EQ(::kill(pid, 0), 0);
    // try_wait returns an expected optional, and an empty optional means the child has not exited
    // yet.
    auto running = child->try_wait();
    ASSERT_TRUE(running);
    EXPECT_FALSE(running->has_value());
  }
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// display_name keeps at most the last two path components; a lone component stays as it is, and
// "/" and "" both give "".
TEST(DisplayName, LastTwoComponents) {
  struct Case {
    const char* path;
    const char* name;
  } cases[] = {
      {"/m/bge-small/model.int8.onnx", "bge-small/model.int8.onnx"},
      {"rel/dir/file", "dir/file"},
      {"file", "file"},
      {"/", ""},
      {"", ""},
      {"/m/\xff/x", "\xEF\xBF\xBD/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_name(c.path), c.name) << c.path;
}

}  // namespace
}  // namespace tavo_embedder_lib::download
