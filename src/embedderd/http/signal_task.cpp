#include "embedderd/http/signal_task.h"

#include <csignal>
#include <cstdio>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "embedder_lib/logging/log.h"

namespace tavo_embedderd::http {

namespace asio = boost::asio;

namespace {

// Waits for the signals for as long as the runtime lives: the first one raises `stop`, later ones
// are caught and change nothing. Unarmed (SIGTERM could not be caught), none has an effect.
asio::awaitable<void> watch(std::shared_ptr<asio::signal_set> signals, StopNotification stop, bool armed) {
  bool raised = false;
  for (;;) {
    auto [ec, number] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (!armed || raised) continue;
    raised = true;
    if (number == SIGINT) {
      TAVO_INFO("tavo_embedderd", "Received SIGINT, shutting down...");
    } else {
      TAVO_INFO("tavo_embedderd", "Received SIGTERM, shutting down...");
    }
    stop.raise();
  }
}

}  // namespace

void signal_task(Runtime& runtime, StopNotification stop) {
  auto signals = std::make_shared<asio::signal_set>(runtime.io());
  boost::system::error_code ec;
  signals->add(SIGINT, ec);
  if (ec) {
    fmt::print(stderr, "failed to install Ctrl+C handler: {}\n", ec.message());
    return;
  }
  bool armed = true;
  signals->add(SIGTERM, ec);
  if (ec) {
    fmt::print(stderr, "failed to install SIGTERM handler: {}\n", ec.message());
    armed = false;
  }
  asio::co_spawn(runtime.io(), watch(std::move(signals), std::move(stop), armed), asio::detached);
}

}  // namespace tavo_embedderd::http
