// The strict reader. Values are built without recursion: one explicit stack of open containers,
// bounded by the depth budget.
#include "json/reader.h"

#include <charconv>
#include <climits>
#include <cstdint>
#include <vector>

#include "json/text_scan.h"
#include "json/utf8.h"

namespace tavo_json {
namespace {

constexpr std::size_t npos = std::string_view::npos;

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Returns -1 for a non-hex byte, which hex4 turns into an error after reading all four bytes.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a number literal whose conversion left the range of a double was too large (true)
// or too small (false): the decimal exponent of its first non-zero digit decides.
bool literal_overflows(std::string_view lit) {
  std::size_t i = lit.front() == '-' ? 1 : 0;
  const std::size_t int_start = i;
  while (i < lit.size() && is_digit(lit[i])) ++i;
  const long long int_digits = static_cast<long long>(i - int_start);
  // E.g. "1e400": the integer digit gives lead 0 and exp 400, 0 + 400 > 0, so it overflowed;
  // "0.0001e-400" gives lead -4 and exp -400, so it underflowed.
  long long lead = LLONG_MIN;  // decimal exponent of the first non-zero digit, before 'e'
  for (std::size_t j = int_start; j < i && lead == LLONG_MIN; ++j) {
    if (lit[j] != '0') lead = int_digits - 1 - static_cast<long long>(j - int_start);
  }
  if (i < lit.size() && lit[i] == '.') {
    long long place = 0;
    for (++i; i < lit.size() && is_digit(lit[i]); ++i) {
      --place;
      if (lead == LLONG_MIN && lit[i] != '0') lead = place;
    }
  }
  // Only digits that are all zero leave lead unset; such a literal counts as too small.
  if (lead == LLONG_MIN) return false;
  long long exp = 0;
  if (i < lit.size() && (lit[i] == 'e' || lit[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < lit.size() && (lit[i] == '+' || lit[i] == '-')) negative = lit[i++] == '-';
    for (; i < lit.size() && is_digit(lit[i]); ++i) {
      // Digits past 10^12 are consumed but no longer accumulated, so exp cannot overflow long
      // long.
      if (exp < 1'000'000'000'000LL) exp = exp * 10 + (lit[i] - '0');
    }
    if (negative) exp = -exp;
  }
  return lead + exp > 0;
}

}  // namespace

std::string Error::display() const {
  if (!has_position) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

Error Reader::error_index(std::size_t index, std::string message) const {
  const std::string_view before = text_.substr(0, index);
  const std::size_t nl = before.rfind('\n');
  const std::size_t line_start = nl == npos ? 0 : nl + 1;
  std::size_t line = 1;
  // Counts the line feeds before the line's start; this rescans the text from its beginning on
  // each error.
  for (std::size_t i = 0; i < line_start; ++i) line += text_[i] == '\n';
  return Error{std::move(message), line, index - line_start, true};
}

Error Reader::error(std::string message) const {
  // The 1-based column of the byte at pos_, clamped to the text's size so an error at the end
  // lands on the last line's byte count.
  return error_index(std::min(pos_ + 1, text_.size()), std::move(message));
}

Error Reader::error_at(std::size_t offset, std::string message) const {
  return error_index(std::min(offset + 1, text_.size()), std::move(message));
}

Error Reader::error_after(std::string message) const {
  // No +1: pos_ already counts the consumed bytes, so the column is the number consumed on the
  // line.
  return error_index(std::min(pos_, text_.size()), std::move(message));
}

int Reader::peek() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    // Only the four JSON white-space bytes are skipped, and they stay consumed; the byte is
    // returned as unsigned char so bytes 0x80 and up are never confused with -1.
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
    ++pos_;
  }
  return -1;
}

std::expected<void, Error> Reader::finish() {
  if (peek() >= 0) return std::unexpected(error("trailing characters"));
  return {};
}

std::expected<void, Error> Reader::ident(std::string_view rest) {
  for (const char expected : rest) {
    // pos_ has already passed a mismatched byte when the error is built, so error_index(pos_) is
    // that byte's 1-based column; at the end it is the line's length.
    if (pos_ >= text_.size()) return std::unexpected(error_index(pos_, "EOF while parsing a value"));
    if (text_[pos_++] != expected) return std::unexpected(error_index(pos_, "expected ident"));
  }
  return {};
}

// Reads a number; the reader stands on '-' or a digit.
std::expected<Value, Error> Reader::number() {
  // start keeps the '-' so that from_chars below reads the whole literal.
  const std::size_t start = pos_;
  const std::size_t size = text_.size();
  const char* s = text_.data();
  const bool negative = s[pos_] == '-';
  if (negative) ++pos_;
  if (pos_ >= size) return std::unexpected(error_index(pos_, "EOF while parsing a value"));
  const char first = s[pos_++];
  std::uint64_t significand = 0;
  bool wide = false;     // the integer part does not fit 64 bits
  bool nonzero = false;  // some digit of the significand is not 0
  if (first == '0') {
    // A leading 0 may not be followed by another digit: "01" is invalid number, reported at the
    // second digit.
    if (pos_ < size && is_digit(s[pos_])) return std::unexpected(error("invalid number"));
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    nonzero = true;
    while (pos_ < size && is_digit(s[pos_])) {
      const unsigned d = static_cast<unsigned>(s[pos_] - '0');
      // significand * 10 + d exceeds UINT64_MAX exactly when significand > (UINT64_MAX - d) / 10;
      // from then on digits are only skipped and the literal is read as a double, e.g.
      // 18446744073709551616.
      if (!wide && (significand > (UINT64_MAX - d) / 10)) wide = true;
      if (!wide) significand = significand * 10 + d;
      ++pos_;
    }
  } else {
    return std::unexpected(error_index(pos_, "invalid number"));
  }
  bool is_float = wide;
  if (pos_ < size && s[pos_] == '.') {
    ++pos_;
    const std::size_t digits = pos_;
    while (pos_ < size && is_digit(s[pos_])) {
      // nonzero records whether any significand digit is not 0, for the huge-exponent case below.
      if (s[pos_++] != '0') nonzero = true;
    }
    // A '.' needs at least one digit after it: "1." and "1.e5" are refused.
    if (pos_ == digits) {
      return std::unexpected(
          error(pos_ >= size ? "EOF while parsing a value" : "invalid number"));
    }
    is_float = true;
  }
  if (pos_ < size && (s[pos_] == 'e' || s[pos_] == 'E')) {
    ++pos_;
    bool positive_exp = true;
    if (pos_ < size && (s[pos_] == '+' || s[pos_] == '-')) positive_exp = s[pos_++] == '+';
    if (pos_ >= size) return std::unexpected(error_index(pos_, "EOF while parsing a value"));
    // A sign must be followed by a digit: "1e" and "1e+" are EOF, "1ex" is invalid number.
    if (!is_digit(s[pos_++])) return std::unexpected(error_index(pos_, "invalid number"));
    std::int64_t exp = s[pos_ - 1] - '0';
    while (pos_ < size && is_digit(s[pos_])) {
      exp = exp * 10 + (s[pos_++] - '0');
      // Past INT32_MAX the exponent is not accumulated further; e.g. "0e99999999999" and
      // "1e-99999999999" give a signed zero without calling from_chars, while "1e99999999999" is
      // out of range.
      if (exp > INT32_MAX) {
        // An exponent beyond 32 bits: infinite unless the value is zero or the exponent negative.
        if (nonzero && positive_exp) return std::unexpected(error_index(pos_, "number out of range"));
        while (pos_ < size && is_digit(s[pos_])) ++pos_;
        return Value(negative ? -0.0 : 0.0);
      }
    }
    is_float = true;
  }
  if (!is_float) {
    if (!negative) return Value(significand);
    // "-0" becomes the double -0.0 so its sign is kept; it is not the integer 0.
    if (significand == 0) return Value(-0.0);
    // Negatives down to -2^63 fit int64; the two's complement of the magnitude is taken in
    // unsigned arithmetic, so "-9223372036854775808" becomes INT64_MIN, while
    // "-9223372036854775809" falls through to a double.
    if (significand <= (std::uint64_t{1} << 63)) {
      return Value(static_cast<std::int64_t>(~significand + 1));
    }
  }
  double d = 0;
  const auto [ptr, ec] = std::from_chars(s + start, s + pos_, d);
  (void)ptr;
  // std::from_chars leaves d unchanged when the result is out of range, so literal_overflows
  // decides: too large is an error, too small becomes zero with the literal's sign.
  if (ec == std::errc::result_out_of_range) {
    if (literal_overflows(text_.substr(start, pos_ - start))) {
      return std::unexpected(error_index(pos_, "number out of range"));
    }
    d = negative ? -0.0 : 0.0;
  }
  return Value(d);
}

std::expected<unsigned, Error> Reader::hex4() {
  // Fewer than four bytes left: the reader moves to the end and reports EOF there.
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return std::unexpected(error_index(pos_, "EOF while parsing a string"));
  }
  unsigned n = 0;
  bool ok = true;
  for (int i = 0; i < 4; ++i) {
    const int v = hex_value(static_cast<unsigned char>(text_[pos_ + i]));
    ok = ok && v >= 0;
    // All four bytes are consumed even after a non-hex one, whose -1 is masked, and the error is
    // placed after them.
    n = (n << 4) | static_cast<unsigned>(v & 0xF);
  }
  pos_ += 4;
  if (!ok) return std::unexpected(error_index(pos_, "invalid escape"));
  return n;
}

// Decodes one escape; the reader stands after the backslash.
std::expected<void, Error> Reader::escape_into(std::string& out) {
  if (pos_ >= text_.size()) return std::unexpected(error_index(pos_, "EOF while parsing a string"));
  switch (text_[pos_++]) {
    case '"': out.push_back('"'); return {};
    case '\\': out.push_back('\\'); return {};
    case '/': out.push_back('/'); return {};
    case 'b': out.push_back('\b'); return {};
    case 'f': out.push_back('\f'); return {};
    case 'n': out.push_back('\n'); return {};
    case 'r': out.push_back('\r'); return {};
    case 't': out.push_back('\t'); return {};
    case 'u': break;
    default: return std::unexpected(error_index(pos_, "invalid escape"));
  }
  auto n = hex4();
  if (!n) return std::unexpected(std::move(n.error()));
  // A low surrogate (DC00-DFFF) cannot start a pair and is refused.
  if (*n >= 0xDC00 && *n <= 0xDFFF) {
    return std::unexpected(error_index(pos_, "lone leading surrogate in hex escape"));
  }
  if (*n < 0xD800 || *n > 0xDBFF) {
    detail::append_utf8(out, *n);
    return {};
  }
  for (const char expected : {'\\', 'u'}) {
    if (pos_ >= text_.size()) return std::unexpected(error_index(pos_, "EOF while parsing a string"));
    if (text_[pos_++] != expected) {
      return std::unexpected(error_index(pos_, "unexpected end of hex escape"));
    }
  }
  auto low = hex4();
  if (!low) return std::unexpected(std::move(low.error()));
  if (*low < 0xDC00 || *low > 0xDFFF) {
    return std::unexpected(error_index(pos_, "lone leading surrogate in hex escape"));
  }
  detail::append_utf8(out, 0x10000 + (((*n - 0xD800) << 10) | (*low - 0xDC00)));
  return {};
}

// Reads a string's contents into `out`; the reader stands after the opening quotation mark.
// Bytes that are not UTF-8 are reported, at the first such byte, once the string has ended, so
// that every other fault of the string is found first.
std::expected<void, Error> Reader::string_into(std::string& out) {
  const char* const base = text_.data();
  const char* const end = base + text_.size();
  std::size_t bad = npos;
  for (;;) {
    const char* start = base + pos_;
    bool high = false;
    // find_special returns the next byte this loop must handle and sets high when the run before
    // it needs a UTF-8 check; only the first invalid offset of the string is kept.
    const char* stop = detail::find_special(start, end, high);
    if (high && bad == npos) {
      const std::size_t at =
          first_invalid_utf8(std::string_view(start, static_cast<std::size_t>(stop - start)));
      if (at != npos) bad = static_cast<std::size_t>(start - base) + at;
    }
    // The run is appended even when it holds invalid bytes; the string is refused at its closing
    // quote.
    out.append(start, stop);
    pos_ = static_cast<std::size_t>(stop - base);
    if (stop == end) return std::unexpected(error_index(pos_, "EOF while parsing a string"));
    const char c = *stop;
    ++pos_;
    if (c == '"') {
      if (bad != npos) return std::unexpected(error_at(bad, "invalid unicode code point"));
      return {};
    }
    // Any other byte find_special stops on is a control character.
    if (c != '\\') {
      return std::unexpected(
          error_index(pos_, "control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (auto e = escape_into(out); !e) return e;
  }
}

std::expected<std::string, Error> Reader::string() {
  ++pos_;
  std::string out;
  if (auto e = string_into(out); !e) return std::unexpected(std::move(e.error()));
  return out;
}

// Reads a member's key and its ':' into `key`; the reader stands on the key's quotation mark.
// Returns the member's slot in `object`, reset to null (a repeated key: the last one wins).
std::expected<Value*, Error> Reader::member_slot(Value& object, std::string& key) {
  // Skips the key's opening quotation mark; `key` is one buffer reused for every member of the
  // document.
  ++pos_;
  key.clear();
  if (auto e = string_into(key); !e) return std::unexpected(std::move(e.error()));
  if (auto e = colon(); !e) return std::unexpected(std::move(e.error()));
  // operator[] inserts a missing key or finds an existing one; resetting it to null drops a
  // repeated key's earlier value before the new one is read.
  Value& member = object.get_ref<Value::object_t&>()[key];
  member = nullptr;
  return &member;
}

std::expected<Value, Error> Reader::value(std::size_t depth) {
  // Each loop turn writes one value into *slot; containers are pushed on `open` and only the
  // innermost one gains elements, so a parent array never reallocates while a pointer to one of
  // its elements is on `open`.
  Value root;
  Value* slot = &root;
  std::vector<Value*> open;  // the arrays and objects being filled, innermost last
  std::string key;
  for (;;) {
    const int c = peek();
    switch (c) {
      case -1:
        return std::unexpected(error("EOF while parsing a value"));
      case 'n':
        ++pos_;
        if (auto e = ident("ull"); !e) return std::unexpected(std::move(e.error()));
        *slot = nullptr;
        break;
      case 't':
        ++pos_;
        if (auto e = ident("rue"); !e) return std::unexpected(std::move(e.error()));
        *slot = true;
        break;
      case 'f':
        ++pos_;
        if (auto e = ident("alse"); !e) return std::unexpected(std::move(e.error()));
        *slot = false;
        break;
      case '"': {
        ++pos_;
        *slot = Value(Value::value_t::string);
        if (auto e = string_into(slot->get_ref<std::string&>()); !e) {
          return std::unexpected(std::move(e.error()));
        }
        break;
      }
      case '[':
      case '{': {
        // open.size() counts containers already open, so depth 127 admits 127 nested levels and
        // refuses the 128th; depth 0 refuses every array and object.
        if (open.size() >= depth) return std::unexpected(error("recursion limit exceeded"));
        ++pos_;
        const int next = peek();
        if (c == '[') {
          *slot = Value(Value::value_t::array);
          // An empty container is complete at once and goes straight to the closing loop.
          if (next == ']') {
            ++pos_;
            break;
          }
          if (next < 0) return std::unexpected(error("EOF while parsing a list"));
          open.push_back(slot);
          // The element's slot is added first and filled on the next turn, so "[,1]" fails there
          // with expected value.
          slot = &slot->get_ref<Value::array_t&>().emplace_back();
          continue;
        }
        *slot = Value(Value::value_t::object);
        if (next == '}') {
          ++pos_;
          break;
        }
        if (next < 0) return std::unexpected(error("EOF while parsing an object"));
        if (next != '"') return std::unexpected(error("key must be a string"));
        auto member = member_slot(*slot, key);
        if (!member) return std::unexpected(std::move(member.error()));
        open.push_back(slot);
        slot = *member;
        continue;
      }
      default:
        if (c == '-' || is_digit(c)) {
          auto n = number();
          if (!n) return std::unexpected(std::move(n.error()));
          *slot = std::move(*n);
          break;
        }
        return std::unexpected(error("expected value"));
    }
    // A value is complete: close the containers it completes, or find the next slot.
    for (;;) {
      // With nothing open the root is complete; parse then checks that only white space follows.
      if (open.empty()) return root;
      Value* top = open.back();
      const int next = peek();
      if (top->is_array()) {
        if (next == ',') {
          ++pos_;
          const int after = peek();
          // A comma must be followed by another element: "[1,]" is trailing comma.
          if (after == ']') return std::unexpected(error("trailing comma"));
          if (after < 0) return std::unexpected(error("EOF while parsing a value"));
          slot = &top->get_ref<Value::array_t&>().emplace_back();
          break;
        }
        if (next == ']') {
          ++pos_;
          open.pop_back();
          // The closed array itself completes a value, so the loop goes on with its parent.
          continue;
        }
        return std::unexpected(
            error(next < 0 ? "EOF while parsing a list" : "expected `,` or `]`"));
      }
      if (next == ',') {
        ++pos_;
        const int after = peek();
        // After a comma in an object only a key may follow: "{"a":1,}" is trailing comma, anything
        // else but the end is key must be a string.
        if (after == '"') {
          auto member = member_slot(*top, key);
          if (!member) return std::unexpected(std::move(member.error()));
          slot = *member;
          break;
        }
        if (after == '}') return std::unexpected(error("trailing comma"));
        return std::unexpected(
            error(after < 0 ? "EOF while parsing a value" : "key must be a string"));
      }
      if (next == '}') {
        ++pos_;
        open.pop_back();
        continue;
      }
      return std::unexpected(
          error(next < 0 ? "EOF while parsing an object" : "expected `,` or `}`"));
    }
  }
}

std::expected<void, Error> Reader::skip_number() {
  const std::size_t size = text_.size();
  const char* s = text_.data();
  // Callers have already consumed any '-', so an empty rest here is a lone '-'.
  if (pos_ >= size) return std::unexpected(error_index(pos_, "invalid number"));
  const char first = s[pos_++];
  if (first == '0') {
    if (pos_ < size && is_digit(s[pos_])) return std::unexpected(error("invalid number"));
  } else if (first >= '1' && first <= '9') {
    while (pos_ < size && is_digit(s[pos_])) ++pos_;
  } else {
    return std::unexpected(error_index(pos_, "invalid number"));
  }
  // The same grammar as number, but the digits are only stepped over: no value, range or exponent
  // size is computed.
  if (pos_ < size && s[pos_] == '.') {
    ++pos_;
    const std::size_t digits = pos_;
    while (pos_ < size && is_digit(s[pos_])) ++pos_;
    if (pos_ == digits) return std::unexpected(error("invalid number"));
  }
  if (pos_ < size && (s[pos_] == 'e' || s[pos_] == 'E')) {
    ++pos_;
    if (pos_ < size && (s[pos_] == '+' || s[pos_] == '-')) ++pos_;
    if (pos_ >= size) return std::unexpected(error_index(pos_, "invalid number"));
    if (!is_digit(s[pos_++])) return std::unexpected(error_index(pos_, "invalid number"));
    while (pos_ < size && is_digit(s[pos_])) ++pos_;
  }
  return {};
}

std::expected<void, Error> Reader::skip_string() {
  const char* const base = text_.data();
  const char* const end = base + text_.size();
  for (;;) {
    bool high = false;
    const char* stop = detail::find_special(base + pos_, end, high);
    pos_ = static_cast<std::size_t>(stop - base);
    if (stop == end) return std::unexpected(error_index(pos_, "EOF while parsing a string"));
    if (*stop == '"') {
      ++pos_;
      return {};
    }
    if (*stop != '\\') {
      return std::unexpected(
          error_index(pos_, "control character (\\u0000-\\u001F) found while parsing a string"));
    }
    ++pos_;
    if (pos_ >= text_.size()) {
      return std::unexpected(error_index(pos_, "EOF while parsing a string"));
    }
    switch (text_[pos_++]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        break;
      case 'u':
        if (auto n = hex4(); !n) return std::unexpected(std::move(n.error()));
        break;
      default:
        return std::unexpected(error_index(pos_, "invalid escape"));
    }
  }
}

std::expected<void, Error> Reader::skip_value() {
  // A string of brackets serves as the stack, so nesting depth here is not bounded by kMaxDepth.
  std::string frames;  // '[' or '{' for every open container, innermost last
  for (;;) {
    const int c = peek();
    bool opened = false;
    switch (c) {
      case -1:
        return std::unexpected(error("EOF while parsing a value"));
      case 'n':
        ++pos_;
        if (auto e = ident("ull"); !e) return e;
        break;
      case 't':
        ++pos_;
        if (auto e = ident("rue"); !e) return e;
        break;
      case 'f':
        ++pos_;
        if (auto e = ident("alse"); !e) return e;
        break;
      case '-':
        ++pos_;
        if (auto e = skip_number(); !e) return e;
        break;
      case '"':
        ++pos_;
        if (auto e = skip_string(); !e) return e;
        break;
      case '[':
      case '{':
        ++pos_;
        frames.push_back(static_cast<char>(c));
        opened = true;
        break;
      default:
        if (!is_digit(c)) return std::unexpected(error("expected value"));
        if (auto e = skip_number(); !e) return e;
    }
    if (frames.empty()) return {};
    // Close what the value completes; find where the next value starts.
    bool accept_comma = !opened;
    for (;;) {
      const char frame = frames.back();
      const int next = peek();
      if (next == ',' && accept_comma) {
        ++pos_;
        break;
      }
      if ((next == ']' && frame == '[') || (next == '}' && frame == '{')) {
        ++pos_;
        frames.pop_back();
        if (frames.empty()) return {};
        accept_comma = true;
        continue;
      }
      if (next < 0) {
        return std::unexpected(
            error(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object"));
      }
      if (accept_comma) {
        return std::unexpected(
            error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
      }
      // Reached only right after an opening bracket that is not closed at once: the first element
      // or key is read next, so "[,1]" gives expected value; "[1,]" likewise gives expected value
      // rather than trailing comma.
      break;
    }
    // Every object value, first or after a comma, is preceded by a key and its colon; "{"a":1,}"
    // ends here with key must be a string.
    if (frames.back() == '{') {
      const int q = peek();
      if (q < 0) return std::unexpected(error("EOF while parsing an object"));
      if (q != '"') return std::unexpected(error("key must be a string"));
      ++pos_;
      if (auto e = skip_string(); !e) return e;
      if (auto e = colon(); !e) return e;
    }
  }
}

std::expected<void, Error> Reader::colon() {
  const int c = peek();
  if (c == ':') {
    ++pos_;
    return {};
  }
  return std::unexpected(error(c < 0 ? "EOF while parsing an object" : "expected `:`"));
}

std::expected<void, Error> Reader::enter(std::size_t depth) {
  // A refused bracket is left unconsumed, so the error points at it.
  if (depth == 0) return std::unexpected(error("recursion limit exceeded"));
  ++pos_;
  return {};
}

std::expected<std::optional<std::string>, Error> Reader::next_key(bool& first) {
  int c = peek();
  // '}' is checked before `first`, so an empty object and the end after a member both give
  // nullopt; the caller's end_object consumes it.
  if (c == '}') return std::optional<std::string>{};
  if (c < 0) return std::unexpected(error("EOF while parsing an object"));
  if (first) {
    first = false;
  } else if (c == ',') {
    ++pos_;
    c = peek();
  } else {
    return std::unexpected(error("expected `,` or `}`"));
  }
  if (c == '"') {
    auto key = string();
    if (!key) return std::unexpected(std::move(key.error()));
    return std::optional<std::string>(std::move(*key));
  }
  if (c == '}') return std::unexpected(error("trailing comma"));
  return std::unexpected(error(c < 0 ? "EOF while parsing a value" : "key must be a string"));
}

std::expected<void, Error> Reader::end_object() {
  const int c = peek();
  if (c == '}') {
    ++pos_;
    return {};
  }
  // A ',' here means members remain after the caller stopped reading; it is named trailing comma
  // whatever follows.
  if (c == ',') return std::unexpected(error("trailing comma"));
  return std::unexpected(error(c < 0 ? "EOF while parsing an object" : "trailing characters"));
}

std::expected<bool, Error> Reader::next_element(bool& first) {
  const int c = peek();
  if (c < 0) return std::unexpected(error("EOF while parsing a list"));
  if (c == ']') return false;
  // The first element needs no comma and nothing is consumed; later ones consume the comma,
  // leaving the reader on the element.
  if (first) {
    first = false;
    return true;
  }
  if (c != ',') return std::unexpected(error("expected `,` or `]`"));
  ++pos_;
  const int after = peek();
  if (after == ']') return std::unexpected(error("trailing comma"));
  if (after < 0) return std::unexpected(error("EOF while parsing a value"));
  return true;
}

std::expected<void, Error> Reader::end_array() {
  const int c = peek();
  if (c == ']') {
    ++pos_;
    return {};
  }
  // The comma is consumed first, so the error lands after it: ",]" is trailing comma, ", 3]" is
  // trailing characters.
  if (c == ',') {
    ++pos_;
    return std::unexpected(error(peek() == ']' ? "trailing comma" : "trailing characters"));
  }
  return std::unexpected(error(c < 0 ? "EOF while parsing a list" : "trailing characters"));
}

Error Reader::invalid_type_here(std::string_view expected) {
  const int c = peek();
  if (c < 0) return error("expected value");
  // Arrays and objects are named from their first byte alone, left unconsumed, so the error sits
  // before them; a scalar is read with depth 0, which no scalar needs, and the error lands after
  // it.
  if (c == '[') return error_after(invalid_type(Value::array(), expected));
  if (c == '{') return error_after(invalid_type(Value::object(), expected));
  auto found = value(0);
  if (!found) return std::move(found.error());
  return error_after(invalid_type(*found, expected));
}

std::expected<std::string, Error> Reader::string_value(std::string_view expected) {
  const int c = peek();
  if (c < 0) return std::unexpected(error("EOF while parsing a value"));
  if (c != '"') return std::unexpected(invalid_type_here(expected));
  return string();
}

std::expected<Value, Error> parse(std::string_view text) {
  Reader reader(text);
  // A failure of value is returned as is; a parsed document must then be followed only by white
  // space.
  auto value = reader.value(kMaxDepth);
  if (!value) return value;
  if (auto e = reader.finish(); !e) return std::unexpected(std::move(e.error()));
  return value;
}

}  // namespace tavo_json
