#pragma once
// Strict JSON reader: one whole document per call, syntax errors with their line and column.
//
// Positions: lines count from 1; an error found at byte offset i is reported at the column of
// that byte (1-based) on its line, and an error found at the end of the text at the number of
// bytes on the last line (an empty text gives line 1 column 0). A fault on a line feed itself is
// reported as column 0 of the next line. Reasons raised by typed records after consuming bytes
// (`error_after`) are reported at the number of bytes consumed on the current line.
#include <cstddef>
#include <expected>
#include <optional>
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
// "trailing characters". Duplicate keys in an object: the last one wins.
std::expected<Value, Error> parse(std::string_view text);

// Pull reader over one text, for typed records that need positions (duplicate fields,
// per-member depth limits, members skipped unread).
//
// Reading a record object, member by member:
//   int c = r.peek();                      // '{' (else EOF / invalid_type_here)
//   r.enter(depth)                         // "recursion limit exceeded" when depth == 0
//   bool first = true;
//   while (auto key = r.next_key(first)) { // error, nullopt at '}' (not consumed), or the key
//     if (!*key) break;
//     duplicate?  -> r.error_after(duplicate_field(name)) after r.peek() (the position lands
//                    after the key and the white space that follows it)
//     r.colon();  then r.value(depth - 1) / r.string_value("a string") / r.skip_value()
//   }
//   r.end_object();                        // consumes '}'; then missing fields via error_after
// Reading the array form:
//   r.enter(depth); bool first = true;
//   r.next_element(first) -> true when an element follows (read it), false at ']'
//   r.end_array() after the last element wanted: ']' ok, "trailing comma" for `,]`, else
//   "trailing characters"; an "invalid length" reason is raised after end_array with error_after.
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
  // Checks a value for well-formedness without building it; depth is not limited. Like every
  // ignored value it is checked less strictly than `value`: escapes are not checked for paired
  // surrogates, bytes are not checked for UTF-8, numbers not for range.
  std::expected<void, Error> skip_value();
  // Reads a string; the reader must stand on its opening quotation mark.
  std::expected<std::string, Error> string();
  // After the document: only white space may follow, else "trailing characters".
  std::expected<void, Error> finish();

  // Typed-record steps (see the class comment).
  // On '[' or '{' (after peek): "recursion limit exceeded" when `depth` is 0, else consumes it.
  std::expected<void, Error> enter(std::size_t depth);
  // The next key of an object, nullopt at its '}' (left unconsumed). `first` starts true.
  std::expected<std::optional<std::string>, Error> next_key(bool& first);
  // The ':' after a key.
  std::expected<void, Error> colon();
  // Consumes the '}' of an object whose members were all read.
  std::expected<void, Error> end_object();
  // True when another array element follows (the reader then stands on it), false at ']'.
  std::expected<bool, Error> next_element(bool& first);
  // Consumes the ']' of an array; extra elements are "trailing characters".
  std::expected<void, Error> end_array();
  // A string value; any other value is read and gives "invalid type: ..., expected `expected`".
  std::expected<std::string, Error> string_value(std::string_view expected);
  // Reads the next value far enough to name it and returns "invalid type: <found>, expected
  // `expected`" (positioned after a scalar, before an array or object), or the syntax error met.
  Error invalid_type_here(std::string_view expected);

  // An error positioned at the current byte (or at the end of the text).
  Error error(std::string message) const;
  // An error positioned at a given byte offset.
  Error error_at(std::size_t offset, std::string message) const;
  // An error positioned after the bytes consumed so far (for reasons found after a token).
  Error error_after(std::string message) const;

 private:
  Error error_index(std::size_t index, std::string message) const;
  std::expected<void, Error> ident(std::string_view rest);
  std::expected<Value, Error> number();
  std::expected<void, Error> string_into(std::string& out);
  std::expected<Value*, Error> member_slot(Value& object, std::string& key);
  std::expected<void, Error> escape_into(std::string& out);
  std::expected<void, Error> skip_number();
  std::expected<void, Error> skip_string();
  std::expected<unsigned, Error> hex4();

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
