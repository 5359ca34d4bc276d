// The reasons typed records give when a value does not fit the expected shape.
#include <cmath>
#include <string>

#include "json/float_text.h"
#include "json/reader.h"

namespace tavo_json {

std::string describe(const Value& found) {
  switch (found.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      return "null";
    case Value::value_t::boolean:
      return found.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_integer:
      return "integer `" + std::to_string(found.get<std::int64_t>()) + "`";
    case Value::value_t::number_unsigned:
      return "integer `" + std::to_string(found.get<std::uint64_t>()) + "`";
    case Value::value_t::number_float: {
      const double v = found.get<double>();
      if (std::isnan(v)) return "floating point `NaN`";
      if (std::isinf(v)) return v > 0 ? "floating point `inf`" : "floating point `-inf`";
      char buf[detail::kFloatTextMax];
      return "floating point `" + std::string(buf, detail::float_text(v, buf)) + "`";
    }
    case Value::value_t::string:
      return "string \"" + found.get_ref<const std::string&>() + "\"";
    case Value::value_t::array:
      return "sequence";
    case Value::value_t::object:
      return "map";
    case Value::value_t::binary:
      return "byte array";
  }
  return "null";
}

std::string invalid_type(const Value& found, std::string_view expected) {
  return "invalid type: " + describe(found) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view name) {
  return "missing field `" + std::string(name) + "`";
}

std::string duplicate_field(std::string_view name) {
  return "duplicate field `" + std::string(name) + "`";
}

}  // namespace tavo_json
