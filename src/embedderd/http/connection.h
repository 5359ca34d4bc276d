#pragma once
// Inside the HTTP service: what one connection gets from its listener, and how the listener
// reaches its open connections when it drains.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "embedderd/http/listener.h"
#include "embedderd/http/router.h"
#include "embedderd/http/runtime.h"

namespace tavo_embedderd::http::detail {

// On a stop, a connection that has not begun its first request yet (one just taken from the
// listen queue, say) gets this long to begin it, on either protocol; idle keep-alive
// connections close at once.
inline constexpr std::chrono::seconds kFirstRequestGrace{1};

class Connection {
 public:
  virtual ~Connection() = default;
  // Graceful: finish what is in progress, then close. Callable from any thread.
  virtual void shutdown() = 0;
  // Closes the socket now. Callable from any thread.
  virtual void cut() = 0;
};

// The open connections of one listener.
class ConnectionSet {
 public:
  // Registers a connection; when the set is already draining, the connection is shut down at once.
  std::uint64_t add(const std::shared_ptr<Connection>& connection);
  // Called by a connection as it ends (from its destructor).
  void remove(std::uint64_t id);
  // From now on, connections added are shut down at once (their answers say close); the drain
  // itself follows.
  void begin_draining();
  // Shuts every connection down and calls `on_empty` once no connection is left (maybe at once).
  void drain(std::function<void()> on_empty);
  void cut_all();

 private:
  std::mutex mutex_;
  std::uint64_t next_id_ = 0;
  bool draining_ = false;
  std::unordered_map<std::uint64_t, std::weak_ptr<Connection>> open_;
  std::function<void()> on_empty_;
};

struct ConnectionEnv {
  Runtime* runtime;
  Router router;
  ServeOptions options;
  std::shared_ptr<ConnectionSet> connections;
};

// Unregisters a connection from its set when the connection ends.
class ConnectionSlot {
 public:
  ConnectionSlot() = default;
  ConnectionSlot(std::shared_ptr<ConnectionSet> set, std::uint64_t id) : set_(std::move(set)), id_(id) {}
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ~ConnectionSlot() {
    if (set_) set_->remove(id_);
  }

 private:
  std::shared_ptr<ConnectionSet> set_;
  std::uint64_t id_ = 0;
};

// An accepted, connected socket descriptor; the connection owns it from here on.
struct AcceptedSocket {
  int fd;
  bool ipv6;
  std::string peer_address;
};

// Serves HTTP/1.1 on the socket, or hands it to HTTP/2 when the client opens with the preface.
void start_http1(const ConnectionEnv& env, AcceptedSocket socket);
// Serves HTTP/2; `received` holds the bytes already read, the connection preface first.
void start_http2(const ConnectionEnv& env, AcceptedSocket socket, std::string received);

}  // namespace tavo_embedderd::http::detail
