/*
 * Does the HTTP exchange for a request body, then turns the reply text into either the RPC result
 * value or an OpenRpcError. exchange_text refuses a reply that is not UTF-8. parse_rpc_result maps
 * a parse failure to Deserialization, the peer's error object to Rpc, and a reply with neither
 * result nor error to InvalidResponse.
 */
#include "openrpc/transport.h"

#include "openrpc/utf8.h"

namespace tavo_rpc_openrpc {

boost::asio::awaitable<std::expected<std::string, OpenRpcError>> OpenRpcTransport::exchange_text(
    std::string body) const {
  auto reply = co_await http_post_unix(std::move(body));
  // Failures of the HTTP post are passed on unchanged.
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (auto ok = utf8::validate(*reply); !ok) {
    co_return std::unexpected(
        OpenRpcError::Deserialization{"Response is not valid UTF-8: " + ok.error().display()});
  }
  co_return std::move(*reply);
}

std::expected<tavo_json::Value, OpenRpcError> OpenRpcTransport::parse_rpc_result(std::string_view text) {
  auto response = transport::read_response(text);
  if (!response) {
    return std::unexpected(
        OpenRpcError::Deserialization{"Failed to parse response: " + response.error().display()});
  }
  // The error is checked before the result, so a reply that has both yields the Rpc error.
  if (response->error) {
    auto& e = *response->error;
    // The peer's code, message and data are moved into the error as they are.
    return std::unexpected(OpenRpcError::Rpc{e.code, std::move(e.message), std::move(e.data)});
  }
  if (!response->result) {
    return std::unexpected(OpenRpcError::InvalidResponse{"Response contains neither result nor error"});
  }
  return std::move(*response->result);
}

}  // namespace tavo_rpc_openrpc
