// The Unix-socket half of OpenRpcTransport: the start-up probe and one HTTP/1.1 exchange per
// call, driven by a detached connection task.
#include <unistd.h>

#include <cstdio>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "openrpc/transport.h"
#include "openrpc/utf8.h"

namespace tavo_rpc_openrpc {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using stream_protocol = asio::local::stream_protocol;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The supervisor answers with a small envelope; a reply body beyond this is refused while
// it is read ("body limit exceeded") instead of being held in memory.
constexpr std::uint64_t kReplyBodyLimit = 8 * 1024 * 1024;

// What the connection task hands back to the call.
struct Reply {
  enum class Stage { Complete, Request, Body };
  Stage stage = Stage::Complete;
  error_code error;  // set unless Complete
  unsigned status = 0;
  std::string body{};
};

using ReplyChannel = asio::experimental::concurrent_channel<void(error_code, Reply)>;

// One connection. Once the connection task runs, only the strand touches the socket.
struct Connection {
  explicit Connection(const asio::any_io_executor& executor)
      : strand(asio::make_strand(executor)), socket(strand), replies(strand, 1) {}

  asio::strand<asio::any_io_executor> strand;
  stream_protocol::socket socket;
  ReplyChannel replies;
  bool abandoned = false;  // the call gave up (cancelled); strand only
};

// The standard reason phrase of a status, "<unknown status code>" for codes without one.
std::string status_text(unsigned code) {
  std::string_view reason = http::obsolete_reason(http::int_to_status(code));
  // Beast also names a few codes that no standard registers (444, 499, 599).
  if (reason == "<unknown-status>" || code == 444 || code == 499 || code == 599) {
    reason = "<unknown status code>";
  }
  return std::to_string(code) + " " + std::string(reason);
}

void report_connection_error(const error_code& error) {
  const std::string line = "OpenRPC transport: connection error: " + error.message() + "\n";
  // One write so that concurrent lines do not interleave.
  [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
}

// Writes the request and reads the whole reply.
asio::awaitable<Reply> exchange(Connection& c, http::request<http::string_body>& request) {
  if (auto [ec, n] = co_await http::async_write(c.socket, request, use_tuple); ec) {
    co_return Reply{Reply::Stage::Request, ec};
  }
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // The limit belongs to the body: a declared length past it fails the body, not the head.
  parser.body_limit(boost::none);
  if (auto [ec, n] = co_await http::async_read_header(c.socket, buffer, parser, use_tuple); ec) {
    co_return Reply{Reply::Stage::Request, ec};
  }
  if (parser.content_length().value_or(0) > kReplyBodyLimit) {
    co_return Reply{Reply::Stage::Body, http::error::body_limit};
  }
  parser.body_limit(kReplyBodyLimit);
  if (auto [ec, n] = co_await http::async_read(c.socket, buffer, parser, use_tuple); ec) {
    co_return Reply{Reply::Stage::Body, ec};
  }
  Reply reply;
  reply.status = parser.get().result_int();
  reply.body = std::move(parser.get().body());
  co_return reply;
}

// The connection task: runs the exchange, then ends the connection. Nobody awaits it; the
// call learns the outcome through the channel.
asio::awaitable<void> drive(std::shared_ptr<Connection> c, http::request<http::string_body> request) {
  Reply reply = co_await exchange(*c, request);
  // The request side is released: the connection ends here and is never reused.
  error_code ignored;
  c->socket.shutdown(stream_protocol::socket::shutdown_send, ignored);
  c->socket.close(ignored);
  if (reply.stage != Reply::Stage::Complete && !c->abandoned) report_connection_error(reply.error);
  c->replies.try_send(error_code{}, std::move(reply));
}

// Connects a socket to the path; a path too long for a socket address fails like any
// other connect.
asio::awaitable<error_code> connect(stream_protocol::socket& socket, const std::string& path) {
  stream_protocol::endpoint endpoint;
  try {
    endpoint = stream_protocol::endpoint(path);
  } catch (const boost::system::system_error& e) {
    co_return e.code();
  }
  auto [ec] = co_await socket.async_connect(endpoint, use_tuple);
  co_return ec;
}

}  // namespace

asio::awaitable<std::expected<OpenRpcTransport, OpenRpcError>> OpenRpcTransport::connect_unix(
    std::string path) {
  stream_protocol::socket probe(co_await asio::this_coro::executor);
  if (auto ec = co_await connect(probe, path); ec) {
    co_return std::unexpected(
        OpenRpcError::Connection{"Failed to connect to " + path + ": " + ec.message()});
  }
  error_code ignored;
  probe.close(ignored);
  co_return OpenRpcTransport(std::move(path));
}

asio::awaitable<std::expected<std::string, OpenRpcError>> OpenRpcTransport::http_post_unix(
    std::string body) const {
  auto c = std::make_shared<Connection>(co_await asio::this_coro::executor);
  if (auto ec = co_await connect(c->socket, socket_path_); ec) {
    co_return std::unexpected(
        OpenRpcError::Connection{"Failed to connect to " + socket_path_ + ": " + ec.message()});
  }
  // HTTP/1.1 set-up over the connected stream: the connection task drives it without
  // blocking.
  error_code setup;
  c->socket.non_blocking(true, setup);
  if (setup) {
    co_return std::unexpected(OpenRpcError::Connection{"HTTP handshake failed: " + setup.message()});
  }

  http::request<http::string_body> request;
  try {
    request.method(http::verb::post);
    request.target(http_path_);
    request.version(11);
    request.set(http::field::content_type, "application/json");
    request.set(http::field::host, "localhost");
    request.body() = std::move(body);
    request.prepare_payload();
  } catch (const std::exception& e) {
    co_return std::unexpected(OpenRpcError::Transport{std::string("Failed to build request: ") + e.what()});
  }

  asio::co_spawn(c->strand, drive(c, std::move(request)), asio::detached);

  auto [ec, reply] = co_await c->replies.async_receive(use_tuple);
  if (ec) {
    // Cancelled: end the connection; its task then finishes quietly.
    asio::post(c->strand, [c] {
      c->abandoned = true;
      error_code ignored;
      c->socket.close(ignored);
    });
    co_return std::unexpected(OpenRpcError::Transport{"Request failed: " + ec.message()});
  }
  switch (reply.stage) {
    case Reply::Stage::Request:
      co_return std::unexpected(OpenRpcError::Transport{"Request failed: " + reply.error.message()});
    case Reply::Stage::Body:
      co_return std::unexpected(
          OpenRpcError::Transport{"Failed to read response body: " + reply.error.message()});
    case Reply::Stage::Complete:
      break;
  }
  if (reply.status < 200 || reply.status > 299) {
    co_return std::unexpected(OpenRpcError::Transport{"HTTP " + status_text(reply.status) + " from " +
                                                      http_path_ + ": " +
                                                      utf8::decode_lossy(reply.body)});
  }
  co_return std::move(reply.body);
}

}  // namespace tavo_rpc_openrpc
