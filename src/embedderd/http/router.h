#pragma once
// The two routers of the service. Paths match exactly and case-sensitively (the query plays no
// part); a GET route also answers HEAD; an unknown path is 404, a known path asked with another
// method 405 with `allow`. The cross-origin layer wraps each router as a whole.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "embedderd/http/message.h"
#include "embedderd/http/rpc_route.h"

namespace tavo_embedderd::http {

using GetHandler = std::function<Response()>;

// Takes the answer to a request once: the response, or nothing when the handler failed without
// one (the connection then ends that request without a reply).
using AnswerSink = std::move_only_function<void(std::optional<Response>)>;

// A request routed to the JSON-RPC route, not yet run. Its request views must stay valid until
// the sink has been called.
class RpcCall {
 public:
  // Made by the router: `table` keeps the route table, and so `route`, alive.
  RpcCall(std::shared_ptr<const void> table, const RpcRoute* route, RpcHttpRequest request)
      : table_(std::move(table)), route_(route), request_(std::move(request)) {}

  // Runs the route and hands its answer, with the cross-origin headers, to `sink`: at once or
  // later, from any thread, exactly once (with nothing when the route failed or dropped its
  // reply sink). The connection cancels `cancel` when nobody can read the answer any more; the
  // route gets it with the request.
  void start(AnswerSink sink, CancelToken cancel) &&;

 private:
  std::shared_ptr<const void> table_;
  const RpcRoute* route_;
  RpcHttpRequest request_;
};

// What routing gives: the answer, made at once, or the JSON-RPC call to start.
using Routed = std::variant<Response, RpcCall>;

class Router {
 public:
  enum class Method { Get, Post };
  struct Route {
    std::string path;
    Method method;
    // One of the two is set, matching `method`.
    GetHandler get;
    RpcRoute post;
  };

  explicit Router(std::vector<Route> routes);

  // Routes one request. Every route but the JSON-RPC one answers at once on the calling thread;
  // a request for the JSON-RPC route comes back as the call to start. Copies share the table.
  Routed route(Request request) const;

 private:
  std::shared_ptr<const std::vector<Route>> routes_;
};

// GET and HEAD /health only.
Router startup_router();
// /health, /openrpc.json, /.well-known/tavoservice.json, /favicon.svg (GET, HEAD);
// /rpc and / (POST) through `rpc`.
Router final_router(RpcRoute rpc);

// The path of a request target: origin-form up to '?', or the path of an absolute-form target.
std::string_view request_path(std::string_view target);

}  // namespace tavo_embedderd::http
