#pragma once
// Test fixtures for the file logger: a temporary directory, a settable wall clock, file reading.
#include <atomic>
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

}  // namespace tavolib_core::logger::testing
