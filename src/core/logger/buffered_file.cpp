/*
 * Implements the buffered append-only log file on a raw descriptor. write copies lines into
 * buffer_ and calls flush when a line would overflow it. Both flush and write's direct path go
 * through write_all. After a partial write, keep_begun_line trims the buffer to the unfinished
 * line and counts the lines dropped after it, while begun_ records that the buffer now starts
 * mid-line. sync and close build on flush and use merge to fold later errors into the first
 * failure, summing the lost lines.
 */
#include "core/logger/buffered_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

namespace tavolib_core::logger {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// Writes all of `bytes`, retrying on EINTR; the count written so far is in `written`.
std::expected<void, std::error_code> write_all(int fd, std::string_view bytes,
                                               std::size_t& written) {
  written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    // A zero-byte write with bytes still left is reported as no space, so the loop cannot spin
    // forever.
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
    written += static_cast<std::size_t>(n);
  }
  return {};
}

// Lines in `bytes`, a last one without its line feed included.
std::uint64_t lines_in(const char* begin, const char* end) {
  const auto feeds = static_cast<std::uint64_t>(std::count(begin, end, '\n'));
  // "a\nb" gives one feed plus an unterminated last line, so 2; "a\n" gives 1; an empty range
  // gives 0.
  return feeds + (begin != end && end[-1] != '\n' ? 1 : 0);
}

// Adds `more` to `failure`: the first cause stays, the lost lines add up.
void merge(std::optional<WriteFailure>& failure, const WriteFailure& more) {
  if (failure) {
    failure->lines_lost += more.lines_lost;
  } else {
    failure = more;
  }
}

std::expected<void, WriteFailure> result_of(const std::optional<WriteFailure>& failure) {
  if (failure) return std::unexpected(*failure);
  return {};
}

}  // namespace

std::expected<BufferedFile, std::error_code> BufferedFile::open_append(
    const std::filesystem::path& path, std::size_t capacity) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(last_error());
  return BufferedFile(fd, capacity);
}

BufferedFile::BufferedFile(int fd, std::size_t capacity) : fd_(fd), capacity_(capacity) {
  buffer_.reserve(capacity);
}

// The moved-from fd becomes -1, so that object's destructor closes nothing.
BufferedFile::BufferedFile(BufferedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      capacity_(other.capacity_),
      buffer_(std::move(other.buffer_)),
      begun_(std::exchange(other.begun_, false)) {}

BufferedFile::~BufferedFile() { (void)close(); }

std::uint64_t BufferedFile::length() const {
  struct stat st {};
  // An fstat failure reads as length 0.
  if (::fstat(fd_, &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

std::uint64_t BufferedFile::keep_begun_line(std::size_t written) {
  // Written bytes end inside a line when the last written byte is not a feed; with nothing
  // written, only when the buffer already began mid-line. For "ab\ncd\nef\n" with 4 written, end
  // is 6, "ef\n" counts as 1 lost, and the buffer becomes "d\n" with begun_ set.
  const bool inside = written > 0 ? buffer_[written - 1] != '\n' : begun_;
  std::size_t end = written;
  if (inside) {
    const auto feed = std::find(buffer_.begin() + static_cast<std::ptrdiff_t>(written),
                                buffer_.end(), '\n');
    end = feed == buffer_.end() ? buffer_.size()
                                : static_cast<std::size_t>(feed - buffer_.begin()) + 1;
  }
  const std::uint64_t lost = lines_in(buffer_.data() + end, buffer_.data() + buffer_.size());
  buffer_.resize(end);
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(written));
  begun_ = !buffer_.empty();
  return lost;
}

std::expected<void, WriteFailure> BufferedFile::write(std::string_view line) {
  // When the line fits, only a copy happens and there is no system call.
  if (buffer_.size() + line.size() <= capacity_) {
    buffer_.insert(buffer_.end(), line.begin(), line.end());
    return {};
  }
  std::optional<WriteFailure> failure;
  if (auto flushed = flush(); !flushed) failure = flushed.error();
  // The direct path is taken only when nothing is left buffered. After a failed flush the buffer
  // keeps a begun line, so the new line is appended behind it instead, and the buffer may then
  // exceed capacity_.
  if (buffer_.empty() && line.size() >= capacity_) {
    std::size_t written = 0;
    if (auto direct = write_all(fd_, line, written); !direct) {
      // The line is staged in the buffer so keep_begun_line trims it as flush would. With no byte
      // written and begun_ cleared, the whole line is dropped and counted; otherwise its rest
      // stays buffered.
      buffer_.assign(line.begin(), line.end());
      begun_ = false;
      merge(failure, WriteFailure{direct.error(), keep_begun_line(written)});
    }
  } else {
    buffer_.insert(buffer_.end(), line.begin(), line.end());
  }
  return result_of(failure);
}

std::expected<void, WriteFailure> BufferedFile::flush() {
  if (buffer_.empty()) return {};
  std::size_t written = 0;
  auto result = write_all(fd_, {buffer_.data(), buffer_.size()}, written);
  if (result) {
    // clear keeps the reserved capacity for the next lines.
    buffer_.clear();
    begun_ = false;
    return {};
  }
  return std::unexpected(WriteFailure{result.error(), keep_begun_line(written)});
}

std::expected<void, WriteFailure> BufferedFile::sync() {
  auto flushed = flush();
  // When flush had already failed, that failure is returned and the fsync error is not added to
  // it.
  while (::fsync(fd_) != 0) {
    if (errno == EINTR) continue;
    if (flushed) return std::unexpected(WriteFailure{last_error(), 0});
    break;
  }
  return flushed;
}

std::expected<void, WriteFailure> BufferedFile::close() {
  if (fd_ < 0) return {};
  std::optional<WriteFailure> failure;
  if (auto flushed = flush(); !flushed) failure = flushed.error();
  // Bytes left after flush mean that flush failed, so failure is set; the unfinished line counts
  // as one more lost line under the first error.
  if (!buffer_.empty()) merge(failure, WriteFailure{failure->error, 1});  // never finished
  buffer_.clear();
  begun_ = false;
  // fd_ becomes -1 before the call, so later close() calls return at once; EINTR from close is not
  // reported.
  if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR) {
    merge(failure, WriteFailure{last_error(), 0});
  }
  return result_of(failure);
}

}  // namespace tavolib_core::logger
