/*
 * Turns one RPC call into a usage record and writes that record as a single-line JSON object.
 * tokens_in counts the words in the request's text parameters. make_entry fills the timestamp,
 * duration, status and output counts from the reply, and to_json writes the fields in a fixed
 * order. usage_emit then logs that text and forwards it.
 */
#include "embedderd/usage_log.h"

#include <fmt/format.h>

#include <iterator>

#include "embedder_lib/white_space.h"
#include "json/writer.h"

namespace tavo_embedderd::usage_log {
namespace {

using tavo_json::Value;

const Value* member(const Value& params, const char* name) {
  if (!params.is_object()) return nullptr;
  const auto it = params.find(name);
  return it == params.end() ? nullptr : &*it;
}

std::uint64_t ws_count_of(const Value* value) {
  return value ? ws_count(*value) : 0;
}

// The words of a list's text elements; 0 for anything but a non-empty array.
std::uint64_t list_words(const Value* list) {
  if (!list || !list->is_array()) return 0;
  std::uint64_t words = 0;
  for (const Value& v : *list) words += ws_count(v);
  return words;
}

// Writes the decimal digits lowest first and then appends them in reverse: 1234 is stored as 4, 3,
// 2, 1 and appended as 1234. The do-while gives "0" for zero, and 40 places hold the 39 digits of
// the largest value.
void append_u128(std::string& out, unsigned __int128 value) {
  char digits[40];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  while (n > 0) out += digits[--n];
}

}  // namespace

std::uint64_t ws_count(const Value& value) {
  if (!value.is_string()) return 0;
  return tavo_embedder_lib::count_words(value.get_ref<const std::string&>());
}

// For rerank, the query's words are added to those of the list under "documents", and "docs" is
// read only when "documents" is absent; a "documents" that is present but not an array gives 0 for
// the list. For embed, the count falls back to "text" whenever the texts total is 0, as with an
// absent or non-array "texts". Every other method counts 0.
std::uint64_t tokens_in(std::string_view method, const Value& params) {
  if (method == "rerank") {
    const Value* documents = member(params, "documents");
    const Value* list = documents ? documents : member(params, "docs");
    return ws_count_of(member(params, "query")) + list_words(list);
  }
  if (method == "embed") {
    const std::uint64_t words = list_words(member(params, "texts"));
    return words > 0 ? words : ws_count_of(member(params, "text"));
  }
  return 0;
}

unsigned __int128 epoch_ms(std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  if (since.count() < 0) return 0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return static_cast<unsigned __int128>(ns) / 1'000'000;
}

// Negative durations become 0, and the rest are truncated: 2'999'999 ns gives 2 ms.
std::uint64_t whole_ms(std::chrono::nanoseconds duration) {
  return duration.count() < 0 ? 0 : static_cast<std::uint64_t>(duration.count()) / 1'000'000;
}

UsageLogEntry make_entry(std::chrono::system_clock::time_point now, std::string client_address,
                         std::string method, std::uint64_t tokens_in,
                         const tavo_embedder_lib::rpc::JsonRpcResponse& reply,
                         std::chrono::nanoseconds duration) {
  UsageLogEntry entry;
  entry.ts_ms = epoch_ms(now);
  entry.src_ipv6 = std::move(client_address);
  entry.tokens_in = tokens_in;
  entry.duration_ms = whole_ms(duration);
  // Status depends only on whether an error is present. tokens_out and embeddings_processed are
  // set only when the result has the shape that fits its method.
  entry.status = reply.error ? kStatusErr : kStatusOk;
  if (reply.result) {
    const Value& result = *reply.result;
    if (method == "embed" && result.is_object()) {
      const auto it = result.find("embeddings");
      if (it != result.end() && it->is_array()) {
        entry.tokens_out = it->size();
        entry.embeddings_processed = it->size();
      }
    } else if (method == "rerank" && result.is_array()) {
      entry.embeddings_processed = result.size();
    }
  }
  // Method is moved only here, after the comparisons above have read it.
  entry.method = std::move(method);
  return entry;
}

std::string to_json(const UsageLogEntry& entry) {
  std::string out;
  out.reserve(160 + entry.src_ipv6.size() + entry.method.size());
  out += "{\"ts_ms\":";
  append_u128(out, entry.ts_ms);
  out += ",\"src_ipv6\":";
  tavo_json::write_string(out, entry.src_ipv6);
  out += ",\"method\":";
  tavo_json::write_string(out, entry.method);
  fmt::format_to(std::back_inserter(out),
                 ",\"tokens_in\":{},\"tokens_out\":{},\"embeddings_processed\":{},"
                 "\"duration_ms\":{},\"status\":",
                 entry.tokens_in, entry.tokens_out, entry.embeddings_processed, entry.duration_ms);
  tavo_json::write_string(out, entry.status);
  out += '}';
  return out;
}

}  // namespace tavo_embedderd::usage_log
