#include "core/logger/buffered_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
    written += static_cast<std::size_t>(n);
  }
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

BufferedFile::BufferedFile(BufferedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      capacity_(other.capacity_),
      buffer_(std::move(other.buffer_)) {}

BufferedFile::~BufferedFile() {
  if (fd_ < 0) return;
  (void)flush();
  ::close(fd_);
}

std::uint64_t BufferedFile::length() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<void, std::error_code> BufferedFile::write(std::string_view bytes) {
  if (bytes.size() <= capacity_ - buffer_.size()) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
  }
  if (auto flushed = flush(); !flushed) return flushed;
  if (bytes.size() >= capacity_) {
    std::size_t written = 0;
    return write_all(fd_, bytes, written);
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return {};
}

std::expected<void, std::error_code> BufferedFile::flush() {
  if (buffer_.empty()) return {};
  std::size_t written = 0;
  auto result = write_all(fd_, {buffer_.data(), buffer_.size()}, written);
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(written));
  return result;
}

std::expected<void, std::error_code> BufferedFile::sync() {
  (void)flush();
  while (::fsync(fd_) != 0) {
    if (errno != EINTR) return std::unexpected(last_error());
  }
  return {};
}

}  // namespace tavolib_core::logger
