/*
 * Drives the final and startup routers synchronously through answer_now, with a RecordingRoute
 * standing in for the RPC handler. Each test checks status, allow, content type, body and
 * cross-origin headers for each method and path. Paths match exactly and case-sensitively, a query
 * string is ignored, and an absolute-form target routes by its path. OPTIONS is answered by the
 * cross-origin layer on every path, and HEAD answers like GET but flags the response. The
 * recording route shows which requests reach the RPC handler, and with what peer, headers and
 * body.
 */
#include "embedderd/http/router.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "embedderd/static_documents.h"
#include "http_test_support.h"

namespace tavo_embedderd::http {
namespace {

using testing::answer_now;
using testing::RecordingRoute;

// Returns the value of the header whose name equals name exactly, or an empty string when it is
// absent. So an expected empty string means the header must not be there, and a repeated header
// also fails the test.
std::string header(const Response& response, std::string_view name) {
  std::string found;
  int count = 0;
  for (const auto& h : response.headers) {
    if (h.name == name) {
      found = h.value;
      ++count;
    }
  }
  EXPECT_LE(count, 1) << name << " appears more than once";
  return found;
}

Response call(const Router& router, std::string_view method, std::string_view target,
              std::optional<std::string> body = std::nullopt) {
  return answer_now(router, Request{method, target, "127.0.0.1", {}, std::move(body)}).value();
}

constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

TEST(Router, RoutesMethodsAndPathsOfTheFinalRouter) {
  RecordingRoute rpc;
  const Router router = final_router(rpc.route());
  struct Case {
    std::string_view method, target;
    unsigned status;
    std::string_view allow;         // expected `allow`, empty for none
    std::string_view content_type;  // expected content type, empty for none
  };
  // Only the three 200 POST cases reach the RPC route, which the count at the end checks. A
  // trailing slash, a different letter case or a lowercase method does not match a route.
  const Case cases[] = {
      {"GET", "/health", 200, "", "application/json"},
      {"GET", "/health?verbose=1", 200, "", "application/json"},
      {"GET", "/openrpc.json", 200, "", "application/json"},
      {"GET", "/.well-known/tavoservice.json", 200, "", "application/json"},
      {"GET", "/favicon.svg", 200, "", "image/svg+xml"},
      {"POST", "/rpc", 200, "", "application/json"},
      {"POST", "/", 200, "", "application/json"},
      {"POST", "/rpc?x=1", 200, "", "application/json"},
      {"GET", "/health/", 404, "", ""},
      {"GET", "/Health", 404, "", ""},
      {"GET", "/rpc/", 404, "", ""},
      {"POST", "/nothing", 404, "", ""},
      {"GET", "/rpc", 405, "POST", ""},
      {"GET", "/", 405, "POST", ""},
      {"PUT", "/rpc", 405, "POST", ""},
      {"POST", "/health", 405, "GET,HEAD", ""},
      {"DELETE", "/favicon.svg", 405, "GET,HEAD", ""},
      {"get", "/health", 405, "GET,HEAD", ""},  // methods are case-sensitive
      {"GET", "http://localhost:8092/health", 200, "", "application/json"},
  };
  for (const auto& c : cases) {
    const Response response = call(router, c.method, c.target, std::string("{}"));
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(header(response, "allow"), c.allow);
    EXPECT_EQ(header(response, "content-type"), c.content_type);
    if (c.status != 200) {
      EXPECT_EQ(response.body, "");
    }
    // Every answer of the router carries the cross-origin headers.
    EXPECT_EQ(header(response, "access-control-allow-origin"), "*");
    EXPECT_EQ(header(response, "vary"), kVary);
    // Allow-methods is empty here because only OPTIONS answers carry it, and head stays false for
    // every method other than HEAD.
    EXPECT_EQ(header(response, "access-control-allow-methods"), "");
    EXPECT_FALSE(response.head);
  }
  EXPECT_EQ(rpc.calls().size(), 3u);
}

// The startup router answers 404 on every path but /health. It still names GET,HEAD in allow for a
// wrong method on /health.
TEST(Router, StartupRouterAnswersOnlyHealth) {
  const Router router = startup_router();
  EXPECT_EQ(call(router, "GET", "/health").status, 200u);
  for (std::string_view target : {"/rpc", "/", "/openrpc.json", "/favicon.svg", "/.well-known/tavoservice.json"}) {
    for (std::string_view method : {"GET", "POST"}) {
      const Response response = call(router, method, target);
      EXPECT_EQ(response.status, 404u) << method << " " << target;
      EXPECT_EQ(response.body, "");
      EXPECT_EQ(header(response, "access-control-allow-origin"), "*");
    }
  }
  EXPECT_EQ(header(call(router, "POST", "/health"), "allow"), "GET,HEAD");
}

TEST(Router, HeadAnswersLikeGetWithoutSendingTheBody) {
  const Router router = final_router(RecordingRoute().route());
  for (std::string_view target : {"/favicon.svg", "/openrpc.json", "/.well-known/tavoservice.json", "/health"}) {
    const Response get = call(router, "GET", target);
    const Response head = call(router, "HEAD", target);
    EXPECT_EQ(head.status, get.status) << target;
    EXPECT_TRUE(head.head) << target;
    EXPECT_EQ(head.body.size(), get.body.size()) << target;  // content-length of the GET body
    EXPECT_EQ(header(head, "content-type"), header(get, "content-type")) << target;
  }
  // /rpc accepts only POST, so HEAD there gets 405 like GET; the favicon's body stays 477 bytes
  // under HEAD.
  EXPECT_EQ(call(router, "HEAD", "/favicon.svg").body.size(), 477u);
  EXPECT_EQ(call(router, "HEAD", "/rpc").status, 405u);
}

TEST(Router, OptionsIsAnsweredByTheCrossOriginLayerOnEveryPath) {
  RecordingRoute rpc;
  // The same checks run against both routers. None of these requests, not even OPTIONS /rpc or the
  // asterisk target, reaches the RPC route.
  for (const Router& router : {final_router(rpc.route()), startup_router()}) {
    for (std::string_view target : {"/rpc", "/health", "/no/such/path", "*"}) {
      const Response response = call(router, "OPTIONS", target);
      EXPECT_EQ(response.status, 200u) << target;
      EXPECT_EQ(response.body, "");
      EXPECT_EQ(header(response, "access-control-allow-origin"), "*");
      EXPECT_EQ(header(response, "access-control-allow-methods"), "*");
      EXPECT_EQ(header(response, "access-control-allow-headers"), "*");
      EXPECT_EQ(header(response, "vary"), kVary);
      EXPECT_EQ(header(response, "allow"), "");
    }
  }
  EXPECT_TRUE(rpc.calls().empty());
}

TEST(Router, RpcRouteGetsPeerHeadersInOrderAndBody) {
  RecordingRoute rpc;
  rpc.reply_body = "reply";
  const Router router = final_router(rpc.route());
  // Headers reach the route in arrival order with the case of their names kept. A repeated name
  // under a different case is not merged.
  const HttpHeader headers[] = {{"X-Forwarded-For", "10.0.0.1"}, {"content-type", "text/plain"}, {"x-forwarded-for", "2"}};
  Response response = answer_now(router, Request{"POST", "/rpc", "::ffff:127.0.0.1", headers, std::string("{\"a\":1}")}).value();
  EXPECT_EQ(response.body, "reply");
  // A request with no body reaches the route with nullopt, not an empty string, and the peer
  // address is passed on as given.
  response = answer_now(router, Request{"POST", "/", "::1", {}, std::nullopt}).value();
  const auto calls = rpc.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].peer_address, "::ffff:127.0.0.1");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"X-Forwarded-For", "10.0.0.1"}, {"content-type", "text/plain"}, {"x-forwarded-for", "2"}};
  EXPECT_EQ(calls[0].headers, expected);
  EXPECT_EQ(calls[0].body, "{\"a\":1}");
  EXPECT_EQ(calls[1].body, std::nullopt);
}

}  // namespace
}  // namespace tavo_embedderd::http
