// One HTTP/2 connection (cleartext, prior knowledge). nghttp2 never touches the socket: a reader
// coroutine feeds it what arrives and then sends what it produced, on the connection's strand.
// POST requests run on the runtime's workers, so the streams of one connection are served
// concurrently; their answers come back to the strand. Other requests have cheap handlers that
// never block and are answered on the strand at once.
#include <nghttp2/nghttp2.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "embedderd/http/budget_wait.h"
#include "embedderd/http/connection.h"

namespace tavo_embedderd::http::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

using Strand = asio::strand<asio::io_context::executor_type>;
using Socket = asio::basic_stream_socket<tcp, Strand>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, Strand>;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::size_t kWriteBatch = 64 * 1024;

struct SessionDeleter {
  void operator()(nghttp2_session* session) const { nghttp2_session_del(session); }
};
using SessionPtr = std::unique_ptr<nghttp2_session, SessionDeleter>;

struct CallbacksDeleter {
  void operator()(nghttp2_session_callbacks* callbacks) const { nghttp2_session_callbacks_del(callbacks); }
};

// One request stream. Streams are pooled per connection and their storage is reused, so a
// request in the steady state costs no allocation here. nghttp2 keeps a pointer to each open
// stream's entry as the stream's user data.
struct Stream {
  // Where one request header lies in `header_text`.
  struct Field {
    std::uint32_t name_at, name_size, value_at, value_size;
  };

  std::int32_t id = 0;
  std::chrono::steady_clock::time_point begun;
  std::string method;
  std::string target;
  std::string header_text;
  std::vector<Field> fields;
  // Views into `header_text`, made when the request is complete.
  std::vector<HttpHeader> headers;
  std::string body;
  // The body budget bytes this stream's request holds.
  std::size_t charged = 0;
  bool over_limit = false;
  bool dispatched = false;
  // A worker is answering the request; the entry stays out of the pool until it is done, even
  // when the stream closes meanwhile.
  bool running = false;
  bool stream_closed = false;
  std::string response_body;
  std::size_t sent = 0;

  void reset(std::int32_t stream_id) {
    id = stream_id;
    begun = std::chrono::steady_clock::now();
    method.clear();
    target.clear();
    header_text.clear();
    fields.clear();
    headers.clear();
    body.clear();
    charged = 0;
    over_limit = dispatched = running = stream_closed = false;
    sent = 0;
  }

  void add_header(std::string_view name, std::string_view value) {
    const auto at = static_cast<std::uint32_t>(header_text.size());
    header_text.append(name).append(value);
    fields.push_back({at, static_cast<std::uint32_t>(name.size()), at + static_cast<std::uint32_t>(name.size()),
                      static_cast<std::uint32_t>(value.size())});
  }

  void make_header_views() {
    headers.clear();
    const std::string_view text = header_text;
    for (const Field& field : fields) {
      headers.push_back({text.substr(field.name_at, field.name_size), text.substr(field.value_at, field.value_size)});
    }
  }
};

std::string_view view(const std::uint8_t* data, std::size_t length) {
  return {reinterpret_cast<const char*>(data), length};
}

nghttp2_nv header_pair(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

// Decimal text of a number in a small buffer of its own.
struct Decimal {
  char digits[24];
  std::size_t size;
  explicit Decimal(std::size_t value) : size(std::to_chars(digits, digits + sizeof digits, value).ptr - digits) {}
  std::string_view text() const { return {digits, size}; }
};

class Http2Connection;
const nghttp2_session_callbacks* callbacks();

class Http2Connection final : public Connection, public std::enable_shared_from_this<Http2Connection> {
 public:
  Http2Connection(const ConnectionEnv& env, Strand strand, std::string peer)
      : env_(env), strand_(strand), socket_(strand), idle_(strand), budget_wait_(strand), peer_(std::move(peer)) {}

  void begin(AcceptedSocket socket, std::string received) {
    boost::system::error_code ec;
    socket_.assign(socket.ipv6 ? tcp::v6() : tcp::v4(), socket.fd, ec);
    if (ec) {
      ::close(socket.fd);
      return;
    }
    // Output is first written at once from the strand; only what does not fit goes through an
    // asynchronous write.
    socket_.non_blocking(true, ec);
    if (ec) return;
    nghttp2_session* session = nullptr;
    if (nghttp2_session_server_new(&session, callbacks(), this) != 0) return;
    session_.reset(session);
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, env_.options.max_concurrent_streams}};
    nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, settings, std::size(settings));
    last_activity_ = std::chrono::steady_clock::now();
    budget_wake_ = [weak = weak_from_this()] {
      if (auto self = weak.lock()) asio::post(self->strand_, [self] { self->budget_wait_.cancel(); });
    };
    // Start the coroutines before registering, so that a drain already under way sees the
    // requests that arrived with the preface.
    asio::co_spawn(strand_, read_loop(shared_from_this(), std::move(received)), asio::detached);
    asio::co_spawn(strand_, idle_watch(shared_from_this()), asio::detached);
    slot_.emplace(env_.connections, env_.connections->add(shared_from_this()));
  }

  void shutdown() override {
    asio::post(strand_, [self = shared_from_this()] {
      if (self->going_away_ || self->closed_) return;
      self->going_away_ = true;
      nghttp2_submit_goaway(self->session_.get(), NGHTTP2_FLAG_NONE,
                            nghttp2_session_get_last_proc_stream_id(self->session_.get()), NGHTTP2_NO_ERROR, nullptr,
                            0);
      self->flush();
    });
  }

  void cut() override {
    asio::post(strand_, [self = shared_from_this()] { self->close(); });
  }

  // --- nghttp2 callbacks (on the strand, inside mem_recv or mem_send) ---

  int on_begin_headers(const nghttp2_frame& frame) {
    if (frame.hd.type == NGHTTP2_HEADERS && frame.headers.cat == NGHTTP2_HCAT_REQUEST) {
      Stream& stream = acquire(frame.hd.stream_id);
      nghttp2_session_set_stream_user_data(session_.get(), frame.hd.stream_id, &stream);
    }
    return 0;
  }

  int on_header(const nghttp2_frame& frame, std::string_view name, std::string_view value) {
    Stream* stream = find(frame.hd.stream_id);
    if (stream == nullptr || stream->dispatched) return 0;
    if (name == ":method") {
      stream->method = value;
    } else if (name == ":path") {
      stream->target = value;
    } else if (!name.starts_with(':')) {
      stream->add_header(name, value);
    }
    return 0;
  }

  int on_data_chunk(std::int32_t stream_id, std::string_view data) {
    Stream* stream = find(stream_id);
    if (stream == nullptr || stream->dispatched || stream->over_limit) return 0;
    if (stream->body.size() + data.size() > env_.options.body_limit) {
      stream->over_limit = true;
      std::string().swap(stream->body);
      give_back(*stream);
      return 0;
    }
    // The bytes are here already: they are charged at once, and the reader pauses while the
    // budget is over.
    env_.options.body_budget->take(data.size());
    budget_charge_.add(*env_.options.body_budget, data.size());
    stream->charged += data.size();
    stream->body.append(data);
    return 0;
  }

  int on_frame(const nghttp2_frame& frame) {
    const bool request_end = (frame.hd.type == NGHTTP2_HEADERS || frame.hd.type == NGHTTP2_DATA) &&
                             (frame.hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (!request_end) return 0;
    Stream* stream = find(frame.hd.stream_id);
    if (stream != nullptr && !stream->dispatched) dispatch(*stream);
    return 0;
  }

  int on_stream_close(std::int32_t stream_id) {
    Stream* stream = find(stream_id);
    if (stream == nullptr) return 0;
    nghttp2_session_set_stream_user_data(session_.get(), stream_id, nullptr);
    if (stream->running) {
      stream->stream_closed = true;  // back to the pool when its worker is done
    } else {
      release(*stream);
    }
    return 0;
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* out, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto& stream = *static_cast<Stream*>(source->ptr);
    const std::size_t n = std::min(length, stream.response_body.size() - stream.sent);
    std::memcpy(out, stream.response_body.data() + stream.sent, n);
    stream.sent += n;
    if (stream.sent == stream.response_body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

 private:
  Stream* find(std::int32_t stream_id) const {
    return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session_.get(), stream_id));
  }

  Stream& acquire(std::int32_t stream_id) {
    Stream* stream = nullptr;
    if (free_.empty()) {
      stream = pool_.emplace_back(std::make_unique<Stream>()).get();
    } else {
      stream = free_.back();
      free_.pop_back();
    }
    stream->reset(stream_id);
    open_.push_back(stream);
    return *stream;
  }

  void give_back(Stream& stream) {
    budget_charge_.give_back(stream.charged);
    stream.charged = 0;
  }

  void release(Stream& stream) {
    give_back(stream);
    std::erase(open_, &stream);
    // The answer's body is the handler's; only the request's storage is kept for reuse.
    std::string().swap(stream.response_body);
    free_.push_back(&stream);
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    idle_.cancel();
    budget_wait_.cancel();
  }

  static std::optional<Response> answer(const Router& router, const Stream& stream, std::string_view peer,
                                        std::optional<std::string> body) {
    try {
      return router.route(Request{
          .method = stream.method,
          .target = stream.target,
          .peer_address = peer,
          .headers = stream.headers,
          .body = std::move(body),
      });
    } catch (...) {
      return std::nullopt;  // ends only this stream
    }
  }

  void dispatch(Stream& stream) {
    stream.dispatched = true;
    stream.make_header_views();
    std::optional<std::string> body;
    if (!stream.over_limit) body = std::move(stream.body);
    ++in_flight_;
    // Only POST reaches a handler that may take long (the JSON-RPC route); every other answer is
    // made at once on the strand.
    if (stream.method != "POST") {
      finish(stream, answer(env_.router, stream, peer_, std::move(body)));
      return;
    }
    // The worker reads the stream's request fields, which nothing on the strand changes once
    // the request is dispatched, and the entry is not reused before `finish`.
    stream.running = true;
    asio::post(env_.runtime->io(), [self = shared_from_this(), &stream, body = std::move(body)]() mutable {
      auto reply = answer(self->env_.router, stream, self->peer_, std::move(body));
      asio::post(self->strand_, [self, &stream, reply = std::move(reply)]() mutable {
        self->finish(stream, std::move(reply));
      });
    });
  }

  void finish(Stream& stream, std::optional<Response> answer) {
    --in_flight_;
    if (stream.running) {
      stream.running = false;
      if (stream.stream_closed) {
        release(stream);
        flush();
        return;
      }
    }
    if (closed_) return;
    if (!answer) {
      nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
      flush();
      return;
    }
    const Decimal status(answer->status);
    const Decimal length(answer->body.size());
    // The status, the answer's own fields and content-length; on the stack unless the answer
    // carries more fields than any route makes.
    constexpr std::size_t kInline = 8;
    std::array<nghttp2_nv, kInline> inline_fields;
    std::vector<nghttp2_nv> more_fields;
    const std::size_t count = answer->headers.size() + 2;
    nghttp2_nv* fields = inline_fields.data();
    if (count > kInline) {
      more_fields.resize(count);
      fields = more_fields.data();
    }
    std::size_t n = 0;
    fields[n++] = header_pair(":status", status.text());
    for (const auto& header : answer->headers) fields[n++] = header_pair(header.name, header.value);
    fields[n++] = header_pair("content-length", length.text());
    nghttp2_data_provider provider{};
    const bool has_body = !answer->head && !answer->body.empty();
    if (has_body) {
      stream.response_body = std::move(answer->body);
      provider.source.ptr = &stream;
      provider.read_callback = &Http2Connection::read_body;
    }
    nghttp2_submit_response(session_.get(), stream.id, fields, n, has_body ? &provider : nullptr);
    flush();
  }

  bool feed(std::string_view data) {
    feeding_ = true;
    const auto consumed =
        nghttp2_session_mem_recv(session_.get(), reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    feeding_ = false;
    return consumed >= 0;
  }

  // Moves what nghttp2 has to send into `out_`, up to a batch; false when the session failed.
  bool collect() {
    while (out_.size() < kWriteBatch) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_.get(), &data);
      if (n < 0) return false;
      if (n == 0) break;
      out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    return true;
  }

  // Sends what nghttp2 has to send: written at once while the socket takes it, the rest by an
  // asynchronous write that calls here again when done. Closes the connection once nothing is
  // left to send or wait for. Not from inside nghttp2's callbacks: the reader calls it after
  // each batch it feeds.
  void flush() {
    if (feeding_ || sending_ || closed_) return;
    for (;;) {
      if (!peer_gone_ && !collect()) failed_ = true;
      if (out_.empty()) {
        if (finished()) close();
        return;
      }
      boost::system::error_code ec;
      const std::size_t n = socket_.write_some(asio::buffer(out_), ec);
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
        close();
        return;
      }
      last_activity_ = std::chrono::steady_clock::now();
      if (n < out_.size()) {
        out_.erase(0, n);
        sending_ = true;
        asio::co_spawn(strand_, send_rest(shared_from_this()), asio::detached);
        return;
      }
      out_.clear();
    }
  }

  asio::awaitable<void> send_rest(std::shared_ptr<Http2Connection> /*keep_alive*/) {
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(out_), tuple_awaitable);
    sending_ = false;
    out_.clear();
    if (ec) {
      close();
      co_return;
    }
    last_activity_ = std::chrono::steady_clock::now();
    flush();
  }

  // Reads what arrives and feeds it to nghttp2, then sends what that produced. After a read
  // that did not fill the buffer the socket is most likely empty, so the reader waits for it to
  // become readable and then reads at once, rather than trying a read that would only find
  // nothing; after a full buffer it reads again straight away.
  asio::awaitable<void> read_loop(std::shared_ptr<Http2Connection> /*keep_alive*/, std::string received) {
    if (!feed(received)) failed_ = true;
    flush();
    std::vector<char> buffer(kReadChunk);
    bool drained = true;
    while (!closed_ && !failed_) {
      // While this connection holds request bodies and the budget is over, it reads nothing.
      if (budget_charge_.bytes() != 0 && env_.options.body_budget->over()) {
        BudgetCharge nothing;
        const bool resumed = co_await take_budget(*env_.options.body_budget, nothing, 0, budget_wait_, budget_wake_,
                                                  [this] { return closed_; });
        if (!resumed) break;
      }
      boost::system::error_code ec;
      std::size_t n = 0;
      if (drained) {
        auto [wait_error] = co_await socket_.async_wait(tcp::socket::wait_read, tuple_awaitable);
        if (closed_) break;
        if (wait_error) {
          peer_gone_ = true;
          break;
        }
        n = socket_.read_some(asio::buffer(buffer), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
      } else {
        std::tie(ec, n) = co_await socket_.async_read_some(asio::buffer(buffer), tuple_awaitable);
      }
      if (ec) {
        peer_gone_ = true;
        break;
      }
      drained = n < buffer.size();
      last_activity_ = std::chrono::steady_clock::now();
      if (!feed(std::string_view(buffer.data(), n))) failed_ = true;
      flush();
    }
    flush();
  }

  // Nothing left to send or wait for: the peer is gone, the session failed, or GOAWAY went out
  // and every stream has ended.
  bool finished() const {
    if (failed_ || peer_gone_) return true;
    return nghttp2_session_want_read(session_.get()) == 0 && nghttp2_session_want_write(session_.get()) == 0 &&
           in_flight_ == 0;
  }

  // Requests get the request bound to arrive whole: a stream still receiving after it is reset.
  // A connection with no request in flight and no traffic for the bound is closed with GOAWAY,
  // like an idle HTTP/1.1 connection.
  asio::awaitable<void> idle_watch(std::shared_ptr<Http2Connection> /*keep_alive*/) {
    using Clock = std::chrono::steady_clock;
    const auto bound = env_.options.request_timeout;
    while (!closed_) {
      Clock::time_point next = last_activity_ + bound;
      for (const Stream* stream : open_) {
        if (!stream->dispatched) next = std::min(next, stream->begun + bound);
      }
      idle_.expires_at(next);
      co_await idle_.async_wait(tuple_awaitable);
      if (closed_) break;
      const auto now = Clock::now();
      bool reset = false;
      for (const Stream* stream : open_) {
        if (!stream->dispatched && now - stream->begun >= bound) {
          nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_CANCEL);
          reset = true;
        }
      }
      if (reset) flush();
      if (in_flight_ != 0) {
        last_activity_ = now;
      } else if (now - last_activity_ >= bound) {
        nghttp2_session_terminate_session(session_.get(), NGHTTP2_NO_ERROR);
        flush();
        break;
      }
    }
  }

  ConnectionEnv env_;
  Strand strand_;
  Socket socket_;
  Timer idle_;
  // Waits for the body budget; cancelled when the claim is granted or the connection closes.
  Timer budget_wait_;
  std::function<void()> budget_wake_;
  std::string peer_;
  // The body budget bytes of every stream; what is left goes back when the connection ends,
  // after the session and the streams.
  BudgetCharge budget_charge_;
  // Every stream entry this connection made; `open_` holds those in use (open, or closed with a
  // worker still answering), `free_` the rest. Declared before the session, which points into
  // them and so goes first.
  std::vector<std::unique_ptr<Stream>> pool_;
  std::vector<Stream*> open_;
  std::vector<Stream*> free_;
  SessionPtr session_;
  std::string out_;
  std::optional<ConnectionSlot> slot_;
  std::chrono::steady_clock::time_point last_activity_;
  unsigned in_flight_ = 0;
  bool feeding_ = false;
  // An asynchronous write owns `out_`.
  bool sending_ = false;
  bool going_away_ = false;
  bool failed_ = false;
  bool peer_gone_ = false;
  bool closed_ = false;
};

Http2Connection& connection_of(void* user_data) { return *static_cast<Http2Connection*>(user_data); }

const nghttp2_session_callbacks* callbacks() {
  static const std::unique_ptr<nghttp2_session_callbacks, CallbacksDeleter> shared = [] {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
          return connection_of(user_data).on_begin_headers(*frame);
        });
    nghttp2_session_callbacks_set_on_header_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
                const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* user_data) {
          return connection_of(user_data).on_header(*frame, view(name, name_length), view(value, value_length));
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cbs, [](nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data, std::size_t length,
                void* user_data) { return connection_of(user_data).on_data_chunk(stream_id, view(data, length)); });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
          return connection_of(user_data).on_frame(*frame);
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        cbs, [](nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
          return connection_of(user_data).on_stream_close(stream_id);
        });
    return std::unique_ptr<nghttp2_session_callbacks, CallbacksDeleter>(cbs);
  }();
  return shared.get();
}

}  // namespace

void start_http2(const ConnectionEnv& env, AcceptedSocket socket, std::string received) {
  auto strand = asio::make_strand(env.runtime->io());
  auto connection = std::make_shared<Http2Connection>(env, strand, std::move(socket.peer_address));
  connection->begin(socket, std::move(received));
}

}  // namespace tavo_embedderd::http::detail
