/*
 * Pins error_report's text: "Error: " and the outermost message, then, when there are causes, a
 * blank line, "Caused by:" and the causes indented four spaces. A single cause is unnumbered.
 * Several causes are numbered from 0 outermost first, with a message's extra lines aligned under
 * its text.
 */
#include "embedderd/error_report.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace tavo_embedderd {
namespace {

using tavo_embedder_lib::Error;

TEST(ErrorReport, Forms) {
  struct Case {
    Error error;
    const char* report;
  } cases[] = {
      {Error("No embedder models found in ./models"),
       "Error: No embedder models found in ./models\n"},
      {Error::from_os(EADDRINUSE).context("Failed to bind 127.0.0.1:8092"),
       "Error: Failed to bind 127.0.0.1:8092\n\nCaused by:\n    Address already in use (os error 98)\n"},
      {Error("root\nsecond line").context("middle").context("top"),
       "Error: top\n\nCaused by:\n    0: middle\n    1: root\n       second line\n"},
      {Error("one\ntwo").context("top"), "Error: top\n\nCaused by:\n    one\n    two\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_report(c.error), c.report);
}

}  // namespace
}  // namespace tavo_embedderd
