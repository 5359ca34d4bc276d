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

Response answer(const Router::Route& route, Request& request) {
  if (route.method == Router::Method::Get) {
    return route.get();
  }
  RpcHttpReply reply = route.post(RpcHttpRequest{
      .peer_address = std::string(request.peer_address),
      .headers = request.headers,
      .body = std::move(request.body),
  });
  Response response;
  response.status = reply.status;
  if (!reply.content_type.empty()) {
    response.add_header("content-type", std::move(reply.content_type));
  }
  response.body = std::move(reply.body);
  return response;
}

Response route_one(const std::vector<Router::Route>& routes, Request& request) {
  const std::string_view path = request_path(request.target);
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
    return answer(*match, request);
  }
  if (is_get && request.method == "HEAD") {
    Response response = answer(*match, request);
    response.head = true;
    return response;
  }
  if (!is_get && request.method == "POST") {
    return answer(*match, request);
  }
  Response response = empty(405);
  response.add_header("allow", is_get ? "GET,HEAD" : "POST");
  return response;
}

}  // namespace

Response Router::route(Request request) const {
  if (request.method == "OPTIONS") {
    return cors_preflight();
  }
  Response response = route_one(*routes_, request);
  cors_decorate(response);
  return response;
}

Router startup_router() {
  return Router({{"/health", Router::Method::Get, health_json_handler, {}}});
}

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
