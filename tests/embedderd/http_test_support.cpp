/*
 * Test helpers for the HTTP service: a blocking HTTP/1.1 client over raw sockets, a listener that
 * serves a router on its own runtime, JSON-RPC route doubles, and an nghttp2 client. HTTP/1.1
 * reads go through a thread-local buffer keyed by descriptor number, so bytes read past one
 * response stay there for the next read_reply on that connection. connect_to and request_once
 * clear that buffer because a closed descriptor's number can be handed out again. H2Client drives
 * nghttp2 in memory mode: submits queue frames, flush writes them to the socket, and step reads
 * one chunk into the session, whose callbacks fill replies_ by stream id. RecordingRoute keeps its
 * calls and hold flag in a State shared through a shared_ptr, so route closures and the test see
 * the same data.
 */
#include "http_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <stdexcept>
#include <variant>

namespace tavo_embedderd::http::testing {

// Any descriptor already owned is closed before the other's is taken, and the source is left at -1
// so its destructor closes nothing; the self check keeps a self-move from closing the live
// descriptor.
Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {
// Declared here so connect_to can clear the buffer, which is defined further down.
std::string& leftover(const Fd& fd);
}  // namespace

Fd connect_to(const SocketAddress& address) {
  sockaddr_storage storage;
  const socklen_t length = address.to_sockaddr(storage);
  Fd fd(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Receives and sends both time out after 5 seconds, so a blocked recv in read_more fails and the
  // read gives up instead of hanging the test.
  timeval timeout{5, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&storage), length) != 0) return Fd();
  // A new socket may get the number of one closed earlier, so stale bytes kept under that number
  // are dropped.
  leftover(fd).clear();
  return fd;
}

void send_all(const Fd& fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE; on
    // error or zero the loop stops and the rest is not sent.
    const ssize_t n = ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string HttpReply::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

namespace {

// Bytes read past one response are kept per descriptor for the next one.
std::string& leftover(const Fd& fd) {
  // Entries are only cleared, never erased, and each thread has its own map.
  thread_local std::map<int, std::string> pending;
  return pending[fd.get()];
}

// One recv of at most 16384 bytes; false on EOF, error or the receive time-out.
bool read_more(const Fd& fd, std::string& buffer) {
  char chunk[16384];
  const ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buffer.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::string lower(std::string text) {
  // Going through unsigned char keeps std::tolower defined for bytes above 127.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

// Works on the shared buffer in place, so anything after this response stays for the next call.
std::optional<HttpReply> read_reply(const Fd& fd, bool head) {
  std::string& buffer = leftover(fd);
  std::size_t end;
  for (;;) {
    // The buffer is searched before reading, so a pipelined response that is already buffered
    // needs no recv.
    end = buffer.find("\r\n\r\n");
    if (end != std::string::npos) {
      // Interim 1xx answers are skipped.
      if (buffer.starts_with("HTTP/1.1 1")) {
        buffer.erase(0, end + 4);
        continue;
      }
      break;
    }
    // A connection that ends or times out before a full head gives nullopt; the partial bytes stay
    // buffered.
    if (!read_more(fd, buffer)) return std::nullopt;
  }
  HttpReply reply;
  const std::string head_text = buffer.substr(0, end);
  buffer.erase(0, end + 4);
  std::size_t line_end = head_text.find("\r\n");
  const std::string status_line = head_text.substr(0, line_end);
  // The code is the three characters after the first space: "HTTP/1.1 204 No Content" gives 204.
  reply.status = static_cast<unsigned>(std::stoul(status_line.substr(status_line.find(' ') + 1, 3)));
  // head_text excludes the blank-line terminator, so the last header has no CRLF: find returns
  // npos, substr takes the rest and the loop ends.
  while (line_end != std::string::npos) {
    const std::size_t start = line_end + 2;
    line_end = head_text.find("\r\n", start);
    const std::string line = head_text.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const std::size_t colon = line.find(':');
    std::string value = line.substr(colon + 1);
    // Only leading spaces are stripped; trailing whitespace stays in the value.
    value.erase(0, value.find_first_not_of(' '));
    // Names are lower-cased for header(); a repeated header keeps only its last value.
    reply.headers[lower(line.substr(0, colon))] = value;
  }
  // A HEAD answer reads no body, so the buffer is left as it is.
  if (head) return reply;
  // No content-length means an empty body; with "Content-Length: 5" reading goes on until five
  // bytes are buffered.
  const std::size_t length = std::stoul(reply.header("content-length").empty() ? "0" : reply.header("content-length"));
  while (buffer.size() < length) {
    if (!read_more(fd, buffer)) return std::nullopt;
  }
  // Only `length` bytes are taken; what follows stays for the next response.
  reply.body = buffer.substr(0, length);
  buffer.erase(0, length);
  return reply;
}

std::optional<HttpReply> request_once(const SocketAddress& address, std::string_view request, bool head) {
  Fd fd = connect_to(address);
  if (!fd) return std::nullopt;
  send_all(fd, request);
  auto reply = read_reply(fd, head);
  // Cleared before the descriptor closes, so a later socket that reuses the number starts empty.
  leftover(fd).clear();
  return reply;
}

bool closed_by_peer(const Fd& fd, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Buffered bytes are dropped, and any further data is read and discarded until EOF or reset; a
  // time-out, poll failure or other recv error counts as not closed.
  leftover(fd).clear();
  for (;;) {
    // Recomputed on each pass, so the total wait across several reads stays within `timeout`.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[4096];
    const ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0) return false;
  }
}

// --- ServedListener -------------------------------------------------------------------------

ServedListener::ServedListener(Router router, ServeOptions options, SocketAddress bind, unsigned workers)
    : runtime_(*Runtime::create(workers)) {
  // Binding first lets address_ hold the real port when the requested port is 0.
  auto listener = bind_listener(bind);
  if (!listener) throw std::runtime_error("bind failed: " + listener.error().message());
  address_ = listener->local_address();
  // A failed bind throws above, before any task starts.
  task_.emplace(serve_listener(runtime_, std::move(*listener), std::move(router), stop_, options));
}

ServedListener::~ServedListener() {
  // Stop is raised and waited on before any member is destroyed; the wait's result is ignored, and
  // task_, declared last, is destroyed first.
  stop_.raise();
  task_->wait_for(std::chrono::seconds(10));
}

// --- RecordingRoute -------------------------------------------------------------------------

RpcRoute answering(std::function<RpcHttpReply(RpcHttpRequest)> answer) {
  return [answer = std::move(answer)](RpcHttpRequest request, RpcReplySink reply) {
    // The answer is given synchronously, inside the route call.
    reply(answer(std::move(request)));
  };
}

std::optional<Response> answer_now(const Router& router, Request request) {
  Routed routed = router.route(std::move(request));
  // A direct Response from routing is returned without starting anything.
  if (auto* response = std::get_if<Response>(&routed)) return std::move(*response);
  // The outer optional tells "not answered" apart from "answered with nothing", which comes back
  // as nullopt; the callback writes to this local by reference, so it must run before start
  // returns.
  std::optional<std::optional<Response>> answered;
  std::move(std::get<RpcCall>(routed)).start(
      [&](std::optional<Response> answer) { answered = std::move(answer); }, CancelToken());
  if (!answered) throw std::logic_error("the JSON-RPC route did not answer at once");
  return std::move(*answered);
}

RpcRoute RecordingRoute::route() {
  // Edits to reply_body take effect only at the next route() call, and then for every route made
  // from this object, since all share state_.
  state_->reply_body = reply_body;
  return [state = state_](RpcHttpRequest request, RpcReplySink reply) {
    Call call{request.peer_address, {}, request.body};
    for (const auto& header : request.headers) call.headers.emplace_back(header.name, header.value);
    std::unique_lock lock(state->mutex);
    // The call is recorded and waiters woken before waiting on held, so wait_for_calls counts
    // calls that have begun even while they are held; wait releases the mutex meanwhile.
    state->calls.push_back(std::move(call));
    state->changed.notify_all();
    state->changed.wait(lock, [&] { return !state->held; });
    RpcHttpReply answer{200, "application/json", state->reply_body};
    // Unlocked first so the reply sink never runs under the mutex.
    lock.unlock();
    reply(std::move(answer));
  };
}

void RecordingRoute::hold() {
  std::lock_guard lock(state_->mutex);
  state_->held = true;
}

void RecordingRoute::release() {
  std::lock_guard lock(state_->mutex);
  state_->held = false;
  state_->changed.notify_all();
}

bool RecordingRoute::wait_for_calls(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  // False when the time-out passes with fewer than `count` calls.
  return state_->changed.wait_for(lock, timeout, [&] { return state_->calls.size() >= count; });
}

std::vector<RecordingRoute::Call> RecordingRoute::calls() {
  std::lock_guard lock(state_->mutex);
  // A copy taken under the lock.
  return state_->calls;
}

// --- H2Client -------------------------------------------------------------------------------

struct H2Client::Impl {
  struct Body {
    std::string data;
    // Bytes already handed to nghttp2 by the data provider.
    std::size_t sent = 0;
  };

  H2Client* owner;
  Fd fd;
  nghttp2_session* session = nullptr;
  // A list keeps element addresses across emplace_back, which the providers' source pointers need
  // while DATA frames are produced later; entries are never removed.
  std::list<Body> bodies;  // stable addresses for the data providers

  ~Impl() {
    if (session) nghttp2_session_del(session);
  }

  // user_data is the Impl given to nghttp2_session_client_new, so callbacks reach the client's
  // fields through owner.
  static H2Client& client(void* user_data) { return *static_cast<Impl*>(user_data)->owner; }

  // Drains all output nghttp2 has queued: mem_send returns chunks until 0, or a negative code on a
  // session error; send failures are not reported here.
  bool flush() {
    for (;;) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session, &data);
      if (n < 0) return false;
      if (n == 0) return true;
      send_all(fd, std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n)));
    }
  }
};

H2Client::H2Client(const SocketAddress& address) : impl_(std::make_unique<Impl>()) {
  impl_->owner = this;
  impl_->fd = connect_to(address);
  if (!impl_->fd) return;
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(
      cbs, [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
              const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* user_data) {
        // A header block may arrive for any frame; :status is parsed and every other name kept
        // under the name it arrived with.
        auto& reply = Impl::client(user_data).replies_[frame->hd.stream_id];
        std::string key(reinterpret_cast<const char*>(name), name_length);
        std::string text(reinterpret_cast<const char*>(value), value_length);
        if (key == ":status") {
          reply.status = static_cast<unsigned>(std::stoul(text));
        } else {
          reply.headers[key] = text;
        }
        return 0;
      });
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
      cbs, [](nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data, std::size_t length,
              void* user_data) {
        // DATA payloads are appended in arrival order.
        Impl::client(user_data).replies_[stream_id].body.append(reinterpret_cast<const char*>(data), length);
        return 0;
      });
  nghttp2_session_callbacks_set_on_stream_close_callback(
      cbs, [](nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user_data) {
        auto& reply = Impl::client(user_data).replies_[stream_id];
        reply.done = true;
        // Every close marks the stream done; reset marks closes with a non-zero error code.
        reply.reset = error_code != NGHTTP2_NO_ERROR;
        return 0;
      });
  nghttp2_session_callbacks_set_on_frame_recv_callback(
      cbs, [](nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        if (frame->hd.type == NGHTTP2_GOAWAY) {
          auto& client = Impl::client(user_data);
          client.goaway_ = true;
          // The last stream id lets tests see which streams the server says it will process.
          client.goaway_last_stream_ = frame->goaway.last_stream_id;
        }
        return 0;
      });
  nghttp2_session_client_new(&impl_->session, cbs, impl_.get());
  // The session keeps its own copy of the callbacks, so the set can be freed right away.
  nghttp2_session_callbacks_del(cbs);
  // An empty SETTINGS frame; flush sends it with the client preface at once, since the connection
  // uses prior knowledge.
  nghttp2_submit_settings(impl_->session, NGHTTP2_FLAG_NONE, nullptr, 0);
  impl_->flush();
}

H2Client::~H2Client() = default;

bool H2Client::connected() const { return static_cast<bool>(impl_->fd); }

int H2Client::submit(const std::string& method, const std::string& path, std::optional<std::string> body,
                     bool declare_length) {
  auto nv = [](const std::string& name, const std::string& value) {
    // The entries point into the strings without copying, so those strings must outlive the submit
    // call, which these locals do.
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
  };
  const std::string m = ":method", p = ":path", s = ":scheme", a = ":authority", http = "http", host = "localhost";
  const std::string cl = "content-length", length = body ? std::to_string(body->size()) : "0";
  const nghttp2_nv fields[] = {nv(m, method), nv(p, path), nv(s, http), nv(a, host), nv(cl, length)};
  // content-length is last in `fields`, so leaving it out is just a shorter count; without a body
  // and with declare_length it is sent as "0".
  const std::size_t field_count = std::size(fields) - (declare_length ? 0 : 1);
  nghttp2_data_provider provider{};
  if (body) {
    // The body is copied into the list, and the provider points at that element.
    provider.source.ptr = &impl_->bodies.emplace_back(Impl::Body{*body, 0});
    provider.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* out, std::size_t length,
                                std::uint32_t* flags, nghttp2_data_source* source, void*) -> ssize_t {
      auto& b = *static_cast<Impl::Body*>(source->ptr);
      // A 40000-byte body read with length 16384 gives 16384, 16384 and 7232, the last with EOF;
      // an empty body gives 0 with EOF at once.
      const std::size_t n = std::min(length, b.data.size() - b.sent);
      std::memcpy(out, b.data.data() + b.sent, n);
      b.sent += n;
      if (b.sent == b.data.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    };
  }
  // The new stream id, or a negative nghttp2 error code.
  const int id = nghttp2_submit_request(impl_->session, nullptr, fields, field_count, body ? &provider : nullptr,
                                        nullptr);
  // Creating the entry now makes run_until_done wait for this stream before any frame arrives.
  if (id > 0) replies_[id];
  impl_->flush();
  return id;
}

int H2Client::submit_unfinished(const std::string& path) {
  auto nv = [](std::string_view name, std::string_view value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
  };
  const nghttp2_nv fields[] = {nv(":method", "POST"), nv(":path", path), nv(":scheme", "http"),
                               nv(":authority", "localhost")};
  // Stream id -1 opens a new stream; without END_STREAM and with no data ever queued, it stays
  // open from the client's side.
  const int id = nghttp2_submit_headers(impl_->session, NGHTTP2_FLAG_NONE, -1, nullptr, fields, std::size(fields),
                                        nullptr);
  if (id > 0) replies_[id];
  impl_->flush();
  return id;
}

void H2Client::reset(int stream_id) {
  nghttp2_submit_rst_stream(impl_->session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
  impl_->flush();
}

// One round: flush, wait for input, read one chunk into the session, then flush what the callbacks
// queued; a quiet poll returns true.
bool H2Client::step(std::chrono::milliseconds timeout) {
  if (!impl_->flush()) return false;
  pollfd p{impl_->fd.get(), POLLIN, 0};
  // The poll is capped at 100 ms so run_until re-checks its predicate and deadline often: a 5000
  // ms time-out polls 100 ms, a 30 ms one polls 30 ms.
  const int ready = ::poll(&p, 1, static_cast<int>(std::min<long>(timeout.count(), 100)));
  if (ready < 0) return false;
  if (ready == 0) return true;
  char chunk[16384];
  const ssize_t n = ::recv(impl_->fd.get(), chunk, sizeof chunk, 0);
  if (n <= 0) {
    // EOF or a recv error sets closed_, which ends run_until.
    closed_ = true;
    return false;
  }
  if (nghttp2_session_mem_recv(impl_->session, reinterpret_cast<const std::uint8_t*>(chunk),
                               static_cast<std::size_t>(n)) < 0) {
    // An nghttp2 parse error returns false without setting closed_.
    return false;
  }
  return impl_->flush();
}

bool H2Client::run_until_done(std::chrono::milliseconds timeout) {
  return run_until(
      [this] {
        // With nothing submitted, all_of over an empty map holds, so the run returns at once.
        return std::all_of(replies_.begin(), replies_.end(), [](const auto& entry) { return entry.second.done; });
      },
      timeout);
}

}  // namespace tavo_embedderd::http::testing
