#pragma once
// One JSON-RPC exchange over HTTP, apart from what it runs: client address, body, parse, the
// word count, the timed call of the dispatcher, the usage record and the HTTP reply.
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "embedder_lib/rpc.h"
#include "embedderd/http/rpc_route.h"
#include "embedderd/usage_log.h"

namespace tavo_embedderd {

// The largest request body read; a larger one is answered like a body that broke off.
inline constexpr std::size_t kMaxRequestBody = std::size_t{64} << 20;

// The first x-forwarded-for entry, else x-real-ip, else the peer address. A header counts only
// in its first occurrence and only when all its bytes are visible ASCII or TAB.
std::string client_address(std::string_view peer_address,
                           std::span<const http::HttpHeader> headers);

// The request in a body, or the early reply: -32600 when the body is absent (it could not be
// read whole) or over kMaxRequestBody, -32700 with the reader's error when it does not parse.
// The body is released once parsed.
std::expected<tavo_embedder_lib::rpc::JsonRpcRequest, tavo_embedder_lib::rpc::JsonRpcResponse>
read_rpc_body(std::optional<std::string> body);

// HTTP 200 with the compact JSON reply.
http::RpcHttpReply http_reply(const tavo_embedder_lib::rpc::JsonRpcResponse& reply);

// One exchange whose body parsed: the request to run and what its usage record needs.
struct RpcExchange {
  tavo_embedder_lib::rpc::JsonRpcRequest request;
  std::string client;
  std::string method;
  std::uint64_t tokens = 0;
};

// Reads and parses the body, or the early reply (see read_rpc_body), which leaves no record.
std::expected<RpcExchange, http::RpcHttpReply> begin_rpc(http::RpcHttpRequest request);

// Hands the usage record of an exchange whose call began at `start` to `emit(UsageLogEntry)` and
// returns the HTTP reply.
template <class Emit>
http::RpcHttpReply end_rpc(RpcExchange&& exchange, std::chrono::steady_clock::time_point start,
                           const tavo_embedder_lib::rpc::JsonRpcResponse& reply, Emit&& emit) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  emit(usage_log::make_entry(std::chrono::system_clock::now(), std::move(exchange.client),
                             std::move(exchange.method), exchange.tokens, reply, elapsed));
  return http_reply(reply);
}

// `dispatch(JsonRpcRequest) -> JsonRpcResponse` runs the method; `emit(UsageLogEntry)` takes the
// record. Bodies that cannot be read or parsed are answered at once and leave no record.
template <class Dispatch, class Emit>
http::RpcHttpReply serve_rpc(http::RpcHttpRequest request, Dispatch&& dispatch, Emit&& emit) {
  auto begun = begin_rpc(std::move(request));
  if (!begun) return std::move(begun.error());
  const auto start = std::chrono::steady_clock::now();
  tavo_embedder_lib::rpc::JsonRpcResponse reply = dispatch(std::move(begun->request));
  return end_rpc(std::move(*begun), start, reply, emit);
}

}  // namespace tavo_embedderd
