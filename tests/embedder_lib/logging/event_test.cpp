/*
 * Tests how an Event yields its message text and field text, and that the logging macros skip work
 * when a level is compiled out or no pipeline is installed. message_of builds a Warn Event from
 * fields and an optional message, records it into a MessageVisitor and returns the message it
 * kept.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "embedder_lib/logging/log.h"
#include "embedder_lib/logging/tavo_log_layer.h"

namespace tavo_embedder_lib::logging {
namespace {

std::string message_of(std::initializer_list<Field> fields, std::optional<std::string_view> message) {
  MessageVisitor visitor;
  Event{Level::Warn, "t", std::span(fields.begin(), fields.size()), message}.record(visitor);
  return visitor.message;
}

// An explicit message wins, then a field named message, then the first non-text field as
// name=value. Text-only fields give "", so {"name","x"},{"a",1},{"b",2} gives "a=1".
TEST(MessageVisitor, MessageFieldWinsElseFirstNonTextField) {
  EXPECT_EQ(message_of({}, "formatted text"), "formatted text");
  EXPECT_EQ(message_of({{"count", 3}}, std::nullopt), "count=3");
  EXPECT_EQ(message_of({{"name", "text only"}}, std::nullopt), "");
  EXPECT_EQ(message_of({{"name", "x"}, {"a", 1}, {"b", 2}}, std::nullopt), "a=1");
  EXPECT_EQ(message_of({{"count", 3}}, "the message"), "the message");
  EXPECT_EQ(message_of({{"message", "as text"}}, std::nullopt), "as text");
  EXPECT_EQ(message_of({{"ratio", 2.0}, {"message", "m"}}, std::nullopt), "m");
}

// Whole doubles keep a decimal point, very large ones use an exponent, strings are quoted with
// quotes and newlines escaped, and Rendered text passes unchanged.
TEST(FieldDebugRendering, ByKind) {
  struct Case {
    FieldValue value;
    std::string rendered;
  } cases[] = {
      {std::int64_t{-3}, "-3"},
      {std::uint64_t{18446744073709551615u}, "18446744073709551615"},
      {2.0, "2.0"},
      {0.25, "0.25"},
      {1e300, "1e+300"},
      {true, "true"},
      {std::string_view("a \"q\"\n"), R"("a \"q\"\n")"},
      {Rendered{"as is"}, "as is"},
  };
  for (const Case& c : cases) EXPECT_EQ(debug_text(c.value), c.rendered);
}

// The static_assert shows Info is compiled out while Warn and Error are in. The Info, Debug and
// Trace macros must therefore not evaluate their arguments, which touch counts, even inside a
// field list.
TEST(CallSites, BelowTheCeilingArgumentsAreNeverEvaluated) {
  int evaluated = 0;
  auto touch = [&] { return ++evaluated; };
  TAVO_INFO("t", "{}", touch());
  TAVO_DEBUG("t", "{}", touch());
  TAVO_TRACE("t", "{}", touch());
  TAVO_INFO_WITH("t", ({"n", touch()}), "{}", touch());
  TAVO_DEBUG_WITH("t", ({"n", touch()}));
  EXPECT_EQ(evaluated, 0);
  static_assert(!compiled_in(Level::Info) && compiled_in(Level::Warn) && compiled_in(Level::Error));
}

// Warn and Error are compiled in, yet with no pipeline enabled is false, so these macros must
// still skip their arguments.
TEST(CallSites, BeforeInstallationEventsAreDropped) {
  // This process never installs a pipeline (init_tracing runs only in child processes).
  int evaluated = 0;
  auto touch = [&] { return ++evaluated; };
  EXPECT_FALSE(enabled(Level::Error, "t"));
  TAVO_WARN("t", "{}", touch());
  TAVO_ERROR_WITH("t", ({"n", touch()}), "{}", touch());
  EXPECT_EQ(evaluated, 0);
  emit(Level::Error, "t", "nothing installed");  // must not crash
}

}  // namespace
}  // namespace tavo_embedder_lib::logging
