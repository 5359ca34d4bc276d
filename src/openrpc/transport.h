#pragma once
// OpenRpcTransport: JSON-RPC 2.0 calls over HTTP/1.1 on a Unix-domain socket. Every call
// numbers itself, opens a fresh connection, posts the envelope to "/rpc", reads the whole
// reply and turns it into the typed result or an OpenRpcError. Nothing is logged; the only
// output of its own is one standard-error line when a connection ends with an error.
//
// The asynchronous operations are coroutines on the runtime's io_context and must be
// awaited from it. They honour cancellation (a cancelled call closes its connection and
// returns an error), so a caller may race them against a timer.
//
// g++ 12 copies an aggregate temporary bitwise when it is passed by value to a coroutine
// inside a co_await expression (a braced record, or a braced list of texts): pass a named
// record with std::move instead, as in `co_await t.call<R>("m", std::move(params))`.
#include <atomic>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "json/value.h"
#include "openrpc/envelope.h"
#include "openrpc/error.h"

namespace tavo_rpc_openrpc {

class OpenRpcTransport {
 public:
  // Probes the socket with one connection, opened and closed at once without a byte sent.
  // Fails with OpenRpcError::Connection "Failed to connect to {path}: {e}".
  static boost::asio::awaitable<std::expected<OpenRpcTransport, OpenRpcError>> connect_unix(
      std::string path);

  // Moving is for construction only: not while calls are in flight.
  OpenRpcTransport(OpenRpcTransport&& other) noexcept
      : socket_path_(std::move(other.socket_path_)),
        http_path_(std::move(other.http_path_)),
        next_id_(other.next_id_.load(std::memory_order_relaxed)) {}
  OpenRpcTransport& operator=(OpenRpcTransport&&) = delete;

  // One remote call. The id is taken first, so a call that fails later still uses it up.
  // Safe to run for several callers at once: `next_id` is the only shared state.
  template <ResultRecord Result, ParamsRecord Params>
  boost::asio::awaitable<std::expected<Result, OpenRpcError>> call(std::string method,
                                                                  Params params) const {
    const std::uint64_t id = next_id_.fetch_add(1, std::memory_order_relaxed);
    transport::JsonRpcRequest<Params> request{"2.0", std::move(method), std::move(params), id};
    co_return co_await call_unix_http<Result>(request);
  }

  // Writes the envelope, runs the exchange, checks UTF-8 and reads the reply.
  template <ResultRecord Result, ParamsRecord Params>
  boost::asio::awaitable<std::expected<Result, OpenRpcError>> call_unix_http(
      const transport::JsonRpcRequest<Params>& request) const {
    auto body = transport::write(request);
    if (!body) co_return std::unexpected(OpenRpcError::Serialization{std::move(body.error())});
    auto text = co_await exchange_text(std::move(*body));
    if (!text) co_return std::unexpected(std::move(text.error()));
    co_return parse_rpc_response<Result>(*text);
  }

  // One HTTP exchange on a new connection: POST `http_path` with the body, the whole reply
  // body back when the status is 2xx.
  boost::asio::awaitable<std::expected<std::string, OpenRpcError>> http_post_unix(
      std::string body) const;

  // Reads a reply text: an error object wins over a result; a result is converted to
  // `Result`.
  template <ResultRecord Result>
  static std::expected<Result, OpenRpcError> parse_rpc_response(std::string_view text) {
    auto value = parse_rpc_result(text);
    if (!value) return std::unexpected(std::move(value.error()));
    auto result = Result::from_json(*value);
    if (!result) {
      return std::unexpected(
          OpenRpcError::Deserialization{"Failed to deserialize result: " + result.error()});
    }
    return std::move(*result);
  }

  // The untyped steps of parse_rpc_response: the reply's result value, or its error.
  static std::expected<tavo_json::Value, OpenRpcError> parse_rpc_result(std::string_view text);

  const std::string& socket_path() const { return socket_path_; }
  const std::string& http_path() const { return http_path_; }

 private:
  explicit OpenRpcTransport(std::string socket_path)
      : socket_path_(std::move(socket_path)), http_path_("/rpc") {}

  // http_post_unix, then the strict UTF-8 check of the reply body.
  boost::asio::awaitable<std::expected<std::string, OpenRpcError>> exchange_text(
      std::string body) const;

  std::string socket_path_;
  std::string http_path_;
  mutable std::atomic<std::uint64_t> next_id_{1};
};

}  // namespace tavo_rpc_openrpc
