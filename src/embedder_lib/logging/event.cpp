/*
 * Renders field values as debug text and routes each field of an Event to the matching
 * FieldVisitor method by visiting the FieldValue variant. Event::record walks the fields in order
 * and then the message, when there is one, so a visitor sees the message after every field.
 */
#include "embedder_lib/logging/event.h"

#include <fmt/format.h>

namespace tavo_embedder_lib::logging {
namespace {

struct DebugRender {
  std::string& out;
  void operator()(std::string_view s) const { fmt::format_to(std::back_inserter(out), "{:?}", s); }
  void operator()(Rendered r) const { out += r.text; }
  void operator()(std::int64_t v) const { fmt::format_to(std::back_inserter(out), "{}", v); }
  void operator()(std::uint64_t v) const { fmt::format_to(std::back_inserter(out), "{}", v); }
  void operator()(double v) const {
    const std::size_t start = out.size();
    fmt::format_to(std::back_inserter(out), "{}", v);
    // Searches only the newly written part: when it has no point, exponent or letter of inf or
    // nan, ".0" is added, so 3.0 first renders as "3" and becomes "3.0", while 1e+20 and inf stay
    // as they are.
    if (out.find_first_of(".eni", start) == std::string::npos) out += ".0";
  }
  void operator()(bool v) const { out += v ? "true" : "false"; }
};

struct Dispatch {
  FieldVisitor& visitor;
  std::string_view name;
  void operator()(std::string_view s) const { visitor.record_str(name, s); }
  // A Rendered value goes to record_debug, never record_str, so visitors find the message there.
  void operator()(Rendered r) const { visitor.record_debug(name, r); }
  void operator()(std::int64_t v) const { visitor.record_i64(name, v); }
  void operator()(std::uint64_t v) const { visitor.record_u64(name, v); }
  void operator()(double v) const { visitor.record_f64(name, v); }
  void operator()(bool v) const { visitor.record_bool(name, v); }
};

}  // namespace

void append_debug(std::string& out, const FieldValue& value) { std::visit(DebugRender{out}, value); }

std::string debug_text(const FieldValue& value) {
  std::string out;
  append_debug(out, value);
  return out;
}

void Event::record(FieldVisitor& visitor) const {
  for (const Field& field : fields) std::visit(Dispatch{visitor, field.name}, field.value);
  if (message) visitor.record_debug("message", Rendered{*message});
}

}  // namespace tavo_embedder_lib::logging
