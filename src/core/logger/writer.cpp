#include "core/logger/writer.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include "core/logger/errors.h"

namespace tavolib_core::logger {
namespace {

bool metadata_readable(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// One line straight to standard error; false when it could not be written.
bool report(std::string_view prefix, const std::error_code& error) {
  const std::string text = std::string(prefix) + os_error_text(error) + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::filesystem::path rotated_path(const std::filesystem::path& path, std::uint64_t n) {
  return std::filesystem::path(path.native() + "." + std::to_string(n));
}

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

std::expected<void, std::error_code> WriterState::write_record(std::string_view path,
                                                               std::string_view line) {
  if (!last_path_.empty() && path == last_path_) {
    return append(last_file_, line);  // already the most recently used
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
      if (ec) return std::unexpected(ec);
    }
    auto file = BufferedFile::open_append(fs_path, config_.write_buffer_bytes);
    if (!file) return std::unexpected(file.error());
    const std::uint64_t size = file->length();
    lru_.push_back(key);
    it = files_.emplace(key, OpenFile{std::move(*file), size, std::prev(lru_.end())}).first;
    while (files_.size() > config_.max_open_files && !lru_.empty()) {
      files_.erase(lru_.front());  // the closing file writes its buffer out
      lru_.pop_front();
      last_path_.clear();
    }
  }
  last_path_.assign(path);
  last_file_ = it;
  return append(it, line);
}

std::expected<void, std::error_code> WriterState::append(FileMap::iterator it,
                                                         std::string_view line) {
  OpenFile& open = it->second;
  if (auto written = open.writer.write(line); !written) return written;
  open.size += line.size();
  if (open.size >= config_.rotate_bytes) return rotate(std::filesystem::path(last_path_), it);
  return {};
}

std::expected<void, std::error_code> WriterState::rotate(const std::filesystem::path& path,
                                                         FileMap::iterator it) {
  lru_.erase(it->second.lru_pos);
  files_.erase(it);  // writes the buffer out and closes the file
  last_path_.clear();

  const std::uint64_t keep = config_.rotate_keep;
  if (keep == 0) return {};
  std::error_code ignored;
  if (metadata_readable(rotated_path(path, keep))) std::filesystem::remove(rotated_path(path, keep), ignored);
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
  for (auto& [key, open] : files_) (void)open.writer.flush();
}

void WriterState::fsync_all() {
  for (auto& [key, open] : files_) (void)open.writer.sync();
}

namespace {

// Applies one message. The first Shutdown's acknowledgement is kept in `ack`; any later one is
// acknowledged at once. False when a failure could not be reported on standard error.
bool apply(WriterState& state, WriterMsg& msg, std::string_view failure_prefix,
           std::optional<std::promise<void>>& ack, BufferPool* spent) {
  if (auto* record = std::get_if<WriterMsg::Record>(&msg.kind)) {
    auto written = state.write_record(record->path(), record->line());
    if (spent != nullptr) spent->give(std::move(record->text), record->origin);
    return written || report(failure_prefix, written.error());
  }
  if (std::holds_alternative<WriterMsg::Flush>(msg.kind)) {
    state.flush_all();
  } else if (!ack) {
    ack = std::move(std::get<WriterMsg::Shutdown>(msg.kind).ack);
  } else {
    std::get<WriterMsg::Shutdown>(msg.kind).ack.set_value();
  }
  return true;
}

}  // namespace

void run_writer(WriterChannel::Receiver rx, LoggerConfig config, std::shared_ptr<BufferPool> spent) {
  const auto interval = std::chrono::milliseconds(std::max<std::uint64_t>(config.flush_interval_ms, 1));
  const bool fsync_at_end = config.fsync_on_shutdown;
  WriterState state(std::move(config));
  const auto finish = [&] {
    state.flush_all();
    if (fsync_at_end) state.fsync_all();
  };
  std::optional<WriterMsg> msg;
  std::optional<std::promise<void>> ack;

  while (!ack) {
    switch (rx.recv_until(std::chrono::steady_clock::now() + interval, msg)) {
      case WriterChannel::Receiver::Status::Timeout:
        state.flush_all();
        continue;
      case WriterChannel::Receiver::Status::Empty:
      case WriterChannel::Receiver::Status::Closed:
        finish();
        return;
      case WriterChannel::Receiver::Status::Message:
        if (!apply(state, *msg, "tavo-logger: write failed: ", ack, spent.get())) return;
        break;
    }
  }

  // Drain what is queued without waiting, then acknowledge.
  while (rx.try_recv(msg) == WriterChannel::Receiver::Status::Message) {
    if (!apply(state, *msg, "tavo-logger: write failed during drain: ", ack, spent.get())) return;
  }
  finish();
  ack->set_value();
}

}  // namespace tavolib_core::logger
