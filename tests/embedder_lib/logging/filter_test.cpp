/*
 * Tests Filter, which parses a comma-separated spec of bare levels, bare targets and target=level
 * directives, and decides whether an event at a level from a target passes. The cases cover
 * matching, the info fallback when any directive is malformed, the most verbose level the
 * directives allow, and the warning write_ceiling_warning prints. That warning appears when
 * directives ask for levels below the compiled-in WARN ceiling.
 */
#include "embedder_lib/logging/filter.h"

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace tavo_embedder_lib::logging {
namespace {

// A target matches by plain prefix ("x" matches "xy") and the longest match wins.
// "tavo=error,tavo_embedder_lib=trace" lets Trace from tavo_embedder_lib::state through in either
// order. Level names ignore case, spaces are trimmed, a bare target allows Trace, and targets no
// directive matches are rejected.
TEST(Filter, LongestMatchingTargetDecides) {
  struct Case {
    const char* spec;
    Level level;
    const char* target;
    bool passes;
  } cases[] = {
      {"info", Level::Info, "anything", true},
      {"info", Level::Debug, "anything", false},
      {"warn", Level::Info, "tavo_embedderd", false},
      {"WARN", Level::Error, "tavo_embedderd", true},
      {"warn,tavo_embedder_lib=debug", Level::Debug, "tavo_embedder_lib::download", true},
      {"warn,tavo_embedder_lib=debug", Level::Debug, "tavo_embedderd", false},
      {"tavo=error,tavo_embedder_lib=trace", Level::Trace, "tavo_embedder_lib::state", true},
      {"tavo_embedder_lib=trace,tavo=error", Level::Warn, "tavo_embedderd", false},
      {"tavo_embedder_lib::download=off,info", Level::Error, "tavo_embedder_lib::download", false},
      {"tavo_embedder_lib::download=off,info", Level::Error, "tavo_embedder_lib::state", true},
      {"tavo_embedderd", Level::Trace, "tavo_embedderd::usage", true},
      {"tavo_embedderd", Level::Error, "other", false},  // no directive for other targets
      {"error,warn", Level::Warn, "x", true},            // the later of equal targets wins
      {" warn , x = debug ", Level::Debug, "xy", true},
      {"off", Level::Error, "x", false},
      {"", Level::Error, "x", false},
      {",", Level::Error, "x", false},
  };
  for (const Case& c : cases) {
    auto filter = Filter::parse(c.spec);
    ASSERT_TRUE(filter.has_value()) << c.spec;
    EXPECT_EQ(filter->enabled(c.level, c.target), c.passes)
        << c.spec << " / " << level_name(c.level) << " " << c.target;
  }
}

// Any malformed directive makes parse return nothing, and from_env_value then falls back to info;
// an unset variable also gives info. An empty string is different: it parses to a filter that
// passes nothing.
TEST(Filter, AnyMalformedDirectiveMakesTheWholeFilterInfo) {
  for (const char* spec : {"warn,x=loud", "=warn", "x=", "a b", "x=warn=error", "warn,x[span]=debug",
                           "x=info,{y}"}) {
    EXPECT_FALSE(Filter::parse(spec).has_value()) << spec;
    const Filter filter = Filter::from_env_value(std::string(spec));
    EXPECT_TRUE(filter.enabled(Level::Info, "x")) << spec;
    EXPECT_FALSE(filter.enabled(Level::Debug, "x")) << spec;
  }
  const Filter unset = Filter::from_env_value(std::nullopt);
  EXPECT_TRUE(unset.enabled(Level::Info, "x"));
  EXPECT_FALSE(unset.enabled(Level::Debug, "x"));
  EXPECT_FALSE(Filter::from_env_value(std::string("")).enabled(Level::Error, "x"));
}

// A bare target counts as Trace, off counts as nothing, and a spec allowing nothing has no max
// level.
TEST(Filter, MaxLevelIsTheMostVerboseDirective) {
  EXPECT_EQ(Filter::parse("warn,a=debug,b=off")->max_level(), Level::Debug);
  EXPECT_EQ(Filter::parse("a")->max_level(), Level::Trace);
  EXPECT_EQ(Filter::parse("off")->max_level(), std::nullopt);
  EXPECT_EQ(Filter::parse("")->max_level(), std::nullopt);
}

// open_memstream updates data and size only on flush or close, so the stream is closed before the
// text is copied and the buffer freed.
std::string ceiling_warning(const Filter& filter) {
  char* data = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&data, &size);
  write_ceiling_warning(out, filter);
  std::fclose(out);
  std::string text(data, size);
  std::free(data);
  return text;
}

// The unset default of info warns. Offending directives are listed joined by ", " (a=debug and the
// bare b), while specs at WARN or above, off, or empty print nothing.
TEST(Filter, WarnsOnceAboutDirectivesBelowTheStaticCeiling) {
  const std::string info = ceiling_warning(Filter::from_env_value(std::nullopt));
  EXPECT_NE(info.find("info"), std::string::npos) << info;
  EXPECT_NE(info.find("static ceiling is WARN"), std::string::npos) << info;
  const std::string mixed = ceiling_warning(*Filter::parse("warn,a=debug,b"));
  EXPECT_NE(mixed.find("a=debug, b"), std::string::npos) << mixed;
  for (const char* quiet : {"warn", "error,a=warn", "off", ""}) {
    EXPECT_EQ(ceiling_warning(*Filter::parse(quiet)), "") << quiet;
  }
}

}  // namespace
}  // namespace tavo_embedder_lib::logging
