/*
 * Runs the logger's writer thread. run_writer takes messages from the channel, and WriterState
 * appends each record's line to a file it keeps open in a least-recently-used table of bounded
 * size. A file that reaches the configured size is rotated to numbered siblings. Write, flush,
 * sync and close errors are gathered in the state and reported on standard error after each
 * message or idle interval. The first Shutdown message ends the receiving loop; the queue is then
 * drained without waiting, and files are flushed, optionally synced and closed before the shutdown
 * is acknowledged.
 */
#include "core/logger/writer.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include "core/logger/errors.h"

namespace tavolib_core::logger {
namespace {

// Any error from the existence check counts as absent, so rotation skips that step instead of
// failing.
bool metadata_readable(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// One line straight to standard error; false when it could not be written.
bool report(std::string_view prefix, const std::error_code& error) {
  const std::string text = std::string(prefix) + os_error_text(error) + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    // Loops over partial writes and retries on EINTR; a zero-byte write or any other error gives
    // up.
    const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::filesystem::path rotated_path(const std::filesystem::path& path, std::uint64_t n) {
  // Appends the number to the whole name: "x/app.log" with 2 gives "x/app.log.2".
  return std::filesystem::path(path.native() + "." + std::to_string(n));
}

// Collapses runs of '/' into one, so "a//b" and "a/b" share one open file; no other normalisation
// is done.
std::string WriterState::key_of(std::string_view s) {
  std::string key;
  key.reserve(s.size());
  for (char c : s) {
    if (c == '/' && !key.empty() && key.back() == '/') continue;
    key += c;
  }
  return key;
}

void WriterState::touch(const std::string& path) {
  auto it = files_.find(key_of(path));
  if (it == files_.end()) return;
  last_path_.clear();
  lru_.splice(lru_.end(), lru_, it->second.lru_pos);
}

void WriterState::note(const WriteFailure& failure, bool told) {
  // A failure is kept only when it lost lines or is marked to be told, and it is reported once per
  // lost line, at least once.
  if (failure.lines_lost > 0 || told) {
    failures_.push_back({failure.error, std::max<std::uint64_t>(failure.lines_lost, 1)});
  }
}

void WriterState::close_file(FileMap::iterator it) {
  if (auto closed = it->second.writer.close(); !closed) note(closed.error(), true);
  lru_.erase(it->second.lru_pos);
  files_.erase(it);
  last_path_.clear();
}

std::expected<void, std::error_code> WriterState::write_record(std::string_view path,
                                                               std::string_view line) {
  // outcome returns the first failure noted during this call, so failures left unreported from
  // earlier calls do not make this record fail.
  const std::size_t known = failures_.size();
  const auto outcome = [&]() -> std::expected<void, std::error_code> {
    if (failures_.size() == known) return {};
    return std::unexpected(failures_[known].error);
  };
  // Fast path: the same path string as the last record skips the key build and the map lookup.
  if (!last_path_.empty() && path == last_path_) {
    append(last_file_, line);  // already the most recently used
    return outcome();
  }
  const std::string key = key_of(path);
  auto it = files_.find(key);
  if (it != files_.end()) {
    lru_.splice(lru_.end(), lru_, it->second.lru_pos);
  } else {
    const std::filesystem::path fs_path(path);
    if (const std::filesystem::path parent = fs_path.parent_path(); !parent.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(parent, ec);
      if (ec) {
        note(ec);
        return outcome();
      }
    }
    auto file = BufferedFile::open_append(fs_path, config_.write_buffer_bytes);
    if (!file) {
      note(file.error());
      return outcome();
    }
    // The existing length seeds the size, so a reopened file still rotates at the configured
    // total.
    const std::uint64_t size = file->length();
    lru_.push_back(key);
    it = files_.emplace(key, OpenFile{std::move(*file), size, std::prev(lru_.end())}).first;
    // Closing the least recently used files bounds the open descriptors; close_file also clears
    // last_path_, which is reassigned just below.
    while (files_.size() > config_.max_open_files && !lru_.empty()) {
      close_file(files_.find(lru_.front()));
    }
  }
  last_path_.assign(path);
  last_file_ = it;
  append(it, line);
  return outcome();
}

void WriterState::append(FileMap::iterator it, std::string_view line) {
  OpenFile& open = it->second;
  if (auto written = open.writer.write(line); !written) {
    note(written.error());
    // After a failed write the size is resynchronised from what the writer holds, so lost lines do
    // not push the file towards rotation.
    open.size = open.writer.length() + open.writer.buffered();  // lost lines do not count
    return;
  }
  open.size += line.size();
  if (open.size >= config_.rotate_bytes) {
    // The path is copied before rotate runs, because close_file inside it clears last_path_.
    if (auto rotated = rotate(std::filesystem::path(last_path_), it); !rotated) note(rotated.error());
  }
}

std::expected<void, std::error_code> WriterState::rotate(const std::filesystem::path& path,
                                                         FileMap::iterator it) {
  close_file(it);

  const std::uint64_t keep = config_.rotate_keep;
  // With keep 0 the full file is only closed, and the next line reopens it under the same name.
  if (keep == 0) return {};
  std::error_code ignored;
  if (metadata_readable(rotated_path(path, keep))) std::filesystem::remove(rotated_path(path, keep), ignored);
  // Shifts from the oldest down: with keep 3, .3 is removed, .2 becomes .3, .1 becomes .2, then
  // the live file becomes .1; only that last rename reports its error.
  for (std::uint64_t i = keep; i >= 2; --i) {
    if (metadata_readable(rotated_path(path, i - 1)))
      std::filesystem::rename(rotated_path(path, i - 1), rotated_path(path, i), ignored);
  }
  if (metadata_readable(path)) {
    std::error_code ec;
    std::filesystem::rename(path, rotated_path(path, 1), ec);
    if (ec) return std::unexpected(ec);
  }
  return {};
}

void WriterState::flush_all() {
  for (auto& [key, open] : files_) {
    if (auto flushed = open.writer.flush(); !flushed) note(flushed.error());
  }
}

void WriterState::fsync_all() {
  for (auto& [key, open] : files_) {
    if (auto synced = open.writer.sync(); !synced) note(synced.error(), true);
  }
}

void WriterState::close_all() {
  while (!files_.empty()) close_file(files_.begin());
}

namespace {

// Tells every failure `state` met, one line each time it is due. False when standard error
// could not take a line.
bool report_failures(WriterState& state, std::string_view prefix) {
  if (!state.has_failures()) return true;
  for (const WriterFailure& failure : state.take_failures()) {
    for (std::uint64_t i = 0; i < failure.reports; ++i) {
      if (!report(prefix, failure.error)) return false;
    }
  }
  return true;
}

// Applies one message. The first Shutdown's acknowledgement is kept in `ack`; any later one is
// acknowledged at once.
void apply(WriterState& state, WriterMsg& msg, std::optional<std::promise<void>>& ack,
           BufferPool* spent) {
  if (auto* record = std::get_if<WriterMsg::Record>(&msg.kind)) {
    (void)state.write_record(record->path(), record->line());
    // The spent buffer goes back to the pool under the emitting stripe it came from, for reuse by
    // log.
    if (spent != nullptr) spent->give(std::move(record->text), record->origin);
    return;
  }
  if (std::holds_alternative<WriterMsg::Flush>(msg.kind)) {
    state.flush_all();
  } else if (!ack) {
    ack = std::move(std::get<WriterMsg::Shutdown>(msg.kind).ack);
  } else {
    std::get<WriterMsg::Shutdown>(msg.kind).ack.set_value();
  }
}

}  // namespace

void run_writer(WriterChannel::Receiver rx, LoggerConfig config, std::shared_ptr<BufferPool> spent) {
  // An interval of 0 is raised to 1 ms so the timed wait never spins.
  const auto interval = std::chrono::milliseconds(std::max<std::uint64_t>(config.flush_interval_ms, 1));
  const bool fsync_at_end = config.fsync_on_shutdown;
  WriterState state(std::move(config));
  constexpr std::string_view kFailed = "tavo-logger: write failed: ";
  constexpr std::string_view kFailedInDrain = "tavo-logger: write failed during drain: ";
  // The last write-out is told as any other; "during drain" marks the lines that the drain
  // itself took from the queue.
  const auto finish = [&] {
    state.flush_all();
    if (fsync_at_end) state.fsync_all();
    state.close_all();
    (void)report_failures(state, kFailed);
  };
  std::optional<WriterMsg> msg;
  std::optional<std::promise<void>> ack;

  while (!ack) {
    switch (rx.recv_until(std::chrono::steady_clock::now() + interval, msg)) {
      case WriterChannel::Receiver::Status::Timeout:
        state.flush_all();
        // When standard error stops taking lines, the writer returns at once and skips finish.
        if (!report_failures(state, kFailed)) return;
        continue;
      case WriterChannel::Receiver::Status::Empty:
      // The channel ended with no Shutdown message, so files are written out and closed and there
      // is no acknowledgement to give.
      case WriterChannel::Receiver::Status::Closed:
        finish();
        return;
      case WriterChannel::Receiver::Status::Message:
        apply(state, *msg, ack, spent.get());
        if (!report_failures(state, kFailed)) return;
        break;
    }
  }

  // Drain what is queued without waiting, then acknowledge.
  while (rx.try_recv(msg) == WriterChannel::Receiver::Status::Message) {
    // Messages queued behind the Shutdown are still applied, records included, and failures met
    // here carry the drain prefix.
    apply(state, *msg, ack, spent.get());
    if (!report_failures(state, kFailedInDrain)) return;
  }
  finish();
  // The acknowledgement comes only after every file is closed, so shutdown's wait covers the final
  // write-out.
  ack->set_value();
}

}  // namespace tavolib_core::logger
