// One HTTP/2 connection (cleartext, prior knowledge). nghttp2 never touches the socket: one
// reader coroutine feeds it what arrives, one writer coroutine sends what it produces, both on
// the connection's strand. Requests run on the runtime's workers, so the streams of one
// connection are served concurrently; their answers come back to the strand.
#include <nghttp2/nghttp2.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string_view>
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

struct Stream {
  std::chrono::steady_clock::time_point begun;
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool over_limit = false;
  bool dispatched = false;
  std::string response_body;
  std::size_t sent = 0;
};

// What a request's job needs, moved off the stream so the job never touches connection state.
struct Job {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
};

std::string_view view(const std::uint8_t* data, std::size_t length) {
  return {reinterpret_cast<const char*>(data), length};
}

nghttp2_nv header_pair(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

class Http2Connection;
const nghttp2_session_callbacks* callbacks();

class Http2Connection final : public Connection, public std::enable_shared_from_this<Http2Connection> {
 public:
  Http2Connection(const ConnectionEnv& env, Strand strand, std::string peer)
      : env_(env), strand_(strand), socket_(strand), wake_(strand), idle_(strand), peer_(std::move(peer)) {}

  void begin(AcceptedSocket socket, std::string received) {
    boost::system::error_code ec;
    socket_.assign(socket.ipv6 ? tcp::v6() : tcp::v4(), socket.fd, ec);
    if (ec) {
      ::close(socket.fd);
      return;
    }
    nghttp2_session* session = nullptr;
    if (nghttp2_session_server_new(&session, callbacks(), this) != 0) return;
    session_.reset(session);
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, env_.options.max_concurrent_streams}};
    nghttp2_submit_settings(session_.get(), NGHTTP2_FLAG_NONE, settings, std::size(settings));
    last_activity_ = std::chrono::steady_clock::now();
    // Start the coroutines before registering, so that a drain already under way sees the
    // requests that arrived with the preface.
    asio::co_spawn(strand_, read_loop(shared_from_this(), std::move(received)), asio::detached);
    asio::co_spawn(strand_, write_loop(shared_from_this()), asio::detached);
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
      self->wake_writer();
    });
  }

  void cut() override {
    asio::post(strand_, [self = shared_from_this()] { self->close(); });
  }

  // --- nghttp2 callbacks (on the strand, inside mem_recv or mem_send) ---

  int on_begin_headers(const nghttp2_frame& frame) {
    if (frame.hd.type == NGHTTP2_HEADERS && frame.headers.cat == NGHTTP2_HCAT_REQUEST) {
      streams_.try_emplace(frame.hd.stream_id).first->second.begun = std::chrono::steady_clock::now();
    }
    return 0;
  }

  int on_header(const nghttp2_frame& frame, std::string_view name, std::string_view value) {
    auto it = streams_.find(frame.hd.stream_id);
    if (it == streams_.end() || it->second.dispatched) return 0;
    Stream& stream = it->second;
    if (name == ":method") {
      stream.method = value;
    } else if (name == ":path") {
      stream.target = value;
    } else if (!name.starts_with(':')) {
      stream.headers.emplace_back(name, value);
    }
    return 0;
  }

  int on_data_chunk(std::int32_t stream_id, std::string_view data) {
    auto it = streams_.find(stream_id);
    if (it == streams_.end()) return 0;
    Stream& stream = it->second;
    if (stream.over_limit) return 0;
    if (stream.body.size() + data.size() > env_.options.body_limit) {
      stream.over_limit = true;
      std::string().swap(stream.body);
      return 0;
    }
    stream.body.append(data);
    return 0;
  }

  int on_frame(const nghttp2_frame& frame) {
    const bool request_end = (frame.hd.type == NGHTTP2_HEADERS || frame.hd.type == NGHTTP2_DATA) &&
                             (frame.hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (!request_end) return 0;
    auto it = streams_.find(frame.hd.stream_id);
    if (it != streams_.end() && !it->second.dispatched) dispatch(it->first, it->second);
    return 0;
  }

  int on_stream_close(std::int32_t stream_id) {
    streams_.erase(stream_id);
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
  void wake_writer() {
    if (writer_waiting_) wake_.cancel();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    idle_.cancel();
    wake_.cancel();
  }

  static std::optional<Response> answer(const Router& router, const Job& job, std::string_view peer,
                                        std::optional<std::string> body) {
    std::vector<HttpHeader> headers;
    headers.reserve(job.headers.size());
    for (const auto& [name, value] : job.headers) headers.push_back({name, value});
    try {
      return router.route(Request{
          .method = job.method,
          .target = job.target,
          .peer_address = peer,
          .headers = headers,
          .body = std::move(body),
      });
    } catch (...) {
      return std::nullopt;  // ends only this stream
    }
  }

  void dispatch(std::int32_t stream_id, Stream& stream) {
    stream.dispatched = true;
    auto job = std::make_shared<Job>(Job{std::move(stream.method), std::move(stream.target),
                                         std::move(stream.headers), std::nullopt});
    if (!stream.over_limit) job->body = std::move(stream.body);
    ++in_flight_;
    // Only POST reaches a handler that may take long (the JSON-RPC route); every other answer is
    // made at once on the strand.
    if (job->method != "POST") {
      finish(stream_id, answer(env_.router, *job, peer_, std::move(job->body)));
      return;
    }
    asio::post(env_.runtime->io(), [self = shared_from_this(), stream_id, job] {
      auto reply = answer(self->env_.router, *job, self->peer_, std::move(job->body));
      asio::post(self->strand_, [self, stream_id, reply = std::move(reply)]() mutable {
        self->finish(stream_id, std::move(reply));
      });
    });
  }

  void finish(std::int32_t stream_id, std::optional<Response> answer) {
    --in_flight_;
    auto it = streams_.find(stream_id);
    if (closed_ || it == streams_.end()) {
      wake_writer();
      return;
    }
    if (!answer) {
      nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_INTERNAL_ERROR);
      wake_writer();
      return;
    }
    Stream& stream = it->second;
    const std::string status = std::to_string(answer->status);
    const std::string length = std::to_string(answer->body.size());
    std::vector<nghttp2_nv> fields;
    fields.reserve(answer->headers.size() + 2);
    fields.push_back(header_pair(":status", status));
    for (const auto& header : answer->headers) fields.push_back(header_pair(header.name, header.value));
    fields.push_back(header_pair("content-length", length));
    nghttp2_data_provider provider{};
    const bool has_body = !answer->head && !answer->body.empty();
    if (has_body) {
      stream.response_body = std::move(answer->body);
      provider.source.ptr = &stream;
      provider.read_callback = &Http2Connection::read_body;
    }
    nghttp2_submit_response(session_.get(), stream_id, fields.data(), fields.size(), has_body ? &provider : nullptr);
    wake_writer();
  }

  bool feed(std::string_view data) {
    const auto consumed =
        nghttp2_session_mem_recv(session_.get(), reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    return consumed >= 0;
  }

  asio::awaitable<void> read_loop(std::shared_ptr<Http2Connection> /*keep_alive*/, std::string received) {
    if (!feed(received)) {
      failed_ = true;
    }
    wake_writer();
    std::vector<char> buffer(kReadChunk);
    while (!closed_ && !failed_) {
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer), tuple_awaitable);
      if (ec) {
        peer_gone_ = true;
        break;
      }
      last_activity_ = std::chrono::steady_clock::now();
      if (!feed(std::string_view(buffer.data(), n))) failed_ = true;
      wake_writer();
    }
    wake_writer();
  }

  // Nothing left to send or wait for: the peer is gone, the session failed, or GOAWAY went out
  // and every stream has ended.
  bool finished() const {
    if (failed_ || peer_gone_) return true;
    return nghttp2_session_want_read(session_.get()) == 0 && nghttp2_session_want_write(session_.get()) == 0 &&
           in_flight_ == 0;
  }

  asio::awaitable<void> write_loop(std::shared_ptr<Http2Connection> /*keep_alive*/) {
    std::string out;
    while (!closed_) {
      out.clear();
      if (!peer_gone_) {
        while (out.size() < kWriteBatch) {
          const std::uint8_t* data = nullptr;
          const ssize_t n = nghttp2_session_mem_send(session_.get(), &data);
          if (n < 0) {
            failed_ = true;
            break;
          }
          if (n == 0) break;
          out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        }
      }
      if (!out.empty()) {
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(out), tuple_awaitable);
        if (ec) break;
        last_activity_ = std::chrono::steady_clock::now();
        continue;
      }
      if (finished()) break;
      writer_waiting_ = true;
      wake_.expires_at(std::chrono::steady_clock::time_point::max());
      co_await wake_.async_wait(tuple_awaitable);
      writer_waiting_ = false;
    }
    close();
  }

  // Requests get the request bound to arrive whole: a stream still receiving after it is reset.
  // A connection with no request in flight and no traffic for the bound is closed with GOAWAY,
  // like an idle HTTP/1.1 connection.
  asio::awaitable<void> idle_watch(std::shared_ptr<Http2Connection> /*keep_alive*/) {
    using Clock = std::chrono::steady_clock;
    const auto bound = env_.options.request_timeout;
    while (!closed_) {
      Clock::time_point next = last_activity_ + bound;
      for (const auto& [id, stream] : streams_) {
        if (!stream.dispatched) next = std::min(next, stream.begun + bound);
      }
      idle_.expires_at(next);
      co_await idle_.async_wait(tuple_awaitable);
      if (closed_) break;
      const auto now = Clock::now();
      bool reset = false;
      for (const auto& [id, stream] : streams_) {
        if (!stream.dispatched && now - stream.begun >= bound) {
          nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
          reset = true;
        }
      }
      if (reset) wake_writer();
      if (in_flight_ != 0) {
        last_activity_ = now;
      } else if (now - last_activity_ >= bound) {
        nghttp2_session_terminate_session(session_.get(), NGHTTP2_NO_ERROR);
        wake_writer();
        break;
      }
    }
  }

  ConnectionEnv env_;
  Strand strand_;
  Socket socket_;
  Timer wake_;
  Timer idle_;
  std::string peer_;
  SessionPtr session_;
  std::map<std::int32_t, Stream> streams_;
  std::optional<ConnectionSlot> slot_;
  std::chrono::steady_clock::time_point last_activity_;
  unsigned in_flight_ = 0;
  bool writer_waiting_ = false;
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
