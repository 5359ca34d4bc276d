/*
 * Tests for WriterState, which appends lines to log files under LoggerConfig::dir. Lines sit in a
 * per-file buffer until flush_all, close_all, closing the least recently used file, or a line too
 * large for the buffer writes them out. A file whose size reaches rotate_bytes is closed and
 * shifted into numbered copies named by rotated_path. Writes that cannot reach the disk are
 * reported later through has_failures and take_failures, as one entry per error with a count of
 * lost lines.
 */
#include "core/logger/writer.h"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "test_support.h"

namespace tavolib_core::logger {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

class WriterStateTest : public ::testing::Test {
 protected:
  // The default rotate_bytes of 268435456 (256 MiB) is far above any test line, so rotation only
  // happens where a test passes a small limit.
  LoggerConfig config(std::uint64_t rotate_bytes = 268435456, std::uint64_t max_open = 128) {
    LoggerConfig c;
    c.dir = dir_.path();
    c.rotate_bytes = rotate_bytes;
    c.max_open_files = max_open;
    return c;
  }
  // Returns an absolute path string under the temporary directory, the form write_record takes.
  std::string at(const std::string& relative) const { return dir_.path() / relative; }

  TempDir dir_;
};

TEST_F(WriterStateTest, CreatesDirectoriesAndBuffersUntilFlushed) {
  WriterState state(config());
  // write_record creates the missing a/b/c directories, but the file stays empty until flush_all
  // writes out the buffer.
  ASSERT_TRUE(state.write_record(at("a/b/c/12-14.log"), "one\n"));
  ASSERT_TRUE(state.write_record(at("a/b/c/12-14.log"), "two\n"));
  EXPECT_EQ(read_file(at("a/b/c/12-14.log")), "");
  state.flush_all();
  EXPECT_EQ(read_file(at("a/b/c/12-14.log")), "one\ntwo\n");
}

TEST_F(WriterStateTest, PathsDifferingOnlyInRepeatedSeparatorsShareOneFile) {
  WriterState state(config());
  ASSERT_TRUE(state.write_record(at("a/x.log"), "1\n"));
  // Joins the directory and the name with doubled and tripled separators; open_files staying 1
  // shows paths are compared after collapsing them.
  ASSERT_TRUE(state.write_record(dir_.path().native() + "//a///x.log", "2\n"));
  EXPECT_EQ(state.open_files(), 1u);
  state.flush_all();
  EXPECT_EQ(read_file(at("a/x.log")), "1\n2\n");
}

// With max_open 2, opening c must close one file: writing a again made b the least recently used,
// so b is written out and closed while a's lines stay buffered.
TEST_F(WriterStateTest, OpeningBeyondTheLimitClosesTheLeastRecentlyUsed) {
  WriterState state(config(268435456, 2));
  ASSERT_TRUE(state.write_record(at("a.log"), "a1\n"));
  ASSERT_TRUE(state.write_record(at("b.log"), "b1\n"));
  ASSERT_TRUE(state.write_record(at("a.log"), "a2\n"));  // b is now least recently used
  ASSERT_TRUE(state.write_record(at("c.log"), "c1\n"));
  EXPECT_EQ(state.open_files(), 2u);
  EXPECT_EQ(read_file(at("b.log")), "b1\n");  // written out when it was closed
  EXPECT_EQ(read_file(at("a.log")), "");

  // Reopening b appends after "b1\n" instead of truncating, and closing a writes out both of its
  // lines.
  ASSERT_TRUE(state.write_record(at("b.log"), "b2\n"));  // reopens b, closes a
  EXPECT_EQ(read_file(at("a.log")), "a1\na2\n");
  state.flush_all();
  EXPECT_EQ(read_file(at("b.log")), "b1\nb2\n");
}

// Limit 20: the first line leaves the size at 10, below it; the second brings it to exactly 20, so
// reaching the limit rotates. That line ends up in x.log.1, no live file remains and its handle is
// closed.
TEST_F(WriterStateTest, LineReachingTheLimitIsTheLastOfTheRotatedFile) {
  WriterState state(config(20));
  ASSERT_TRUE(state.write_record(at("s/x.log"), "123456789\n"));
  EXPECT_FALSE(std::filesystem::exists(at("s/x.log.1")));
  ASSERT_TRUE(state.write_record(at("s/x.log"), "abcdefghi\n"));  // size exactly 20
  EXPECT_EQ(read_file(at("s/x.log.1")), "123456789\nabcdefghi\n");
  EXPECT_FALSE(std::filesystem::exists(at("s/x.log")));
  EXPECT_EQ(state.open_files(), 0u);

  ASSERT_TRUE(state.write_record(at("s/x.log"), "next\n"));
  state.flush_all();
  EXPECT_EQ(read_file(at("s/x.log")), "next\n");
}

// "live\n" is 5 bytes, so the first write rotates. Each .i moves to .i+1, the old .8 content is
// gone and no .9 appears, so the default config keeps eight numbered files.
TEST_F(WriterStateTest, RotationShiftsEveryKeptFileAndDropsTheEighth) {
  for (int i = 1; i <= 8; ++i) write_file(rotated_path(at("x.log"), i), std::to_string(i));
  WriterState state(config(5));
  ASSERT_TRUE(state.write_record(at("x.log"), "live\n"));
  EXPECT_EQ(read_file(at("x.log.1")), "live\n");
  for (int i = 2; i <= 8; ++i) EXPECT_EQ(read_file(rotated_path(at("x.log"), i)), std::to_string(i - 1));
  EXPECT_FALSE(std::filesystem::exists(at("x.log.9")));
}

// Only .1 existed, so the shift creates .2 and invents nothing for .3.
TEST_F(WriterStateTest, RotationSkipsMissingNumbers) {
  write_file(at("x.log.1"), "old");
  WriterState state(config(5));
  ASSERT_TRUE(state.write_record(at("x.log"), "live\n"));
  EXPECT_EQ(read_file(at("x.log.1")), "live\n");
  EXPECT_EQ(read_file(at("x.log.2")), "old");
  EXPECT_FALSE(std::filesystem::exists(at("x.log.3")));
}

// 100 existing bytes plus 10 new ones reach 110, so the length already on disk counts toward the
// limit.
TEST_F(WriterStateTest, ReopenedFileCountsItsExistingLength) {
  write_file(at("x.log"), std::string(100, 'x'));
  WriterState state(config(110));
  ASSERT_TRUE(state.write_record(at("x.log"), "123456789\n"));
  EXPECT_TRUE(std::filesystem::exists(at("x.log.1")));
}

TEST_F(WriterStateTest, FailedRenameOfTheLiveFileKeepsItAndRetriesAfterTheNextLine) {
  // A directory that is not empty sits at x.log.1, so renaming the live file onto it fails.
  std::filesystem::create_directories(at("x.log.1/blocker"));  // renaming onto it fails
  LoggerConfig c = config(5);
  c.rotate_keep = 1;
  WriterState state(c);
  // The 5-byte line reaches the limit of 5, so rotation runs and fails. The error comes back, yet
  // the line is already on disk in x.log.
  auto first = state.write_record(at("x.log"), "one\n\n");
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(read_file(at("x.log")), "one\n\n");
  // The file is still over the limit, so rotation is tried again after this line and fails the
  // same way. Nothing is lost.
  auto second = state.write_record(at("x.log"), "two\n");
  EXPECT_FALSE(second.has_value());
  EXPECT_EQ(read_file(at("x.log")), "one\n\ntwo\n");
}

TEST_F(WriterStateTest, UncreatableDirectoryFailsEachLine) {
  // A regular file named a blocks creating a/b.
  write_file(at("a"), "a regular file where a directory should be");
  WriterState state(config());
  for (int i = 0; i < 3; ++i) {
    // The error comes back on every attempt, not just the first, and no file is left open.
    auto written = state.write_record(at("a/b/x.log"), "line\n");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), std::errc::not_a_directory);
  }
  EXPECT_EQ(state.open_files(), 0u);
}

TEST_F(WriterStateTest, LineLargerThanTheBufferGoesStraightToTheFile) {
  LoggerConfig c = config();
  // An 8-byte buffer: "ab\n" (3 bytes) fits, the 11-byte line does not.
  c.write_buffer_bytes = 8;
  WriterState state(c);
  ASSERT_TRUE(state.write_record(at("x.log"), "ab\n"));
  ASSERT_TRUE(state.write_record(at("x.log"), "0123456789\n"));
  // Writing the large line straight to the file first writes out the buffered "ab\n", which keeps
  // the lines in order.
  EXPECT_EQ(read_file(at("x.log")), "ab\n0123456789\n");
  ASSERT_TRUE(state.write_record(at("x.log"), "cd\n"));
  EXPECT_EQ(read_file(at("x.log")), "ab\n0123456789\n");
}

// Lines buffered for a file that has no room (/dev/full) are each counted as lost when the
// buffer is written out, at the idle write-out as at the close.
TEST_F(WriterStateTest, BufferedLinesThatCannotBeWrittenOutAreCountedAsLost) {
  // Every write to /dev/full fails with ENOSPC.
  std::filesystem::create_symlink("/dev/full", at("full.log"));
  WriterState state(config());
  // write_record reports success because the lines are only buffered; the failure appears when
  // flush_all writes them out.
  for (const char* line : {"one\n", "two\n", "three\n"}) ASSERT_TRUE(state.write_record(at("full.log"), line));
  EXPECT_FALSE(state.has_failures());
  state.flush_all();
  auto failures = state.take_failures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].error, std::errc::no_space_on_device);
  EXPECT_EQ(failures[0].reports, 3u);

  ASSERT_TRUE(state.write_record(at("full.log"), "four\n"));
  state.close_all();
  failures = state.take_failures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].error, std::errc::no_space_on_device);
  EXPECT_EQ(failures[0].reports, 1u);
  EXPECT_EQ(state.open_files(), 0u);
}

// A 64 KiB tmpfs holding a log file whose last page has 9 bytes free, the rest filled.
class FullFileSystemTest : public ::testing::Test {
 protected:
  // The prefix is 4087 bytes, so its 4096-byte page has 9 bytes free. fill must then use up the
  // rest, or the file system is not the small one the test needs.
  void SetUp() override {
    if (!fs_.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    write_file(log_, prefix_);
    ASSERT_TRUE(testing::fill(filler_));
  }
  // The 64-byte buffer holds each test line whole until flush_all.
  WriterState make_state() const {
    LoggerConfig c;
    c.dir = fs_.path();
    c.write_buffer_bytes = 64;
    return WriterState(c);
  }

  TempDir dir_;
  // Members are built in declaration order: dir_ exists before the mount point is made inside it.
  // Being destroyed in reverse order, the tmpfs is unmounted before dir_ is removed. log_ and
  // filler_ need fs_, so they are declared after it.
  testing::MountedTmpfs fs_{dir_.path() / "fs", 0, "size=64k"};
  const std::string log_ = fs_.path() / "x.log";
  const std::filesystem::path filler_ = fs_.path() / "filler";
  const std::string prefix_ = std::string(4086, 'p') + "\n";
  // 30 bytes, of which only 9 fit in the free space.
  const std::string begun_ = "a line of exactly thirty byte\n";  // 9 bytes of it fit
};

TEST_F(FullFileSystemTest, LinesLostToNoRoomAreCountedAndTheLineBegunIsFinishedOnceThereIsRoom) {
  WriterState state = make_state();
  // The flush writes 9 bytes. The other 21 stay pending as the rest of a line already begun in the
  // file.
  ASSERT_TRUE(state.write_record(log_, begun_));
  state.flush_all();
  EXPECT_FALSE(state.has_failures()) << "the rest of a line begun in the file is kept, not lost";
  EXPECT_EQ(read_file(log_), prefix_ + begun_.substr(0, 9));

  // With no room, these two whole lines are lost at the next flush and reported as 2.
  ASSERT_TRUE(state.write_record(log_, "two\n"));
  ASSERT_TRUE(state.write_record(log_, "three\n"));
  state.flush_all();
  auto failures = state.take_failures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].error, std::errc::no_space_on_device);
  EXPECT_EQ(failures[0].reports, 2u);

  // Deleting the filler frees space. The next flush first finishes the 21 pending bytes of begun_,
  // then writes "four\n"; "two" and "three" do not come back.
  std::filesystem::remove(filler_);
  ASSERT_TRUE(state.write_record(log_, "four\n"));
  state.flush_all();
  EXPECT_FALSE(state.has_failures());
  EXPECT_EQ(read_file(log_), prefix_ + begun_ + "four\n");
}

// Closing while part of begun_ is still unwritten gives that line up and counts it as 1 lost.
TEST_F(FullFileSystemTest, ALineLeftUnfinishedAtTheCloseCountsAsLost) {
  WriterState state = make_state();
  ASSERT_TRUE(state.write_record(log_, begun_));
  state.flush_all();
  state.close_all();
  const auto failures = state.take_failures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].error, std::errc::no_space_on_device);
  EXPECT_EQ(failures[0].reports, 1u);
}

// The number goes after the whole file name, extension included.
TEST(RotatedPath, AppendsTheNumber) {
  EXPECT_EQ(rotated_path("/l/s/12-14.log", 3), std::filesystem::path("/l/s/12-14.log.3"));
}

}  // namespace
}  // namespace tavolib_core::logger
