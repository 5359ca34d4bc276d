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

// `dispatch(JsonRpcRequest) -> JsonRpcResponse` runs the method; `emit(UsageLogEntry)` takes the
// record. Bodies that cannot be read or parsed are answered at once and leave no record.
template <class Dispatch, class Emit>
http::RpcHttpReply serve_rpc(http::RpcHttpRequest request, Dispatch&& dispatch, Emit&& emit) {
  std::string client = client_address(request.peer_address, request.headers);
  auto parsed = read_rpc_body(std::move(request.body));
  if (!parsed) return http_reply(parsed.error());
  std::string method = parsed->method;
  const std::uint64_t tokens = usage_log::tokens_in(method, parsed->params);

  const auto start = std::chrono::steady_clock::now();
  tavo_embedder_lib::rpc::JsonRpcResponse reply = dispatch(std::move(*parsed));
  const auto elapsed = std::chrono::steady_clock::now() - start;

  emit(usage_log::make_entry(std::chrono::system_clock::now(), std::move(client), std::move(method),
                             tokens, reply, elapsed));
  return http_reply(reply);
}

}  // namespace tavo_embedderd
