#pragma once
// The log writer thread "tavo-logger": the only owner of open log files. It appends each queued
// line to its file through a large buffer, keeps at most `max_open_files` open (least recently
// used goes first), rotates a file at `rotate_bytes` keeping .1 to .`rotate_keep`, writes its
// buffers out after `flush_interval_ms` without messages, and on request drains and acknowledges.
// Every line that does not reach its file, whatever the cause (a directory or file that cannot
// be made, a full file system, a failed close), costs one line on standard error.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <future>
#include <list>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/logger/buffer_pool.h"
#include "core/logger/buffered_file.h"
#include "core/logger/channel.h"
#include "core/logger/config.h"

namespace tavolib_core::logger {

struct WriterMsg {
  // A file's path text and one complete line (ending in a line feed), kept in one buffer.
  struct Record {
    Record() : path_size(0) {}
    Record(std::string path_then_line, std::size_t path_size, std::uint32_t origin = 0)
        : text(std::move(path_then_line)), path_size(path_size), origin(origin) {}
    Record(std::string_view path, std::string_view line) : path_size(path.size()) {
      text.reserve(path.size() + line.size());
      text.append(path).append(line);
    }
    std::string_view path() const { return std::string_view(text).substr(0, path_size); }
    std::string_view line() const { return std::string_view(text).substr(path_size); }

    std::string text;
    std::size_t path_size;
    std::uint32_t origin = 0;  // the stripe of the thread that built it, to hand its buffer back to
  };
  struct Flush {};
  struct Shutdown {
    std::promise<void> ack;  // fulfilled after the drain; released unfulfilled if the writer ends
  };
  std::variant<Record, Flush, Shutdown> kind;
};

using WriterChannel = Channel<WriterMsg>;

// `path` followed by "." and `n`: 12-14.log gives 12-14.log.3 for n = 3.
std::filesystem::path rotated_path(const std::filesystem::path& path, std::uint64_t n);

// A failure the writer met, and how many lines on standard error it is due: one per line that
// did not reach its file, or one for a failure that lost no line it knows of (a rotation's
// rename, a sync, a close).
struct WriterFailure {
  std::error_code error;
  std::uint64_t reports;
};

class WriterState {
 public:
  explicit WriterState(LoggerConfig config) : config_(std::move(config)) {}

  // Appends `line` to the file at `path`, opening (and creating its directories) when needed,
  // then rotates the file once it has reached `rotate_bytes`. The error is the first failure
  // this call met; every failure is also kept for take_failures().
  std::expected<void, std::error_code> write_record(std::string_view path, std::string_view line);
  void flush_all();
  void fsync_all();
  // Writes out and closes every open file.
  void close_all();
  // Marks `path` as the most recently used open file.
  void touch(const std::string& path);

  // The failures met since the last call, oldest first.
  std::vector<WriterFailure> take_failures() { return std::exchange(failures_, {}); }
  bool has_failures() const { return !failures_.empty(); }

  std::size_t open_files() const { return files_.size(); }

 private:
  struct OpenFile {
    BufferedFile writer;
    std::uint64_t size;
    std::list<std::string>::iterator lru_pos;
  };
  // Paths compare component by component: repeated separators are folded in the key.
  static std::string key_of(std::string_view path);
  using FileMap = std::unordered_map<std::string, OpenFile>;
  void append(FileMap::iterator it, std::string_view line);
  std::expected<void, std::error_code> rotate(const std::filesystem::path& path, FileMap::iterator it);
  // Writes out, closes and forgets one file.
  void close_file(FileMap::iterator it);
  // Keeps `failure` when it cost lines (`told`: or when it must be told anyway).
  void note(const WriteFailure& failure, bool told = false);
  void note(const std::error_code& error) { failures_.push_back({error, 1}); }

  FileMap files_;  // keyed by path text with repeated separators folded
  // The path text of the last record and its file, so a run of lines for one file skips the
  // look-up; cleared whenever a file is closed.
  std::string last_path_;
  FileMap::iterator last_file_;
  std::list<std::string> lru_;  // least recently used at the front
  LoggerConfig config_;
  std::vector<WriterFailure> failures_;
};

// The thread body: runs the writer loop until the queue closes or a shutdown has been drained.
// Each lost line costs one line on standard error, "tavo-logger: write failed: " and the cause,
// as soon as the loss is known (at the latest at the next idle write-out); a failure to write to
// standard error ends the thread. With `spent`, each record's buffer goes back there once it is written.
void run_writer(WriterChannel::Receiver rx, LoggerConfig config,
                std::shared_ptr<BufferPool> spent = nullptr);

}  // namespace tavolib_core::logger
