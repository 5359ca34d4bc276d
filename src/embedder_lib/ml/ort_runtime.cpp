// Opening the runtime library and creating the one environment. Both live until the process
// ends: the library is never closed and the environment never released, because sessions that
// are never released either depend on them.
#include "embedder_lib/ml/ort_runtime.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "embedder_lib/env.h"
#include "embedder_lib/logging/log.h"
#include "embedder_lib/ml/ort.h"

namespace tavo_embedder_lib::ml {
namespace {

// Used when ORT_DYLIB_PATH is unset. The name is looked for beside the executable first, then left
// to dlopen's own search.
constexpr std::string_view kDefaultLibrary = "libonnxruntime.so";

std::mutex g_open_mutex;
// Stored with release only after open_library succeeds and read with acquire, so a reader that
// sees the pointer also sees the table. A failed open stores nothing, and the next call tries
// again.
std::atomic<const OrtApi*> g_api{nullptr};

std::mutex g_env_mutex;
OrtEnv* g_env = nullptr;  // guarded by g_env_mutex; never released

// Reads the /proc/self/exe link. It returns empty when the link cannot be read, which makes
// resolve_ort_library_path keep the configured name as given.
std::string executable_dir() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.parent_path().string();
}

// Leading decimal number of `text`, advancing past it.
std::optional<unsigned> take_number(std::string_view& text) {
  // from_chars accepts no leading whitespace or sign, so " 1.24" or "v1.24" gives nullopt.
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{}) return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return value;
}

const OrtApi* open_library() {
  const std::string configured = env_var("ORT_DYLIB_PATH").value_or(std::string(kDefaultLibrary));
  const std::string path = resolve_ort_library_path(configured, executable_dir());

  // RTLD_NOW resolves every symbol here, so a broken library fails at load rather than at a later
  // call; RTLD_LOCAL keeps its symbols out of the global namespace.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    throw OrtLoadFailure(fmt::format("Failed to load the ONNX Runtime library {}: {}", path,
                                     why != nullptr ? why : "unknown error"));
  }
  const auto get_api_base = reinterpret_cast<OrtGetApiBaseFn>(dlsym(handle, "OrtGetApiBase"));
  if (get_api_base == nullptr) {
    dlclose(handle);
    throw OrtLoadFailure(
        fmt::format("The ONNX Runtime library {} does not export OrtGetApiBase", path));
  }
  const OrtApiBase* base = get_api_base();
  // A null base is treated the same as an unreadable version.
  const char* version = base != nullptr ? base->GetVersionString() : nullptr;
  if (version == nullptr || !ort_version_supported(version)) {
    // The version is copied before dlclose because the string points into the library being
    // unloaded.
    const std::string shown = version != nullptr ? version : "unknown";
    dlclose(handle);
    throw OrtLoadFailure(
        fmt::format("The ONNX Runtime library {} has version {}; version 1.24 or later is required",
                    path, shown));
  }
  // A runtime that reports 1.24 or later can still refuse kApiVersion, which gives null here.
  const OrtApi* table = base->GetApi(ort::kApiVersion);
  if (table == nullptr) {
    const std::string shown = version;
    dlclose(handle);
    throw OrtLoadFailure(
        fmt::format("ONNX Runtime {} refused API version {}", shown, ort::kApiVersion));
  }
  return table;  // the handle stays open for the rest of the process
}

}  // namespace

// Anything unrecognised gives Error, including unset, empty or upper-case values; a nullopt
// compared with a string is never equal, so it falls through.
OrtLogSeverity ort_log_severity(std::optional<std::string_view> ort_log) {
  if (ort_log == "verbose") return OrtLogSeverity::Verbose;
  if (ort_log == "info") return OrtLogSeverity::Info;
  if (ort_log == "warning") return OrtLogSeverity::Warning;
  if (ort_log == "fatal") return OrtLogSeverity::Fatal;
  return OrtLogSeverity::Error;
}

// A relative name is preferred beside the executable only if that path exists and is not a
// directory. For example, lib/x.so with /opt/app gives /opt/app/lib/x.so; otherwise the name
// reaches dlopen unchanged.
std::string resolve_ort_library_path(std::string_view configured, std::string_view exe_dir) {
  if (configured.starts_with('/') || exe_dir.empty()) return std::string(configured);
  std::string candidate = fmt::format("{}/{}", exe_dir, configured);
  std::error_code ec;
  // An error from exists or is_directory counts as absence.
  if (std::filesystem::exists(candidate, ec) && !std::filesystem::is_directory(candidate, ec)) {
    return candidate;
  }
  return std::string(configured);
}

// Only major and minor are compared. "1.24.0" and "2.0" pass, while "1.23.9" and "1" fail;
// anything after the minor number is ignored.
bool ort_version_supported(std::string_view version) {
  const auto major = take_number(version);
  if (!major || !version.starts_with('.')) return false;
  version.remove_prefix(1);
  const auto minor = take_number(version);
  if (!minor) return false;
  return *major > 1 || (*major == 1 && *minor >= 24);
}

// Creates the environment early. A load failure or error result is discarded here and met again
// when the first session is made; the elapsed time is logged either way.
void init_ort_environment() {
  const auto start = std::chrono::steady_clock::now();
  TAVO_INFO(ort::kLogTarget, "[ort] pre-warming ORT global environment...");
  try {
    (void)ort::environment();  // a failed creation is met again by the first session
  } catch (const OrtLoadFailure&) {
  }
  const float seconds =
      std::chrono::duration<float>(std::chrono::steady_clock::now() - start).count();
  TAVO_INFO(ort::kLogTarget, "[ort] ORT environment ready in {:.1f}s", seconds);
  (void)seconds;
}

namespace ort {

// Double-checked: the fast path takes no lock, and the second load under g_open_mutex stops two
// threads from both opening the library.
const OrtApi& api() {
  if (const OrtApi* table = g_api.load(std::memory_order_acquire)) return *table;
  std::lock_guard lock(g_open_mutex);
  if (const OrtApi* table = g_api.load(std::memory_order_relaxed)) return *table;
  const OrtApi* table = open_library();
  g_api.store(table, std::memory_order_release);
  return *table;
}

// Requires that api() has already returned, because before then the pointer is null.
const OrtApi& loaded_api() noexcept {
  return *g_api.load(std::memory_order_acquire);
}

// A non-null status can only come from the loaded runtime, hence loaded_api. The message is copied
// into Error before ReleaseStatus frees the status that owns it.
std::expected<void, Error> check(OrtStatus* status) {
  if (status == nullptr) return {};
  const OrtApi& table = loaded_api();
  Error error(table.GetErrorMessage(status));
  table.ReleaseStatus(status);
  return std::unexpected(std::move(error));
}

std::expected<const OrtEnv*, Error> environment() {
  // api() may throw OrtLoadFailure before g_env_mutex is taken. A failed CreateEnv leaves g_env
  // null, so the next call retries and reads ORT_LOG again.
  const OrtApi& table = api();
  std::lock_guard lock(g_env_mutex);
  if (g_env == nullptr) {
    const auto severity = static_cast<OrtLoggingLevel>(ort_log_severity(env_var("ORT_LOG")));
    OrtEnv* env = nullptr;
    if (auto ok = check(table.CreateEnv(severity, "default", &env)); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    g_env = env;
  }
  return g_env;
}

std::expected<const OrtMemoryInfo*, Error> cpu_memory_info() {
  // Created once; the description is immutable and shared by every tensor.
  static const std::expected<const OrtMemoryInfo*, Error> info =
      []() -> std::expected<const OrtMemoryInfo*, Error> {
    OrtMemoryInfo* created = nullptr;
    if (auto ok = check(api().CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &created));
        !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    return created;
  }();
  return info;
}

}  // namespace ort
}  // namespace tavo_embedder_lib::ml
