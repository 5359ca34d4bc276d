#pragma once
// The process-wide data-parallel pool that batch encoding may use. It is switched off by the
// environment variable TOKENIZERS_PARALLELISM set to false, 0, off or no (any letter case).
#include <cstddef>
#include <functional>

namespace tokenizers {

// Whether TOKENIZERS_PARALLELISM allows the pool (read on every call).
bool parallelism_enabled();

// Runs body(i) for every i below n, spread over the pool's threads and the caller; returns when
// all have run. body must not throw. With n below 2 or the pool switched off, runs in order on
// the caller.
void parallel_for(std::size_t n, const std::function<void(std::size_t)>& body);

}  // namespace tokenizers
