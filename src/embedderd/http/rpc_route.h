#pragma once
// What the HTTP layer hands to the JSON-RPC handler and what it writes back.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavo_embedderd::http {

struct HttpHeader {
  std::string_view name;
  std::string_view value;
};

struct RpcHttpRequest {
  std::string peer_address;
  std::span<const HttpHeader> headers;
  std::optional<std::string> body;  // absent when the body could not be read whole
};

struct RpcHttpReply {
  unsigned status;
  std::string content_type;
  std::string body;
};

}  // namespace tavo_embedderd::http
