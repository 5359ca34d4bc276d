#pragma once
// The two routers of the service. Paths match exactly and case-sensitively (the query plays no
// part); a GET route also answers HEAD; an unknown path is 404, a known path asked with another
// method 405 with `allow`. The cross-origin layer wraps each router as a whole.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "embedderd/http/message.h"
#include "embedderd/http/rpc_route.h"

namespace tavo_embedderd::http {

using GetHandler = std::function<Response()>;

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

  // Answers one request; the routes' handlers run on the calling thread. Copies share the table.
  Response route(Request request) const;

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
