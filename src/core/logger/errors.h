#pragma once
// Why the file logger refused a line (or could not be created).
#include <cstdint>
#include <string>
#include <system_error>
#include <variant>

namespace tavolib_core::logger {

class LoggerError {
 public:
  struct InvalidSrc { std::string src; };
  struct SrcTooDeep { std::string src; std::uint64_t parts; };
  struct Io { std::error_code error; };
  struct ChannelClosed {};
  struct AlreadyShutdown {};
  struct MessageTooLarge { std::uint64_t len; std::uint64_t limit; };
  struct RateLimited { std::string src; std::uint32_t retry_after_secs; };
  using Kind = std::variant<InvalidSrc, SrcTooDeep, Io, ChannelClosed, AlreadyShutdown,
                            MessageTooLarge, RateLimited>;

  template <typename T>
  LoggerError(T kind) : kind_(std::move(kind)) {}  // NOLINT: implicit from each variant

  const Kind& kind() const { return kind_; }
  template <typename T>
  bool is() const { return std::holds_alternative<T>(kind_); }

  // The variant name and its values in record form, e.g. SrcTooDeep { src: "a.b.c.d", parts: 4 }.
  std::string debug() const;

 private:
  Kind kind_;
};

// An operating-system error as "<text> (os error N)".
std::string os_error_text(const std::error_code& error);

}  // namespace tavolib_core::logger
