#pragma once
// Internal to ml/: the opened runtime's API table, the process-wide environment and the status
// converter. Included only by .cpp files in ml/.
#include <expected>

#include "embedder_lib/error.h"
#include "embedder_lib/ml/ort_api.h"

namespace tavo_embedder_lib::ml::ort {

inline constexpr const char* kLogTarget = "tavo_embedder_lib::ml";
inline constexpr std::uint32_t kApiVersion = 24;

// The API table, opening the library on first use; throws OrtLoadFailure when it cannot.
const OrtApi& api();

// The API table of an already opened library. Only for objects that exist, which implies it.
const OrtApi& loaded_api() noexcept;

// The process-wide environment, created on first use. Opens the library first if needed.
std::expected<const OrtEnv*, Error> environment();

// The CPU memory description that tensors over caller memory use.
std::expected<const OrtMemoryInfo*, Error> cpu_memory_info();

// Null is success; otherwise the status's message, and the status is released.
std::expected<void, Error> check(OrtStatus* status);

}  // namespace tavo_embedder_lib::ml::ort
