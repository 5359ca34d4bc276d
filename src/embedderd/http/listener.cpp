/*
 * Binds listening TCP sockets and serves one on an io_context strand until a stop is raised and
 * its connections are gone. serve_listener moves the descriptor into an acceptor and spawns
 * accept_loop, which passes each accepted descriptor through hand_over to start_http1. Connections
 * register in a shared ConnectionSet. A raised stop posts begin_stop to the strand, which accepts
 * what is queued and closes the acceptor, and that ends the loop. The loop then drains the set,
 * waits until cut_at, cuts the connections that remain and waits for the set to empty; its
 * completion fulfils the ListenerTask's promise.
 */
#include "embedderd/http/listener.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "embedder_lib/logging/log.h"
#include "embedderd/http/connection.h"

namespace tavo_embedderd::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using detail::ConnectionSet;

namespace {

// After an accept error that is not skipped silently, the loop waits this long before retrying, so
// an error that persists does not spin the strand.
constexpr auto kAcceptPause = std::chrono::seconds(1);
// Awaited operations yield an (error, value) tuple instead of throwing. Accept errors are
// therefore handled in the loop, and only other exceptions end the task as Panicked.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

std::error_code last_os_error() { return std::error_code(errno, std::system_category()); }

// The largest listen backlog the system allows: net.core.somaxconn, which the kernel caps a
// larger request to anyway; SOMAXCONN when it cannot be read.
int largest_backlog() {
  int value = 0;
  std::ifstream file("/proc/sys/net/core/somaxconn");
  // A readable value below SOMAXCONN still requests SOMAXCONN.
  if (file >> value && value > 0) return std::max(value, SOMAXCONN);
  return SOMAXCONN;
}

std::optional<SocketAddress> socket_address(const sockaddr_storage& storage) {
  auto ip = IpAddress::from_sockaddr(reinterpret_cast<const sockaddr&>(storage));
  if (!ip) return std::nullopt;
  // from_sockaddr has already rejected every family except AF_INET and AF_INET6, so the
  // sockaddr_in6 branch only sees IPv6.
  std::uint16_t port = storage.ss_family == AF_INET
                           ? ntohs(reinterpret_cast<const sockaddr_in&>(storage).sin_port)
                           : ntohs(reinterpret_cast<const sockaddr_in6&>(storage).sin6_port);
  return SocketAddress{*ip, port};
}

}  // namespace

// --- Listener -------------------------------------------------------------------------------

Listener::Listener(Listener&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

// Any descriptor held here is closed before the other's is taken; moving onto itself changes
// nothing.
Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

SocketAddress Listener::local_address() const {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  // On any failure the result is a default-constructed SocketAddress.
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return {};
  return socket_address(storage).value_or(SocketAddress{});
}

int Listener::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

// The Listener owns the descriptor from this point on, so if setsockopt, bind or listen fails, its
// destructor closes the socket while the error is returned. to_sockaddr zeroes storage itself.
std::expected<Listener, std::error_code> bind_listener(const SocketAddress& address) {
  sockaddr_storage storage;
  const socklen_t length = address.to_sockaddr(storage);
  const bool v6 = address.ip.family == IpAddress::Family::V6;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(last_os_error());
  Listener listener(fd);
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0 || ::listen(fd, largest_backlog()) != 0) {
    return std::unexpected(last_os_error());
  }
  return listener;
}

std::shared_ptr<BodyBudget> make_body_budget(std::size_t limit) {
  return std::make_shared<BodyBudget>(
      limit, BodyBudget::Shares{.small_body = kSmallBody, .small_share = kSmallBodyShare, .window_share = kWindowShare});
}

// --- ConnectionSet --------------------------------------------------------------------------

namespace detail {

// draining_ is read under the lock, but shutdown is called after the lock is released. A
// connection added once draining has begun, such as one from begin_stop's queue, is shut down at
// once.
std::uint64_t ConnectionSet::add(const std::shared_ptr<Connection>& connection) {
  std::uint64_t id;
  bool draining;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
    open_.emplace(id, connection);
    draining = draining_;
  }
  if (draining) connection->shutdown();
  return id;
}

// The empty callback is swapped out under the lock and run after the lock is released, so it runs
// once; later removes find on_empty_ empty. Erasing an unknown id does nothing.
void ConnectionSet::remove(std::uint64_t id) {
  std::function<void()> on_empty;
  {
    std::lock_guard lock(mutex_);
    open_.erase(id);
    if (draining_ && open_.empty()) on_empty.swap(on_empty_);
  }
  if (on_empty) on_empty();
}

// This only sets the flag. Until drain() stores a callback, a remove that empties the set calls
// nothing.
void ConnectionSet::begin_draining() {
  std::lock_guard lock(mutex_);
  draining_ = true;
}

// When the set is already empty, on_empty runs here directly. Otherwise it is stored for the last
// remove, and every entry whose connection is still alive is shut down. Expired weak entries are
// skipped.
void ConnectionSet::drain(std::function<void()> on_empty) {
  std::vector<std::shared_ptr<Connection>> live;
  bool empty_now;
  {
    std::lock_guard lock(mutex_);
    draining_ = true;
    empty_now = open_.empty();
    if (!empty_now) {
      on_empty_ = std::move(on_empty);
      for (auto& [id, weak] : open_) {
        if (auto connection = weak.lock()) live.push_back(std::move(connection));
      }
    }
  }
  if (empty_now) {
    on_empty();
    return;
  }
  for (auto& connection : live) connection->shutdown();
}

// The draining state and the stored callback are left as they are, so the last remove after the
// cuts still fires the drain callback.
void ConnectionSet::cut_all() {
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, weak] : open_) {
      if (auto connection = weak.lock()) live.push_back(std::move(connection));
    }
  }
  for (auto& connection : live) connection->cut();
}

}  // namespace detail

// --- serve_listener -------------------------------------------------------------------------

namespace {

using Strand = asio::strand<asio::io_context::executor_type>;
using Result = std::expected<void, ListenerFailure>;

// Every field is touched only from handlers on strand. Stop requests and the drain callback reach
// it by posting, not by direct calls.
struct ServeState {
  ServeState(Runtime& runtime, Router router, ServeOptions options)
      : strand(asio::make_strand(runtime.io())),
        acceptor(strand),
        pause(strand),
        drained(strand),
        env{&runtime, std::move(router), std::move(options), std::make_shared<ConnectionSet>()} {
    // A ServeState made without a budget gets its own, so listeners served this way do not share
    // one.
    if (!env.options.body_budget) env.options.body_budget = make_body_budget(kDefaultBodyBudget);
  }

  Strand strand;
  asio::basic_socket_acceptor<tcp, Strand> acceptor;
  asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, Strand> pause;
  asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, Strand> drained;
  detail::ConnectionEnv env;
  // Set from the family that getsockname reports in serve_listener, and passed along with each
  // accepted socket.
  bool ipv6 = false;
  bool stopping = false;
  // Set by the drain callback, through the strand, once the last connection has been removed.
  bool empty = false;
  // The drain bound: the moment the stop was raised, plus the drain timeout.
  std::chrono::steady_clock::time_point cut_at;

  // On the strand. The connections the kernel has completed already are taken from the queue
  // and served; then the socket closes and later attempts are refused. `raised` is when the stop
  // was raised, which the drain bound counts from, however late this runs.
  void begin_stop(std::chrono::steady_clock::time_point raised);
};

// These errors come from a peer that gave up before the accept finished; the loop retries at once
// without logging.
bool skipped_silently(const boost::system::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted;
}

// Close-on-exec is set whichever accept path produced fd. peer stays empty when getpeername fails
// or the family is not IPv4 or IPv6.
void hand_over(ServeState& state, tcp::socket::native_handle_type fd, bool ipv6) {
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  // Small writes (HTTP/2 window updates and acknowledgements, short answers) go out at once
  // instead of waiting for the peer to acknowledge what went before; every write here is a
  // whole batch already.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  std::string peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &length) == 0) {
    if (auto ip = IpAddress::from_sockaddr(reinterpret_cast<const sockaddr&>(storage))) peer = ip->text();
  }
  detail::start_http1(state.env, detail::AcceptedSocket{fd, ipv6, std::move(peer)});
}

// Repeated stops do nothing. Example: a stop raised at t but run at t+2s, with a 30s
// drain_timeout, still cuts at t+30s. begin_draining comes before the queue is emptied, so
// ConnectionSet::add shuts down each of those connections at once. On the non-blocking socket,
// accept4 reports EAGAIN when the queue is empty. Closing the acceptor completes a pending
// async_accept with an error, and cancelling pause wakes a loop that is waiting out an error.
void ServeState::begin_stop(std::chrono::steady_clock::time_point raised) {
  if (stopping) return;
  stopping = true;
  cut_at = raised + env.options.drain_timeout;
  env.connections->begin_draining();
  const int fd = acceptor.native_handle();  // non-blocking since bind_listener
  for (;;) {
    const int accepted = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted >= 0) {
      hand_over(*this, accepted, ipv6);
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      TAVO_ERROR("tavo_embedderd", "accept error: {}", last_os_error().message());
    }
    break;
  }
  boost::system::error_code ignored;
  acceptor.close(ignored);
  pause.cancel();
}

asio::awaitable<void> accept_loop(std::shared_ptr<ServeState> state) {
  while (!state->stopping) {
    auto [ec, socket] = co_await state->acceptor.async_accept(tuple_awaitable);
    // A connection accepted as the stop came is served like the others.
    if (state->stopping && (ec || !socket.is_open())) break;
    if (ec) {
      if (skipped_silently(ec)) continue;
      TAVO_ERROR("tavo_embedderd", "accept error: {}", ec.message());
      state->pause.expires_after(kAcceptPause);
      co_await state->pause.async_wait(tuple_awaitable);
      continue;
    }
    boost::system::error_code release_error;
    const auto fd = socket.release(release_error);
    // If the descriptor cannot be released, the socket is not handed over and the loop accepts the
    // next one.
    if (release_error) continue;
    hand_over(*state, fd, state->ipv6);
  }

  // Drain: every connection shuts down gracefully; after the bound the rest are cut.
  state->env.connections->drain([weak = std::weak_ptr<ServeState>(state)] {
    if (auto s = weak.lock()) {
      asio::post(s->strand, [s] {
        s->empty = true;
        s->drained.cancel();
      });
    }
  });
  // Even when drain() ran the callback on the spot, its post has not run yet. The wait starts
  // anyway and is then cancelled when the posted handler runs.
  if (!state->empty) {
    state->drained.expires_at(state->cut_at);
    co_await state->drained.async_wait(tuple_awaitable);
  }
  if (!state->empty) {
    state->env.connections->cut_all();
    // With expiry at the largest time point, the wait ends only when the drain callback cancels
    // it; the loop re-arms it until empty is set.
    while (!state->empty) {
      state->drained.expires_at(std::chrono::steady_clock::time_point::max());
      co_await state->drained.async_wait(tuple_awaitable);
    }
  }
}

}  // namespace

// The promise is shared by the early failure path and the coroutine's completion handler, and each
// fulfils it exactly once. The descriptor is taken from listener at once and closed here if it
// cannot be assigned to the acceptor.
ListenerTask serve_listener(Runtime& runtime, Listener listener, Router router, StopNotification stop,
                            ServeOptions options) {
  auto promise = std::make_shared<std::promise<Result>>();
  ListenerTask task(promise->get_future());
  auto state = std::make_shared<ServeState>(runtime, std::move(router), options);

  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  const int fd = listener.release();
  boost::system::error_code ec;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    ec = boost::system::error_code(errno, boost::system::system_category());
  } else {
    state->ipv6 = storage.ss_family == AF_INET6;
    state->acceptor.assign(state->ipv6 ? tcp::v6() : tcp::v4(), fd, ec);
  }
  if (ec) {
    ::close(fd);
    promise->set_value(std::unexpected(ListenerFailure{ListenerFailure::Kind::Io, ec.message()}));
    return task;
  }

  // The time is read when the stop is raised, before posting, so a busy strand does not extend the
  // drain bound. The weak pointer means a stop raised after the task has ended does nothing.
  stop.on_raise([weak = std::weak_ptr<ServeState>(state)] {
    const auto raised = std::chrono::steady_clock::now();
    if (auto s = weak.lock()) asio::post(s->strand, [s, raised] { s->begin_stop(raised); });
  });
  // A normal end of accept_loop yields success. An exception yields a Panicked failure carrying
  // what() for std::exception, or "unknown failure" for anything else.
  asio::co_spawn(state->strand, accept_loop(state), [promise](std::exception_ptr failure) {
    if (!failure) {
      promise->set_value({});
      return;
    }
    std::string message = "unknown failure";
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
    }
    promise->set_value(std::unexpected(ListenerFailure{ListenerFailure::Kind::Panicked, std::move(message)}));
  });
  return task;
}

}  // namespace tavo_embedderd::http
