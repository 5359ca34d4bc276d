#include "embedder_lib/rpc.h"

#include <fmt/format.h>

#include <utility>

#include "json/writer.h"

namespace tavo_embedder_lib::rpc {
namespace {

using tavo_json::Error;
using tavo_json::Reader;
using tavo_json::Value;

constexpr std::string_view kRecord = "struct JsonRpcRequest";
constexpr std::string_view kRecordLength = "struct JsonRpcRequest with 4 elements";
constexpr std::string_view kText = "a string";
// The request itself is the first level; its id and params may use the rest.
constexpr std::size_t kMemberDepth = tavo_json::kMaxDepth - 1;

// Typed-record errors are placed after the last byte consumed when they are found.
Error after_consumed(const Reader& reader, std::string message) {
  const std::size_t end = reader.offset();
  return end == 0 ? reader.error_at(0, std::move(message))
                  : reader.error_at(end - 1, std::move(message));
}

// A found value that is not of the expected type: arrays and objects are named unread, any
// other value is read first so that its own syntax errors come before the type error.
Error wrong_type(Reader& reader, std::string_view expected) {
  const int c = reader.peek();
  if (c == '[' || c == '{') {
    const Value shape = c == '[' ? Value::array() : Value::object();
    return after_consumed(reader, tavo_json::invalid_type(shape, expected));
  }
  auto found = reader.value(1);
  if (!found) return std::move(found.error());
  return after_consumed(reader, tavo_json::invalid_type(*found, expected));
}

std::expected<std::string, Error> read_text(Reader& reader) {
  const int c = reader.peek();
  if (c == -1) return std::unexpected(reader.error("EOF while parsing a value"));
  if (c == '"') return reader.string();
  return std::unexpected(wrong_type(reader, kText));
}

struct Fields {
  std::optional<std::string> jsonrpc;
  std::optional<Value> id;
  std::optional<std::string> method;
  std::optional<Value> params;
};

enum class Field { Jsonrpc, Id, Method, Params, Other };

Field field_of(std::string_view key) {
  if (key == "jsonrpc") return Field::Jsonrpc;
  if (key == "id") return Field::Id;
  if (key == "method") return Field::Method;
  if (key == "params") return Field::Params;
  return Field::Other;
}

bool is_set(const Fields& f, Field field) {
  switch (field) {
    case Field::Jsonrpc: return f.jsonrpc.has_value();
    case Field::Id: return f.id.has_value();
    case Field::Method: return f.method.has_value();
    case Field::Params: return f.params.has_value();
    case Field::Other: break;
  }
  return false;
}

std::string_view name_of(Field field) {
  switch (field) {
    case Field::Jsonrpc: return "jsonrpc";
    case Field::Id: return "id";
    case Field::Method: return "method";
    case Field::Params: return "params";
    case Field::Other: break;
  }
  return {};
}

std::expected<void, Error> read_member(Reader& reader, Fields& f, Field field) {
  switch (field) {
    case Field::Jsonrpc:
    case Field::Method: {
      auto text = read_text(reader);
      if (!text) return std::unexpected(std::move(text.error()));
      (field == Field::Jsonrpc ? f.jsonrpc : f.method) = std::move(*text);
      return {};
    }
    case Field::Id:
    case Field::Params: {
      auto value = reader.value(kMemberDepth);
      if (!value) return std::unexpected(std::move(value.error()));
      (field == Field::Id ? f.id : f.params) = std::move(*value);
      return {};
    }
    case Field::Other:
      break;
  }
  return reader.skip_value();
}

// After a failure found inside the object, the reader still closes it when it can, so the
// position of a record error lies past the white space and a closing brace that follow.
Error close_then(Reader& reader, std::string message) {
  if (reader.peek() == '}') reader.bump();
  return after_consumed(reader, std::move(message));
}

// Before each entry of an object or an array: the end, or the first byte of the next entry
// after its separator.
std::expected<std::optional<int>, Error> next_entry(Reader& reader, bool& first, int close,
                                                    const char* eof, const char* no_separator) {
  int c = reader.peek();
  if (c == close) return std::nullopt;
  if (c == ',' && !first) {
    reader.bump();
    c = reader.peek();
  } else if (c == -1) {
    return std::unexpected(reader.error(eof));
  } else if (!first) {
    return std::unexpected(reader.error(no_separator));
  }
  first = false;
  if (c == close) return std::unexpected(reader.error("trailing comma"));
  if (c == -1) return std::unexpected(reader.error("EOF while parsing a value"));
  return c;
}

std::expected<JsonRpcRequest, Error> read_object(Reader& reader) {
  reader.bump();  // '{'
  Fields f;
  bool first = true;
  for (;;) {
    auto next = next_entry(reader, first, '}', "EOF while parsing an object", "expected `,` or `}`");
    if (!next) return std::unexpected(std::move(next.error()));
    if (!*next) break;
    if (**next != '"') return std::unexpected(reader.error("key must be a string"));

    auto key = reader.string();
    if (!key) return std::unexpected(std::move(key.error()));
    const Field field = field_of(*key);
    if (is_set(f, field)) {
      return std::unexpected(close_then(reader, tavo_json::duplicate_field(name_of(field))));
    }
    const int c = reader.peek();
    if (c == -1) return std::unexpected(reader.error("EOF while parsing an object"));
    if (c != ':') return std::unexpected(reader.error("expected `:`"));
    reader.bump();
    if (auto read = read_member(reader, f, field); !read) {
      return std::unexpected(std::move(read.error()));
    }
  }
  reader.bump();  // '}'
  if (!f.jsonrpc) return std::unexpected(after_consumed(reader, tavo_json::missing_field("jsonrpc")));
  if (!f.id) return std::unexpected(after_consumed(reader, tavo_json::missing_field("id")));
  if (!f.method) return std::unexpected(after_consumed(reader, tavo_json::missing_field("method")));
  return JsonRpcRequest{std::move(*f.jsonrpc), std::move(*f.id), std::move(*f.method),
                        f.params ? std::move(*f.params) : Value()};
}

std::expected<JsonRpcRequest, Error> read_array(Reader& reader) {
  reader.bump();  // '['
  Fields f;
  constexpr Field kOrder[] = {Field::Jsonrpc, Field::Id, Field::Method, Field::Params};
  bool first = true;
  bool closed = false;
  for (std::size_t i = 0; i < std::size(kOrder); ++i) {
    auto next = next_entry(reader, first, ']', "EOF while parsing a list", "expected `,` or `]`");
    if (!next) return std::unexpected(std::move(next.error()));
    if (!*next) {
      if (i < 3) {
        reader.bump();
        return std::unexpected(after_consumed(reader, tavo_json::invalid_length(i, kRecordLength)));
      }
      closed = true;
      break;
    }
    if (auto read = read_member(reader, f, kOrder[i]); !read) {
      return std::unexpected(std::move(read.error()));
    }
  }
  if (!closed) {
    const int c = reader.peek();
    if (c == ',') {
      reader.bump();
      return std::unexpected(
          reader.error(reader.peek() == ']' ? "trailing comma" : "trailing characters"));
    }
    if (c == -1) return std::unexpected(reader.error("EOF while parsing a list"));
    if (c != ']') return std::unexpected(reader.error("trailing characters"));
  }
  reader.bump();  // ']'
  return JsonRpcRequest{std::move(*f.jsonrpc), std::move(*f.id), std::move(*f.method),
                        f.params ? std::move(*f.params) : Value()};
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
  const int c = reader.peek();
  std::expected<JsonRpcRequest, Error> request;
  if (c == -1) {
    request = std::unexpected(reader.error("EOF while parsing a value"));
  } else if (c == '{') {
    request = read_object(reader);
  } else if (c == '[') {
    request = read_array(reader);
  } else {
    request = std::unexpected(wrong_type(reader, kRecord));
  }
  if (!request) return request;
  if (auto end = reader.finish(); !end) return std::unexpected(std::move(end.error()));
  return request;
}

void write_response_to(std::string& out, const JsonRpcResponse& response) {
  out += "{\"jsonrpc\":";
  tavo_json::write_string(out, response.jsonrpc);
  out += ",\"id\":";
  tavo_json::write_to(out, response.id);
  if (response.result) {
    out += ",\"result\":";
    tavo_json::write_to(out, *response.result);
  }
  if (response.error) {
    out += ",\"error\":{\"code\":";
    fmt::format_to(std::back_inserter(out), "{}", response.error->code);
    out += ",\"message\":";
    tavo_json::write_string(out, response.error->message);
    out += '}';
  }
  out += '}';
}

std::string write_response(const JsonRpcResponse& response) {
  std::string out;
  write_response_to(out, response);
  return out;
}

}  // namespace tavo_embedder_lib::rpc
