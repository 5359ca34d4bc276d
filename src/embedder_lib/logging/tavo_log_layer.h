#pragma once
// The pipeline stage that files events: each event becomes a LogRecord for the file logger,
// with the event's target as its source (the service name when the target is empty or is the
// bridge's "log"), its level code, and the message that MessageVisitor extracts.
#include <cstdint>
#include <memory>
#include <string>

#include "core/logger/clock.h"
#include "core/logger/sink.h"
#include "embedder_lib/logging/layer.h"

namespace tavo_embedder_lib::logging {

// TRACE and DEBUG 0, INFO 10, WARN 30, ERROR 254.
std::uint8_t level_code(Level level);

// The message of an event: the field "message" always wins; without one, the first non-text
// field gives "name=value"; text fields of other names are ignored.
class MessageVisitor final : public FieldVisitor {
 public:
  // Starts with an empty message, building it in `buffer`'s storage.
  explicit MessageVisitor(std::string buffer = {}) : message(std::move(buffer)) { message.clear(); }

  void record_str(std::string_view name, std::string_view value) override;
  void record_debug(std::string_view name, const FieldValue& value) override;

  std::string message;
};

class TavoLogLayer final : public Layer {
 public:
  TavoLogLayer(std::string service, std::shared_ptr<tavolib_core::logger::Logger> logger,
               tavolib_core::logger::WallClock clock = tavolib_core::logger::system_wall_clock());
  void on_event(const Event& event) override;

 private:
  std::string service_;
  std::shared_ptr<tavolib_core::logger::Logger> logger_;
  tavolib_core::logger::WallClock clock_;
};

}  // namespace tavo_embedder_lib::logging
