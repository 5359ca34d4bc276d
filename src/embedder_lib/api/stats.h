#pragma once
// The process memory figure for the start-up summary.
#include <cstdint>
#include <string_view>

namespace tavo_embedder_lib::api::stats {

// Resident set size of this process in bytes, from /proc/self/statm; 0 when it cannot be read.
std::uint64_t get_process_memory();

// The same from another statm-style file.
std::uint64_t get_process_memory(const char* statm_path);

// Resident bytes from the text of a statm file: the second whitespace-separated field, in pages
// of 4096 bytes, written as decimal digits with an optional leading "+"; anything else gives 0.
std::uint64_t resident_bytes_from_statm(std::string_view text);

}  // namespace tavo_embedder_lib::api::stats
