// The HTTP/1.1 response head, byte for byte against Beast's own serializer for the same answer.
#include "embedderd/http/response_head.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/write.hpp>

namespace tavo_embedderd::http {
namespace {

namespace bhttp = boost::beast::http;

// What Beast writes for a response with the same status line, fields and Connection semantics.
std::string beast_head(const ResponseHead& head) {
  // Beast is given the same fields as format_response_head, so any difference in the output comes
  // from the formatter alone.
  bhttp::response<bhttp::empty_body> response;
  response.version(head.version);
  response.result(head.status);
  for (const auto& header : head.headers) response.set(header.name, header.value);
  // Interim 100 answers leave both optionals empty, so neither Content-Length nor Connection is
  // set for them.
  if (head.content_length) response.content_length(*head.content_length);
  // Beast's keep_alive writes a Connection field only where the value differs from the version's
  // default. So the 1.1 closing and 1.0 keep-alive cases are the ones that carry it.
  if (head.keep_alive) response.keep_alive(*head.keep_alive);
  std::ostringstream out;
  out << response;
  return out.str();
}

TEST(ResponseHead, MatchesBeastForEveryAnswerTheServiceGives) {
  const std::vector<ResponseHeader> document = {
      {"content-type", "application/json"},
      {"access-control-allow-origin", "*"},
      {"vary", "origin, access-control-request-method, access-control-request-headers"},
  };
  const std::vector<ResponseHeader> wrong_method = {{"allow", "GET,HEAD"}, {"access-control-allow-origin", "*"}};
  struct Case {
    const char* what;
    ResponseHead head;
  };
  // The members are given in ResponseHead's order: version as 10 or 11, status, headers, content
  // length and keep-alive. The 500 case uses a length beyond the 32-bit range.
  const Case cases[] = {
      {"1.1 keep-alive document", {11, 200, document, 58, true}},
      {"1.1 closing document", {11, 200, document, 58, false}},
      {"1.0 keep-alive", {10, 200, document, 477, true}},
      {"1.0 closing", {10, 200, document, 477, false}},
      {"not found", {11, 404, {}, 0, true}},
      {"wrong method", {11, 405, wrong_method, 0, true}},
      {"bad request", {11, 400, {}, 0, false}},
      {"header too large", {11, 431, {}, 0, false}},
      {"server error", {11, 500, document, 12345678901, true}},
      {"1.1 interim continue", {11, 100, {}, std::nullopt, std::nullopt}},
      {"1.0 interim continue", {10, 100, {}, std::nullopt, std::nullopt}},
  };
  // The same buffer is reused across all cases and starts with leftover text. So each case
  // requires format_response_head to replace the buffer's contents rather than append to them.
  std::string out = "left over from the previous answer";
  for (const auto& c : cases) {
    format_response_head(c.head, out);
    EXPECT_EQ(out, beast_head(c.head)) << c.what;
  }
}

}  // namespace
}  // namespace tavo_embedderd::http
