#pragma once
// Takes the client's acknowledgement of our SETTINGS out of the frames an HTTP/2 connection
// receives.
//
// nghttp2 applies its own SETTINGS when the client acknowledges them, and from then on a stream
// over SETTINGS_MAX_CONCURRENT_STREAMS ends the whole connection; until then it refuses such a
// stream alone with RST_STREAM REFUSED_STREAM. Keeping the acknowledgement from nghttp2 keeps it
// in the second state for good. Only settings that nghttp2 acts on at submission, or not at
// all, may therefore be sent (the stream limit and the header list size).
//
//   SettingsAckFilter filter(1);  // one SETTINGS frame sent
//   if (!filter.filter(bytes, [&](std::string_view part) { feed(part); })) end the session;
//
// Only a well-formed acknowledgement is taken out: a SETTINGS frame with the ACK flag, empty, on
// stream 0, outside a header block, after the client's own first SETTINGS frame. Every other
// frame goes on to nghttp2, which answers it as it would without the filter (a misplaced or
// malformed acknowledgement ends the session with PROTOCOL_ERROR or FRAME_SIZE_ERROR).
//
// An acknowledgement beyond those due would end the session in nghttp2 too, but nghttp2, never
// having seen the ones taken out, would take it as the one due. The filter therefore stops at
// it: the frames before it go on, it and everything after it, in this call and in later ones, do
// not, and the caller ends the session with PROTOCOL_ERROR.
//
// The frames start after the connection preface. A frame header split over two reads is held
// back until it is whole.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tavo_embedderd::http::detail {

class SettingsAckFilter {
 public:
  // `due`: the acknowledgements the client owes, one per SETTINGS frame sent to it.
  explicit SettingsAckFilter(std::size_t due) : due_(due) {}

  // Hands every byte of `data` on through `pass` (in order, in one or more parts) except the
  // acknowledgements due. False once an acknowledgement beyond them has come: nothing from it on
  // is handed on.
  template <class Pass>
  bool filter(std::string_view data, Pass&& pass) {
    if (stopped_) return false;
    std::size_t run = 0;  // start of the bytes not yet handed on
    std::size_t at = 0;
    while (at < data.size()) {
      if (payload_left_ > 0) {
        const std::size_t n = std::min(payload_left_, data.size() - at);
        payload_left_ -= n;
        at += n;
        continue;
      }
      const std::size_t need = kHeader - held_;
      if (data.size() - at < need) {
        if (at > run) pass(data.substr(run, at - run));
        for (std::size_t i = at; i < data.size(); ++i)
          head_[held_++] = static_cast<std::uint8_t>(data[i]);
        return true;
      }
      const bool was_held = held_ > 0;  // only for the first header of `data`, so `at` is 0
      for (std::size_t i = 0; i < need; ++i)
        head_[held_ + i] = static_cast<std::uint8_t>(data[at + i]);
      held_ = 0;
      const std::size_t length =
          (std::size_t{head_[0]} << 16) | (std::size_t{head_[1]} << 8) | head_[2];
      const std::uint8_t type = head_[3];
      const std::uint8_t flags = head_[4];
      // The reserved bit is not part of the stream id.
      const std::uint32_t stream = (std::uint32_t{head_[5] & 0x7fu} << 24) |
                                   (std::uint32_t{head_[6]} << 16) |
                                   (std::uint32_t{head_[7]} << 8) | head_[8];
      const bool ack = type == kSettings && (flags & kAck) != 0;
      if (ack && length == 0 && stream == 0 && !in_header_block_ && settings_seen_) {
        if (at > run) pass(data.substr(run, at - run));
        if (due_ == 0) {
          stopped_ = true;
          return false;
        }
        --due_;
        at += need;
        run = at;
        continue;
      }
      if (was_held)
        pass(std::string_view(reinterpret_cast<const char*>(head_.data()), kHeader - need));
      at += need;
      payload_left_ = length;
      if (type == kSettings && !ack) settings_seen_ = true;
      if (type == kHeaders || type == kPushPromise || type == kContinuation) {
        in_header_block_ = (flags & kEndHeaders) == 0;
      }
    }
    if (at > run) pass(data.substr(run, at - run));
    return true;
  }

 private:
  static constexpr std::size_t kHeader = 9;
  static constexpr std::uint8_t kHeaders = 0x1, kSettings = 0x4, kPushPromise = 0x5,
                                kContinuation = 0x9;
  static constexpr std::uint8_t kAck = 0x1, kEndHeaders = 0x4;

  std::array<std::uint8_t, kHeader> head_{};
  std::size_t held_ = 0;
  std::size_t payload_left_ = 0;
  std::size_t due_;
  bool in_header_block_ = false;
  // The client's own SETTINGS frame, the first it must send, has come.
  bool settings_seen_ = false;
  bool stopped_ = false;
};

}  // namespace tavo_embedderd::http::detail
