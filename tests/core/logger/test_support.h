#pragma once
// Test fixtures for the file logger: a temporary directory, a settable wall clock, file reading,
// a small mounted file system.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "core/logger/clock.h"

namespace tavolib_core::logger::testing {

class TempDir {
 public:
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "tavo-log-XXXXXX").string();
    path_ = ::mkdtemp(templ.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A wall clock that reads whatever second the test sets.
class FakeClock {
 public:
  explicit FakeClock(std::int64_t secs = 0) : secs_(std::make_shared<std::atomic<std::int64_t>>(secs)) {}
  void set(std::int64_t secs) { secs_->store(secs); }
  WallClock clock() const {
    return [s = secs_] { return std::chrono::system_clock::time_point(std::chrono::seconds(s->load())); };
  }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> secs_;
};

inline std::int64_t utc_seconds(std::chrono::year_month_day day, int hour = 12) {
  return std::chrono::sys_days(day).time_since_epoch() / std::chrono::seconds(1) + hour * 3600;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A tmpfs mounted (with `flags` and `options`) on a new directory `at` for as long as this
// lives. mounted() is false where this process may not mount: tests then skip.
class MountedTmpfs {
 public:
  MountedTmpfs(std::filesystem::path at, unsigned long flags, const char* options)
      : at_(std::move(at)) {
    std::filesystem::create_directories(at_);
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", flags, options) == 0;
  }
  ~MountedTmpfs() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  MountedTmpfs(const MountedTmpfs&) = delete;
  MountedTmpfs& operator=(const MountedTmpfs&) = delete;

  bool mounted() const { return mounted_; }
  const std::filesystem::path& path() const { return at_; }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
};

// Writes the file `path` until its file system has no room left; false when it still had room
// after 4 MiB (so it was not the small file system meant).
inline bool fill(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string page(4096, '\0');
  bool full = false;
  for (int i = 0; i < 1024 && !full; ++i) full = ::write(fd, page.data(), page.size()) < 0 && errno == ENOSPC;
  ::close(fd);
  return full;
}

}  // namespace tavolib_core::logger::testing
