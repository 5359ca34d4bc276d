/*
 * Turns each of the seven OpenRpcError kinds into its display text by visiting the variant with
 * Display, which has one overload per kind. Every overload adds a fixed prefix to the message,
 * except Rpc, which also shows the code and any data. The fmt formatter prints this same text.
 */
#include "openrpc/error.h"

#include "json/writer.h"

namespace tavo_rpc_openrpc {
namespace {

struct Display {
  std::string operator()(const OpenRpcError::Connection& e) const { return "Connection error: " + e.message; }
  std::string operator()(const OpenRpcError::Serialization& e) const {
    return "Serialization error: " + e.message;
  }
  std::string operator()(const OpenRpcError::Deserialization& e) const {
    return "Deserialization error: " + e.message;
  }
  std::string operator()(const OpenRpcError::Transport& e) const { return "Transport error: " + e.message; }
  std::string operator()(const OpenRpcError::Rpc& e) const {
    std::string text = fmt::format("RPC error {}: {}", e.code, e.message);
    // Data, when present, is appended as compact JSON, so code -32000, message "x" and data
    // {"a":1} give RPC error -32000: x (data: {"a":1}).
    if (e.data) {
      text += " (data: ";
      tavo_json::write_to(text, *e.data);
      text += ')';
    }
    return text;
  }
  std::string operator()(const OpenRpcError::Timeout& e) const { return "Timeout: " + e.message; }
  std::string operator()(const OpenRpcError::InvalidResponse& e) const {
    return "Invalid response: " + e.message;
  }
};

}  // namespace

std::string OpenRpcError::display() const { return std::visit(Display{}, kind_); }

}  // namespace tavo_rpc_openrpc
