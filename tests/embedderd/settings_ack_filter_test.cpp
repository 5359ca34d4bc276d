// The SETTINGS acknowledgement taken out of a client's frames, however the reads split them: only
// a well-formed one, only the one due, and nothing after one too many.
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
  bool stops;  // an acknowledgement beyond the one due came: nothing after it is handed on
};

std::vector<Case> cases() {
  const std::string open_block = h2::frame(h2::kHeaders, 0, 1, "abc");
  const std::string rest_of_block = h2::frame(h2::kContinuation, h2::kEndHeaders, 1, "def");
  const std::string request = h2::frame(h2::kHeaders, h2::kEndHeaders | h2::kEndStream, 1, "ghi");
  // A payload whose bytes look like an acknowledgement.
  const std::string look_alike = h2::frame(h2::kPing, 0, 0, kAck.substr(0, 8));
  const std::string ack_with_payload = h2::frame(h2::kSettings, h2::kAck, 0, std::string(6, '\0'));
  const std::string ack_on_stream = h2::frame(h2::kSettings, h2::kAck, 5);
  // Stream 0 once the reserved bit is set aside.
  std::string ack_reserved_bit = kAck;
  ack_reserved_bit[5] = '\x80';
  const std::string s = kSettingsFrame;
  return {
      {"the one due", s + kAck, s, false},
      {"between other frames", s + kPing + kAck + kPing, s + kPing + kPing, false},
      {"with the reserved bit of the stream id", s + ack_reserved_bit + kPing, s + kPing, false},
      {"after a header block ends", s + open_block + rest_of_block + kAck, s + open_block + rest_of_block,
       false},
      {"a payload that looks like one", s + look_alike + kAck, s + look_alike, false},
      // Not well-formed, or out of place: nghttp2 sees it and ends the session.
      {"before the client's SETTINGS", kAck + s + kPing, kAck + s + kPing, false},
      {"on a stream", s + ack_on_stream + kPing, s + ack_on_stream + kPing, false},
      {"with a payload", s + ack_with_payload + kPing, s + ack_with_payload + kPing, false},
      {"inside a header block", s + open_block + kAck + rest_of_block, s + open_block + kAck + rest_of_block,
       false},
      {"a malformed one after the one due", s + kAck + ack_on_stream, s + ack_on_stream, false},
      // One too many: the frames before it go on, nothing from it on does.
      {"a second one", s + request + kAck + kPing + kAck + request + kPing, s + request + kPing, true},
      {"two in a row", s + kAck + kAck + kPing, s, true},
  };
}

// Feeds `parts` in turn, then a PING in one more call (which must not come through after a
// stop); what came through and whether the filter stopped.
std::pair<std::string, bool> run(const std::vector<std::string_view>& parts) {
  detail::SettingsAckFilter filter(1);
  std::string out;
  bool within = true;
  for (const std::string_view part : parts) {
    within = filter.filter(part, [&](std::string_view passed) { out.append(passed); }) && within;
  }
  const bool later = filter.filter(kPing, [&](std::string_view passed) { out.append(passed); });
  EXPECT_EQ(later, within);
  return {out, !within};
}

TEST(SettingsAckFilter, TakesOutOnlyTheAcknowledgementDueAtEverySplit) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::string expected = c.output + (c.stops ? "" : kPing);
    const std::string_view input = c.input;
    // In one part, in two parts split at every offset, and byte by byte.
    for (std::size_t split = 0; split <= input.size(); ++split) {
      SCOPED_TRACE(split);
      EXPECT_EQ(run({input.substr(0, split), input.substr(split)}), std::pair(expected, c.stops));
    }
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < input.size(); ++i) bytes.push_back(input.substr(i, 1));
    EXPECT_EQ(run(bytes), std::pair(expected, c.stops));
  }
}

}  // namespace
}  // namespace tavo_embedderd::http
