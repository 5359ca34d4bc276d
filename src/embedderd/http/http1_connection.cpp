// One HTTP/1.1 connection: read a request, route it, write the answer, while keep-alive holds.
// The first bytes decide the protocol: a client that opens with the HTTP/2 connection preface is
// handed to the HTTP/2 side together with the bytes already read.
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/core/string.hpp>

#include "embedderd/http/connection.h"

namespace tavo_embedderd::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

using Strand = asio::strand<asio::io_context::executor_type>;
using Stream = beast::basic_stream<tcp, Strand>;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::size_t kReadChunk = 16 * 1024;
// After refusing an oversized body, unread request bytes are discarded for this long before the
// socket closes, so that the client sees the answer rather than a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);

enum class Protocol { Http1, Http2, Gone };

class Http1Connection final : public Connection, public std::enable_shared_from_this<Http1Connection> {
 public:
  Http1Connection(const ConnectionEnv& env, Strand strand, std::string peer)
      : env_(env), strand_(strand), stream_(strand), peer_(std::move(peer)) {}

  void begin(AcceptedSocket socket) {
    boost::system::error_code ec;
    stream_.socket().assign(socket.ipv6 ? tcp::v6() : tcp::v4(), socket.fd, ec);
    if (ec) {
      ::close(socket.fd);
      return;
    }
    slot_.emplace(env_.connections, env_.connections->add(shared_from_this()));
    asio::co_spawn(strand_, run(shared_from_this()), asio::detached);
  }

  void shutdown() override {
    // Seen at once by a request whose handler is running, so that its answer says close.
    stop_requested_.store(true, std::memory_order_relaxed);
    asio::post(strand_, [self = shared_from_this()] {
      self->stopping_ = true;
      if (self->idle_) self->close();
    });
  }

  void cut() override {
    asio::post(strand_, [self = shared_from_this()] { self->close(); });
  }

 private:
  void close() {
    boost::system::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  // Reads more bytes into the buffer; false when the connection ended or timed out.
  asio::awaitable<bool> read_more() {
    auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(kReadChunk), tuple_awaitable);
    if (ec) co_return false;
    buffer_.commit(n);
    co_return true;
  }

  asio::awaitable<Protocol> sniff() {
    for (;;) {
      const auto data = buffer_.cdata();
      const std::size_t n = std::min(data.size(), kPreface.size());
      if (std::memcmp(data.data(), kPreface.data(), n) != 0) co_return Protocol::Http1;
      if (n == kPreface.size()) co_return Protocol::Http2;
      if (!co_await read_more()) co_return Protocol::Gone;
    }
  }

  asio::awaitable<void> run(std::shared_ptr<Http1Connection> /*keep_alive*/) {
    bool first = true;
    for (;;) {
      if (buffer_.size() == 0) {
        // Between requests: a stop closes the connection at once.
        if (stopping_) break;
        idle_ = true;
        stream_.expires_after(env_.options.request_timeout);
        const bool more = co_await read_more();
        idle_ = false;
        if (!more) break;
      }
      // The request has begun; it must arrive whole within the bound.
      stream_.expires_after(env_.options.request_timeout);
      if (first) {
        first = false;
        const Protocol protocol = co_await sniff();
        if (protocol == Protocol::Gone) break;
        if (protocol == Protocol::Http2) {
          hand_to_http2();
          co_return;
        }
      }
      if (!co_await serve_one()) break;
    }
    close();
  }

  void hand_to_http2() {
    const auto data = buffer_.cdata();
    std::string received(static_cast<const char*>(data.data()), data.size());
    stream_.expires_never();
    boost::system::error_code ec;
    const bool ipv6 = stream_.socket().local_endpoint(ec).protocol() == tcp::v6();
    const int fd = stream_.socket().release(ec);
    if (ec) {
      close();
      return;
    }
    start_http2(env_, AcceptedSocket{fd, ipv6, std::move(peer_)}, std::move(received));
  }

  asio::awaitable<void> write_error(unsigned status) {
    bhttp::response<bhttp::empty_body> response;
    response.result(status);
    response.content_length(0);
    response.keep_alive(false);
    co_await bhttp::async_write(stream_, response, tuple_awaitable);
  }

  asio::awaitable<void> discard_rest() {
    boost::system::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kLingerTime);
    for (;;) {
      buffer_.clear();
      if (!co_await read_more()) break;
    }
  }

  // Serves one request; true when the connection stays open for the next.
  asio::awaitable<bool> serve_one() {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(env_.options.body_limit);
    bool over_limit = false;

    auto [header_error, header_bytes] = co_await bhttp::async_read_header(stream_, buffer_, parser, tuple_awaitable);
    if (header_error == bhttp::error::body_limit) {
      over_limit = true;
    } else if (header_error) {
      if (header_error == bhttp::error::header_limit) {
        co_await write_error(431);
      } else if (header_error.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
                 header_error != bhttp::error::end_of_stream && header_error != bhttp::error::partial_message) {
        co_await write_error(400);
      }
      co_return false;
    }

    auto& message = parser.get();
    if (!over_limit && !parser.is_done()) {
      if (beast::iequals(message[bhttp::field::expect], "100-continue")) {
        bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, message.version()};
        auto [ec, n] = co_await bhttp::async_write(stream_, go_on, tuple_awaitable);
        if (ec) co_return false;
      }
      auto [body_error, body_bytes] = co_await bhttp::async_read(stream_, buffer_, parser, tuple_awaitable);
      if (body_error == bhttp::error::body_limit) {
        over_limit = true;
      } else if (body_error) {
        co_return false;
      }
    }
    stream_.expires_never();

    std::vector<HttpHeader> headers;
    for (const auto& field : message) headers.push_back({field.name_string(), field.value()});
    std::optional<std::string> body;
    if (!over_limit) body = std::move(message.body());

    std::optional<Response> answer;
    try {
      answer = env_.router.route(Request{
          .method = message.method_string(),
          .target = message.target(),
          .peer_address = peer_,
          .headers = headers,
          .body = std::move(body),
      });
    } catch (...) {
      // A handler that fails without an answer ends only this request: close without a reply.
      co_return false;
    }

    const bool keep_alive = message.keep_alive() && !stop_requested_.load(std::memory_order_relaxed) && !over_limit;
    bhttp::response<bhttp::string_body> response;
    response.version(message.version());
    response.result(answer->status);
    for (auto& header : answer->headers) response.set(header.name, header.value);
    response.content_length(answer->body.size());
    if (!answer->head) response.body() = std::move(answer->body);
    response.keep_alive(keep_alive);

    stream_.expires_after(env_.options.request_timeout);
    auto [write_error_code, written] = co_await bhttp::async_write(stream_, response, tuple_awaitable);
    if (write_error_code) co_return false;
    if (over_limit) {
      co_await discard_rest();
      co_return false;
    }
    co_return keep_alive;
  }

  ConnectionEnv env_;
  Strand strand_;
  Stream stream_;
  std::string peer_;
  beast::flat_buffer buffer_;
  std::optional<ConnectionSlot> slot_;
  bool idle_ = false;
  bool stopping_ = false;
  std::atomic<bool> stop_requested_{false};
};

}  // namespace

void start_http1(const ConnectionEnv& env, AcceptedSocket socket) {
  auto strand = asio::make_strand(env.runtime->io());
  auto connection = std::make_shared<Http1Connection>(env, strand, std::move(socket.peer_address));
  connection->begin(socket);
}

}  // namespace tavo_embedderd::http::detail
