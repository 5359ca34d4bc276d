#pragma once
// The JSON-RPC route as the HTTP service sees it: the service reads the request, hands its peer,
// headers and body to the route, and writes the route's reply as it is. The route answers
// asynchronously: it may hand its reply over at once or later, from any thread.
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "embedderd/cancel_token.h"

namespace tavo_embedderd::http {

// One request header as it arrived; both views live as long as the request.
struct HttpHeader {
  std::string_view name;
  std::string_view value;
};

struct RpcHttpRequest {
  // The peer's IP without port: dotted IPv4, RFC 5952 IPv6, "::ffff:a.b.c.d" for IPv4-mapped.
  std::string peer_address;
  // In arrival order.
  std::span<const HttpHeader> headers;
  // Absent when the body could not be read whole (the client broke off, over the body limit).
  std::optional<std::string> body;
  // Fires when nobody can read the answer any more: the client closed or reset its connection
  // (HTTP/1.1) or the stream (HTTP/2), or the connection was cut at the end of a drain.
  CancelToken cancel;
};

struct RpcHttpReply {
  unsigned status = 200;
  std::string content_type;
  std::string body;
  // What the route keeps back until the answer has been written, if anything (with one worker,
  // the next call's turn): the connection drops it once the answer's last byte has gone to the
  // socket, or the answer cannot go any more.
  std::shared_ptr<void> keep_until_written{};
};

// Takes the route's reply, at most once. A route that cannot answer (it failed) drops it uncalled;
// the service then ends that request without a reply.
using RpcReplySink = std::move_only_function<void(RpcHttpReply)>;

// The request's header views stay valid until the sink is called or dropped.
using RpcRoute = std::function<void(RpcHttpRequest, RpcReplySink)>;

}  // namespace tavo_embedderd::http
