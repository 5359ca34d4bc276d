// Sessions, tensors and run outputs over the runtime's C API.
#include "embedder_lib/ml/ort.h"

#include <memory>

#include <fmt/format.h>

#include "embedder_lib/ml/ort_runtime.h"
#include "embedder_lib/ml/run_stop.h"

namespace tavo_embedder_lib::ml {
namespace {

using ort::check;

// Lets read_f32 hold the shape-info handle in a unique_ptr, so each early error return still
// releases it.
struct ShapeInfoRelease {
  void operator()(OrtTensorTypeAndShapeInfo* info) const noexcept {
    ort::loaded_api().ReleaseTensorTypeAndShapeInfo(info);
  }
};
using ShapeInfo = std::unique_ptr<OrtTensorTypeAndShapeInfo, ShapeInfoRelease>;

using NameFn = OrtStatus* (*)(const OrtSession*, std::size_t, OrtAllocator*, char**);
using CountFn = OrtStatus* (*)(const OrtSession*, std::size_t*);

// Names from one of the session's name lists, copied out of the runtime's allocator.
std::expected<std::vector<std::string>, Error> session_names(const OrtSession* session,
                                                             CountFn count_fn, NameFn name_fn) {
  const OrtApi& api = ort::loaded_api();
  OrtAllocator* allocator = nullptr;
  // The name functions allocate each name with this allocator, and each copied name is freed back
  // to it.
  if (auto ok = check(api.GetAllocatorWithDefaultOptions(&allocator)); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  std::size_t count = 0;
  // count_fn and name_fn come as a matching pair, both input or both output functions, so indices
  // 0 to count-1 are valid for name_fn.
  if (auto ok = check(count_fn(session, &count)); !ok)
    return std::unexpected(std::move(ok.error()));
  std::vector<std::string> names;
  names.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    char* raw = nullptr;
    if (auto ok = check(name_fn(session, i, allocator, &raw)); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    // The name is copied into a std::string before its runtime buffer is freed, so a failure to
    // free can be ignored.
    names.emplace_back(raw);
    (void)check(api.AllocatorFree(allocator, raw));
  }
  return names;
}

}  // namespace

namespace detail {
// These overloads are chosen by OrtOwned<T>::reset according to the handle type.
void release(OrtRunOptions* handle) noexcept {
  ort::loaded_api().ReleaseRunOptions(handle);
}
void release(OrtSession* handle) noexcept {
  ort::loaded_api().ReleaseSession(handle);
}
void release(OrtSessionOptions* handle) noexcept {
  ort::loaded_api().ReleaseSessionOptions(handle);
}
void release(OrtValue* handle) noexcept {
  ort::loaded_api().ReleaseValue(handle);
}
}  // namespace detail

std::expected<SessionBuilder, Error> SessionBuilder::create() {
  const OrtApi& api = ort::api();  // may throw OrtLoadFailure
  OrtSessionOptions* options = nullptr;
  if (auto ok = check(api.CreateSessionOptions(&options)); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return SessionBuilder(OrtOwned<OrtSessionOptions>(options));
}

// Each setter writes into the builder's options, which take effect only for the session that load
// creates afterwards.
std::expected<void, Error> SessionBuilder::set_intra_op_threads(int threads) {
  return check(ort::loaded_api().SetIntraOpNumThreads(options_.get(), threads));
}

std::expected<void, Error> SessionBuilder::disable_memory_pattern() {
  return check(ort::loaded_api().DisableMemPattern(options_.get()));
}

// The && qualifier makes load consume the builder, so one builder yields one session. The
// environment comes first because CreateSession needs it.
std::expected<Session, Error> SessionBuilder::load(const std::string& model_path) && {
  auto env = ort::environment();
  if (!env) return std::unexpected(std::move(env.error()));
  const OrtApi& api = ort::loaded_api();
  OrtSession* raw = nullptr;
  if (auto ok = check(api.CreateSession(*env, model_path.c_str(), options_.get(), &raw)); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // The session is owned before the name lookup, so a failure there still releases it.
  OrtOwned<OrtSession> session(raw);
  // Output names are read once here and stored, so no run has to ask the runtime for them.
  auto outputs = session_names(session.get(), api.SessionGetOutputCount, api.SessionGetOutputName);
  if (!outputs) return std::unexpected(std::move(outputs.error()));
  return Session(std::move(session), std::move(*outputs));
}

Session::Session(OrtOwned<OrtSession> session, std::vector<std::string> output_names)
    : session_(std::move(session)), output_names_(std::move(output_names)) {
  // Filled only after output_names_ holds its final strings: one C pointer per name, in model
  // order, as Run takes them.
  output_name_ptrs_.reserve(output_names_.size());
  for (const std::string& name : output_names_) output_name_ptrs_.push_back(name.c_str());
}

// Both name lists are asked of the runtime on every call, unlike the output copy kept for runs.
std::expected<std::vector<std::string>, Error> Session::input_names() const {
  const OrtApi& api = ort::loaded_api();
  return session_names(session_.get(), api.SessionGetInputCount, api.SessionGetInputName);
}

std::expected<std::vector<std::string>, Error> Session::output_names() const {
  const OrtApi& api = ort::loaded_api();
  return session_names(session_.get(), api.SessionGetOutputCount, api.SessionGetOutputName);
}

std::expected<Outputs, Error> Session::run(std::span<const Input> inputs, RunMemory memory,
                                           const RunStop* stop) const {
  // A stop that was already requested fails the call before any options exist or the runtime is
  // touched.
  if (stop != nullptr && stop->requested()) return std::unexpected(stopped_error());
  const OrtApi& api = ort::loaded_api();
  OrtOwned<OrtRunOptions> options;
  // Run options are made only when needed; a Keep run without a stop passes a null options pointer
  // to Run.
  if (memory == RunMemory::GiveBack || stop != nullptr) {
    OrtRunOptions* raw = nullptr;
    if (auto ok = check(api.CreateRunOptions(&raw)); !ok)
      return std::unexpected(std::move(ok.error()));
    options = OrtOwned<OrtRunOptions>(raw);
  }
  if (memory == RunMemory::GiveBack) {
    // Device 0 of the CPU: the arena frees its unused regions when the run ends.
    if (auto ok = check(
            api.AddRunConfigEntry(options.get(), "memory.enable_memory_arena_shrinkage", "cpu:0"));
        !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  // Declared after the options, so dropped before they are released.
  std::optional<RunStop::Registration> registration;
  if (stop != nullptr) {
    // register_run receives the same options handle that Run gets, so a later request can reach
    // this run; a failed registration fails the call before Run.
    auto registered = stop->register_run(options.get());
    if (!registered) return std::unexpected(std::move(registered.error()));
    registration.emplace(std::move(*registered));
  }
  std::vector<const char*> names;
  std::vector<const OrtValue*> values;
  names.reserve(inputs.size());
  values.reserve(inputs.size());
  // Names and tensor handles go into two parallel arrays in the caller's order; each Input must
  // point at a tensor.
  for (const Input& input : inputs) {
    names.push_back(input.name);
    values.push_back(input.tensor->value_.get());
  }
  // One null slot for each declared output: asking for every output is how Outputs ends up holding
  // them all in model order.
  std::vector<OrtValue*> raw(output_name_ptrs_.size(), nullptr);
  auto ok = check(api.Run(session_.get(), options.get(), names.data(), values.data(), values.size(),
                          output_name_ptrs_.data(), output_name_ptrs_.size(), raw.data()));
  std::vector<OrtOwned<OrtValue>> owned;
  owned.reserve(raw.size());
  // Every slot is wrapped before the status is checked, so any value Run wrote is released on the
  // error paths too; null slots become empty owners.
  for (OrtValue* value : raw) owned.emplace_back(value);
  if (!ok) {
    // A terminated run fails with the runtime's own text, kept as the cause.
    if (stop != nullptr && stop->requested()) {
      return std::unexpected(std::move(ok.error()).context(kStoppedMessage));
    }
    return std::unexpected(std::move(ok.error()));
  }
  // Outputs keeps a view of output_names_, not a copy, which is why it is valid only while this
  // session lives.
  return Outputs(std::move(owned), output_names_);
}

std::expected<Tensor, Error> Tensor::from_i64(std::span<const std::int64_t> data, std::size_t rows,
                                              std::size_t cols) {
  // Zero dimensions are refused first, so the division below never divides by zero.
  if (rows == 0 || cols == 0) {
    return std::unexpected(
        Error(fmt::format("tensor shape [{}, {}] has a dimension below 1", rows, cols)));
  }
  // The shape is checked by division rather than rows*cols, which could overflow. Ten elements as
  // [3, 3] pass the first test (10/3 = 3) but leave remainder 1; as [2, 3] they fail because 3 !=
  // 2.
  if (data.size() / cols != rows || data.size() % cols != 0) {
    return std::unexpected(Error(fmt::format("tensor shape [{}, {}] does not match its {} elements",
                                             rows, cols, data.size())));
  }
  auto info = ort::cpu_memory_info();  // may throw OrtLoadFailure before any session exists
  if (!info) return std::unexpected(info.error());
  // The runtime takes the dimensions as signed 64-bit values, rows first.
  const std::int64_t shape[2] = {static_cast<std::int64_t>(rows), static_cast<std::int64_t>(cols)};
  OrtValue* value = nullptr;
  // The runtime takes a mutable pointer but only reads input tensors.
  auto ok = check(ort::loaded_api().CreateTensorWithDataAsOrtValue(
      *info, const_cast<std::int64_t*>(data.data()), data.size_bytes(), shape, 2,
      ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &value));
  if (!ok) return std::unexpected(std::move(ok.error()));
  return Tensor(OrtOwned<OrtValue>(value));
}

// This is a linear scan, so when two outputs share a name the first one is found.
std::optional<std::size_t> Outputs::find(std::string_view name) const {
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == name) return i;
  }
  return std::nullopt;
}

std::expected<FloatArray, Error> Outputs::read_f32(std::string_view name) const {
  const auto index = find(name);
  if (!index) return std::unexpected(Error(fmt::format("the run has no output named {}", name)));
  return read_f32(*index);
}

std::expected<FloatArray, Error> Outputs::read_f32(std::size_t index) const {
  // The index form checks bounds itself, unlike name(), which indexes directly.
  if (index >= values_.size()) {
    return std::unexpected(Error(fmt::format("the run has no output at position {}", index)));
  }
  const OrtApi& api = ort::loaded_api();
  OrtValue* value = values_[index].get();
  OrtTensorTypeAndShapeInfo* raw_info = nullptr;
  if (auto ok = check(api.GetTensorTypeAndShape(value, &raw_info)); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // From here the shape info is owned, so every later return releases it.
  const ShapeInfo info(raw_info);
  ONNXTensorElementDataType type{};
  if (auto ok = check(api.GetTensorElementType(info.get(), &type)); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // Only 32-bit float tensors are read; any other element type is reported by the runtime's
  // numeric type code.
  if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    return std::unexpected(
        Error(fmt::format("output {} holds tensor elements of type {}, not 32-bit floats",
                          names_[index], static_cast<int>(type))));
  }
  std::size_t rank = 0;
  if (auto ok = check(api.GetDimensionsCount(info.get(), &rank)); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  FloatArray array;
  // The vector is sized to the rank before GetDimensions writes into it; rank 0 leaves it empty,
  // and the count below stays 1.
  array.shape.resize(rank);
  if (auto ok = check(api.GetDimensions(info.get(), array.shape.data(), rank)); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  std::size_t count = 1;
  // The element count is the product of the dimensions, and any dimension of 0 or below makes it
  // 0: [2, 384] gives 768, while [2, -1, 384] gives 0.
  for (const std::int64_t dim : array.shape) count *= dim > 0 ? static_cast<std::size_t>(dim) : 0;
  void* data = nullptr;
  if (auto ok = check(api.GetTensorMutableData(value, &data)); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // The span views the runtime's buffer without copying, so it stays valid only while the matching
  // value in values_ lives.
  array.data = std::span<const float>(static_cast<const float*>(data), count);
  return array;
}

}  // namespace tavo_embedder_lib::ml
