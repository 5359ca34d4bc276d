/*
 * Implements the typed reads of one JSON object. Each reader looks the key up with find and checks
 * the JSON kind. On failure it returns an error text from missing, wrong_type or invalid, each
 * starting with the where_ name. The *_or and optional_* readers test find_non_null first, so an
 * absent or null member gives the fallback or nullopt. A present member of the wrong kind still
 * fails through the strict reader. as_id narrows a JSON integer to a 32-bit id.
 */
#include "tokenizers/json_fields.h"

#include <limits>

namespace tokenizers {

const tavo_json::Value* Fields::find(std::string_view key) const {
  // When the held value is not an object, every key reads as absent, so the readers report a
  // missing field instead of failing on the lookup.
  if (!object_.is_object()) return nullptr;
  auto it = object_.find(key);
  // The pointer points into the value held by reference in object_, so it stays valid only as long
  // as that value lives.
  return it == object_.end() ? nullptr : &*it;
}

const tavo_json::Value* Fields::find_non_null(std::string_view key) const {
  const auto* v = find(key);
  return v != nullptr && !v->is_null() ? v : nullptr;
}

std::string Fields::missing(std::string_view key) const {
  return where_ + ": missing field `" + std::string(key) + "`";
}

std::string Fields::wrong_type(std::string_view key, std::string_view expected) const {
  return where_ + ": field `" + std::string(key) + "` must be " + std::string(expected);
}

std::string Fields::invalid(std::string_view key, std::string_view detail) const {
  return where_ + ": field `" + std::string(key) + "` " + std::string(detail);
}

std::expected<std::string_view, std::string> Fields::string(std::string_view key) const {
  const auto* v = find(key);
  if (v == nullptr) return std::unexpected(missing(key));
  if (!v->is_string()) return std::unexpected(wrong_type(key, "a string"));
  // The view refers to the string stored inside the JSON value, not to a copy, and is tied to that
  // value's lifetime.
  return std::string_view(v->get_ref<const std::string&>());
}

std::expected<std::string_view, std::string> Fields::string_or(std::string_view key,
                                                               std::string_view fallback) const {
  // Null counts as absent here, but a present member of another kind falls through to string and
  // fails: {"k": 5} gives "must be a string", not the fallback.
  if (find_non_null(key) == nullptr) return fallback;
  return string(key);
}

std::expected<std::optional<std::string_view>, std::string> Fields::optional_string(
    std::string_view key) const {
  if (find_non_null(key) == nullptr) return std::optional<std::string_view>{};
  auto s = string(key);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string_view>(*s);
}

std::expected<bool, std::string> Fields::boolean(std::string_view key) const {
  const auto* v = find(key);
  if (v == nullptr) return std::unexpected(missing(key));
  if (!v->is_boolean()) return std::unexpected(wrong_type(key, "a boolean"));
  return v->get<bool>();
}

std::expected<bool, std::string> Fields::boolean_or(std::string_view key, bool fallback) const {
  if (find_non_null(key) == nullptr) return fallback;
  return boolean(key);
}

std::expected<std::uint64_t, std::string> Fields::uint(std::string_view key) const {
  const auto* v = find(key);
  if (v == nullptr) return std::unexpected(missing(key));
  // A negative integer stored as signed is rejected before get<uint64_t> could wrap it: -1 yields
  // the error, not 18446744073709551615. Floating numbers such as 3.0 also fail, since they are
  // not integers.
  if (!v->is_number_integer() || (v->is_number_integer() && !v->is_number_unsigned() &&
                                  v->get<std::int64_t>() < 0)) {
    return std::unexpected(wrong_type(key, "a non-negative integer"));
  }
  return v->get<std::uint64_t>();
}

std::expected<std::uint64_t, std::string> Fields::uint_or(std::string_view key,
                                                          std::uint64_t fallback) const {
  if (find_non_null(key) == nullptr) return fallback;
  return uint(key);
}

std::expected<std::optional<std::uint64_t>, std::string> Fields::optional_uint(
    std::string_view key) const {
  if (find_non_null(key) == nullptr) return std::optional<std::uint64_t>{};
  auto n = uint(key);
  if (!n) return std::unexpected(n.error());
  return std::optional<std::uint64_t>(*n);
}

std::expected<const tavo_json::Value*, std::string> Fields::object(std::string_view key) const {
  const auto* v = find(key);
  if (v == nullptr) return std::unexpected(missing(key));
  if (!v->is_object()) return std::unexpected(wrong_type(key, "an object"));
  return v;
}

std::expected<const tavo_json::Value*, std::string> Fields::array(std::string_view key) const {
  const auto* v = find(key);
  if (v == nullptr) return std::unexpected(missing(key));
  if (!v->is_array()) return std::unexpected(wrong_type(key, "an array"));
  return v;
}

std::optional<std::uint32_t> as_id(const tavo_json::Value& v) {
  if (!v.is_number_integer()) return std::nullopt;
  // Same sign test as uint. Values above 4294967295 then give nullopt, so the cast below never
  // truncates.
  if (!v.is_number_unsigned() && v.get<std::int64_t>() < 0) return std::nullopt;
  const auto n = v.get<std::uint64_t>();
  if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

}  // namespace tokenizers
