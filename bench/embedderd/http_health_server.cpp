// Serves the final router on 127.0.0.1 (port from the first argument, 0 for any) with the models
// marked ready, prints "port N" once listening, and stops on SIGTERM or SIGINT.
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "embedderd/http/listener.h"
#include "embedderd/http/router.h"
#include "embedderd/http/signal_task.h"
#include "embedderd/startup_markers.h"

using namespace tavo_embedderd;

int main(int argc, char** argv) {
  const auto port = static_cast<std::uint16_t>(argc > 1 ? std::atoi(argv[1]) : 0);
  const unsigned threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : std::thread::hardware_concurrency();
  auto runtime = http::Runtime::create(threads);
  if (!runtime) return 101;
  auto listener = http::bind_listener({http::IpAddress::v4(127, 0, 0, 1), port});
  if (!listener) {
    std::fprintf(stderr, "bind: %s\n", listener.error().message().c_str());
    return 1;
  }
  std::printf("port %u\n", listener->local_address().port);
  std::fflush(stdout);
  MODELS_READY.set();
  STARTUP_PHASE.set("ready");
  http::StopNotification stop;
  http::signal_task(*runtime, stop);
  auto router = http::final_router([](http::RpcHttpRequest, http::RpcReplySink reply) {
    reply(http::RpcHttpReply{200, "application/json", R"({"jsonrpc":"2.0","result":null,"id":1})"});
  });
  auto task = http::serve_listener(*runtime, std::move(*listener), std::move(router), stop);
  return task.wait() ? 0 : 1;
}
