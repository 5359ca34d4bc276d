/*
 * Writes the JSON-RPC request envelope around a params record, and reads the reply envelope
 * straight from text with a streaming Reader. read_response runs read_record with a lambda per
 * field. Its "error" field goes into read_error, which runs read_record again for three fields.
 * Field errors carry the reader's position through error_after, and their wording comes from the
 * reasons helpers. The depth passed down starts at kMaxDepth and drops by one at each record
 * level.
 */
#include "openrpc/envelope.h"

#include <charconv>
#include <limits>
#include <span>
#include <type_traits>

#include "json/writer.h"
#include "openrpc/utf8.h"

namespace tavo_rpc_openrpc {
namespace {

using tavo_json::Error;
using tavo_json::Reader;
using tavo_json::Value;

// These name the expected shape in invalid-type messages. The "with N elements" forms are used
// only for a short array.
constexpr std::string_view kResponse = "struct JsonRpcResponse";
constexpr std::string_view kResponseSeq = "struct JsonRpcResponse with 4 elements";
constexpr std::string_view kError = "struct JsonRpcError";
constexpr std::string_view kErrorSeq = "struct JsonRpcError with 3 elements";

// A null value becomes an empty optional, so a null "result" or "data" reads the same as an absent
// one.
std::expected<std::optional<Value>, Error> read_optional_value(Reader& r, std::size_t depth) {
  auto v = r.value(depth);
  if (!v) return std::unexpected(std::move(v.error()));
  if (v->is_null()) return std::optional<Value>{};
  return std::optional<Value>{std::move(*v)};
}

// An integer field: arrays and objects are named before they are read, like any record.
template <class Check>
auto read_integer(Reader& r, std::size_t depth, std::string_view expected, Check check)
    -> std::expected<typename std::invoke_result_t<Check, const Value&>::value_type, Error> {
  // A container is rejected at the peek, before any of its contents are parsed.
  const int c = r.peek();
  if (c == '{' || c == '[') return std::unexpected(r.invalid_type_here(expected));
  auto v = r.value(depth);
  if (!v) return std::unexpected(std::move(v.error()));
  // `check` gives a plain message; error_after adds the reader's position after the value to it.
  auto n = check(*v);
  if (!n) return std::unexpected(r.error_after(std::move(n.error())));
  return *n;
}

// Non-negative integers are held unsigned, so a signed integer here is negative. -1 gives "invalid
// value: integer `-1`, expected u64", while floats, strings and the like give an invalid-type
// message.
std::expected<std::uint64_t, std::string> to_u64(const Value& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) return std::unexpected("invalid value: " + tavo_json::describe(v) + ", expected u64");
  return std::unexpected(tavo_json::invalid_type(v, "u64"));
}

// The skeleton shared by both reply records: object form with named fields, array form with
// the fields by position. `field(index, reader, depth)` reads one field's value;
// `missing(seen)` names the first required field not seen (object form); in array form at
// least `min_len` of the fields must be given.
template <class ReadField, class Missing>
std::expected<void, Error> read_record(Reader& r, std::span<const std::string_view> names,
                                       std::string_view expected, std::string_view expected_seq,
                                       std::size_t min_len, std::size_t depth, ReadField field,
                                       Missing missing) {
  const int open = r.peek();
  if (open != '{' && open != '[') {
    // A scalar, or the end of the text ("EOF while parsing a value").
    auto v = r.value(depth);
    if (!v) return std::unexpected(std::move(v.error()));
    return std::unexpected(r.error_after(tavo_json::invalid_type(*v, expected)));
  }
  if (auto ok = r.enter(depth); !ok) return ok;
  if (open == '{') {
    // Bit i is set once names[i] has been read. The 32-bit mask allows up to 32 names; these
    // records use 3 and 4.
    std::uint32_t seen = 0;
    bool first = true;
    for (;;) {
      auto key = r.next_key(first);
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      std::size_t index = names.size();
      // The scan has no break, but the names are distinct, so at most one index matches.
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == **key) index = i;
      }
      // A repeated known key is reported before its colon or value is read.
      if (index < names.size() && (seen & (1u << index))) {
        r.peek();
        return std::unexpected(r.error_after(tavo_json::duplicate_field(**key)));
      }
      if (auto ok = r.colon(); !ok) return ok;
      // Known fields are read one level deeper; unknown keys have their values skipped.
      if (index < names.size()) {
        seen |= 1u << index;
        if (auto ok = field(index, r, depth - 1); !ok) return ok;
      } else if (auto ok = r.skip_value(); !ok) {
        return ok;
      }
    }
    if (auto ok = r.end_object(); !ok) return ok;
    // Missing fields are checked only after the whole object has been read, so a syntax error
    // later in the object is reported first.
    if (auto name = missing(seen); !name.empty()) {
      return std::unexpected(r.error_after(tavo_json::missing_field(name)));
    }
    return {};
  }
  std::size_t count = 0;
  bool first = true;
  // At most names.size() elements are read as fields; whatever comes after them is left to
  // end_array.
  while (count < names.size()) {
    auto more = r.next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    if (auto ok = field(count, r, depth - 1); !ok) return ok;
    ++count;
  }
  if (auto ok = r.end_array(); !ok) return ok;
  // A two-element reply array gives "invalid length 2, expected struct JsonRpcResponse with 4
  // elements".
  if (count < min_len) return std::unexpected(r.error_after(tavo_json::invalid_length(count, expected_seq)));
  return {};
}

// The order gives each field's position in the array form and its bit in `seen`.
constexpr std::string_view kErrorFields[] = {"code", "message", "data"};
constexpr std::string_view kResponseFields[] = {"jsonrpc", "result", "error", "id"};

std::expected<transport::JsonRpcError, Error> read_error(Reader& r, std::size_t depth) {
  transport::JsonRpcError out;
  auto field = [&out](std::size_t index, Reader& rd, std::size_t d) -> std::expected<void, Error> {
    switch (index) {
      case 0: {
        auto code = read_integer(rd, d, "i64", record::to_i64);
        if (!code) return std::unexpected(std::move(code.error()));
        out.code = *code;
        return {};
      }
      case 1: {
        auto message = rd.string_value("a string");
        if (!message) return std::unexpected(std::move(message.error()));
        out.message = std::move(*message);
        return {};
      }
      default: {
        auto data = read_optional_value(rd, d);
        if (!data) return std::unexpected(std::move(data.error()));
        out.data = std::move(*data);
        return {};
      }
    }
  };
  // Bit 0 is code and bit 1 is message. "data" (bit 2) may be left out.
  auto missing = [](std::uint32_t seen) -> std::string_view {
    if (!(seen & 1u)) return "code";
    if (!(seen & 2u)) return "message";
    return {};
  };
  // A minimum length of 2 lets the array form leave out the trailing data element.
  if (auto ok = read_record(r, kErrorFields, kError, kErrorSeq, 2, depth, field, missing); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return out;
}

}  // namespace

namespace transport {

// Writes everything up to "params": so the caller can append the params object next, then the
// tail. If a string fails, `out` keeps what was already appended.
std::expected<void, std::string> write_envelope_head(std::string& out, std::string_view jsonrpc,
                                                     std::string_view method) {
  out += "{\"jsonrpc\":";
  if (auto ok = record::write_text(out, jsonrpc); !ok) return ok;
  out += ",\"method\":";
  if (auto ok = record::write_text(out, method); !ok) return ok;
  out += ",\"params\":";
  return {};
}

void write_envelope_tail(std::string& out, std::uint64_t id) {
  out += ",\"id\":";
  char digits[24];
  // to_chars cannot fail on 24 bytes for a 64-bit value, so `ec` is not checked.
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, id);
  out.append(digits, end);
  out += '}';
}

std::expected<JsonRpcResponse, Error> read_response(std::string_view text) {
  Reader r(text);
  JsonRpcResponse out;
  auto field = [&out](std::size_t index, Reader& rd, std::size_t d) -> std::expected<void, Error> {
    switch (index) {
      case 0: {
        auto jsonrpc = rd.string_value("a string");
        if (!jsonrpc) return std::unexpected(std::move(jsonrpc.error()));
        out.jsonrpc = std::move(*jsonrpc);
        return {};
      }
      case 1: {
        auto result = read_optional_value(rd, d);
        if (!result) return std::unexpected(std::move(result.error()));
        out.result = std::move(*result);
        return {};
      }
      case 2: {
        // A container is read as an error record and null leaves the field empty. Any other scalar
        // fails, so 5 gives "invalid type: integer `5`, expected struct JsonRpcError".
        const int c = rd.peek();
        if (c == '{' || c == '[') {
          auto error = read_error(rd, d);
          if (!error) return std::unexpected(std::move(error.error()));
          out.error = std::move(*error);
          return {};
        }
        auto v = rd.value(d);
        if (!v) return std::unexpected(std::move(v.error()));
        if (!v->is_null()) return std::unexpected(rd.error_after(tavo_json::invalid_type(*v, kError)));
        out.error.reset();
        return {};
      }
      default: {
        auto id = read_integer(rd, d, "u64", to_u64);
        if (!id) return std::unexpected(std::move(id.error()));
        out.id = *id;
        return {};
      }
    }
  };
  // Only jsonrpc (bit 0) and id (bit 3) are required. Both "result" and "error" may be absent in
  // object form.
  auto missing = [](std::uint32_t seen) -> std::string_view {
    if (!(seen & 1u)) return "jsonrpc";
    if (!(seen & 8u)) return "id";
    return {};
  };
  // A minimum of 4 means the array form must give all four positions.
  if (auto ok = read_record(r, kResponseFields, kResponse, kResponseSeq, 4, tavo_json::kMaxDepth, field,
                            missing);
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // Only runs after a complete record, so text after the record fails only once the record itself
  // has been read.
  if (auto ok = r.finish(); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

}  // namespace transport

namespace record {

// An unsigned value above the signed maximum, such as 2^63, gives "invalid value". A negative
// value is held signed and is returned directly.
std::expected<std::int64_t, std::string> to_i64(const Value& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected("invalid value: " + tavo_json::describe(value) + ", expected i64");
    }
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::unexpected(tavo_json::invalid_type(value, "i64"));
}

std::expected<void, std::string> write_text(std::string& out, std::string_view text) {
  // Validation runs before anything is appended, so `out` is untouched on failure.
  if (auto ok = utf8::validate(text); !ok) {
    return std::unexpected("string is not valid UTF-8: " + ok.error().display());
  }
  tavo_json::write_string(out, text);
  return {};
}

}  // namespace record

}  // namespace tavo_rpc_openrpc
