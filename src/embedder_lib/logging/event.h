#pragma once
// An event as the pipeline sees it: a level, a target and fields in their order of writing. The
// formatted message of an emitting site is the field named "message".
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "embedder_lib/logging/level.h"

namespace tavo_embedder_lib::logging {

// A value given by its finished debug rendering (the message of an emitting site).
struct Rendered {
  std::string_view text;
};

using FieldValue = std::variant<std::string_view, Rendered, std::int64_t, std::uint64_t, double, bool>;

// One field; text values are borrowed for the duration of the emitting call.
struct Field {
  template <typename T>
    requires std::convertible_to<const T&, std::string_view>
  Field(std::string_view n, const T& v) : name(n), value(std::string_view(v)) {}
  Field(std::string_view n, bool v) : name(n), value(v) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Field(std::string_view n, T v) : name(n) {
    if constexpr (std::is_signed_v<T>) {
      value = static_cast<std::int64_t>(v);
    } else {
      value = static_cast<std::uint64_t>(v);
    }
  }
  template <std::floating_point T>
  Field(std::string_view n, T v) : name(n), value(static_cast<double>(v)) {}
  Field(std::string_view n, Rendered v) : name(n), value(v) {}

  std::string_view name;
  FieldValue value;
};

// The debug rendering of a value: text quoted with escapes, numbers in decimal (floats keep a
// fractional part, 3.0), booleans as true and false, a Rendered value as it is.
void append_debug(std::string& out, const FieldValue& value);
std::string debug_text(const FieldValue& value);

// Receives an event's fields one by one. Text fields arrive through record_str, everything else
// through its typed method, which by default hands the value on to record_debug.
class FieldVisitor {
 public:
  virtual ~FieldVisitor() = default;
  virtual void record_str(std::string_view name, std::string_view value) = 0;
  virtual void record_debug(std::string_view name, const FieldValue& value) = 0;
  virtual void record_i64(std::string_view name, std::int64_t v) { record_debug(name, v); }
  virtual void record_u64(std::string_view name, std::uint64_t v) { record_debug(name, v); }
  virtual void record_f64(std::string_view name, double v) { record_debug(name, v); }
  virtual void record_bool(std::string_view name, bool v) { record_debug(name, v); }
};

struct Event {
  Level level;
  std::string_view target;
  std::span<const Field> fields;
  // Written after `fields` as the field "message"; absent when the site gave no message.
  std::optional<std::string_view> message;

  // Hands every field, in order, to the visitor.
  void record(FieldVisitor& visitor) const;
};

}  // namespace tavo_embedder_lib::logging
