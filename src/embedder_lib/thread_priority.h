#pragma once
// The scheduling priority of model inference. Linux keeps a nice value per thread and a new
// thread starts with its creator's; an unprivileged thread may raise its own but never lower it
// again. The model runtime's intra-op threads run nicer than the runtime's workers, so that a
// worker woken for a connection (GET /health while every model runs) gets a core ahead of them.
#include <expected>

#include "embedder_lib/error.h"

namespace tavo_embedder_lib {

// How much nicer than the process's other threads the intra-op threads run.
inline constexpr int kInferenceNiceIncrement = 10;

// The calling thread's nice value.
int thread_nice();

// Raises the calling thread's nice value by `increment`, to at most 19; the threads it creates
// from then on start there too. The operating system's error when it refuses.
std::expected<void, Error> raise_thread_nice(int increment);

}  // namespace tavo_embedder_lib
