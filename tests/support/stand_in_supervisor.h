/*
 * StandInSupervisor owns a TempDir and a python3 child that is given socket, record and control
 * paths inside it. The constructor returns only after the child prints a ready line. The
 * destructor sends SIGTERM and reaps the child before the directory member is removed. Tests steer
 * the child by replacing the control file and read what it saw from the record file, one JSON
 * object per line. run drives a coroutine on a private io_context and hands back its value or
 * rethrows its exception on the caller's thread.
 */
#pragma once
// Test fixture: the stand-in supervisor (tools/stand_in_supervisor.py) on a socket in a fresh
// temporary directory, and a helper that runs a coroutine to completion on an io_context.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <exception>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

// posix_spawn is passed this, so the child inherits the test's environment.
extern char** environ;

namespace tavo_test {

// mkdtemp creates the directory with mode 0700. Copying is deleted so only one owner ever removes
// it.
class TempDir {
 public:
  TempDir() {
    // Must be a writable array because mkdtemp rewrites the XXXXXX in place.
    char pattern[] = "/tmp/tavo-sup-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class StandInSupervisor {
 public:
  StandInSupervisor() {
    socket_ = dir_.path() + "/rpc.sock";
    record_ = dir_.path() + "/record.jsonl";
    control_ = dir_.path() + "/control.json";
    const std::string script = std::string(TAVO_SOURCE_DIR) + "/tools/stand_in_supervisor.py";
    std::vector<std::string> args = {"/usr/bin/python3", script, "--socket", socket_,
                                     "--record", record_, "--control", control_};
    std::vector<char*> argv;
    // argv points into the strings in args, so args must outlive posix_spawn. The trailing nullptr
    // ends the list.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    // O_CLOEXEC keeps both pipe ends out of the child. dup2 gives fd 1 a copy without that flag,
    // so the child keeps only its stdout.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // posix_spawn returns an error number instead of setting errno.
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    // The parent then closes its write end, so read sees end of file once the child exits instead
    // of blocking.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      throw std::runtime_error("cannot start the stand-in supervisor");
    }
    // Wait for its "ready" line.
    std::string got;
    pollfd pfd{out[0], POLLIN, 0};
    while (got.find("ready\n") == std::string::npos) {
      // Each wait allows 20 seconds. A timeout, a poll error or end of file all stop waiting, and
      // reads are appended because the line may arrive in pieces.
      if (::poll(&pfd, 1, 20000) <= 0) break;
      char buf[64];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    // The child is reaped before throwing. dir_, already constructed, is still removed as the
    // constructor unwinds.
    if (got.find("ready\n") == std::string::npos) {
      stop();
      throw std::runtime_error("the stand-in supervisor did not start");
    }
  }

  ~StandInSupervisor() { stop(); }
  StandInSupervisor(const StandInSupervisor&) = delete;
  StandInSupervisor& operator=(const StandInSupervisor&) = delete;

  const std::string& socket_path() const { return socket_; }
  const std::string& dir() const { return dir_.path(); }

  // How the next connections are answered (see the script's description).
  void control(const nlohmann::json& settings) const {
    // Writing a temporary file then renaming replaces the control file atomically, so the child
    // never reads a half-written file. The ofstream temporary is closed at the end of its
    // statement, before the rename.
    const std::string tmp = control_ + ".tmp";
    std::ofstream(tmp) << settings.dump();
    std::filesystem::rename(tmp, control_);
  }

  // Every connection recorded so far, one JSON object each.
  std::vector<nlohmann::json> records() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }

  // Waits (up to `limit`) until at least `count` connections have been recorded.
  std::vector<nlohmann::json> wait_for_records(std::size_t count,
                                               std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    // Re-reads the whole file every 10 ms. At the deadline it returns whatever it has, so callers
    // must check the size themselves.
    const auto until = std::chrono::steady_clock::now() + limit;
    auto got = records();
    while (got.size() < count && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      got = records();
    }
    return got;
  }

  // The request records only, without the probes' empty connections.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    for (auto& r : records()) {
      // operator[] on a record without "kind" yields null, which never equals "request".
      if (r["kind"] == "request") out.push_back(std::move(r));
    }
    return out;
  }

 private:
  // Setting pid_ to -1 makes stop run once, whether from a failed constructor or the destructor.
  // waitpid blocks until the child exits, so no zombie remains.
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

  TempDir dir_;
  std::string socket_;
  std::string record_;
  std::string control_;
  pid_t pid_ = -1;
};

// Runs `task` to completion on a fresh io_context with `threads` worker threads.
template <class T>
T run(boost::asio::awaitable<T> task, int threads = 1) {
  // result is set only when the task finishes without throwing, so it is dereferenced only after
  // the failure check.
  boost::asio::io_context io;
  std::optional<T> result;
  std::exception_ptr failure;
  // co_spawn wants a default-constructible result; keep the value here instead.
  auto wrapper = [](boost::asio::awaitable<T> inner, std::optional<T>& out) -> boost::asio::awaitable<void> {
    out.emplace(co_await std::move(inner));
  };
  // The handler receives a null exception_ptr on success.
  boost::asio::co_spawn(io, wrapper(std::move(task), result), [&](std::exception_ptr e) { failure = e; });
  std::vector<std::thread> workers;
  // The calling thread is one of the threads, so threads-1 extra workers run; with 1 or fewer only
  // the caller runs. io.run returns once the coroutine and its work are done.
  for (int i = 1; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& w : workers) w.join();
  // Workers are joined first, so nothing still touches io or result when the exception is
  // rethrown.
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

// The same as above for a task with no value to keep.
inline void run(boost::asio::awaitable<void> task, int threads = 1) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failure = e; });
  std::vector<std::thread> workers;
  for (int i = 1; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& w : workers) w.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace tavo_test
