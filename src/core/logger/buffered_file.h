#pragma once
// A log file opened for appending behind a fixed-capacity buffer of whole lines, each ending in a
// line feed. When the buffer cannot be written out, the lines of which no byte reached the file
// are dropped and counted, so a full file system costs those lines, each one known, and the
// lines after it go in once there is room again; the rest of a line that reached the file only
// in part stays buffered, so the file never holds a piece of a line followed by another line.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

namespace tavolib_core::logger {

// Why bytes did not reach the file, and how many lines were dropped for it (possibly none).
struct WriteFailure {
  std::error_code error;
  std::uint64_t lines_lost;
};

class BufferedFile {
 public:
  // Opens (creating, mode 0666 before the umask) for appending; does not create directories.
  static std::expected<BufferedFile, std::error_code> open_append(const std::filesystem::path& path,
                                                                  std::size_t capacity);
  BufferedFile(BufferedFile&& other) noexcept;
  BufferedFile& operator=(BufferedFile&&) = delete;
  BufferedFile(const BufferedFile&) = delete;
  // Closes as close() does, its failure unseen.
  ~BufferedFile();

  // The file's length from its metadata, or 0 when it cannot be read.
  std::uint64_t length() const;
  // Bytes held in the buffer.
  std::size_t buffered() const { return buffer_.size(); }

  // Copies `line` into the buffer when it fits its free space; otherwise writes the buffer out
  // first, then writes a line at least as large as the whole buffer straight to the file (when
  // nothing is left buffered) or buffers it. Once the buffer could not be written out, the
  // line is still buffered, for the next write-out.
  std::expected<void, WriteFailure> write(std::string_view line);
  // Writes the buffer out.
  std::expected<void, WriteFailure> flush();
  // Writes the buffer out, then syncs the file, retrying on EINTR; a failed sync loses no line
  // that is known.
  std::expected<void, WriteFailure> sync();
  // Writes the buffer out and closes the file; the rest of a line that could not be finished
  // counts as lost. Further calls do nothing.
  std::expected<void, WriteFailure> close();

 private:
  BufferedFile(int fd, std::size_t capacity);
  // After `written` bytes of the buffer reached the file: keeps the rest of the line they end
  // inside of, drops the lines after it and returns how many those were.
  std::uint64_t keep_begun_line(std::size_t written);

  int fd_;
  std::size_t capacity_;
  std::vector<char> buffer_;
  bool begun_ = false;  // the buffer starts inside a line whose start is in the file
};

}  // namespace tavolib_core::logger
