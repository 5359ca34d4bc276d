// The SETTINGS acknowledgements taken out of a client's frames, however the reads split them.
#include "embedderd/http/settings_ack_filter.h"

#include <gtest/gtest.h>

#include <string>

#include "h2_raw_client.h"

namespace tavo_embedderd::http {
namespace {

using namespace testing;

const std::string kAck = h2::frame(h2::kSettings, h2::kAck, 0);
const std::string kSettingsFrame =
    h2::frame(h2::kSettings, 0, 0, std::string("\0\x03\0\0\0\x64", 6));
const std::string kPing = h2::frame(h2::kPing, 0, 0, "12345678");

struct Case {
  const char* name;
  std::string input;
  std::string output;
  std::size_t removed;
};

std::vector<Case> cases() {
  const std::string open_block = h2::frame(h2::kHeaders, 0, 1, "abc");
  const std::string rest_of_block = h2::frame(h2::kContinuation, h2::kEndHeaders, 1, "def");
  // A payload whose bytes look like an acknowledgement.
  const std::string look_alike = h2::frame(h2::kPing, 0, 0, kAck.substr(0, 8));
  const std::string ack_with_payload = h2::frame(h2::kSettings, h2::kAck, 0, std::string(6, '\0'));
  return {
      {"an acknowledgement alone", kAck, "", 1},
      {"between other frames", kSettingsFrame + kAck + kPing, kSettingsFrame + kPing, 1},
      {"two in a row", kAck + kAck + kPing, kPing, 2},
      {"inside a header block it stays", open_block + kAck + rest_of_block,
       open_block + kAck + rest_of_block, 0},
      {"after a header block ends", open_block + rest_of_block + kAck, open_block + rest_of_block,
       1},
      {"with a payload it stays", ack_with_payload + kPing, ack_with_payload + kPing, 0},
      {"a payload that looks like one", look_alike + kAck, look_alike, 1},
  };
}

std::size_t run(detail::SettingsAckFilter& filter, std::string_view part, std::string& out) {
  return filter.filter(part, [&](std::string_view passed) { out.append(passed); });
}

TEST(SettingsAckFilter, TakesOutAcknowledgementsAtEverySplit) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // In one part, in two parts split at every offset, and byte by byte.
    for (std::size_t split = 0; split <= c.input.size(); ++split) {
      SCOPED_TRACE(split);
      detail::SettingsAckFilter filter;
      std::string out;
      std::size_t removed = run(filter, std::string_view(c.input).substr(0, split), out);
      removed += run(filter, std::string_view(c.input).substr(split), out);
      EXPECT_EQ(out, c.output);
      EXPECT_EQ(removed, c.removed);
    }
    detail::SettingsAckFilter filter;
    std::string out;
    std::size_t removed = 0;
    for (char byte : c.input) removed += run(filter, std::string_view(&byte, 1), out);
    EXPECT_EQ(out, c.output);
    EXPECT_EQ(removed, c.removed);
  }
}

}  // namespace
}  // namespace tavo_embedderd::http
