#pragma once
// The JSON-RPC 2.0 envelopes of the client: the request it writes and the reply it reads.
#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/reader.h"
#include "json/value.h"

namespace tavo_rpc_openrpc {

// A parameter record appends itself to `out` as one JSON object; a failure is the writer's
// message.
template <class T>
concept ParamsRecord = requires(const T& params, std::string& out) {
  { params.write_json(out) } -> std::same_as<std::expected<void, std::string>>;
};

// A result record is read from the already parsed "result" value; a failure is the reader's
// message (without a position: the value is parsed already).
template <class T>
concept ResultRecord = requires(const tavo_json::Value& value) {
  { T::from_json(value) } -> std::same_as<std::expected<T, std::string>>;
};

namespace transport {

// The request envelope; written with its keys in declaration order.
template <ParamsRecord Params>
struct JsonRpcRequest {
  std::string jsonrpc;
  std::string method;
  Params params;
  std::uint64_t id = 0;
};

// Appends the compact envelope: {"jsonrpc":..,"method":..,"params":{..},"id":N}.
// Fails with the message of a string that is not UTF-8, or of the parameter record.
std::expected<void, std::string> write_envelope_head(std::string& out, std::string_view jsonrpc,
                                                     std::string_view method);
void write_envelope_tail(std::string& out, std::uint64_t id);

template <ParamsRecord Params>
std::expected<std::string, std::string> write(const JsonRpcRequest<Params>& request) {
  std::string out;
  if (auto head = write_envelope_head(out, request.jsonrpc, request.method); !head) {
    return std::unexpected(std::move(head.error()));
  }
  if (auto params = request.params.write_json(out); !params) {
    return std::unexpected(std::move(params.error()));
  }
  write_envelope_tail(out, request.id);
  return out;
}

// The error object inside a reply. A null "data" counts as absent.
struct JsonRpcError {
  std::int64_t code = 0;
  std::string message;
  std::optional<tavo_json::Value> data;
};

// The reply envelope. A null "result" or "error" counts as absent; "jsonrpc" and "id" are
// read but never examined.
struct JsonRpcResponse {
  std::string jsonrpc;
  std::optional<tavo_json::Value> result;
  std::optional<JsonRpcError> error;
  std::uint64_t id = 0;
};

// Reads one reply text: object form (keys in any order, unknown keys skipped, duplicates
// and missing keys named) or array form [jsonrpc, result, error, id]; white space may
// surround it, nothing else may follow. The error's display ends with its line and column.
std::expected<JsonRpcResponse, tavo_json::Error> read_response(std::string_view text);

}  // namespace transport

// Helpers for typed records read from parsed values, shared by the result records.
namespace record {

// The value as a 64-bit signed integer: "invalid type: ..., expected i64" for a non-integer,
// "invalid value: integer `N`, expected i64" for an integer out of range.
std::expected<std::int64_t, std::string> to_i64(const tavo_json::Value& value);

// Appends a JSON string, refusing text that is not UTF-8.
std::expected<void, std::string> write_text(std::string& out, std::string_view text);

}  // namespace record

}  // namespace tavo_rpc_openrpc
