#pragma once
// The ONNX Runtime binding: the library opened at run time, the process-wide environment, and
// thin owners over sessions, tensors and run outputs. Every runtime status becomes
// std::expected<T, Error> here; the error's text is the runtime's message, unchanged.
//
//   auto builder = ml::SessionBuilder::create();             // may throw ml::OrtLoadFailure
//   builder->set_intra_op_threads(4);
//   auto session = std::move(*builder).load(model_path);     // Session or the runtime's error
//   auto ids = ml::Tensor::from_i64(id_data, rows, cols);    // wraps id_data, no copy
//   ml::Input inputs[] = {{"input_ids", &*ids}, {"attention_mask", &*mask}};
//   auto outputs = session->run(inputs);                     // every output, in model order
//   auto hidden = outputs->read_f32("last_hidden_state");    // {data, shape}
//
// Opening the library. On the first SessionBuilder::create the library named by ORT_DYLIB_PATH
// (when set and valid UTF-8, else "libonnxruntime.so") is opened; a name that does not begin
// with "/" is first looked for in the running executable's directory, then handed to the
// dynamic loader as it is. It must export OrtGetApiBase, report version 1.24 or later and
// serve API version 24. A success is kept for the rest of the process; a failure is thrown as
// OrtLoadFailure and the next attempt tries again.
//
// OrtLoadFailure is not an error value: it means the runtime itself is unusable. It is thrown
// only by the calls that may open the library (SessionBuilder::create, and Tensor::from_i64
// when no session was ever created) and is meant to be caught only at the top of a model
// loader thread, which prints what() to standard error and ends; nothing else catches it.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "embedder_lib/error.h"

struct OrtRunOptions;
struct OrtSession;
struct OrtSessionOptions;
struct OrtValue;

namespace tavo_embedder_lib::ml {

class RunStop;

// The runtime library cannot be used: it cannot be opened, lacks OrtGetApiBase, is older than
// 1.24 or refuses API version 24. what() names the cause and, for the first and third, the path.
class OrtLoadFailure : public std::exception {
 public:
  explicit OrtLoadFailure(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Severity of the runtime's own log lines, in the runtime's numbering.
enum class OrtLogSeverity : int { Verbose = 0, Info = 1, Warning = 2, Error = 3, Fatal = 4 };

// "verbose", "info", "warning", "fatal" select that severity; anything else, or none, Error.
OrtLogSeverity ort_log_severity(std::optional<std::string_view> ort_log);

// The file to open for the configured library text: `configured` itself when it begins with "/",
// else `exe_dir`/`configured` when such a file exists, else `configured` unchanged.
std::string resolve_ort_library_path(std::string_view configured, std::string_view exe_dir);

// Whether a runtime version text ("1.30.0") is 1.24 or later.
bool ort_version_supported(std::string_view version);

// Creates the process-wide environment "default" ahead of the first session, with the
// severity from ORT_LOG. Failures are ignored here: the first session creation meets them again.
void init_ort_environment();

namespace detail {
void release(OrtRunOptions* handle) noexcept;
void release(OrtSession* handle) noexcept;
void release(OrtSessionOptions* handle) noexcept;
void release(OrtValue* handle) noexcept;
}  // namespace detail

// Sole owner of one runtime handle: move-only, exactly pointer-sized, released on destruction.
template <class T>
class OrtOwned {
 public:
  OrtOwned() = default;
  explicit OrtOwned(T* handle) noexcept : handle_(handle) {}
  OrtOwned(OrtOwned&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  OrtOwned& operator=(OrtOwned&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  OrtOwned(const OrtOwned&) = delete;
  OrtOwned& operator=(const OrtOwned&) = delete;
  ~OrtOwned() { reset(); }

  T* get() const noexcept { return handle_; }
  explicit operator bool() const noexcept { return handle_ != nullptr; }
  void reset() noexcept {
    if (handle_ != nullptr) detail::release(std::exchange(handle_, nullptr));
  }

 private:
  T* handle_ = nullptr;
};

static_assert(sizeof(OrtOwned<OrtValue>) == sizeof(OrtValue*));

// A 2-D tensor of 64-bit integers over caller memory. The memory is not copied: it must stay
// alive and unchanged for as long as the tensor (and any run that uses it) lives.
class Tensor {
 public:
  // `data` holds rows x cols values in row-major order; both dimensions must be at least 1.
  static std::expected<Tensor, Error> from_i64(std::span<const std::int64_t> data, std::size_t rows,
                                               std::size_t cols);

 private:
  friend class Session;
  explicit Tensor(OrtOwned<OrtValue> value) : value_(std::move(value)) {}
  OrtOwned<OrtValue> value_;
};

// One named input of a run; the name must stay valid during the call.
struct Input {
  const char* name;
  const Tensor* tensor;
};

// An output read as 32-bit floats: the elements in row-major order and the shape. The view is
// valid while the Outputs it came from lives.
struct FloatArray {
  std::span<const float> data;
  std::vector<std::int64_t> shape;
};

// The outputs of one run, in the model's output order. Valid while its Session lives.
class Outputs {
 public:
  std::size_t size() const { return values_.size(); }
  const std::string& name(std::size_t index) const { return names_[index]; }
  // Position of the output called `name`, if the model has one.
  std::optional<std::size_t> find(std::string_view name) const;
  // The output at `index` as floats; an error when it is not a tensor of 32-bit floats.
  std::expected<FloatArray, Error> read_f32(std::size_t index) const;
  // The output called `name` as floats; an error when there is none or it is not float.
  std::expected<FloatArray, Error> read_f32(std::string_view name) const;

 private:
  friend class Session;
  Outputs(std::vector<OrtOwned<OrtValue>> values, std::span<const std::string> names)
      : values_(std::move(values)), names_(names) {}
  std::vector<OrtOwned<OrtValue>> values_;
  std::span<const std::string> names_;
};

// What a run does with the memory it took from the session's arena once it ends: Keep leaves
// the arena as large as its largest run made it, for the next run of that size; GiveBack
// returns the arena's unused regions to the system allocator.
enum class RunMemory { Keep, GiveBack };

// A loaded model. Runs may come from any thread; callers that must not overlap runs on one
// model hold their own lock.
class Session {
 public:
  // The model's declared input and output names, in the model's order, asked of the runtime.
  std::expected<std::vector<std::string>, Error> input_names() const;
  std::expected<std::vector<std::string>, Error> output_names() const;

  // Runs with the named inputs and returns every output. The runtime allows concurrent runs on
  // one session, so a run leaves the session as it was. With a stop, the run does not begin
  // once it was requested and ends at the runtime's next node when it is requested meanwhile;
  // either way the error is kStoppedMessage (ml/run_stop.h).
  std::expected<Outputs, Error> run(std::span<const Input> inputs,
                                    RunMemory memory = RunMemory::Keep,
                                    const RunStop* stop = nullptr) const;

 private:
  friend class SessionBuilder;
  Session(OrtOwned<OrtSession> session, std::vector<std::string> output_names);
  OrtOwned<OrtSession> session_;
  std::vector<std::string> output_names_;  // copied once at load, used by every run
  std::vector<const char*> output_name_ptrs_;
};

// Session options; a builder is used for one load.
class SessionBuilder {
 public:
  // Opens the runtime library on first use; throws OrtLoadFailure when it cannot be used.
  static std::expected<SessionBuilder, Error> create();

  std::expected<void, Error> set_intra_op_threads(int threads);
  // Sessions plan each input shape's memory as one block by default; this plans none.
  std::expected<void, Error> disable_memory_pattern();

  // Loads the model file (a missing file is an error). Creates the process-wide environment
  // when it does not exist yet.
  std::expected<Session, Error> load(const std::string& model_path) &&;

 private:
  explicit SessionBuilder(OrtOwned<OrtSessionOptions> options) : options_(std::move(options)) {}
  OrtOwned<OrtSessionOptions> options_;
};

}  // namespace tavo_embedder_lib::ml
