#pragma once
// OpenRpcError: the one error type of the OpenRPC client library. Every failure of the
// transport is one of seven kinds; the display text is the whole contract with callers.
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "json/value.h"

namespace tavo_rpc_openrpc {

class OpenRpcError {
 public:
  struct Connection { std::string message; };
  struct Serialization { std::string message; };
  struct Deserialization { std::string message; };
  struct Transport { std::string message; };
  // The peer's error object, taken over unchanged; a null data member is absent.
  struct Rpc {
    std::int64_t code = 0;
    std::string message;
    std::optional<tavo_json::Value> data;
  };
  struct Timeout { std::string message; };
  struct InvalidResponse { std::string message; };

  using Kind = std::variant<Connection, Serialization, Deserialization, Transport, Rpc, Timeout,
                            InvalidResponse>;

  template <class K>
    requires std::is_constructible_v<Kind, K&&>
  OpenRpcError(K&& kind) : kind_(std::forward<K>(kind)) {}  // NOLINT: implicit by design

  const Kind& kind() const { return kind_; }
  template <class K>
  bool is() const { return std::holds_alternative<K>(kind_); }
  template <class K>
  const K* get() const { return std::get_if<K>(&kind_); }

  // "Connection error: ...", "RPC error -32601: Method not found (data: 7)", ...
  std::string display() const;

 private:
  Kind kind_;
};

}  // namespace tavo_rpc_openrpc

template <>
struct fmt::formatter<tavo_rpc_openrpc::OpenRpcError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const tavo_rpc_openrpc::OpenRpcError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
