/*
 * Turns one parsed request into an answer. OPTIONS goes to the preflight before any path is looked
 * at. Otherwise request_path cuts the target down to its path, route_one takes the first route
 * with exactly that path and checks the method, and GET routes answer at once. The POST route
 * comes back as an RpcCall holding the shared route table, the peer address as a string, the
 * header span and the moved body. RpcCall::start wraps the sink in ReplyOnce, which calls it once,
 * with the decorated reply or with nothing.
 */
#include "embedderd/http/router.h"

#include <utility>

#include "embedderd/health.h"
#include "embedderd/http/cors.h"
#include "embedderd/static_documents.h"

namespace tavo_embedderd::http {

Router::Router(std::vector<Route> routes)
    : routes_(std::make_shared<const std::vector<Route>>(std::move(routes))) {}

std::string_view request_path(std::string_view target) {
  if (!target.starts_with('/')) {
    // absolute-form: scheme "://" authority path
    auto scheme_end = target.find("://");
    if (scheme_end != std::string_view::npos) {
      auto path_start = target.find_first_of("/?", scheme_end + 3);
      target = path_start == std::string_view::npos ? std::string_view("/") : target.substr(path_start);
      if (target.starts_with('?')) target = "/";
    }
  }
  return target.substr(0, target.find('?'));
}

namespace {

Response empty(unsigned status) {
  Response response;
  response.status = status;
  return response;
}

// Decorates with cross-origin headers itself, since a JSON-RPC reply never passes through
// Router::route's decoration. content-type is added only when the route named one.
Response rpc_response(RpcHttpReply reply) {
  Response response;
  response.status = reply.status;
  if (!reply.content_type.empty()) {
    response.add_header("content-type", std::move(reply.content_type));
  }
  response.body = std::move(reply.body);
  response.keep_until_written = std::move(reply.keep_until_written);
  cors_decorate(response);
  return response;
}

// Calls the sink once: with the reply when the route gives one, with nothing when the route
// drops it uncalled.
class ReplyOnce {
 public:
  explicit ReplyOnce(AnswerSink sink) : sink_(std::move(sink)) {}
  ReplyOnce(ReplyOnce&&) noexcept = default;
  ReplyOnce& operator=(ReplyOnce&&) = delete;
  // std::exchange nulls sink_ before calling it, so after one answer neither a second call nor the
  // destructor reaches the sink again.
  ~ReplyOnce() {
    if (sink_) std::exchange(sink_, nullptr)(std::nullopt);
  }
  void operator()(RpcHttpReply reply) {
    if (sink_) std::exchange(sink_, nullptr)(rpc_response(std::move(reply)));
  }

 private:
  AnswerSink sink_;
};

}  // namespace

void RpcCall::start(AnswerSink sink, CancelToken cancel) && {
  request_.cancel = std::move(cancel);
  try {
    (*route_)(std::move(request_), ReplyOnce(std::move(sink)));
  } catch (...) {
    // The route failed before answering: its sink, unwound with it, has said so.
  }
}

namespace {

// The answer to a GET route, or the call of the JSON-RPC route.
Routed answer(const std::shared_ptr<const std::vector<Router::Route>>& table,
              const Router::Route& route, Request& request) {
  if (route.method == Router::Method::Get) {
    return route.get();
  }
  // The route pointer points into the table, so the table is handed over to keep it alive; the
  // headers are only a span, and the body is moved out of the request.
  return RpcCall(table, &route.post,
                 RpcHttpRequest{
                     .peer_address = std::string(request.peer_address),
                     .headers = request.headers,
                     .body = std::move(request.body),
                     .cancel = {},  // the connection's, given when the call starts
                 });
}

Routed route_one(const std::shared_ptr<const std::vector<Router::Route>>& table, Request& request) {
  const std::vector<Router::Route>& routes = *table;
  const std::string_view path = request_path(request.target);
  // The first exact match wins; the query has already been cut off by request_path.
  const Router::Route* match = nullptr;
  for (const auto& route : routes) {
    if (route.path == path) {
      match = &route;
      break;
    }
  }
  if (match == nullptr) {
    return empty(404);
  }
  const bool is_get = match->method == Router::Method::Get;
  if (is_get && request.method == "GET") {
    return answer(table, *match, request);
  }
  if (is_get && request.method == "HEAD") {
    // std::get holds because a GET route's answer is the handler's Response. The body is still
    // built whole, so the head can state its length.
    Response response = std::get<Response>(answer(table, *match, request));
    response.head = true;
    return response;
  }
  if (!is_get && request.method == "POST") {
    return answer(table, *match, request);
  }
  // E.g. GET on /rpc gives 405 with "allow: POST"; DELETE on /health gives "allow: GET,HEAD".
  Response response = empty(405);
  response.add_header("allow", is_get ? "GET,HEAD" : "POST");
  return response;
}

}  // namespace

Routed Router::route(Request request) const {
  // Any path gets the preflight, also one with no route.
  if (request.method == "OPTIONS") {
    return cors_preflight();
  }
  Routed routed = route_one(routes_, request);
  // The JSON-RPC call gets the layer's headers with its answer.
  if (auto* response = std::get_if<Response>(&routed)) cors_decorate(*response);
  return routed;
}

Router startup_router() {
  return Router({{"/health", Router::Method::Get, health_json_handler, {}}});
}

// "/rpc" and "/" run the same route: the first holds a copy of it, the second takes the original.
Router final_router(RpcRoute rpc) {
  return Router({
      {"/health", Router::Method::Get, health_json_handler, {}},
      {"/openrpc.json", Router::Method::Get, openrpc_json_handler, {}},
      {"/.well-known/tavoservice.json", Router::Method::Get, service_descriptor_handler, {}},
      {"/favicon.svg", Router::Method::Get, favicon_handler, {}},
      {"/rpc", Router::Method::Post, {}, rpc},
      {"/", Router::Method::Post, {}, std::move(rpc)},
  });
}

}  // namespace tavo_embedderd::http
