#pragma once
// The daemon's start-up and serving routine: logging, configuration, the supervisor probe,
// start-up listeners answering /health while the models are fetched and loaded, then the final
// listeners until SIGTERM or SIGINT has stopped them and their connections have drained.
#include <expected>

#include "embedder_lib/error.h"

namespace boost::asio {
class any_io_executor;
class thread_pool;
template <typename T, typename Executor>
class awaitable;
}  // namespace boost::asio

namespace tavo_embedderd {

namespace http {
class Runtime;
}

// Runs on `runtime`'s io_context (co_spawn it there); downloads, model loading and every wait
// on a listener run as jobs on `blocking`, so no worker thread is held by them. Success means
// every final listener has ended; an error is one of: "Failed to bind {address}" (caused by the
// operating system's error), "model loading thread panicked", "No embedder models found in {dir}".
boost::asio::awaitable<std::expected<void, tavo_embedder_lib::Error>, boost::asio::any_io_executor>
run_daemon(http::Runtime& runtime, boost::asio::thread_pool& blocking);

}  // namespace tavo_embedderd
