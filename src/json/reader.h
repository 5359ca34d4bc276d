#pragma once
// Strict JSON reader: one whole document per call, syntax errors with their line and column.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "json/value.h"

namespace tavo_json {

// A reader error: a description such as "EOF while parsing a value" and, for syntax and
// typed-record errors found while reading text, the position where it was found.
struct Error {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
  bool has_position = false;

  // The message, then " at line L column C" when the error has a position.
  std::string display() const;
};

// Arrays and objects may nest this deep; the next level is "recursion limit exceeded".
inline constexpr std::size_t kMaxDepth = 127;

// Reads one JSON document; white space may surround it, anything else after it is
// "trailing characters".
std::expected<Value, Error> parse(std::string_view text);

// Pull reader over one text, for typed records that need positions (duplicate fields,
// per-member depth limits, members skipped unread).
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Skips white space and returns the next byte, or -1 at the end of the text.
  int peek();
  // Consumes one byte (the one peek returned).
  void bump() { ++pos_; }
  std::size_t offset() const { return pos_; }

  // Reads a value whose arrays and objects may nest `depth` levels (the value itself counts).
  std::expected<Value, Error> value(std::size_t depth);
  // Checks a value for well-formedness without building it; depth is not limited.
  std::expected<void, Error> skip_value();
  // Reads a string; the reader must stand on its opening quotation mark.
  std::expected<std::string, Error> string();
  // After the document: only white space may follow, else "trailing characters".
  std::expected<void, Error> finish();

  // An error positioned at the current byte (or at the end of the text).
  Error error(std::string message) const;
  // An error positioned at a given byte offset.
  Error error_at(std::size_t offset, std::string message) const;

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Typed-record reasons, without a position.
// How a found value is named: "null", "boolean `true`", "integer `5`", "floating point `2.5`",
// "string \"x\"", "sequence", "map".
std::string describe(const Value& found);
std::string invalid_type(const Value& found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);

}  // namespace tavo_json
