// One HTTP/1.1 connection: read a request, route it, write the answer, while keep-alive holds.
// The first bytes decide the protocol: a client that opens with the HTTP/2 connection preface is
// handed to the HTTP/2 side together with the bytes already read.
//
// A request costs one read and one write in the common case: the parser's storage, the read
// buffer and the response head are the connection's and are reused, and the time bounds share
// one timer that only moves when a bound comes earlier than the timer's expiry.
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "embedderd/http/body_budget.h"
#include "embedderd/http/body_storage.h"
#include "embedderd/http/connection.h"
#include "embedderd/http/request_parser.h"
#include "embedderd/http/response_head.h"

namespace tavo_embedderd::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

using Strand = asio::strand<asio::io_context::executor_type>;
using Socket = asio::basic_stream_socket<tcp, Strand>;
using Clock = std::chrono::steady_clock;
using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Strand>;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::size_t kReadChunk = 16 * 1024;
// After an answer that ends the connection while the request is still arriving (a refused
// request, a body over the limit), what the client still sends is read and dropped, so that it
// gets to read the answer rather than a reset: until the declared body has all arrived, the
// client closes, nothing has come for this long, or the request's own bound from its first byte
// has passed, whichever is first.
constexpr auto kLingerTime = std::chrono::seconds(2);
// Bytes the parser may leave unconsumed inside a body: a chunk-size line with its extensions, or
// the trailer section, must fit. Beyond it the request is refused rather than buffered.
constexpr std::size_t kChunkLineLimit = 4 * 1024;

enum class Protocol { Http1, Http2, Gone };

class Http1Connection final : public Connection, public std::enable_shared_from_this<Http1Connection> {
 public:
  Http1Connection(const ConnectionEnv& env, Strand strand, std::string peer)
      : env_(env), strand_(strand), socket_(strand), timer_(strand), budget_timer_(strand), peer_(std::move(peer)) {}

  void begin(AcceptedSocket socket) {
    boost::system::error_code ec;
    socket_.assign(socket.ipv6 ? tcp::v6() : tcp::v4(), socket.fd, ec);
    if (ec) {
      ::close(socket.fd);
      return;
    }
    ipv6_ = socket.ipv6;
    budget_wake_ = [weak = weak_from_this()] {
      if (auto self = weak.lock()) asio::post(self->strand_, [self] { self->budget_timer_.cancel(); });
    };
    slot_.emplace(env_.connections, env_.connections->add(shared_from_this()));
    deadline_ = Clock::now() + env_.options.request_timeout;
    timer_.expires_at(deadline_);
    asio::co_spawn(strand_, run(shared_from_this()), asio::detached);
    asio::co_spawn(strand_, watch(shared_from_this()), asio::detached);
  }

  void shutdown() override {
    // Seen at once by a request whose handler is running, so that its answer says close.
    stop_requested_.store(true, std::memory_order_relaxed);
    asio::post(strand_, [self = shared_from_this()] {
      self->stopping_ = true;
      if (!self->idle_) return;
      if (!self->fresh_) {
        self->close();
      } else if (Clock::now() + kFirstRequestGrace < self->deadline_) {
        self->expire_after(kFirstRequestGrace);
      }
    });
  }

  void cut() override {
    asio::post(strand_, [self = shared_from_this()] { self->close(); });
  }

 private:
  void close() {
    if (done_) return;
    done_ = true;
    // Nobody reads the answer of a call still outstanding: a queued one is dropped unrun. Before
    // the socket goes, so a client that sees the close knows.
    if (call_cancel_) call_cancel_->cancel();
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    timer_.cancel();
    budget_timer_.cancel();
  }

  // The connection closes when the deadline passes. A later deadline only moves `deadline_`;
  // the timer then fires early, finds the deadline moved, and waits again.
  void expire_after(Clock::duration bound) { expire_at(Clock::now() + bound); }
  void expire_at(Clock::time_point deadline) {
    deadline_ = deadline;
    if (deadline_ < timer_.expiry()) timer_.expires_at(deadline_);  // ends the pending wait
  }
  void expire_never() { deadline_ = Clock::time_point::max(); }

  asio::awaitable<void> watch(std::shared_ptr<Http1Connection> /*keep_alive*/) {
    while (!done_) {
      auto [ec] = co_await timer_.async_wait(tuple_awaitable);
      if (done_) break;
      if (ec) continue;  // the timer was moved earlier: wait for its new expiry
      if (Clock::now() >= deadline_) {
        close();
        break;
      }
      timer_.expires_at(deadline_);
    }
  }

  // Reads more bytes into the buffer; false when the connection ended or timed out.
  asio::awaitable<bool> read_more() {
    auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(kReadChunk), tuple_awaitable);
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
        // Between requests: a stop closes the connection at once, unless it has not sent its
        // first request yet.
        if (stopping_ && !fresh_) break;
        idle_ = true;
        expire_after(stopping_ ? std::min<Clock::duration>(kFirstRequestGrace, env_.options.request_timeout)
                               : Clock::duration(env_.options.request_timeout));
        const bool more = co_await read_more();
        idle_ = false;
        if (!more) break;
      }
      fresh_ = false;
      // The request has begun; it must arrive whole within the bound.
      request_began_ = Clock::now();
      expire_after(env_.options.request_timeout);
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
    boost::system::error_code ec;
    const int fd = socket_.release(ec);
    if (ec) {
      close();
      return;
    }
    // The socket is HTTP/2's now; this side only ends its timer.
    done_ = true;
    timer_.cancel();
    start_http2(env_, AcceptedSocket{fd, ipv6_, std::move(peer_)}, std::move(received));
  }

  // Takes `claim` from the body budget into `charge`, waiting while the budget cannot give it.
  // The wait is this side's, not the client's: the request bound stops meanwhile and starts
  // afresh once the bytes are taken. False when the connection closed meanwhile.
  asio::awaitable<bool> take(const BodyBudget::Claim& claim, BudgetCharge& charge) {
    BodyBudget& budget = *env_.options.body_budget;
    for (;;) {
      budget_timer_.expires_at(Clock::time_point::max());
      const auto ticket = budget.take_or_queue(claim, budget_wake_);
      if (!ticket) {
        charge.add(budget, budget.pool(claim), claim.bytes);
        co_return true;
      }
      expire_never();
      co_await budget_timer_.async_wait(tuple_awaitable);
      if (!budget.withdraw(*ticket)) {
        charge.add(budget, budget.pool(claim), claim.bytes);  // granted: given back with the charge
        if (done_) co_return false;
        expire_after(env_.options.request_timeout);
        co_return true;
      }
      if (done_) co_return false;
      // Woken without a grant and still open: ask again.
    }
  }

  // For a body of unknown length: makes `charge` cover the body read so far, the bytes waiting
  // in the buffer and `more` bytes about to be read.
  asio::awaitable<bool> cover(BudgetCharge& charge, BodyBudget::BodyId body, std::size_t more) {
    const std::size_t need = request_.body().size() + buffer_.size() + more;
    if (need <= charge.bytes()) co_return true;
    const bool taken = co_await take(BodyBudget::Claim::part(need - charge.bytes(), need, body), charge);
    co_return taken;
  }

  // Feeds the parser from the buffer, reading more whenever it needs more, until the header
  // (`whole` false) or the whole request is in. A body of unknown length (`unknown`) is charged
  // to the budget as it is fed and read; one of declared length was charged whole before. The
  // parser's error (bad_chunk for a chunk-size line or trailer
  // too long); end_of_stream when the peer closed before sending anything; or the socket's error.
  asio::awaitable<boost::system::error_code> parse(RequestParser& parser, bool whole, BudgetCharge& charge,
                                                   std::optional<BodyBudget::BodyId> unknown = std::nullopt) {
    for (;;) {
      if (whole ? parser.is_done() : parser.is_header_done()) co_return boost::system::error_code{};
      boost::system::error_code ec;
      if (buffer_.size() != 0) {
        if (unknown) {
          const bool covered = co_await cover(charge, *unknown, 0);
          if (!covered) co_return asio::error::operation_aborted;
        }
        buffer_.consume(parser.feed(buffer_.data(), ec));
        // Inside a body the parser leaves bytes unconsumed only while it waits for the end of a
        // chunk-size line or of the trailer section, or at a chunk-size line it refused. A line
        // that has ended but holds an open quoted string is malformed, whether the parser would
        // read on past it or, for a size over the body limit, refused it before reading its
        // extensions: which of the two it does depends only on whether the line's CR and LF came
        // in one read.
        const std::string_view unparsed(static_cast<const char*>(buffer_.data().data()), buffer_.size());
        if (whole && (ec == bhttp::error::need_more || ec == bhttp::error::body_limit) &&
            parser.chunk_line_unterminated(unparsed)) {
          co_return bhttp::make_error_code(bhttp::error::bad_chunk);
        }
        if (ec != bhttp::error::need_more) {
          if (ec) co_return ec;
          continue;
        }
        if (whole && unparsed.size() > kChunkLineLimit) co_return bhttp::make_error_code(bhttp::error::bad_chunk);
      }
      if (unknown) {
        const bool covered = co_await cover(charge, *unknown, kReadChunk);
        if (!covered) co_return asio::error::operation_aborted;
      }
      auto [read_error, n] = co_await socket_.async_read_some(buffer_.prepare(kReadChunk), tuple_awaitable);
      if (read_error == asio::error::eof) {
        if (!parser.got_some()) co_return bhttp::make_error_code(bhttp::error::end_of_stream);
        parser.put_eof(ec);  // a request cut short: partial_message
        co_return ec;
      }
      if (read_error) co_return read_error;
      buffer_.commit(n);
    }
  }

  // Starts the JSON-RPC call and waits for its answer without holding the thread; the answer
  // comes back on the strand. A call not answered at once is watched meanwhile: when the client
  // closes or resets the connection the call is cancelled (see `watch_peer`), and so it is when
  // the connection closes.
  asio::awaitable<std::optional<Response>> run_call(RpcCall call) {
    const CancelToken cancel = call_cancel_.emplace().token();
    const std::uint64_t serial = ++call_serial_;
    // Set by the answer, on whatever thread gives it, before the answer is posted back.
    std::atomic<bool> answered_early{false};
    auto answered = asio::async_initiate<const asio::use_awaitable_t<>, void(std::optional<Response>)>(
        [this, &call, &cancel, &answered_early, serial](auto handler) {
          auto executor = asio::get_associated_executor(handler);
          std::move(call).start(
              [handler = std::move(handler), executor, &answered_early](std::optional<Response> answer) mutable {
                answered_early.store(true, std::memory_order_relaxed);
                asio::post(executor, [handler = std::move(handler), answer = std::move(answer)]() mutable {
                  std::move(handler)(std::move(answer));
                });
              },
              cancel);
          // Bytes already read are a pipelined request: its client still reads.
          if (!answered_early.load(std::memory_order_relaxed) && buffer_.size() == 0) {
            asio::co_spawn(strand_, watch_peer(shared_from_this(), serial), asio::detached);
          }
        },
        asio::use_awaitable);
    auto answer = co_await std::move(answered);
    call_cancel_.reset();
    ++call_serial_;
    if (watching_) {
      // Ends the watch; nothing else waits on the socket during a call.
      boost::system::error_code ignored;
      socket_.cancel(ignored);
    }
    co_return answer;
  }

  // While call `serial` is outstanding: the client has gone when the socket reads as closed
  // (EOF, also after a half-close, or a reset). Bytes that arrive instead are a pipelined
  // request, left for the parser; the watch ends there.
  asio::awaitable<void> watch_peer(std::shared_ptr<Http1Connection> /*keep_alive*/, std::uint64_t serial) {
    while (!done_ && serial == call_serial_) {
      watching_ = true;
      auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, tuple_awaitable);
      watching_ = false;
      if (done_ || serial != call_serial_ || ec == asio::error::operation_aborted) co_return;
      if (!ec) {
        char byte;
        const ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) co_return;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      }
      call_cancel_->cancel();
      co_return;
    }
  }

  asio::awaitable<bool> write_head() {
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(head_), tuple_awaitable);
    co_return !ec;
  }

  // Answers a refused request and closes, after dropping what the client still sends (see
  // kLingerTime).
  asio::awaitable<void> refuse(unsigned status) {
    format_response_head({.version = 11, .status = status, .headers = {}, .content_length = 0, .keep_alive = false},
                         head_);
    const bool written = co_await write_head();
    if (!written) co_return;
    co_await discard_rest(std::nullopt);
  }

  // After the answer: reads and drops what arrives as kLingerTime says; `remaining` is what the
  // client declared and has not sent yet, when that is known. The caller then closes.
  asio::awaitable<void> discard_rest(std::optional<std::uint64_t> remaining) {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    const Clock::time_point bound = request_began_ + env_.options.request_timeout;
    for (;;) {
      if (remaining) {
        *remaining -= std::min<std::uint64_t>(*remaining, buffer_.size());
        if (*remaining == 0) break;
      }
      buffer_.clear();
      if (Clock::now() >= bound) break;
      expire_at(std::min(Clock::now() + kLingerTime, bound));
      if (!co_await read_more()) break;
    }
  }

  // The answer to a request the parser refused: 501 for a transfer coding other than chunked,
  // 431 for a head too large, 400 for other malformed input; none when the request broke off.
  static std::optional<unsigned> refusal(const RequestParser& parser, const boost::system::error_code& error) {
    if (parser.unsupported_coding()) return 501;
    if (error == bhttp::error::header_limit) return 431;
    if (error.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
        error != bhttp::error::end_of_stream && error != bhttp::error::partial_message) {
      return 400;
    }
    return std::nullopt;
  }

  // Serves one request; true when the connection stays open for the next.
  asio::awaitable<bool> serve_one() {
    RequestParser& parser = parser_.emplace(request_);
    parser.body_limit(env_.options.body_limit);
    parser.room_for_unknown(env_.options.body_limit);
    bool over_limit = false;
    // The budget bytes of this request's body; given back when this function ends, after the
    // answer went out or the connection failed.
    BudgetCharge charge;

    const auto header_error = co_await parse(parser, /*whole=*/false, charge);
    // What the client will still send of a body over the limit, when the head declared it.
    std::optional<std::uint64_t> unsent;
    if (header_error == bhttp::error::body_limit) {
      over_limit = true;
      unsent = parser.declared_length();
    } else if (header_error) {
      if (const auto status = refusal(parser, header_error)) co_await refuse(*status);
      co_return false;
    }

    if (!over_limit && !parser.is_done()) {
      // A body of declared length takes its whole length before any of it is read, or waits
      // holding nothing; one of unknown length takes bytes as it reads, as the oldest such body
      // may always do.
      std::optional<UnknownBody> unknown;
      if (const auto declared = parser.content_length()) {
        const auto length = static_cast<std::size_t>(*declared);
        if (!co_await take(BodyBudget::Claim::whole(length), charge)) co_return false;
        reserve_charged_body(request_.body(), length);
      } else {
        unknown.emplace(*env_.options.body_budget);
      }
      if (request_.expects_continue()) {
        format_response_head({.version = request_.version(),
                              .status = 100,
                              .headers = {},
                              .content_length = std::nullopt,
                              .keep_alive = std::nullopt},
                             head_);
        if (!co_await write_head()) co_return false;
      }
      const auto body_error = co_await parse(parser, /*whole=*/true, charge, unknown ? unknown->id() : std::nullopt);
      unknown.reset();
      if (body_error == bhttp::error::body_limit) {
        over_limit = true;
      } else if (body_error) {
        if (const auto status = refusal(parser, body_error)) co_await refuse(*status);
        co_return false;
      }
    }
    expire_never();
    if (over_limit) {
      // What was read of the refused body goes now, and its bytes with it.
      std::string().swap(request_.body());
      charge.release();
    }

    std::optional<std::string> body;
    if (!over_limit) body = std::move(request_.body());

    std::optional<Response> answer;
    try {
      Routed routed = env_.router.route(Request{
          .method = request_.method(),
          .target = request_.target(),
          .peer_address = peer_,
          .headers = request_.headers(),
          .body = std::move(body),
      });
      if (auto* call = std::get_if<RpcCall>(&routed)) {
        auto running = run_call(std::move(*call));
        answer = co_await std::move(running);
      } else {
        answer = std::move(std::get<Response>(routed));
      }
    } catch (...) {
      answer.reset();
    }
    // A handler that fails without an answer ends only this request: close without a reply.
    if (!answer) co_return false;

    // After a body over the limit the parser stopped inside the request: nothing more is read.
    const bool keep_alive =
        !over_limit && parser.keeps_connection() && !stop_requested_.load(std::memory_order_relaxed);
    format_response_head(
        {
            .version = request_.version(),
            .status = answer->status,
            .headers = answer->headers,
            .content_length = answer->body.size(),
            .keep_alive = keep_alive,
        },
        head_);
    const std::array<asio::const_buffer, 2> parts{asio::buffer(head_),
                                                  answer->head ? asio::const_buffer() : asio::buffer(answer->body)};
    expire_after(env_.options.request_timeout);
    auto [write_error_code, written] = co_await asio::async_write(socket_, parts, tuple_awaitable);
    // Written, or it cannot be: what the route kept back until now goes.
    answer->keep_until_written.reset();
    if (write_error_code) co_return false;
    if (over_limit) {
      co_await discard_rest(unsent);
      co_return false;
    }
    co_return keep_alive;
  }

  ConnectionEnv env_;
  Strand strand_;
  Socket socket_;
  Timer timer_;
  // Waits for the body budget; cancelled when a claim is granted or the connection closes.
  Timer budget_timer_;
  std::function<void()> budget_wake_;
  Clock::time_point deadline_;
  // When the request being served had its first byte.
  Clock::time_point request_began_;
  std::string peer_;
  bool ipv6_ = false;
  beast::flat_buffer buffer_;
  RequestStore request_;
  std::optional<RequestParser> parser_;
  std::string head_;
  std::optional<ConnectionSlot> slot_;
  bool idle_ = false;
  // No byte of a request has arrived yet.
  bool fresh_ = true;
  bool stopping_ = false;
  // The socket is closed or handed over; the timer's watch ends.
  bool done_ = false;
  std::atomic<bool> stop_requested_{false};
  // The outstanding JSON-RPC call's cancellation, while there is one.
  std::optional<CancelSource> call_cancel_;
  // Counts calls begun and ended, so that a watch knows its call is over.
  std::uint64_t call_serial_ = 0;
  // A watch waits on the socket.
  bool watching_ = false;
};

}  // namespace

void start_http1(const ConnectionEnv& env, AcceptedSocket socket) {
  auto strand = asio::make_strand(env.runtime->io());
  auto connection = std::make_shared<Http1Connection>(env, strand, std::move(socket.peer_address));
  connection->begin(socket);
}

}  // namespace tavo_embedderd::http::detail
