/*
 * Turns a LoggerError into text: debug() visits the held alternative with DebugText, which has one
 * overload per alternative of the variant. The Io alternative goes through os_error_text, so its
 * operating-system message and number both appear.
 */
#include "core/logger/errors.h"

#include <fmt/format.h>

namespace tavolib_core::logger {
namespace {

struct DebugText {
  std::string operator()(const LoggerError::InvalidSrc& e) const {
    // The {:?} spec prints the source quoted and escaped, so quotes or control bytes in it stay
    // visible.
    return fmt::format("InvalidSrc({:?})", e.src);
  }
  std::string operator()(const LoggerError::SrcTooDeep& e) const {
    // Doubled braces are literal braces in fmt, which gives the record form.
    return fmt::format("SrcTooDeep {{ src: {:?}, parts: {} }}", e.src, e.parts);
  }
  std::string operator()(const LoggerError::Io& e) const {
    return fmt::format("Io({})", os_error_text(e.error));
  }
  std::string operator()(const LoggerError::ChannelClosed&) const { return "ChannelClosed"; }
  std::string operator()(const LoggerError::AlreadyShutdown&) const { return "AlreadyShutdown"; }
  std::string operator()(const LoggerError::MessageTooLarge& e) const {
    return fmt::format("MessageTooLarge {{ len: {}, limit: {} }}", e.len, e.limit);
  }
  std::string operator()(const LoggerError::RateLimited& e) const {
    return fmt::format("RateLimited {{ src: {:?}, retry_after_secs: {} }}", e.src,
                       e.retry_after_secs);
  }
};

}  // namespace

std::string LoggerError::debug() const { return std::visit(DebugText{}, kind_); }

std::string os_error_text(const std::error_code& error) {
  return fmt::format("{} (os error {})", error.message(), error.value());
}

}  // namespace tavolib_core::logger
