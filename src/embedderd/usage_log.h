#pragma once
// One usage record per parsed request: made after `dispatch` returns, written as one INFO event
// and forwarded to the supervisor on a detached task.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "embedder_lib/rpc.h"
#include "json/value.h"

namespace tavo_embedder_lib::proc_client {
class ProcClient;
}

namespace tavo_embedderd::usage_log {

inline constexpr std::string_view kStatusOk = "ok";
inline constexpr std::string_view kStatusErr = "err";

// Fields in the key order of the record's JSON text.
struct UsageLogEntry {
  unsigned __int128 ts_ms = 0;  // wall clock when the record was built; 0 before 1970
  std::string src_ipv6;         // the client address, whatever its form
  std::string method;           // as sent
  std::uint64_t tokens_in = 0;
  std::uint64_t tokens_out = 0;
  std::uint64_t embeddings_processed = 0;
  std::uint64_t duration_ms = 0;        // time spent in dispatch alone
  std::string_view status = kStatusOk;  // kStatusOk or kStatusErr
};

// Words of a JSON text (runs of non-white-space characters); 0 for any other value.
std::uint64_t ws_count(const tavo_json::Value& value);

// Approximate input words of a request: "rerank" counts params["query"] and the text elements of
// params["documents"] (else params["docs"]); "embed" counts the texts of params["texts"], else
// params["text"]; members are found only when params is an object.
std::uint64_t tokens_in(std::string_view method, const tavo_json::Value& params);

// Whole milliseconds since 1970 (0 before), and of a duration, both truncating.
unsigned __int128 epoch_ms(std::chrono::system_clock::time_point now);
std::uint64_t whole_ms(std::chrono::nanoseconds duration);

// The record of a request that `dispatch` answered with `reply`: status, tokens_out and
// embeddings_processed follow from the method and the reply.
UsageLogEntry make_entry(std::chrono::system_clock::time_point now, std::string client_address,
                         std::string method, std::uint64_t tokens_in,
                         const tavo_embedder_lib::rpc::JsonRpcResponse& reply,
                         std::chrono::nanoseconds duration);

// The record's compact JSON text.
std::string to_json(const UsageLogEntry& entry);

// Writes the record as one INFO event (target tavo_embedderd::usage) and starts the task that
// forwards the same text through ProcClient::log with the source "tavo_embedderd.usage." + method
// and the tags ["tavo_embedderd", "usage"]. Returns without waiting for it.
void emit(UsageLogEntry entry,
          std::shared_ptr<tavo_embedder_lib::proc_client::ProcClient> proc_client);

}  // namespace tavo_embedderd::usage_log
