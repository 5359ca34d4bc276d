#pragma once
// Where a source's lines go: dir/part1[/part2[/part3]]/MM-DD.log by the UTC month and day.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/logger/errors.h"

namespace tavolib_core::logger {

// "MM-DD" of the UTC calendar day that holds `epoch_secs`.
std::string month_day(std::uint64_t epoch_secs);

// The path text of the live log file of `src` at `epoch_secs`. The source is split on "." only ("::" stays
// inside a part); it must have one to three parts, none empty and none holding "/" or "\",
// so the path never leaves `dir`.
std::expected<std::string, LoggerError> log_file_path(const std::filesystem::path& dir,
                                                      std::string_view src,
                                                      std::uint64_t epoch_secs);
// The same, appended to `out` (left unchanged on error).
std::expected<void, LoggerError> append_log_file_path(std::string& out,
                                                      const std::filesystem::path& dir,
                                                      std::string_view src,
                                                      std::uint64_t epoch_secs);

}  // namespace tavolib_core::logger
