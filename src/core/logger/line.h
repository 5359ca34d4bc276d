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

// Room for "epoch TAB aux TAB level TAB" at its longest.
inline constexpr std::size_t kNumericColumnsMax = 32;
// Writes "epoch TAB aux TAB level TAB" to `out`; returns its length.
std::size_t write_numeric_columns(char* out, std::uint32_t epoch, std::uint32_t aux,
                                  std::uint8_t level);
// Appends the rest of a line after its numeric columns: "tags TAB message LF".
void append_text_columns(std::string& out, std::span<const std::string> tags,
                         std::string_view message);

// Appends the whole line to `out`.
void append_line(std::string& out, std::uint32_t epoch, std::uint32_t aux, std::uint8_t level,
                 std::span<const std::string> tags, std::string_view message);
std::string format_line(std::uint32_t epoch, std::uint32_t aux, std::uint8_t level,
                        std::span<const std::string> tags, std::string_view message);

}  // namespace tavolib_core::logger
