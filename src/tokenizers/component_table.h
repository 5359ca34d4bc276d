#pragma once
// The one mapping per stage from a component's "type" string to the function that reads it.
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.h"

namespace tokenizers {

template <class T>
using ComponentParser = std::expected<T, std::string> (*)(const tavo_json::Value&);

template <class T>
using ComponentTable = std::vector<std::pair<std::string_view, ComponentParser<T>>>;

// Turns a component's own parse result into the stage's wrapper.
template <class Wrapper, class T>
std::expected<Wrapper, std::string> wrap_component(std::expected<T, std::string> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return Wrapper{std::move(*r)};
}

// Reads the "type" tag of v and hands v to the table's parser for it. `stage` names the stage in
// errors ("normalizer", "pre-tokenizer", ...).
template <class T>
std::expected<T, std::string> parse_component(const ComponentTable<T>& table,
                                              const tavo_json::Value& v, std::string_view stage) {
  if (!v.is_object()) return std::unexpected(std::string(stage) + " must be an object");
  auto it = v.find("type");
  if (it == v.end()) {
    return std::unexpected(std::string(stage) + ": missing field `type`");
  }
  if (!it->is_string()) return std::unexpected(std::string(stage) + ": `type` must be a string");
  const auto& type = it->get_ref<const std::string&>();
  for (const auto& [name, parse] : table) {
    if (name == type) return parse(v);
  }
  return std::unexpected("unsupported " + std::string(stage) + " type `" + type + "`");
}

}  // namespace tokenizers
