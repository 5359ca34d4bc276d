#pragma once
// Test clients and a served listener for the HTTP service tests: a blocking HTTP/1.1 client over a
// raw socket (so tests can send exactly the bytes they mean) and a small nghttp2 client.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "embedderd/http/listener.h"
#include "embedderd/http/router.h"
#include "embedderd/http/runtime.h"
#include "embedderd/http/stop.h"

namespace tavo_embedderd::http::testing {

// An owned socket descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept;
  ~Fd();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Connects with a 5-second receive time-out; an empty Fd when the connection is refused.
Fd connect_to(const SocketAddress& address);
void send_all(const Fd& fd, std::string_view bytes);

struct HttpReply {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string header(const std::string& name) const;
};

// Reads one response; `head` when it answers a HEAD request (no body follows).
std::optional<HttpReply> read_reply(const Fd& fd, bool head = false);
// A whole exchange on a new connection.
std::optional<HttpReply> request_once(const SocketAddress& address, std::string_view request, bool head = false);
// Whether the peer closes the connection (EOF or reset) within `timeout`, reading past any bytes.
bool closed_by_peer(const Fd& fd, std::chrono::milliseconds timeout = std::chrono::seconds(3));

// A listener on 127.0.0.1 (or another address) with its own runtime, stopped when it goes.
class ServedListener {
 public:
  explicit ServedListener(Router router, ServeOptions options = {}, SocketAddress bind = {IpAddress::v4(127, 0, 0, 1), 0},
                          unsigned workers = 4);
  ~ServedListener();

  const SocketAddress& address() const { return address_; }
  Runtime& runtime() { return runtime_; }
  void stop() { stop_.raise(); }
  const StopNotification& stop_notification() const { return stop_; }
  // Whether serve_listener has completed within `timeout`.
  bool stopped_within(std::chrono::milliseconds timeout) { return task_->wait_for(timeout); }

 private:
  Runtime runtime_;
  StopNotification stop_;
  SocketAddress address_;
  std::optional<ListenerTask> task_;
};

// A JSON-RPC route that answers at once with what `answer` returns (or fails when it throws).
RpcRoute answering(std::function<RpcHttpReply(RpcHttpRequest)> answer);

// Routes one request and returns its answer, starting the JSON-RPC call when routing gives one;
// the route must answer before it returns (RecordingRoute does). A call that fails without an
// answer gives nothing.
std::optional<Response> answer_now(const Router& router, Request request);

// A stand-in for the JSON-RPC route: records what it got and answers with the body it was given.
// With `hold()` in force, calls wait until `release()`.
class RecordingRoute {
 public:
  struct Call {
    std::string peer_address;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
  };

  RpcRoute route();
  void hold();
  void release();
  // Waits until `count` calls have begun.
  bool wait_for_calls(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  std::vector<Call> calls();

  std::string reply_body = R"({"jsonrpc":"2.0","result":"ok","id":1})";

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Call> calls;
    bool held = false;
    std::string reply_body;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A blocking HTTP/2 client with prior knowledge over one connection.
class H2Client {
 public:
  struct Reply {
    unsigned status = 0;
    std::map<std::string, std::string> headers;
    std::string body;
    bool done = false;
    bool reset = false;
  };

  explicit H2Client(const SocketAddress& address);
  ~H2Client();
  bool connected() const;

  // Submits a request, with content-length when `declare_length`; the id of its stream.
  int submit(const std::string& method, const std::string& path, std::optional<std::string> body = std::nullopt,
             bool declare_length = false);
  // Opens a POST stream and sends its headers only: the request never completes.
  int submit_unfinished(const std::string& path);
  // Cancels a stream (RST_STREAM with CANCEL).
  void reset(int stream_id);
  // Exchanges frames until every submitted stream is done or reset, or the time-out passes.
  bool run_until_done(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Exchanges frames until `predicate` holds; false on time-out or when the connection ends first.
  template <class Predicate>
  bool run_until(Predicate predicate, std::chrono::milliseconds timeout = std::chrono::seconds(5));

  const Reply& reply(int stream_id) const { return replies_.at(stream_id); }
  bool goaway_received() const { return goaway_; }
  int goaway_last_stream() const { return goaway_last_stream_; }
  // Whether the server closed the connection.
  bool closed() const { return closed_; }

 private:
  bool step(std::chrono::milliseconds timeout);
  struct Impl;
  friend struct Impl;
  std::unique_ptr<Impl> impl_;
  std::map<int, Reply> replies_;
  bool goaway_ = false;
  int goaway_last_stream_ = -1;
  bool closed_ = false;
};

template <class Predicate>
bool H2Client::run_until(Predicate predicate, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline || closed_) return predicate();
    if (!step(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now))) return predicate();
  }
  return true;
}

}  // namespace tavo_embedderd::http::testing
