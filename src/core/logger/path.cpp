#include "core/logger/path.h"

#include <array>
#include <chrono>

#include <fmt/format.h>

namespace tavolib_core::logger {

std::string month_day(std::uint64_t epoch_secs) {
  using namespace std::chrono;
  const sys_days day{days{static_cast<std::int64_t>(epoch_secs / 86400)}};
  const year_month_day ymd{day};
  return fmt::format("{:02}-{:02}", static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

std::expected<std::filesystem::path, LoggerError> log_file_path(const std::filesystem::path& dir,
                                                                std::string_view src,
                                                                std::uint64_t epoch_secs) {
  std::array<std::string_view, 3> parts;
  std::uint64_t count = 0;
  bool invalid = src.empty();
  std::size_t start = 0;
  while (!invalid) {
    const std::size_t dot = src.find('.', start);
    const std::string_view part =
        src.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || part.find_first_of("/\\") != std::string_view::npos) invalid = true;
    if (count < parts.size()) parts[count] = part;
    ++count;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (invalid) return std::unexpected(LoggerError::InvalidSrc{std::string(src)});
  if (count > parts.size()) return std::unexpected(LoggerError::SrcTooDeep{std::string(src), count});

  std::filesystem::path path = dir;
  for (std::uint64_t i = 0; i < count; ++i) path /= parts[i];
  path /= month_day(epoch_secs) + ".log";
  return path;
}

}  // namespace tavolib_core::logger
