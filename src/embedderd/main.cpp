// The process entry of tavo_embedderd: safe standard streams, SIGPIPE ignored, large blocks mapped
// alone, the runtime, then run_daemon to its end; its outcome becomes the exit status (0, or 1 with
// the error report). Fatal failures outside that outcome end the process with status 101.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "embedderd/error_report.h"
#include "embedderd/free_memory.h"
#include "embedderd/http/runtime.h"
#include "embedderd/run_daemon.h"
#include "embedderd/worker_threads.h"

namespace {

namespace asio = boost::asio;

constexpr int kExitError = 1;
constexpr int kExitFatal = 101;
// The start-up jobs run one at a time; one more thread waits on listeners meanwhile.
constexpr std::size_t kBlockingThreads = 2;

// Descriptors 0 to 2 that are not open are opened on /dev/null, before any static initialiser
// can open a file or socket that would take one of those numbers.
__attribute__((constructor(101))) void open_missing_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened < 0) std::abort();
    if (opened != fd) {
      if (::dup2(opened, fd) < 0) std::abort();
      ::close(opened);
    }
  }
}

// Writes all of `text` to standard error; a failure to write is ignored.
void write_stderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Ends the process now: threads the runtime does not own (the file logger's writer) end with it
// and are not waited for; standard output is flushed first.
[[noreturn]] void finish(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

[[noreturn]] void fatal(std::string_view message) {
  write_stderr(std::string("tavo_embedderd: ").append(message).append("\n"));
  finish(kExitFatal);
}

std::optional<std::string_view> worker_threads_var() {
  const char* raw = std::getenv(tavo_embedderd::kWorkerThreadsVar);
  if (raw == nullptr) return std::nullopt;
  return std::string_view(raw);
}

}  // namespace

int main() {
  if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) std::abort();
  tavo_embedderd::map_large_blocks_alone();

  const auto workers =
      tavo_embedderd::worker_threads(worker_threads_var(), tavo_embedderd::available_cpus());
  if (!workers) fatal("Failed building the Runtime: " + workers.error());

  std::optional<asio::thread_pool> blocking;
  try {
    blocking.emplace(kBlockingThreads);
  } catch (const std::exception& e) {
    fatal(std::string("Failed building the Runtime: ") + e.what());
  }
  auto created = tavo_embedderd::http::Runtime::create(*workers);
  if (!created) fatal("Failed building the Runtime: " + created.error().message());
  std::optional<tavo_embedderd::http::Runtime> runtime(std::move(*created));

  std::expected<void, tavo_embedder_lib::Error> outcome;
  try {
    outcome = asio::co_spawn(runtime->io(), tavo_embedderd::run_daemon(*runtime, *blocking),
                             asio::use_future)
                  .get();
  } catch (const std::exception& e) {
    fatal(e.what());
  } catch (...) {
    fatal("start-up ended abnormally");
  }

  // Tasks still pending (a usage record in flight, start-up listeners after an error) are
  // dropped with the runtime; no blocking job runs once run_daemon has returned.
  runtime.reset();
  blocking->join();

  if (!outcome) {
    write_stderr(tavo_embedderd::error_report(outcome.error()));
    finish(kExitError);
  }
  finish(0);
}
