#pragma once
// The daemon's JSON-RPC 2.0 wire records: the request read from every POST body and the reply
// written for it. (The supervisor client's envelopes of the same names live in src/openrpc.)
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/reader.h"
#include "json/value.h"

namespace tavo_embedder_lib::rpc {

// Error codes of the service's replies.
inline constexpr std::int32_t kParseError = -32700;      // the body is not a request
inline constexpr std::int32_t kInvalidRequest = -32600;  // the body could not be read whole
inline constexpr std::int32_t kMethodNotFound = -32601;
inline constexpr std::int32_t kInvalidParams = -32602;
inline constexpr std::int32_t kEngineFailure = -32000;     // embedding or reranking failed
inline constexpr std::int32_t kModelUnavailable = -32001;  // the chosen model is not loaded

struct JsonRpcRequest {
  std::string jsonrpc;      // never looked at
  tavo_json::Value id;      // any JSON value, null included, held as parsed
  std::string method;       // compared exactly by the dispatcher
  tavo_json::Value params;  // null when absent
};

struct JsonRpcError {
  std::int32_t code = 0;
  std::string message;
};

struct JsonRpcResponse {
  std::string jsonrpc = "2.0";
  tavo_json::Value id;
  std::optional<tavo_json::Value> result;
  std::optional<JsonRpcError> error;

  static JsonRpcResponse success(tavo_json::Value id, tavo_json::Value result);
  static JsonRpcResponse failure(tavo_json::Value id, std::int32_t code, std::string message);
};

// Reads one request body: an object with the keys "jsonrpc", "id", "method" and optionally
// "params" (other keys skipped unread), or an array holding them by position. Arrays and objects
// inside `id` and `params` may nest to tavo_json::kMaxDepth counting the request itself.
std::expected<JsonRpcRequest, tavo_json::Error> read_request(std::string_view body);

// The compact text of a reply: keys jsonrpc, id, result, error in that order; absent ones left out.
std::string write_response(const JsonRpcResponse& response);
void write_response_to(std::string& out, const JsonRpcResponse& response);

}  // namespace tavo_embedder_lib::rpc
