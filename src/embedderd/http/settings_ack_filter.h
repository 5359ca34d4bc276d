#pragma once
// Takes the client's SETTINGS acknowledgements out of the frames an HTTP/2 connection receives.
//
// nghttp2 applies its own SETTINGS when the client acknowledges them, and from then on a stream
// over SETTINGS_MAX_CONCURRENT_STREAMS ends the whole connection; until then it refuses such a
// stream alone with RST_STREAM REFUSED_STREAM. Keeping the acknowledgement from nghttp2 keeps it
// in the second state for good. Only settings that nghttp2 acts on at submission, or not at
// all, may therefore be sent (the stream limit and the header list size).
//
//   SettingsAckFilter filter;
//   std::size_t acks = filter.filter(bytes, [&](std::string_view part) { feed(part); });
//
// The frames start after the connection preface. A frame header split over two reads is held
// back until it is whole; an acknowledgement inside a header block is left in place, so that
// nghttp2 sees the broken block.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tavo_embedderd::http::detail {

class SettingsAckFilter {
 public:
  // Hands every byte of `data` on through `pass` (in order, in one or more parts) except the
  // acknowledgements; returns how many acknowledgements it took out.
  template <class Pass>
  std::size_t filter(std::string_view data, Pass&& pass) {
    std::size_t removed = 0;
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
        return removed;
      }
      const bool was_held = held_ > 0;  // only for the first header of `data`, so `at` is 0
      for (std::size_t i = 0; i < need; ++i)
        head_[held_ + i] = static_cast<std::uint8_t>(data[at + i]);
      held_ = 0;
      const std::size_t length =
          (std::size_t{head_[0]} << 16) | (std::size_t{head_[1]} << 8) | head_[2];
      const std::uint8_t type = head_[3];
      const std::uint8_t flags = head_[4];
      if (type == kSettings && (flags & kAck) != 0 && length == 0 && !in_header_block_) {
        if (at > run) pass(data.substr(run, at - run));
        at += need;
        run = at;
        ++removed;
        continue;
      }
      if (was_held)
        pass(std::string_view(reinterpret_cast<const char*>(head_.data()), kHeader - need));
      at += need;
      payload_left_ = length;
      if (type == kHeaders || type == kPushPromise || type == kContinuation) {
        in_header_block_ = (flags & kEndHeaders) == 0;
      }
    }
    if (at > run) pass(data.substr(run, at - run));
    return removed;
  }

 private:
  static constexpr std::size_t kHeader = 9;
  static constexpr std::uint8_t kHeaders = 0x1, kSettings = 0x4, kPushPromise = 0x5,
                                kContinuation = 0x9;
  static constexpr std::uint8_t kAck = 0x1, kEndHeaders = 0x4;

  std::array<std::uint8_t, kHeader> head_{};
  std::size_t held_ = 0;
  std::size_t payload_left_ = 0;
  bool in_header_block_ = false;
};

}  // namespace tavo_embedderd::http::detail
