// Log file paths and lines.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/logger/line.h"
#include "core/logger/path.h"
#include "test_support.h"

namespace tavolib_core::logger {
namespace {

using namespace std::chrono;
using testing::utc_seconds;

TEST(LogFilePath, SourcePartsBecomeDirectoriesUnderTheLogDir) {
  const std::uint64_t dec14 = utc_seconds(2026y / December / 14);
  struct Case {
    std::string src;
    std::string relative;
  } cases[] = {
      {"tavo_embedderd", "tavo_embedderd/12-14.log"},
      {"tavo_embedder_lib::state", "tavo_embedder_lib::state/12-14.log"},
      {"a.b.c", "a/b/c/12-14.log"},
      {"a.b", "a/b/12-14.log"},
  };
  for (const Case& c : cases) {
    // Each dot-separated part becomes one directory level, while "::" stays inside a single part.
    // For example, "a.b.c" files under /logs/a/b/c/12-14.log.
    auto path = log_file_path("/logs", c.src, dec14);
    ASSERT_TRUE(path.has_value()) << c.src;
    EXPECT_EQ(*path, std::filesystem::path("/logs") / c.relative) << c.src;
  }
}

TEST(LogFilePath, SourcesThatCouldLeaveTheLogDirAreRefused) {
  // These sources are refused: the empty one, any with an empty part (leading, trailing or doubled
  // dots), and any with a slash or backslash. The error carries the source unchanged.
  for (const char* src : {"", "a..b", ".a", "a.", "a/b", "a\\b", "..", "...", "../x", "a./.b",
                          "/etc", "a.b/../../c"}) {
    auto path = log_file_path("/logs", src, 0);
    ASSERT_FALSE(path.has_value()) << src;
    ASSERT_TRUE(path.error().is<LoggerError::InvalidSrc>()) << src;
    EXPECT_EQ(std::get<LoggerError::InvalidSrc>(path.error().kind()).src, src);
  }
  // Four parts is a different refusal from the malformed sources above: SrcTooDeep, which reports
  // the part count.
  auto deep = log_file_path("/logs", "a.b.c.d", 0);
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().debug(), R"(SrcTooDeep { src: "a.b.c.d", parts: 4 })");
}

TEST(LogFilePath, FileIsNamedByUtcMonthAndDay) {
  struct Case {
    std::int64_t secs;
    const char* name;
  } cases[] = {
      {utc_seconds(2024y / February / 29), "02-29"},
      {utc_seconds(2024y / March / 1, 0), "03-01"},
      {utc_seconds(2023y / December / 31, 23) + 3599, "12-31"},
      {utc_seconds(2024y / January / 1, 0), "01-01"},
      {utc_seconds(2099y / July / 4), "07-04"},
      {0, "01-01"},
  };
  // The day comes from UTC seconds. A leap day works, and 23:00 plus 3599 s (23:59:59) still falls
  // on 12-31. Second 0 gives 01-01.
  for (const Case& c : cases) EXPECT_EQ(month_day(c.secs), c.name) << c.secs;
}

TEST(LogLine, MessageEscapes) {
  struct Case {
    std::string message;
    std::string escaped;
  } cases[] = {
      {"a\tb\r\nc\rd\ne", "a b[BR]c[BR]d[BR]e"},
      {"ends with cr\r", "ends with cr[BR]"},
      {"\n\n", "[BR][BR]"},
      {"\r\r\n", "[BR][BR]"},
      {"\n\r", "[BR][BR]"},
      {std::string("nul\0byte\xff\xfe", 10), std::string("nul\0byte\xff\xfe", 10)},
      {"caf\xc3\xa9 \xe2\x80\xa8", "caf\xc3\xa9 \xe2\x80\xa8"},
      {"", ""},
      {std::string(20, 'a') + "\t" + std::string(17, 'b') + "\r\n" + std::string(9, 'c') + "\x01\x0e" +
           std::string(8, '\xff') + "\n",
       std::string(20, 'a') + " " + std::string(17, 'b') + "[BR]" + std::string(9, 'c') + "\x01\x0e" +
           std::string(8, '\xff') + "[BR]"},
      {std::string(15, '\x0b') + "\r", std::string(15, '\x0b') + "[BR]"},
      // Breaks at the first and last byte of a 16-byte block, and a CR LF pair split across two.
      {"\t" + std::string(14, 'x') + "\n" + std::string(16, 'y') + "\r",
       " " + std::string(14, 'x') + "[BR]" + std::string(16, 'y') + "[BR]"},
      {std::string(15, 'z') + "\r\n" + std::string(20, 'w'), std::string(15, 'z') + "[BR]" + std::string(20, 'w')},
  };
  // A tab becomes a space, and a CR LF pair, a lone CR or a lone LF each become one [BR]. So
  // "\r\r\n" gives two and "\n\r" gives two. Every other byte passes through unchanged, including
  // NUL, invalid UTF-8 and the encoded line separator.
  for (const Case& c : cases) {
    std::string out;
    append_escaped_message(out, c.message);
    EXPECT_EQ(out, c.escaped);
  }
}

TEST(LogLine, TagsLoseWhiteSpaceAndCommas) {
  struct Case {
    std::vector<std::string> tags;
    std::string field;
  } cases[] = {
      {{}, "-"},
      {{" a b ", "c,d"}, "ab,cd"},
      {{"x", " ", "y"}, "x,,y"},
      {{"t\tu\nv\rw"}, "tuvw"},
      {{"n\xc2\xa0o\xe2\x80\x83p\xe3\x80\x80q\xc2\x85r"}, "nopqr"},
      {{"caf\xc3\xa9"}, "caf\xc3\xa9"},
  };
  for (const Case& c : cases) {
    std::string out;
    // An empty list writes "-". Tags are joined with commas after ASCII and multi-byte Unicode
    // spaces and any commas are removed. A tag left empty still keeps its slot, as in "x,,y".
    append_tags(out, c.tags);
    EXPECT_EQ(out, c.field);
  }
}

TEST(LogLine, FieldsAreTabSeparated) {
  // The fields are the three numbers, the tags field and the escaped message, each separated by a
  // tab, and the line ends with a newline. 4294967295 is the largest 32-bit value and prints
  // without wrapping.
  EXPECT_EQ(format_line(1765700000, 0, 30, {}, "M"), "1765700000\t0\t30\t-\tM\n");
  const std::vector<std::string> tags = {"k"};
  EXPECT_EQ(format_line(4294967295u, 7, 254, tags, "x\ty"), "4294967295\t7\t254\tk\tx y\n");
}

TEST(LoggerError, DebugTextNamesTheVariantAndItsValues) {
  // Debug text shows the variant name with its fields. An Io error shows the system message and
  // its error number.
  EXPECT_EQ(LoggerError(LoggerError::InvalidSrc{"a..b"}).debug(), R"(InvalidSrc("a..b"))");
  EXPECT_EQ(LoggerError(LoggerError::MessageTooLarge{2049, 2048}).debug(),
            "MessageTooLarge { len: 2049, limit: 2048 }");
  EXPECT_EQ(LoggerError(LoggerError::Io{std::make_error_code(std::errc::resource_unavailable_try_again)}).debug(),
            "Io(Resource temporarily unavailable (os error 11))");
  EXPECT_EQ(LoggerError(LoggerError::AlreadyShutdown{}).debug(), "AlreadyShutdown");
}

}  // namespace
}  // namespace tavolib_core::logger
