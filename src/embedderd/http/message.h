#pragma once
// One HTTP exchange as the router sees it, the same for HTTP/1.1 and HTTP/2.
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "embedderd/http/rpc_route.h"

namespace tavo_embedderd::http {

// A request body of unknown length grows as strings do up to this size; past it, it takes room
// for the whole body limit at once (a mapping that holds only the pages written and goes back to
// the system whole when the body goes, rather than a chain of doubling blocks that the allocator
// keeps for reuse).
inline constexpr std::size_t kGrowInPlace = 1024 * 1024;

struct Request {
  std::string_view method;
  // The request target as sent: path and optional query.
  std::string_view target;
  std::string_view peer_address;
  std::span<const HttpHeader> headers;
  // Absent when the body could not be read whole.
  std::optional<std::string> body;
};

struct ResponseHeader {
  std::string_view name;  // lower case, static text
  std::string value;
};

struct Response {
  unsigned status = 200;
  std::vector<ResponseHeader> headers;
  std::string body;
  // An answer to HEAD: content-length tells the body's length, the body itself is not sent.
  bool head = false;
  // Dropped by the connection once the answer has been written or cannot go any more (see
  // RpcHttpReply::keep_until_written).
  std::shared_ptr<void> keep_until_written{};

  void add_header(std::string_view name, std::string value) {
    // Room for the most any answer carries (the preflight's four), so one allocation serves.
    if (headers.empty()) headers.reserve(4);
    headers.push_back({name, std::move(value)});
  }
};

}  // namespace tavo_embedderd::http
