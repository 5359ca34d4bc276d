#pragma once
// A log file opened for appending behind a fixed-capacity buffer. Closing writes the buffer out
// once more (errors ignored).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

namespace tavolib_core::logger {

class BufferedFile {
 public:
  // Opens (creating, mode 0666 before the umask) for appending; does not create directories.
  static std::expected<BufferedFile, std::error_code> open_append(const std::filesystem::path& path,
                                                                  std::size_t capacity);
  BufferedFile(BufferedFile&& other) noexcept;
  BufferedFile& operator=(BufferedFile&&) = delete;
  BufferedFile(const BufferedFile&) = delete;
  ~BufferedFile();

  // The file's length from its metadata, or 0 when it cannot be read.
  std::uint64_t length() const;

  // Copies `bytes` into the buffer when they fit its free space; otherwise writes the buffer out
  // first, and writes data at least as large as the whole buffer straight to the file.
  std::expected<void, std::error_code> write(std::string_view bytes);
  // Writes the buffer out; what could not be written stays buffered.
  std::expected<void, std::error_code> flush();
  // Writes the buffer out (errors ignored), then syncs the file, retrying on EINTR.
  std::expected<void, std::error_code> sync();

 private:
  BufferedFile(int fd, std::size_t capacity);

  int fd_;
  std::size_t capacity_;
  std::vector<char> buffer_;
};

}  // namespace tavolib_core::logger
