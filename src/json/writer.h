#pragma once
// Compact JSON writer: no white space, keys in map order, floats in their shortest exact form.
#include <string>
#include <string_view>

#include "json/value.h"

namespace tavo_json {

std::string write(const Value& value);
// Appends the compact text of `value` to `out`.
void write_to(std::string& out, const Value& value);
// Appends a 64-bit float as the system writes floats (NaN and infinities as null).
void write_float(std::string& out, double value);
// Appends a JSON string literal with the system's escapes.
void write_string(std::string& out, std::string_view text);

}  // namespace tavo_json
