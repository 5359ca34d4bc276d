/*
 * Turns each filtered event into a tavolib_core LogRecord: level_code maps the level,
 * MessageVisitor walks the event's fields to pick the message, and on_event fills a per-thread
 * record and hands it to the logger.
 */
#include "embedder_lib/logging/tavo_log_layer.h"

namespace tavo_embedder_lib::logging {

std::uint8_t level_code(Level level) {
  switch (level) {
    case Level::Trace:
    case Level::Debug:
      return 0;
    case Level::Info:
      return 10;
    case Level::Warn:
      return 30;
    case Level::Error:
      return 254;
  }
  // Reached only for values outside the five enumerators.
  return 0;
}

void MessageVisitor::record_str(std::string_view name, std::string_view value) {
  if (name == "message") message.assign(value);
}

void MessageVisitor::record_debug(std::string_view name, const FieldValue& value) {
  if (name == "message") {
    message.clear();
    append_debug(message, value);
  } else if (message.empty()) {
    message.assign(name);
    message += '=';
    append_debug(message, value);
  }
}

TavoLogLayer::TavoLogLayer(std::string service,
                           std::shared_ptr<tavolib_core::logger::Logger> logger,
                           tavolib_core::logger::WallClock clock)
    : service_(std::move(service)), logger_(std::move(logger)), clock_(std::move(clock)) {}

void TavoLogLayer::on_event(const Event& event) {
  // One record per thread, handed to the logger event after event: its texts keep their
  // storage, so building a record allocates nothing once the thread has logged.
  thread_local tavolib_core::logger::LogRecord record;
  record.level = level_code(event.level);
  if (event.target.empty() || event.target == "log") {
    record.src.assign(service_);
  } else {
    record.src.assign(event.target);
  }
  record.tags.clear();
  MessageVisitor visitor(std::move(record.message));
  event.record(visitor);
  record.message = std::move(visitor.message);
  record.aux = 0;
  // Wall-clock seconds, narrowed to 32 bits for the record.
  record.epoch = static_cast<std::uint32_t>(tavolib_core::logger::epoch_seconds(clock_()));
  (void)logger_->log(std::move(record));
}

}  // namespace tavo_embedder_lib::logging
