/*
 * Turns the params of a JSON-RPC embed or rerank call, given as an array, an object or null, into
 * typed structs whose strings are views into that params value. Both the positional and the named
 * form are reduced to pointers to the same fields, which default to one shared static null, so
 * each field has a single reading path. Count caps are checked on the raw arrays before any
 * element is read. Every shape error becomes an invalid-params error whose prefix names the field.
 * Quality and top_k never fail: anything that is not a non-negative integer takes the default.
 */
#include "embedderd/dispatch_params.h"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "json/reader.h"
#include "json/writer.h"

namespace tavo_embedderd::dispatch {
namespace {

using tavo_embedder_lib::config::EmbedderModel;
using tavo_embedder_lib::rpc::JsonRpcError;
using tavo_embedder_lib::rpc::kInvalidParams;
using tavo_json::Value;

// A function-local static, so references to it outlive every call. A missing field reads as this
// null: the string and list readers then report a wrong type, and quality and top_k take their
// defaults.
const Value& null_value() {
  static const Value kNull;
  return kNull;
}

// Element i of an array, member `name` of an object; null when missing.
const Value& element(const Value& array, std::size_t i) {
  return i < array.size() ? array[i] : null_value();
}

const Value& member(const Value& object, const char* name) {
  const auto it = object.find(name);
  return it == object.end() ? null_value() : *it;
}

// Values stored as unsigned or as signed integers are both accepted; a signed -3 gives nullopt, so
// the caller falls back to its default.
std::optional<std::uint64_t> non_negative_integer(const Value& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  }
  return std::nullopt;
}

JsonRpcError invalid(std::string message) {
  return JsonRpcError{kInvalidParams, std::move(message)};
}

// The view points into the string held by v, so it stays good only while v lives unchanged.
std::expected<std::string_view, std::string> read_string(const Value& v) {
  if (!v.is_string()) return std::unexpected(tavo_json::invalid_type(v, "a string"));
  return std::string_view(v.get_ref<const std::string&>());
}

// A JSON array read element by element; the first element that does not fit gives the reason.
template <class Read>
auto read_list(const Value& value, Read&& read)
    -> std::expected<std::vector<typename decltype(read(value))::value_type>, std::string> {
  // A missing field arrives here as null and fails as a wrong type before anything is read.
  if (!value.is_array()) return std::unexpected(tavo_json::invalid_type(value, "a sequence"));
  std::vector<typename decltype(read(value))::value_type> items;
  items.reserve(value.size());
  for (const Value& v : value) {
    auto item = read(v);
    // The items read so far are dropped, and the first bad element's reason is passed on
    // unchanged.
    if (!item) return std::unexpected(std::move(item.error()));
    items.push_back(*item);
  }
  return items;
}

// The reason a list is longer than `cap`, naming its length and the cap.
std::optional<std::string> over_cap(const Value& list, std::size_t cap, std::string_view items) {
  // Non-arrays pass here so that read_list reports their type. A list of exactly cap elements is
  // allowed; 2049 texts against 2048 give "2049 texts, at most 2048".
  if (!list.is_array() || list.size() <= cap) return std::nullopt;
  return fmt::format("{} {}, at most {}", list.size(), items, cap);
}

}  // namespace

std::uint8_t read_quality(const Value& quality) {
  const auto q = non_negative_integer(quality);
  // Only the low 8 bits are kept: 258 reads as 2, and 256 reads as 0, which model_for_quality
  // sends to its default branch.
  return q ? static_cast<std::uint8_t>(*q & 0xFF) : 1;
}

std::uint32_t read_top_k(const Value& top_k) {
  const auto k = non_negative_integer(top_k);
  // Only the low 32 bits are kept, so 2^32 + 5 reads as 5.
  return k ? static_cast<std::uint32_t>(*k & 0xFFFFFFFFu) : 10;
}

// Quality 0 and anything above 3 take BaseFp32.
EmbedderModel model_for_quality(std::uint8_t quality) {
  switch (quality) {
    case 1:
      return EmbedderModel::SmallInt8;
    case 2:
      return EmbedderModel::SmallFp32;
    case 3:
      return EmbedderModel::BaseInt8;
    default:
      return EmbedderModel::BaseFp32;
  }
}

std::expected<std::vector<std::string_view>, std::string> read_texts(const Value& value) {
  return read_list(value, read_string);
}

std::expected<RerankDoc, std::string> read_rerank_doc(const Value& value) {
  if (value.is_object()) {
    // Members are met in key order, so a wrong "id" is found before a wrong "text".
    std::optional<std::string_view> id;
    std::optional<std::string_view> text;
    for (const auto& [key, v] : value.items()) {
      // Other keys are skipped, so extra members do not make the object fail.
      if (key != "id" && key != "text") continue;
      auto s = read_string(v);
      if (!s) return std::unexpected(std::move(s.error()));
      (key == "id" ? id : text) = *s;
    }
    // id is checked before text, so an object with neither reports "id".
    if (!id) return std::unexpected(tavo_json::missing_field("id"));
    if (!text) return std::unexpected(tavo_json::missing_field("text"));
    return RerankDoc{*id, *text};
  }
  if (value.is_array()) {
    constexpr std::string_view kPair = "struct RerankDoc with 2 elements";
    std::string_view parts[2];
    for (std::size_t i = 0; i < 2; ++i) {
      // Each element's type is checked before the length. So ["a"] reports length 1, but ["a", 3,
      // "x"] reports the type of 3.
      if (i >= value.size()) return std::unexpected(tavo_json::invalid_length(i, kPair));
      auto s = read_string(value[i]);
      if (!s) return std::unexpected(std::move(s.error()));
      parts[i] = *s;
    }
    // Too many elements is found only after both strings have been read.
    if (value.size() > 2) {
      return std::unexpected(tavo_json::invalid_length(value.size(), "fewer elements in array"));
    }
    return RerankDoc{parts[0], parts[1]};
  }
  return std::unexpected(tavo_json::invalid_type(value, "struct RerankDoc"));
}

std::expected<EmbedParams, JsonRpcError> read_embed_params(const Value& params) {
  // Null params leave both pointers at the shared null: texts then fails as a wrong type, and
  // quality reads as 1.
  const Value* texts = &null_value();
  const Value* quality = &null_value();
  if (params.is_array()) {
    texts = &element(params, 0);
    quality = &element(params, 1);
  } else if (params.is_object()) {
    texts = &member(params, "texts");
    quality = &member(params, "quality");
  } else if (!params.is_null()) {
    return std::unexpected(
        invalid("embed expects array or object params, got " + tavo_json::write(params)));
  }
  // Checking the cap first refuses an oversized list without reading any of its strings.
  if (auto over = over_cap(*texts, kMaxEmbedTexts, "texts")) {
    return std::unexpected(invalid("Invalid texts: " + *over));
  }
  auto list = read_texts(*texts);
  if (!list) return std::unexpected(invalid("Invalid texts: " + list.error()));
  // The texts are views into params, so the caller must keep params alive while it uses them.
  return EmbedParams{std::move(*list), read_quality(*quality)};
}

std::expected<RerankParams, JsonRpcError> read_rerank_params(const Value& params) {
  const Value* query = &null_value();
  const Value* docs = &null_value();
  const Value* top_k = &null_value();
  if (params.is_array()) {
    query = &element(params, 0);
    docs = &element(params, 1);
    top_k = &element(params, 2);
  } else if (params.is_object()) {
    query = &member(params, "query");
    // "docs" wins whenever that key exists, even when its value is null. "documents" is used only
    // when "docs" is absent.
    docs = params.contains("docs") ? &member(params, "docs") : &member(params, "documents");
    top_k = &member(params, "top_k");
  } else if (!params.is_null()) {
    return std::unexpected(
        invalid("rerank expects array or object params, got " + tavo_json::write(params)));
  }
  // The query is read first, so a bad query is reported even when docs is also bad.
  auto q = read_string(*query);
  if (!q) return std::unexpected(invalid("Invalid query: " + q.error()));
  if (auto over = over_cap(*docs, kMaxRerankDocs, "documents")) {
    return std::unexpected(invalid("Invalid docs: " + *over));
  }
  auto d = read_list(*docs, read_rerank_doc);
  if (!d) return std::unexpected(invalid("Invalid docs: " + d.error()));
  // An absent top_k reads as 10.
  return RerankParams{*q, std::move(*d), read_top_k(*top_k)};
}

}  // namespace tavo_embedderd::dispatch
