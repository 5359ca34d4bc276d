#pragma once
// How many worker threads the asynchronous runtime gets.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tavo_embedderd {

inline constexpr const char* kWorkerThreadsVar = "TAVO_WORKER_THREADS";

// From the raw value of TAVO_WORKER_THREADS (absent: `available_cpus`, at least 1). A present
// value must be valid UTF-8 and a positive decimal integer (an optional leading "+"); anything
// else is the reason the runtime refuses to start.
std::expected<unsigned, std::string> worker_threads(std::optional<std::string_view> raw,
                                                    unsigned available_cpus);

// The CPUs this process may run on (its affinity mask), else the hardware's count, else 1.
unsigned available_cpus();

}  // namespace tavo_embedderd
