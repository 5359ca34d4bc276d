/*
 * Serializes a Value to compact JSON by appending to a string the caller owns. write starts the
 * walk in write_to, which branches on the value's type, recurses into arrays and objects, and
 * hands scalars to write_int, write_float and write_string. Object members come out in the map's
 * own iteration order. No state is kept between calls; each function only appends to `out`.
 */
#include "json/writer.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "json/float_text.h"
#include "json/text_scan.h"

namespace tavo_json {
namespace {

template <typename Int>
void write_int(std::string& out, Int v) {
  // 24 bytes holds the longest 64-bit integer (20 digits for the largest unsigned, or 19 digits
  // plus a sign for the most negative signed), so to_chars always fits and res.ptr marks the end
  // of the digits.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace

void write_float(std::string& out, double value) {
  // NaN and the infinities have no JSON form, so they are written as null.
  if (!std::isfinite(value)) {
    out.append("null", 4);
    return;
  }
  char buf[detail::kFloatTextMax];
  out.append(buf, detail::float_text(value, buf));
}

void write_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const char* p = text.data();
  const char* const end = p + text.size();
  // Each pass copies one run of plain bytes in bulk, then escapes the single byte that stopped the
  // scan. Bytes at or above 0x80 are copied unchanged and `high` is ignored here, so UTF-8 is not
  // checked at this level.
  for (;;) {
    bool high = false;
    const char* stop = detail::find_special(p, end, high);
    out.append(p, stop);
    if (stop == end) break;
    const auto c = static_cast<unsigned char>(*stop);
    switch (c) {
      case '"': out.append("\\\"", 2); break;
      case '\\': out.append("\\\\", 2); break;
      case '\b': out.append("\\b", 2); break;
      case '\f': out.append("\\f", 2); break;
      case '\n': out.append("\\n", 2); break;
      case '\r': out.append("\\r", 2); break;
      case '\t': out.append("\\t", 2); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      }
    }
    // Steps past the escaped byte. If it was the last one, p equals end, so find_special returns
    // end at once and the loop stops.
    p = stop + 1;
  }
  out.push_back('"');
}

// Values built by this system nest only as deep as the reader allows, so the walk recurses.
void write_to(std::string& out, const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      out.append("null", 4);
      return;
    case Value::value_t::boolean:
      if (value.get_ref<const Value::boolean_t&>()) {
        out.append("true", 4);
      } else {
        out.append("false", 5);
      }
      return;
    case Value::value_t::number_integer:
      write_int(out, value.get_ref<const Value::number_integer_t&>());
      return;
    case Value::value_t::number_unsigned:
      write_int(out, value.get_ref<const Value::number_unsigned_t&>());
      return;
    case Value::value_t::number_float:
      write_float(out, value.get_ref<const Value::number_float_t&>());
      return;
    case Value::value_t::string:
      write_string(out, value.get_ref<const Value::string_t&>());
      return;
    case Value::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : value.get_ref<const Value::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        write_to(out, item);
      }
      out.push_back(']');
      return;
    }
    case Value::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : value.get_ref<const Value::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        // Keys get the same escaping as string values.
        write_string(out, key);
        out.push_back(':');
        write_to(out, item);
      }
      out.push_back('}');
      return;
    }
    case Value::value_t::binary: {
      // Not produced by the reader; written as its bytes.
      out.push_back('[');
      bool first = true;
      for (const std::uint8_t byte : value.get_ref<const Value::binary_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        // Each byte is written as a decimal number, so bytes 1 and 255 give [1,255].
        write_int(out, static_cast<unsigned>(byte));
      }
      out.push_back(']');
      return;
    }
  }
}

std::string write(const Value& value) {
  std::string out;
  write_to(out, value);
  return out;
}

}  // namespace tavo_json
