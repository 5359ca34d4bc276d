/*
 * Serializes the "logs.insert" parameter record to JSON text by hand and reads its result from
 * either a JSON object or a one-element array. TavoProcRPCAPIClient wraps an OpenRpcTransport:
 * connect_socket hands the path to the transport's probe, and logs_insert sends one numbered call
 * whose reply text becomes a LogsInsertOutput through from_json.
 */
#include "proc_sdk/openrpc_client.h"

#include <charconv>

#include "json/reader.h"

namespace tavo_proc_sdk::openrpc_client {
namespace {

namespace record = tavo_rpc_openrpc::record;

// Any int64 fits in 24 chars, the longest being the 20 characters of -9223372036854775808, so
// to_chars always fits and `end` marks the last digit.
void write_int(std::string& out, std::int64_t n) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, end);
}

constexpr std::string_view kOutput = "struct LogsInsertOutput";
constexpr std::string_view kOutputSeq = "struct LogsInsertOutput with 1 element";

// A JSON null means no logid, not an error; any other value goes through record::to_i64, and its
// error text is passed on.
std::expected<std::optional<std::int64_t>, std::string> read_logid(const tavo_json::Value& v) {
  if (v.is_null()) return std::optional<std::int64_t>{};
  auto n = record::to_i64(v);
  if (!n) return std::unexpected(std::move(n.error()));
  return std::optional<std::int64_t>{*n};
}

}  // namespace

// When write_text fails, the error returns at once and `out` keeps the partial text, so the caller
// must discard it.
std::expected<void, std::string> LogsInsertInput::write_json(std::string& out) const {
  out += "{\"src\":";
  if (auto ok = record::write_text(out, src); !ok) return ok;
  out += ",\"content\":";
  if (auto ok = record::write_text(out, content); !ok) return ok;
  if (context_name) {
    out += ",\"context_name\":";
    if (auto ok = record::write_text(out, *context_name); !ok) return ok;
  }
  if (loglevel) {
    out += ",\"loglevel\":";
    write_int(out, *loglevel);
  }
  if (error) out += *error ? ",\"error\":true" : ",\"error\":false";
  if (tags) {
    // A set but empty list is still written, as "tags":[].
    out += ",\"tags\":[";
    for (std::size_t i = 0; i < tags->size(); ++i) {
      if (i > 0) out += ',';
      if (auto ok = record::write_text(out, (*tags)[i]); !ok) return ok;
    }
    out += ']';
  }
  if (epoch) {
    out += ",\"epoch\":";
    write_int(out, *epoch);
  }
  out += '}';
  return {};
}

std::expected<LogsInsertOutput, std::string> LogsInsertOutput::from_json(const tavo_json::Value& value) {
  if (value.is_object()) {
    const auto it = value.find("logid");
    // An object without "logid" is a valid reply with no logid; no other key is read.
    if (it == value.end()) return LogsInsertOutput{};
    auto logid = read_logid(*it);
    if (!logid) return std::unexpected(std::move(logid.error()));
    return LogsInsertOutput{*logid};
  }
  if (value.is_array()) {
    // The array form needs exactly one element: [] or [1,2] fails with invalid_length.
    if (value.size() != 1) return std::unexpected(tavo_json::invalid_length(value.size(), kOutputSeq));
    auto logid = read_logid(value[0]);
    if (!logid) return std::unexpected(std::move(logid.error()));
    return LogsInsertOutput{*logid};
  }
  // Any other JSON type, such as a bare number or null, is refused.
  return std::unexpected(tavo_json::invalid_type(value, kOutput));
}

boost::asio::awaitable<std::expected<TavoProcRPCAPIClient, OpenRpcError>>
TavoProcRPCAPIClient::connect_socket(std::string path) {
  auto transport = co_await tavo_rpc_openrpc::OpenRpcTransport::connect_unix(std::move(path));
  if (!transport) co_return std::unexpected(std::move(transport.error()));
  co_return TavoProcRPCAPIClient(std::move(*transport));
}

boost::asio::awaitable<std::expected<LogsInsertOutput, OpenRpcError>> TavoProcRPCAPIClient::logs_insert(
    LogsInsertInput input) const {
  co_return co_await transport_.call<LogsInsertOutput>("logs.insert", std::move(input));
}

}  // namespace tavo_proc_sdk::openrpc_client
