#pragma once
// The external download program as a child process that cannot outlive the daemon.
#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "embedder_lib/error.h"
#include "embedder_lib/unique_fd.h"

namespace tavo_embedder_lib::download {

class DownloadChild {
 public:
  // Starts `argv` (argv[0] looked up on PATH as posix_spawnp does) with the daemon's
  // environment, its standard error into a pipe, and SIGPIPE and every caught signal at their
  // default actions. The kernel kills it when the thread that started it ends, so the daemon's
  // end (whatever ends it) ends it too: the starting thread must wait for it. Fails with
  // "<argv[0]> execution failed..." when no pipe, no process or no program could be had.
  static std::expected<DownloadChild, Error> start(const std::vector<std::string>& argv);

  DownloadChild(DownloadChild&& other) noexcept;
  DownloadChild& operator=(DownloadChild&&) = delete;
  DownloadChild(const DownloadChild&) = delete;
  DownloadChild& operator=(const DownloadChild&) = delete;
  // A child that has not been seen to end is killed and reaped.
  ~DownloadChild();

  pid_t pid() const { return pid_; }
  // The read end of the child's standard error, once.
  UniqueFd take_stderr() { return std::move(stderr_read_); }
  // The wait status once the child has ended (it is then reaped), nothing while it runs; an
  // error when it cannot be waited for, after which it is no longer this object's to kill.
  std::expected<std::optional<int>, Error> try_wait();

 private:
  DownloadChild(pid_t pid, UniqueFd stderr_read) : pid_(pid), stderr_read_(std::move(stderr_read)) {}

  pid_t pid_;
  UniqueFd stderr_read_;
};

}  // namespace tavo_embedder_lib::download
