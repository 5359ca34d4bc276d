/*
 * Reads a JSON-RPC request from a body, either as an object keyed by name or as an array by
 * position, using the tavo_json pull reader. Replies are written back as compact JSON text. Both
 * request shapes fill one Fields record through read_member, which picks how to read each member
 * by its field, and finished then moves the parts into the request. read_request chooses the shape
 * from the first character and then requires the reader to accept the end of the body.
 */
#include "embedder_lib/rpc.h"

#include <fmt/format.h>

#include <initializer_list>
#include <utility>

#include "json/writer.h"

namespace tavo_embedder_lib::rpc {
namespace {

using tavo_json::Error;
using tavo_json::Reader;
using tavo_json::Value;

// These texts appear in error messages: the record name when the body is neither an object nor an
// array, the record with its element count when an array is too short, and what jsonrpc and method
// must be.
constexpr std::string_view kRecord = "struct JsonRpcRequest";
constexpr std::string_view kRecordLength = "struct JsonRpcRequest with 4 elements";
constexpr std::string_view kText = "a string";
// The request itself is the first level; its id and params may use the rest.
constexpr std::size_t kMemberDepth = tavo_json::kMaxDepth - 1;

// An empty optional means the key has not appeared yet; both the duplicate check and the
// required-field check rely on this.
struct Fields {
  std::optional<std::string> jsonrpc;
  std::optional<Value> id;
  std::optional<std::string> method;
  std::optional<Value> params;
};

enum class Field { Jsonrpc, Id, Method, Params, Other };

// Keys are compared exactly, so a key such as "ID" counts as Other and is skipped.
Field field_of(std::string_view key) {
  if (key == "jsonrpc") return Field::Jsonrpc;
  if (key == "id") return Field::Id;
  if (key == "method") return Field::Method;
  if (key == "params") return Field::Params;
  return Field::Other;
}

// Other is never reported as set, so unknown keys may repeat without causing a duplicate error.
bool is_set(const Fields& f, Field field) {
  switch (field) {
    case Field::Jsonrpc:
      return f.jsonrpc.has_value();
    case Field::Id:
      return f.id.has_value();
    case Field::Method:
      return f.method.has_value();
    case Field::Params:
      return f.params.has_value();
    case Field::Other:
      break;
  }
  return false;
}

std::string_view name_of(Field field) {
  switch (field) {
    case Field::Jsonrpc:
      return "jsonrpc";
    case Field::Id:
      return "id";
    case Field::Method:
      return "method";
    case Field::Params:
      return "params";
    case Field::Other:
      break;
  }
  return {};
}

std::expected<void, Error> read_member(Reader& reader, Fields& f, Field field) {
  switch (field) {
    case Field::Jsonrpc:
    case Field::Method: {
      // jsonrpc and method must be JSON strings; a value of any other type fails with the "a
      // string" expectation.
      auto text = reader.string_value(kText);
      if (!text) return std::unexpected(std::move(text.error()));
      (field == Field::Jsonrpc ? f.jsonrpc : f.method) = std::move(*text);
      return {};
    }
    case Field::Id:
    case Field::Params: {
      // id and params accept any JSON value, nested no deeper than the levels left below the
      // request itself.
      auto value = reader.value(kMemberDepth);
      if (!value) return std::unexpected(std::move(value.error()));
      (field == Field::Id ? f.id : f.params) = std::move(*value);
      return {};
    }
    case Field::Other:
      break;
  }
  // Values of unknown keys are skipped without being built.
  return reader.skip_value();
}

std::expected<JsonRpcRequest, Error> finished(Fields& f) {
  // Requires jsonrpc, id and method to be set, which both readers check before calling; a missing
  // params becomes a default-constructed Value.
  return JsonRpcRequest{std::move(*f.jsonrpc), std::move(*f.id), std::move(*f.method),
                        f.params ? std::move(*f.params) : Value()};
}

// A record error found inside the object is placed as if the object had been closed after it:
// past the white space that follows and past a closing brace that comes next.
Error closed_after(Reader& reader, std::string message) {
  // Example: for {"id":1,"id"} the brace after the duplicate key is consumed, so the error is
  // placed after it.
  if (reader.peek() == '}') reader.bump();
  return reader.error_after(std::move(message));
}

std::expected<JsonRpcRequest, Error> read_object(Reader& reader) {
  // The request object counts as the first level of depth.
  if (auto entered = reader.enter(tavo_json::kMaxDepth); !entered) {
    return std::unexpected(std::move(entered.error()));
  }
  Fields f;
  bool first = true;
  for (;;) {
    auto key = reader.next_key(first);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    const Field field = field_of(**key);
    // A duplicate is caught as soon as its key is read, before its value, and the error names the
    // field.
    if (is_set(f, field)) {
      return std::unexpected(closed_after(reader, tavo_json::duplicate_field(name_of(field))));
    }
    if (auto colon = reader.colon(); !colon) return std::unexpected(std::move(colon.error()));
    if (auto read = read_member(reader, f, field); !read) {
      return std::unexpected(std::move(read.error()));
    }
  }
  if (auto end = reader.end_object(); !end) return std::unexpected(std::move(end.error()));
  // Required keys are checked only after the object closes, in the order jsonrpc, id, method, and
  // the first missing one is reported; {"jsonrpc":"2.0","method":"x"} reports id.
  for (const Field required : {Field::Jsonrpc, Field::Id, Field::Method}) {
    if (!is_set(f, required)) {
      return std::unexpected(reader.error_after(tavo_json::missing_field(name_of(required))));
    }
  }
  return finished(f);
}

std::expected<JsonRpcRequest, Error> read_array(Reader& reader) {
  if (auto entered = reader.enter(tavo_json::kMaxDepth); !entered) {
    return std::unexpected(std::move(entered.error()));
  }
  Fields f;
  constexpr Field kOrder[] = {Field::Jsonrpc, Field::Id, Field::Method, Field::Params};
  bool first = true;
  std::size_t count = 0;
  // At most four elements are read in the fixed order; a fifth element is left for end_array to
  // reject.
  for (; count < std::size(kOrder); ++count) {
    auto more = reader.next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    if (auto read = read_member(reader, f, kOrder[count]); !read) {
      return std::unexpected(std::move(read.error()));
    }
  }
  if (auto end = reader.end_array(); !end) return std::unexpected(std::move(end.error()));
  // Fewer than three elements means method or more is missing; for example, ["2.0", 1] fails as
  // length 2 against the four-element record.
  if (count < 3) {
    return std::unexpected(reader.error_after(tavo_json::invalid_length(count, kRecordLength)));
  }
  return finished(f);
}

}  // namespace

JsonRpcResponse JsonRpcResponse::success(Value id, Value result) {
  JsonRpcResponse r;
  r.id = std::move(id);
  r.result = std::move(result);
  return r;
}

JsonRpcResponse JsonRpcResponse::failure(Value id, std::int32_t code, std::string message) {
  JsonRpcResponse r;
  r.id = std::move(id);
  r.error = JsonRpcError{code, std::move(message)};
  return r;
}

std::expected<JsonRpcRequest, Error> read_request(std::string_view body) {
  Reader reader(body);
  // peek looks at the next character without consuming it, and -1 stands for the end of the input.
  const int c = reader.peek();
  std::expected<JsonRpcRequest, Error> request;
  if (c == -1) {
    request = std::unexpected(reader.error("EOF while parsing a value"));
  } else if (c == '{') {
    request = read_object(reader);
  } else if (c == '[') {
    request = read_array(reader);
  } else {
    request = std::unexpected(reader.invalid_type_here(kRecord));
  }
  if (!request) return request;
  // A request that read well still fails as a whole if finish rejects what follows it in the body.
  if (auto end = reader.finish(); !end) return std::unexpected(std::move(end.error()));
  return request;
}

void write_response_to(std::string& out, const JsonRpcResponse& response) {
  // The keys are written by hand in a fixed order; jsonrpc goes through write_string, so it is
  // escaped like any other string.
  out += "{\"jsonrpc\":";
  tavo_json::write_string(out, response.jsonrpc);
  out += ",\"id\":";
  tavo_json::write_to(out, response.id);
  // result and error are written independently of each other: success sets only result, and
  // failure sets only error.
  if (response.result) {
    out += ",\"result\":";
    tavo_json::write_to(out, *response.result);
  }
  if (response.error) {
    out += ",\"error\":{\"code\":";
    // The code is written as a plain decimal integer, for example -32602.
    fmt::format_to(std::back_inserter(out), "{}", response.error->code);
    out += ",\"message\":";
    tavo_json::write_string(out, response.error->message);
    out += '}';
  }
  out += '}';
}

std::string write_response(const JsonRpcResponse& response) {
  // write_response_to only appends, so a caller can write a reply after other text in the same
  // buffer.
  std::string out;
  write_response_to(out, response);
  return out;
}

}  // namespace tavo_embedder_lib::rpc
