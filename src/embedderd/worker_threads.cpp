/*
 * Turns the raw TAVO_WORKER_THREADS text into a worker count, and counts the CPUs the process may
 * run on as the default when the variable is unset.
 */
#include "embedderd/worker_threads.h"

#include <sched.h>

#include <charconv>
#include <thread>

#include <fmt/format.h>

#include "embedder_lib/utf8.h"

namespace tavo_embedderd {

std::expected<unsigned, std::string> worker_threads(std::optional<std::string_view> raw,
                                                    unsigned available_cpus) {
  // Unset: the CPU count, raised to 1 when the caller passes 0.
  if (!raw) return available_cpus == 0 ? 1 : available_cpus;
  if (!tavo_embedder_lib::is_valid_utf8(*raw)) {
    return std::unexpected(fmt::format("{} is not valid UTF-8", kWorkerThreadsVar));
  }
  std::string_view digits = *raw;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  unsigned value = 0;
  const char* end = digits.data() + digits.size();
  const auto parsed = std::from_chars(digits.data(), end, value);
  // Requiring a leading digit after the one optional '+' refuses "++8", " 8" and the empty text;
  // with the checks below, "+8" and "08" give 8, while "0", "8x", "-3" and values past the range
  // of unsigned are refused.
  const bool all_digits = !digits.empty() && digits.front() >= '0' && digits.front() <= '9';
  if (!all_digits || parsed.ec != std::errc{} || parsed.ptr != end || value == 0) {
    return std::unexpected(
        fmt::format("{} must be a positive integer, not \"{}\"", kWorkerThreadsVar, *raw));
  }
  return value;
}

unsigned available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // pid 0 asks for the calling thread's mask; a failed call or a zero count falls back to
  // hardware_concurrency, which may itself report 0.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware == 0 ? 1 : hardware;
}

}  // namespace tavo_embedderd
