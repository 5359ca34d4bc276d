#pragma once
// The process-wide data-parallel pool that batch encoding may use. It is switched off by the
// environment variable TOKENIZERS_PARALLELISM set to false, 0, off or no (any letter case).
#include <cstddef>
#include <functional>

namespace tokenizers {

// Whether TOKENIZERS_PARALLELISM allows the pool (read on every call).
bool parallelism_enabled();

// Runs body(i) for every i below n, spread over the pool's threads and the caller; returns when
// all have run. With n below 2 or the pool switched off, runs in order on the caller.
// When a body throws, the indices not yet started are skipped, and once every body already
// running has returned, the exception of the lowest index that threw is rethrown on the caller;
// no exception leaves a pool thread, and none of the body's data is used after the return.
void parallel_for(std::size_t n, const std::function<void(std::size_t)>& body);

}  // namespace tokenizers
