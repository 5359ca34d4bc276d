/*
 * Maps a source name and a time to a log file path. The name is split on dots and checked before
 * anything is appended, then its parts follow dir as directories, and the UTC month and day name
 * the file. month_day and log_file_path wrap the appending forms with a fresh string.
 */
#include "core/logger/path.h"

#include <array>

namespace tavolib_core::logger {

namespace {

// The UTC month and day of a day count since 1970-01-01 (civil calendar, proleptic Gregorian).
void append_month_day(std::string& out, std::uint64_t epoch_secs) {
  // Days are counted within 400-year eras that start in March, so the leap day falls last in the
  // year. For epoch 0 this gives z 719468, doe 135080, yoe 369, doy 306 and mp 10, so month 1 and
  // day 1, "01-01".
  const std::uint64_t z = epoch_secs / 86400 + 719468;
  const std::uint64_t era = z / 146097;
  const std::uint64_t doe = z - era * 146097;
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const char text[5] = {static_cast<char>('0' + month / 10), static_cast<char>('0' + month % 10), '-',
                        static_cast<char>('0' + day / 10), static_cast<char>('0' + day % 10)};
  out.append(text, sizeof text);
}

}  // namespace

std::string month_day(std::uint64_t epoch_secs) {
  std::string out;
  append_month_day(out, epoch_secs);
  return out;
}

std::expected<void, LoggerError> append_log_file_path(std::string& out,
                                                      const std::filesystem::path& dir,
                                                      std::string_view src,
                                                      std::uint64_t epoch_secs) {
  // One pass: split on ".", and refuse empty parts and parts with a slash or a backslash.
  std::array<std::string_view, 3> parts;
  std::uint64_t count = 0;
  bool invalid = src.empty();
  std::size_t start = 0;
  // At i == src.size() a dot is assumed, which closes the last part, so "a." and "a..b" are
  // refused for an empty part. Parts past the third are counted but not kept, so "a.b.c.d" reports
  // SrcTooDeep with 4.
  for (std::size_t i = 0; i <= src.size() && !invalid; ++i) {
    const char c = i < src.size() ? src[i] : '.';
    if (c == '/' || c == '\\') invalid = true;
    if (c != '.') continue;
    if (i == start) invalid = true;
    if (count < parts.size()) parts[count] = src.substr(start, i - start);
    ++count;
    start = i + 1;
  }
  if (invalid) return std::unexpected(LoggerError::InvalidSrc{std::string(src)});
  if (count > parts.size()) return std::unexpected(LoggerError::SrcTooDeep{std::string(src), count});

  out += dir.native();
  for (std::uint64_t i = 0; i < count; ++i) {
    // A slash is added only when the text does not already end in one, so a dir ending in "/" gets
    // no doubled separator.
    if (out.empty() || out.back() != '/') out += '/';
    out += parts[i];
  }
  out += '/';
  append_month_day(out, epoch_secs);
  out += ".log";
  return {};
}

std::expected<std::string, LoggerError> log_file_path(const std::filesystem::path& dir,
                                                      std::string_view src,
                                                      std::uint64_t epoch_secs) {
  std::string path;
  if (auto built = append_log_file_path(path, dir, src, epoch_secs); !built) {
    return std::unexpected(std::move(built.error()));
  }
  return path;
}

}  // namespace tavolib_core::logger
