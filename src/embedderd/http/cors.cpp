/*
 * Builds the permissive cross-origin answers: a 200 preflight reply that allows any method and
 * header, and the allow-origin and vary headers added to every routed answer.
 */
#include "embedderd/http/cors.h"

namespace tavo_embedderd::http {
namespace {
// Goes out as one vary header on every decorated answer.
constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";
}  // namespace

Response cors_preflight() {
  Response response;
  response.status = 200;
  cors_decorate(response);
  response.add_header("access-control-allow-methods", "*");
  response.add_header("access-control-allow-headers", "*");
  return response;
}

void cors_decorate(Response& response) {
  response.add_header("access-control-allow-origin", "*");
  response.add_header("vary", std::string(kVary));
}

}  // namespace tavo_embedderd::http
