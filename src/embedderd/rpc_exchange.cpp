/*
 * Prepares and finishes one JSON-RPC exchange. begin_rpc picks the client address from forwarding
 * headers, bounds and parses the body, and counts the call's tokens. http_reply wraps any
 * JsonRpcResponse in an HTTP 200 JSON reply.
 */
#include "embedderd/rpc_exchange.h"

#include <algorithm>

namespace tavo_embedderd {
namespace {

using tavo_embedder_lib::rpc::JsonRpcResponse;

// Only ASCII letters are folded; other bytes must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// The first occurrence of a header, when every byte of it is visible ASCII or TAB.
std::optional<std::string_view> header(std::span<const http::HttpHeader> headers,
                                       std::string_view name) {
  // Only the first header with this name counts: when it has an invalid byte, a later duplicate is
  // not looked at.
  const auto it = std::find_if(headers.begin(), headers.end(),
                               [&](const http::HttpHeader& h) { return iequals(h.name, name); });
  if (it == headers.end()) return std::nullopt;
  const bool visible = std::all_of(it->value.begin(), it->value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
  // The caller then moves on to the next source of the address.
  if (!visible) return std::nullopt;
  return it->value;
}

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string client_address(std::string_view peer_address,
                           std::span<const http::HttpHeader> headers) {
  if (const auto forwarded = header(headers, "x-forwarded-for")) {
    const std::string_view first = trim(forwarded->substr(0, forwarded->find(',')));
    if (!first.empty()) return std::string(first);
  }
  if (const auto real_ip = header(headers, "x-real-ip")) {
    const std::string_view value = trim(*real_ip);
    if (!value.empty()) return std::string(value);
  }
  return std::string(peer_address);
}

std::expected<tavo_embedder_lib::rpc::JsonRpcRequest, JsonRpcResponse> read_rpc_body(
    std::optional<std::string> body) {
  // A body of exactly kMaxRequestBody bytes (64 MiB) is still read.
  if (!body || body->size() > kMaxRequestBody) {
    // The id is null because no request id has been read yet.
    return std::unexpected(JsonRpcResponse::failure(
        nullptr, tavo_embedder_lib::rpc::kInvalidRequest, "failed to read request body"));
  }
  auto request = tavo_embedder_lib::rpc::read_request(*body);
  if (!request) {
    return std::unexpected(JsonRpcResponse::failure(nullptr, tavo_embedder_lib::rpc::kParseError,
                                                    "Parse error: " + request.error().display()));
  }
  return std::move(*request);
}

std::expected<RpcExchange, http::RpcHttpReply> begin_rpc(http::RpcHttpRequest request) {
  std::string client = client_address(request.peer_address, request.headers);
  auto parsed = read_rpc_body(std::move(request.body));
  if (!parsed) return std::unexpected(http_reply(parsed.error()));
  // Copied before `*parsed` is moved into the exchange below, as are the tokens computed from its
  // params.
  std::string method = parsed->method;
  const std::uint64_t tokens = usage_log::tokens_in(method, parsed->params);
  return RpcExchange{std::move(*parsed), std::move(client), std::move(method), tokens};
}

http::RpcHttpReply http_reply(const JsonRpcResponse& reply) {
  // The status is 200 even for JSON-RPC errors; the error goes in the JSON body.
  return http::RpcHttpReply{200, "application/json", tavo_embedder_lib::rpc::write_response(reply)};
}

}  // namespace tavo_embedderd
