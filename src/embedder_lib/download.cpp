/*
 * Fetches missing model files by running curl as a child process. ensure_models_downloaded lists
 * each model-table file that stat cannot see and calls download_file for each in turn.
 * download_file has curl write to dest + ".download" and relays curl's standard error to the log
 * from a detached thread. It polls the child while reporting the temp file's size, and renames the
 * file onto dest only after curl exits with status 0.
 */
#include "embedder_lib/download.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "embedder_lib/download_child.h"
#include "embedder_lib/download_progress.h"
#include "embedder_lib/logging/log.h"
#include "embedder_lib/model_table.h"
#include "embedder_lib/unique_fd.h"
#include "embedder_lib/utf8.h"

namespace tavo_embedder_lib::download {
namespace {

constexpr std::string_view kTarget = "tavo_embedder_lib::download";

double megabytes(std::uintmax_t bytes) { return static_cast<double>(bytes) * 9.5367431640625e-07; }

std::expected<void, Error> create_dir_all(const std::filesystem::path& dir) {
  // A bare file name has an empty parent, so there is nothing to create; directories that already
  // exist are no error either.
  if (dir.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(Error::from_os(ec.value()));
  return {};
}

std::uintmax_t size_or_zero(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // Before curl creates the temp file its size cannot be read, and that reports as 0 bytes.
  return ec ? 0 : size;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Reads curl's progress output line by line until the stream ends, a read fails, or a line is
// not valid UTF-8; the pipe closes with the reader.
void read_curl_output(UniqueFd fd, std::string name) {
  std::string pending;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    // Only complete lines are handled: a tail without a line feed stays in pending for the next
    // read, and the erase below drops what was consumed.
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(pending.data() + start, nl - start);
      // Lines that end in CR LF lose the CR as well.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!is_valid_utf8(line)) return;
      const std::string_view text = trim(line);
      if (!text.empty()) TAVO_INFO(kTarget, "[curl {}] {}", name, text);
    }
    pending.erase(0, start);
  }
}

}  // namespace

std::string display_name(std::string_view dest) {
  std::vector<std::string> parts;
  for (const auto& component : std::filesystem::path(dest)) {
    const std::string text = component.string();
    // The root "/" and the empty component after a trailing slash are skipped:
    // "/m/bge-small/model.onnx" gives "bge-small/model.onnx", and "a/b/" gives "a/b".
    if (text.empty() || text == "/") continue;
    parts.push_back(utf8_lossy(text));
  }
  if (parts.empty()) return {};
  // A single component such as "model.onnx" comes back alone.
  if (parts.size() == 1) return parts.back();
  return parts[parts.size() - 2] + "/" + parts.back();
}

std::expected<std::string, Error> download_file(const std::string& url, const std::string& dest,
                                                const DownloadOptions& options) {
  if (auto made = create_dir_all(std::filesystem::path(dest).parent_path()); !made) {
    return std::unexpected(made.error());
  }
  const std::string temp = dest + ".download";
  const std::string name = display_name(dest);
  start_download_file(name);
  TAVO_INFO(kTarget, "Downloading {} → {}", url, dest);

  // This thread waits for curl to its end: curl dies with it, and an early return kills it.
  auto curl = DownloadChild::start(
      {"curl", "--progress-bar", "--location", "--fail", "--output", temp, url});
  if (!curl) return std::unexpected(curl.error());
  // The thread owns the pipe's read end, which reaches end of file once curl exits, because
  // DownloadChild::start closed the parent's write end.
  std::thread(read_curl_output, curl->take_stderr(), name).detach();

  int status = 0;
  for (;;) {
    auto ended = curl->try_wait();
    if (!ended) {
      return std::unexpected(Error(fmt::format("curl wait error: {}", ended.error().message())));
    }
    if (*ended) {
      status = **ended;
      break;
    }
    // Reached only while curl is still running; the first sample comes before any sleep.
    const auto size = size_or_zero(temp);
    set_bytes_downloaded(size);
    TAVO_INFO(kTarget, "Downloading {}: {:.1f} MB so far…", name, megabytes(size));
    std::this_thread::sleep_for(options.poll_interval);
  }

  // Death by a signal counts as failure, like a non-zero exit; with --fail, an HTTP error status
  // also makes curl exit non-zero.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::error_code ignored;
    // The partial temp file is removed and a failure to remove it is ignored, so a later attempt
    // starts from nothing.
    std::filesystem::remove(temp, ignored);
    return std::unexpected(Error(fmt::format("Download failed for URL: {}", url)));
  }

  std::error_code ec;
  const auto size = std::filesystem::file_size(temp, ec);
  // A size that cannot be read only skips the final report; the rename still runs.
  if (!ec) {
    set_bytes_downloaded(size);
    TAVO_INFO(kTarget, "Download complete: {} ({:.2f} MB)", name, megabytes(size));
  }
  // Replaces any file already at dest.
  std::filesystem::rename(temp, dest, ec);
  if (ec) {
    return std::unexpected(Error(
        fmt::format("Failed to rename temp file: {}", Error::from_os(ec.value()).message())));
  }
  return dest;
}

std::expected<void, Error> ensure_models_downloaded(const std::string& models_dir,
                                                    const DownloadOptions& options) {
  if (auto made = create_dir_all(models_dir); !made) return std::unexpected(made.error());

  struct Missing {
    std::string url;
    std::string dest;
  };
  std::vector<Missing> missing;
  for (const auto& model : config::model_table()) {
    for (const auto& file : model.files) {
      std::string dest = fmt::format("{}/{}/{}", models_dir, model.name, file.filename);
      // Anything whose metadata can be read is present, whatever it is.
      struct stat st;
      // A failed stat for any reason, not only a missing file, queues that file for download.
      if (::stat(dest.c_str(), &st) != 0) missing.push_back({file.url, std::move(dest)});
    }
  }

  // The progress counter gets the number of missing files before any download is tried.
  reset_download_run(static_cast<std::uint32_t>(missing.size()));
  if (missing.empty()) {
    TAVO_INFO(kTarget, "All model files already present — skipping download");
    return {};
  }
  TAVO_INFO(kTarget, "Downloading {} missing model file(s)…", missing.size());

  for (const auto& [url, dest] : missing) {
    // Repeats download_file's own directory step; a failure here returns at once, without
    // finish_download_run.
    if (auto made = create_dir_all(std::filesystem::path(dest).parent_path()); !made) {
      return std::unexpected(made.error());
    }
    if (auto fetched = download_file(url, dest, options); !fetched) {
      TAVO_ERROR(kTarget, "Failed to download {}: {}", dest, fetched.error().message());
      // A failed file is logged and skipped, so the run still succeeds and download_file_done is
      // not called for that file.
      continue;
    }
    download_file_done();
  }
  finish_download_run();
  return {};
}

}  // namespace tavo_embedder_lib::download
