#include "embedder_lib/download_child.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <utility>

#include <fmt/format.h>

extern char** environ;

namespace tavo_embedder_lib::download {
namespace {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// A close-on-exec pipe whose write end lies above the standard streams, so that the child's
// dup2 onto standard error can neither be a no-op that keeps close-on-exec nor overwrite it.
std::expected<Pipe, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  if (pipe.write.get() <= STDERR_FILENO) {
    const int moved = ::fcntl(pipe.write.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return std::unexpected(errno);
    pipe.write.reset(moved);
  }
  return pipe;
}

// Where posix_spawnp looks for `name`, in order: `name` itself when it holds a slash; otherwise
// each PATH entry joined with it, an empty entry meaning the current directory, and
// "/bin:/usr/bin" when PATH is unset. Built before the fork: the child may not allocate.
std::vector<std::string> program_candidates(const std::string& name) {
  if (name.find('/') != std::string::npos) return {name};
  const char* env = std::getenv("PATH");
  std::string_view path = env != nullptr ? env : "/bin:/usr/bin";
  std::vector<std::string> candidates;
  for (;;) {
    const std::size_t colon = path.find(':');
    const std::string_view dir = path.substr(0, colon);
    candidates.push_back(dir.empty() ? name : fmt::format("{}/{}", dir, name));
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return candidates;
}

// Everything the child needs, prepared by the parent.
struct ChildPlan {
  pid_t parent;
  int stderr_fd;
  int status_fd;
  sigset_t mask;  // the starting thread's signal mask, for the program
  char* const* argv;
  const char* const* paths;
  std::size_t path_count;
};

// Tells the parent why the program did not start, then ends the child.
[[noreturn]] void child_failed(int status_fd, int code) {
  ssize_t ignored = ::write(status_fd, &code, sizeof code);
  (void)ignored;
  ::_exit(127);
}

// The child between fork and exec: async-signal-safe calls only.
[[noreturn]] void run_child(const ChildPlan& plan) {
  // Killed when the thread that started it ends; a parent that is already gone left no one
  // to send that signal.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_failed(plan.status_fd, errno);
  if (::getppid() != plan.parent) ::_exit(127);

  // The daemon's handlers make no sense in the program, and it ignores SIGPIPE, which the
  // program gets at its default action; other ignored signals stay ignored.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    if (sig == SIGPIPE || (current.sa_handler != SIG_IGN && current.sa_handler != SIG_DFL)) {
      ::sigaction(sig, &default_action, nullptr);
    }
  }

  if (::dup2(plan.stderr_fd, STDERR_FILENO) < 0) child_failed(plan.status_fd, errno);
  ::sigprocmask(SIG_SETMASK, &plan.mask, nullptr);

  // posix_spawnp's search: a missing or unusable entry moves on to the next one, a denied one
  // too but is remembered; any other failure ends the search.
  int last = ENOENT;
  bool denied = false;
  for (std::size_t i = 0; i < plan.path_count; ++i) {
    ::execve(plan.paths[i], plan.argv, environ);
    last = errno;
    if (last == EACCES) {
      denied = true;
    } else if (last != ENOENT && last != ENOTDIR && last != ESTALE && last != ENODEV &&
               last != ETIMEDOUT) {
      child_failed(plan.status_fd, last);
    }
  }
  child_failed(plan.status_fd, denied ? EACCES : last);
}

// Reads the child's errno from the status pipe: nothing (end of file at a successful exec)
// or the whole number.
std::optional<int> read_exec_failure(int fd) {
  int code = 0;
  std::size_t got = 0;
  while (got < sizeof code) {
    const ssize_t n = ::read(fd, reinterpret_cast<char*>(&code) + got, sizeof code - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != sizeof code) return std::nullopt;
  return code;
}

}  // namespace

std::expected<DownloadChild, Error> DownloadChild::start(const std::vector<std::string>& args) {
  const std::string failed = fmt::format("{} execution failed", args.front());
  auto output = make_pipe();
  if (!output) return std::unexpected(Error::from_os(output.error()).context(failed));
  auto status = make_pipe();
  if (!status) return std::unexpected(Error::from_os(status.error()).context(failed));

  std::vector<std::string> arg_text = args;
  std::vector<char*> argv;
  for (auto& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::vector<std::string> candidates = program_candidates(args.front());
  std::vector<const char*> paths;
  for (const auto& c : candidates) paths.push_back(c.c_str());

  ChildPlan plan{::getpid(), output->write.get(), status->write.get(), {}, argv.data(),
                 paths.data(), paths.size()};
  // No handler of the daemon may run in the child before it has reset them.
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &plan.mask);
  const pid_t pid = ::fork();
  if (pid == 0) run_child(plan);
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &plan.mask, nullptr);
  output->write.reset();
  status->write.reset();
  if (pid < 0) {
    return std::unexpected(
        Error(fmt::format("{}: {}", failed, Error::from_os(fork_error).message())));
  }

  DownloadChild child(pid, std::move(output->read));
  if (const std::optional<int> code = read_exec_failure(status->read.get())) {
    int ignored = 0;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    child.pid_ = -1;
    return std::unexpected(Error(fmt::format("{}: {}", failed, Error::from_os(*code).message())));
  }
  return child;
}

DownloadChild::DownloadChild(DownloadChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), stderr_read_(std::move(other.stderr_read_)) {}

DownloadChild::~DownloadChild() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int ignored = 0;
  while (::waitpid(pid_, &ignored, 0) < 0 && errno == EINTR) {
  }
}

std::expected<std::optional<int>, Error> DownloadChild::try_wait() {
  if (pid_ <= 0) return std::unexpected(Error::from_os(ECHILD));
  int status = 0;
  for (;;) {
    const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
    if (ended == pid_) {
      pid_ = -1;
      return status;
    }
    if (ended == 0) return std::nullopt;
    if (errno == EINTR) continue;
    const int code = errno;
    pid_ = -1;  // not a child of this process (any more): nothing to kill
    return std::unexpected(Error::from_os(code));
  }
}

}  // namespace tavo_embedder_lib::download
