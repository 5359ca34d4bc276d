#pragma once
// Typed reads of a definition's JSON objects, with errors that name the component and field.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"

namespace tokenizers {

class Fields {
 public:
  // `where` names the object in errors, e.g. "normalizer `Replace`".
  Fields(const tavo_json::Value& object, std::string where)
      : object_(object), where_(std::move(where)) {}

  const std::string& where() const { return where_; }
  // The member, or nullptr when absent (a null member counts as present).
  const tavo_json::Value* find(std::string_view key) const;
  // The member, or nullptr when absent or null.
  const tavo_json::Value* find_non_null(std::string_view key) const;

  std::expected<std::string_view, std::string> string(std::string_view key) const;
  std::expected<std::string_view, std::string> string_or(std::string_view key,
                                                         std::string_view fallback) const;
  // Absent or null gives nullopt.
  std::expected<std::optional<std::string_view>, std::string> optional_string(
      std::string_view key) const;
  std::expected<bool, std::string> boolean(std::string_view key) const;
  std::expected<bool, std::string> boolean_or(std::string_view key, bool fallback) const;
  std::expected<std::uint64_t, std::string> uint(std::string_view key) const;
  std::expected<std::uint64_t, std::string> uint_or(std::string_view key,
                                                    std::uint64_t fallback) const;
  std::expected<std::optional<std::uint64_t>, std::string> optional_uint(
      std::string_view key) const;
  // The member, which must be of the given kind ("object", "array").
  std::expected<const tavo_json::Value*, std::string> object(std::string_view key) const;
  std::expected<const tavo_json::Value*, std::string> array(std::string_view key) const;

  std::string missing(std::string_view key) const;
  std::string wrong_type(std::string_view key, std::string_view expected) const;
  std::string invalid(std::string_view key, std::string_view detail) const;

 private:
  const tavo_json::Value& object_;
  std::string where_;
};

// The 32-bit id held by a JSON value, if it is a non-negative integer below 2^32.
std::optional<std::uint32_t> as_id(const tavo_json::Value& v);

}  // namespace tokenizers
