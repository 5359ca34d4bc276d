#pragma once
// An HTTP/2 client that writes exactly the frames a test builds, for clients that break the
// rules (floods, header lists past the bound, streams past the limit, a client that stops
// reading), and decodes what the server sends back.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "embedderd/http/ip_address.h"
#include "http_test_support.h"

namespace tavo_embedderd::http::testing {

// Frames and header blocks as bytes.
namespace h2 {

inline constexpr std::uint8_t kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kPing = 6,
                              kGoaway = 7, kWindowUpdate = 8, kContinuation = 9;
inline constexpr std::uint8_t kEndStream = 1, kAck = 1, kEndHeaders = 4;
inline constexpr std::uint32_t kProtocolError = 1, kRefusedStream = 7, kEnhanceYourCalm = 11, kCancel = 8;

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream_id,
                  std::string_view payload = {});
// The connection preface and a SETTINGS frame with `settings` (id, value pairs).
std::string preface(std::initializer_list<std::pair<std::uint16_t, std::uint32_t>> settings = {});
std::string window_update(std::uint32_t stream_id, std::uint32_t increment);
std::string rst_stream(std::uint32_t stream_id, std::uint32_t code);
// DATA frames of at most 16 KiB carrying `payload`, the last one with END_STREAM when `end_stream`.
std::string data(std::uint32_t stream_id, std::string_view payload, bool end_stream);
// A header block as HEADERS and as many CONTINUATION frames as 16 KiB frames need.
std::string headers(std::uint32_t stream_id, std::string_view block, bool end_stream);

// HPACK representations, without Huffman coding.
std::string indexed(std::uint32_t index);
// A literal field with a new name, added to the dynamic table when `index`.
std::string literal(std::string_view name, std::string_view value, bool index = false);
// :method, :path, :scheme http and :authority localhost, as literals that are not indexed.
std::string request(std::string_view method, std::string_view path);

}  // namespace h2

class RawH2Client {
 public:
  struct Stream {
    unsigned status = 0;
    std::size_t body_size = 0;
    bool ended = false;  // END_STREAM arrived
    std::optional<std::uint32_t> reset;
  };
  struct Goaway {
    std::uint32_t last_stream_id;
    std::uint32_t code;
  };

  // `receive_buffer`, when set, is the socket's SO_RCVBUF. The server's SETTINGS are
  // acknowledged as they arrive, unless `acknowledge_settings` is false.
  explicit RawH2Client(const SocketAddress& address, int receive_buffer = 0,
                       bool acknowledge_settings = true);
  ~RawH2Client();
  bool connected() const { return static_cast<bool>(fd_); }

  void send(std::string_view bytes);
  // Sends `size` bytes of DATA on `stream_id` as fast as the server's flow-control windows let
  // it, reading what arrives meanwhile; false when a window stays shut past `timeout` or the
  // connection ends first.
  bool send_data(std::uint32_t stream_id, std::size_t size, bool end_stream,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads and decodes until `predicate` holds or the connection ends; false on time-out or end.
  template <class Predicate>
  bool run_until(Predicate predicate, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Reads what has already arrived, without waiting.
  void read_arrived() { step(std::chrono::milliseconds(0)); }
  // Reads until the server closes the connection; false when it stays open past `timeout`.
  bool run_until_closed(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return run_until([] { return false; }, timeout), closed_;
  }

  const std::map<std::uint32_t, Stream>& streams() const { return streams_; }
  const Stream& stream(std::uint32_t id) { return streams_[id]; }
  const std::optional<Goaway>& goaway() const { return goaway_; }
  std::size_t ping_acks() const { return ping_acks_; }
  bool closed() const { return closed_; }

 private:
  // One read of what has arrived within `timeout`; false once the connection has ended.
  bool step(std::chrono::milliseconds timeout);
  void decode();
  void on_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream_id,
                std::string_view payload);

  struct Inflater;
  Fd fd_;
  std::unique_ptr<Inflater> inflater_;
  std::string received_;
  std::string block_;  // a header block waiting for its CONTINUATION frames
  std::uint32_t block_stream_ = 0;
  bool block_ends_stream_ = false;
  std::map<std::uint32_t, Stream> streams_;
  std::optional<Goaway> goaway_;
  std::size_t ping_acks_ = 0;
  // What the server's windows let this side send: the connection's, and per stream what its
  // WINDOW_UPDATEs added less what was sent, on top of the server's initial window.
  std::int64_t connection_window_ = 65535;
  std::int64_t initial_window_ = 65535;
  std::map<std::uint32_t, std::int64_t> stream_credit_;
  bool acknowledge_settings_;
  bool closed_ = false;
};

template <class Predicate>
bool RawH2Client::run_until(Predicate predicate, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline || closed_) return predicate();
    if (!step(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)))
      return predicate();
  }
  return true;
}

}  // namespace tavo_embedderd::http::testing
