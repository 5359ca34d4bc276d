#pragma once
// One log file line: epoch TAB aux TAB level TAB tags TAB message LF.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tavolib_core::logger {

// Tags with every Unicode White_Space character and every "," removed, joined with ",";
// "-" when there are none.
void append_tags(std::string& out, std::span<const std::string> tags);

// The message with TAB as one space and each CR LF pair, lone LF and lone CR as "[BR]";
// every other byte passes unchanged.
void append_escaped_message(std::string& out, std::string_view message);

// Appends the whole line to `out`.
void append_line(std::string& out, std::uint32_t epoch, std::uint32_t aux, std::uint8_t level,
                 std::span<const std::string> tags, std::string_view message);
std::string format_line(std::uint32_t epoch, std::uint32_t aux, std::uint8_t level,
                        std::span<const std::string> tags, std::string_view message);

}  // namespace tavolib_core::logger
