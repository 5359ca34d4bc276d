/*
 * Formats and writes console log lines. ConsoleVisitor walks an event's fields, keeping the
 * "message" field apart and collecting the rest as " name=value". format builds the line around
 * them with optional colour codes, and on_event filters by the level range before writing and
 * flushing each line.
 */
#include "embedder_lib/logging/console.h"

#include <array>
#include <chrono>

#include <fmt/format.h>

#include "embedder_lib/env.h"

namespace tavo_embedder_lib::logging {
namespace {

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::array<std::string_view, 5> kLevelColours = {"\x1b[35m", "\x1b[34m", "\x1b[32m",
                                                           "\x1b[33m", "\x1b[31m"};

// Collects the message and the other fields in the console's order.
class ConsoleVisitor final : public FieldVisitor {
 public:
  void record_str(std::string_view name, std::string_view value) override {
    add_field(name, FieldValue(value));
  }
  void record_debug(std::string_view name, const FieldValue& value) override {
    // A "message" field replaces any earlier one instead of joining the key=value list.
    if (name == "message") {
      message.clear();
      append_debug(message, value);
      return;
    }
    add_field(name, value);
  }

  std::string message;
  std::string fields;

 private:
  void add_field(std::string_view name, const FieldValue& value) {
    fields += ' ';
    fields += name;
    fields += '=';
    append_debug(fields, value);
  }
};

void append_timestamp(std::string& out, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(now.time_since_epoch());
  // floor, not truncation, finds the day start, so the time of day is never negative.
  const auto day = floor<days>(sys_time<microseconds>(micros));
  const year_month_day ymd{day};
  // The remainder within the day; 1.5 days after the epoch gives 1970-01-02T12:00:00.000000Z.
  const hh_mm_ss<microseconds> tod{micros - day.time_since_epoch()};
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z",
                 static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                 static_cast<unsigned>(ymd.day()), tod.hours().count(), tod.minutes().count(),
                 tod.seconds().count(), tod.subseconds().count());
}

}  // namespace

Console::Console(std::FILE* out, Level min, Level max, bool colour,
                 tavolib_core::logger::WallClock clock)
    : out_(out), min_(min), max_(max), colour_(colour), clock_(std::move(clock)) {}

std::string Console::format(const Event& event) const {
  ConsoleVisitor visitor;
  event.record(visitor);

  std::string line;
  line.reserve(64 + event.target.size() + visitor.message.size() + visitor.fields.size());
  if (colour_) line += kDim;
  append_timestamp(line, clock_());
  if (colour_) line += kReset;
  line += ' ';
  // The colour table is indexed by the level's numeric value, so its order must follow Level's.
  if (colour_) line += kLevelColours[static_cast<std::size_t>(event.level)];
  fmt::format_to(std::back_inserter(line), "{:>5}", level_name(event.level));
  if (colour_) line += kReset;
  line += ' ';
  if (colour_) line += kDim;
  line += event.target;
  line += ':';
  if (colour_) line += kReset;
  line += ' ';
  line += visitor.message;
  if (visitor.message.empty() && !visitor.fields.empty()) {
    // Each collected field starts with a space; without a message the first one is skipped so the
    // text follows ": " directly.
    line.append(visitor.fields, 1);
  } else {
    line += visitor.fields;
  }
  line += '\n';
  return line;
}

void Console::on_event(const Event& event) {
  if (!at_least(event.level, min_) || !at_least(max_, event.level)) return;
  const std::string line = format(event);
  std::fwrite(line.data(), 1, line.size(), out_);
  // Flushing after every line makes each line visible as soon as it is written.
  std::fflush(out_);
}

bool colour_from_env() {
  const std::optional<std::string> value = env_var("NO_COLOR");
  // NO_COLOR unset, empty, or not valid UTF-8 means colour.
  return !value || value->empty();
}

}  // namespace tavo_embedder_lib::logging
