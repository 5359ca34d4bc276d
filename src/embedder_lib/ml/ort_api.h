/*
 * Mirrors the layout of the runtime's C function table, so that the pointer GetApi returns can be
 * read as an OrtApi. It declares opaque handle types, the few enum values passed across the
 * boundary, and function pointers at fixed slot numbers, with void* arrays filling the gaps
 * between them. Each padding array's length is the gap between its named neighbours; for example,
 * unused_11_16 covers the six slots 11 to 16. The static_asserts at the end pin every named
 * member's offset and the total of 166 slots, so a miscounted pad fails the build. Calls that
 * return OrtStatus* give null on success, and the result goes through ort::check, which releases
 * it.
 */
#pragma once
// Our declarations of the part of ONNX Runtime's C API that the binding calls: the entry table
// `OrtApiBase` and a prefix of `OrtApi` with every slot we use at its fixed position (the table
// is append-only, so a prefix of it is valid for every runtime that serves API version 24).
// Slots we do not call are left as unnamed padding. Included only by .cpp files in ml/.
#include <cstddef>
#include <cstdint>

extern "C" {

// Opaque handles: only pointers to them cross the boundary, so they are declared here but never
// defined.
struct OrtEnv;
struct OrtStatus;
struct OrtSession;
struct OrtSessionOptions;
struct OrtRunOptions;
struct OrtValue;
struct OrtMemoryInfo;
struct OrtTensorTypeAndShapeInfo;
struct OrtAllocator;

// ort::environment turns an OrtLogSeverity into this type with static_cast, so the numbers of the
// two enums must agree.
enum OrtLoggingLevel : int {
  ORT_LOGGING_LEVEL_VERBOSE = 0,
  ORT_LOGGING_LEVEL_INFO = 1,
  ORT_LOGGING_LEVEL_WARNING = 2,
  ORT_LOGGING_LEVEL_ERROR = 3,
  ORT_LOGGING_LEVEL_FATAL = 4,
};

// Only the element types the binding creates or checks are listed; the numbers are the runtime's
// own codes and must not be changed.
enum ONNXTensorElementDataType : int {
  ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT = 1,
  ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64 = 7,
};

// These are the arguments of CreateCpuMemoryInfo; cpu_memory_info passes OrtArenaAllocator with
// OrtMemTypeDefault.
enum OrtAllocatorType : int { OrtDeviceAllocator = 0, OrtArenaAllocator = 1 };
enum OrtMemType : int { OrtMemTypeDefault = 0 };

struct OrtApi;

// This is what the library's exported OrtGetApiBase returns. open_library reads the version string
// first and only then asks GetApi for the table, which is null for an API version the runtime does
// not serve.
struct OrtApiBase {
  const OrtApi* (*GetApi)(uint32_t version);
  const char* (*GetVersionString)();
};

using OrtGetApiBaseFn = const OrtApiBase* (*)();

// This is a read-only view of the runtime's table, never constructed here. Member order is the
// layout, so a new slot goes in by splitting the padding array that covers its number and adding a
// matching static_assert.
struct OrtApi {
  // Slots 0 and 1 are never called.
  void* unused_0_1[2];
  const char* (*GetErrorMessage)(const OrtStatus* status);  // 2
  OrtStatus* (*CreateEnv)(OrtLoggingLevel log_severity_level, const char* logid,
                          OrtEnv** out);  // 3
  void* unused_4_6[3];
  OrtStatus* (*CreateSession)(const OrtEnv* env, const char* model_path,
                              const OrtSessionOptions* options, OrtSession** out);  // 7
  void* unused_8_8[1];
  // Inputs pair with input_names by index over input_len entries, and outputs receives
  // output_names_len values, one per output name.
  OrtStatus* (*Run)(OrtSession* session, const OrtRunOptions* run_options,
                    const char* const* input_names, const OrtValue* const* inputs, size_t input_len,
                    const char* const* output_names, size_t output_names_len,
                    OrtValue** outputs);                            // 9
  OrtStatus* (*CreateSessionOptions)(OrtSessionOptions** options);  // 10
  void* unused_11_16[6];
  OrtStatus* (*DisableMemPattern)(OrtSessionOptions* options);  // 17
  void* unused_18_23[6];
  OrtStatus* (*SetIntraOpNumThreads)(OrtSessionOptions* options, int intra_op_num_threads);  // 24
  void* unused_25_29[5];
  OrtStatus* (*SessionGetInputCount)(const OrtSession* session, size_t* out);   // 30
  OrtStatus* (*SessionGetOutputCount)(const OrtSession* session, size_t* out);  // 31
  void* unused_32_35[4];
  // The name is allocated with the given allocator and must be freed through AllocatorFree with
  // that same allocator.
  OrtStatus* (*SessionGetInputName)(const OrtSession* session, size_t index,
                                    OrtAllocator* allocator, char** value);  // 36
  OrtStatus* (*SessionGetOutputName)(const OrtSession* session, size_t index,
                                     OrtAllocator* allocator, char** value);  // 37
  void* unused_38_38[1];
  OrtStatus* (*CreateRunOptions)(OrtRunOptions** out);  // 39
  void* unused_40_45[6];
  // RunStop::request calls this from another thread to end the run that uses these options.
  OrtStatus* (*RunOptionsSetTerminate)(OrtRunOptions* options);  // 46
  void* unused_47_48[2];
  // Wraps caller memory without copying it, so p_data must outlive the returned value; p_data_len
  // counts bytes, not elements.
  OrtStatus* (*CreateTensorWithDataAsOrtValue)(const OrtMemoryInfo* info, void* p_data,
                                               size_t p_data_len, const int64_t* shape,
                                               size_t shape_len, ONNXTensorElementDataType type,
                                               OrtValue** out);  // 49
  void* unused_50_50[1];
  OrtStatus* (*GetTensorMutableData)(OrtValue* value, void** out);  // 51
  void* unused_52_59[8];
  OrtStatus* (*GetTensorElementType)(const OrtTensorTypeAndShapeInfo* info,
                                     ONNXTensorElementDataType* out);                    // 60
  OrtStatus* (*GetDimensionsCount)(const OrtTensorTypeAndShapeInfo* info, size_t* out);  // 61
  OrtStatus* (*GetDimensions)(const OrtTensorTypeAndShapeInfo* info, int64_t* dim_values,
                              size_t dim_values_length);  // 62
  void* unused_63_64[2];
  OrtStatus* (*GetTensorTypeAndShape)(const OrtValue* value,
                                      OrtTensorTypeAndShapeInfo** out);  // 65
  void* unused_66_68[3];
  OrtStatus* (*CreateCpuMemoryInfo)(OrtAllocatorType type, OrtMemType mem_type,
                                    OrtMemoryInfo** out);  // 69
  void* unused_70_75[6];
  OrtStatus* (*AllocatorFree)(OrtAllocator* allocator, void* p);  // 76
  void* unused_77_77[1];
  OrtStatus* (*GetAllocatorWithDefaultOptions)(OrtAllocator** out);  // 78
  void* unused_79_91[13];
  // The Release functions return nothing, so freeing a handle cannot report failure.
  void (*ReleaseEnv)(OrtEnv* input);                // 92
  void (*ReleaseStatus)(OrtStatus* input);          // 93
  void (*ReleaseMemoryInfo)(OrtMemoryInfo* input);  // 94
  void (*ReleaseSession)(OrtSession* input);        // 95
  void (*ReleaseValue)(OrtValue* input);            // 96
  void (*ReleaseRunOptions)(OrtRunOptions* input);  // 97
  void* unused_98_98[1];
  void (*ReleaseTensorTypeAndShapeInfo)(OrtTensorTypeAndShapeInfo* input);  // 99
  void (*ReleaseSessionOptions)(OrtSessionOptions* input);                  // 100
  // These 64 slots, 101 to 164, are skipped to reach AddRunConfigEntry, the highest slot used; the
  // struct ends after it, so it stays a prefix of the runtime's table.
  void* unused_101_164[64];
  OrtStatus* (*AddRunConfigEntry)(OrtRunOptions* options, const char* config_key,
                                  const char* config_value);  // 165
};

}  // extern "C"

// Every named member sits at 8 x its slot number.
static_assert(sizeof(void*) == 8);
// OrtApiBase holds exactly its two entries and nothing more.
static_assert(sizeof(OrtApiBase) == 2 * sizeof(void*));
static_assert(offsetof(OrtApi, GetErrorMessage) == 2 * sizeof(void*));
static_assert(offsetof(OrtApi, CreateEnv) == 3 * sizeof(void*));
static_assert(offsetof(OrtApi, CreateSession) == 7 * sizeof(void*));
static_assert(offsetof(OrtApi, Run) == 9 * sizeof(void*));
static_assert(offsetof(OrtApi, CreateSessionOptions) == 10 * sizeof(void*));
static_assert(offsetof(OrtApi, DisableMemPattern) == 17 * sizeof(void*));
static_assert(offsetof(OrtApi, SetIntraOpNumThreads) == 24 * sizeof(void*));
static_assert(offsetof(OrtApi, SessionGetInputCount) == 30 * sizeof(void*));
static_assert(offsetof(OrtApi, SessionGetOutputCount) == 31 * sizeof(void*));
static_assert(offsetof(OrtApi, SessionGetInputName) == 36 * sizeof(void*));
static_assert(offsetof(OrtApi, SessionGetOutputName) == 37 * sizeof(void*));
static_assert(offsetof(OrtApi, CreateRunOptions) == 39 * sizeof(void*));
static_assert(offsetof(OrtApi, RunOptionsSetTerminate) == 46 * sizeof(void*));
static_assert(offsetof(OrtApi, CreateTensorWithDataAsOrtValue) == 49 * sizeof(void*));
static_assert(offsetof(OrtApi, GetTensorMutableData) == 51 * sizeof(void*));
static_assert(offsetof(OrtApi, GetTensorElementType) == 60 * sizeof(void*));
static_assert(offsetof(OrtApi, GetDimensionsCount) == 61 * sizeof(void*));
static_assert(offsetof(OrtApi, GetDimensions) == 62 * sizeof(void*));
static_assert(offsetof(OrtApi, GetTensorTypeAndShape) == 65 * sizeof(void*));
static_assert(offsetof(OrtApi, CreateCpuMemoryInfo) == 69 * sizeof(void*));
static_assert(offsetof(OrtApi, AllocatorFree) == 76 * sizeof(void*));
static_assert(offsetof(OrtApi, GetAllocatorWithDefaultOptions) == 78 * sizeof(void*));
static_assert(offsetof(OrtApi, ReleaseEnv) == 92 * sizeof(void*));
static_assert(offsetof(OrtApi, ReleaseStatus) == 93 * sizeof(void*));
static_assert(offsetof(OrtApi, ReleaseMemoryInfo) == 94 * sizeof(void*));
static_assert(offsetof(OrtApi, ReleaseSession) == 95 * sizeof(void*));
static_assert(offsetof(OrtApi, ReleaseValue) == 96 * sizeof(void*));
static_assert(offsetof(OrtApi, ReleaseRunOptions) == 97 * sizeof(void*));
static_assert(offsetof(OrtApi, ReleaseTensorTypeAndShapeInfo) == 99 * sizeof(void*));
static_assert(offsetof(OrtApi, ReleaseSessionOptions) == 100 * sizeof(void*));
static_assert(offsetof(OrtApi, AddRunConfigEntry) == 165 * sizeof(void*));
// This fails if any member is added after slot 165.
static_assert(sizeof(OrtApi) == 166 * sizeof(void*));
