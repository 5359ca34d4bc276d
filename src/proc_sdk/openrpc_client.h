#pragma once
// TavoProcRPCAPIClient: the typed client of the supervisor's OpenRPC API. This system uses
// one method of it, "logs.insert", which hands one log line to the supervisor.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "json/value.h"
#include "openrpc/error.h"
#include "openrpc/transport.h"

namespace tavo_proc_sdk::openrpc_client {

using tavo_rpc_openrpc::OpenRpcError;

// The parameter record of "logs.insert". Keys are written in declaration order; an unset
// optional field is left out (null is never written).
struct LogsInsertInput {
  std::string src{};
  std::string content{};
  std::optional<std::string> context_name{};
  std::optional<std::int64_t> loglevel{};
  std::optional<bool> error{};
  std::optional<std::vector<std::string>> tags{};
  std::optional<std::int64_t> epoch{};

  std::expected<void, std::string> write_json(std::string& out) const;
};

// The result record of "logs.insert": {"logid": n} (missing or null: no logid), other keys
// skipped; or the array form [logid].
struct LogsInsertOutput {
  std::optional<std::int64_t> logid;

  static std::expected<LogsInsertOutput, std::string> from_json(const tavo_json::Value& value);
};

class TavoProcRPCAPIClient {
 public:
  // One probe connection to the socket; its error (always Connection) comes back unchanged.
  static boost::asio::awaitable<std::expected<TavoProcRPCAPIClient, OpenRpcError>> connect_socket(
      std::string path);

  // One "logs.insert" call over a fresh connection; no retry, no fallback.
  boost::asio::awaitable<std::expected<LogsInsertOutput, OpenRpcError>> logs_insert(
      LogsInsertInput input) const;

  const tavo_rpc_openrpc::OpenRpcTransport& transport() const { return transport_; }

 private:
  explicit TavoProcRPCAPIClient(tavo_rpc_openrpc::OpenRpcTransport transport)
      : transport_(std::move(transport)) {}

  tavo_rpc_openrpc::OpenRpcTransport transport_;
};

}  // namespace tavo_proc_sdk::openrpc_client
