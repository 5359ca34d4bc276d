/*
 * Builds HTTP/2 frames and HPACK header blocks byte by byte and drives a client that sends them
 * over one TCP socket. step reads into received_, decode cuts complete frames off its front, and
 * on_frame records per-stream status, body size, end and reset, plus GOAWAY, ping acks and the
 * flow-control windows that send_data spends. Header fragments collect in block_ and are inflated
 * only at END_HEADERS, keeping the HPACK decoder's table in step with the server.
 */
#include "h2_raw_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>

namespace tavo_embedderd::http::testing {

namespace h2 {

namespace {

// Appends the value big-endian, most significant byte first.
void put32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((value >> shift) & 0xff));
}

// An HPACK integer with an N-bit prefix; `first` holds the representation's leading bits.
std::string integer(std::uint32_t value, int prefix_bits, std::uint8_t first) {
  // With prefix N, values below 2^N-1 fit in the first byte. For example, 300 with a 7-bit prefix
  // gives 0x7f, then 173 as 45|0x80, then 1.
  const std::uint32_t limit = (1u << prefix_bits) - 1;
  std::string out;
  // Strictly less: a value equal to the limit must use the continuation form, or it would read as
  // "more follows".
  if (value < limit) {
    out.push_back(static_cast<char>(first | value));
    return out;
  }
  out.push_back(static_cast<char>(first | limit));
  value -= limit;
  while (value >= 128) {
    out.push_back(static_cast<char>((value & 127) | 128));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
  return out;
}

// The length uses a 7-bit prefix with the H bit clear, so the text follows raw, not Huffman-coded.
std::string string_literal(std::string_view text) {
  return integer(text.size(), 7, 0).append(text);
}

}  // namespace

// A 9-byte head: a 24-bit payload length, type, flags and a 32-bit stream id, then the payload.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream_id,
                  std::string_view payload) {
  std::string out;
  const auto length = static_cast<std::uint32_t>(payload.size());
  out.push_back(static_cast<char>(length >> 16));
  out.push_back(static_cast<char>((length >> 8) & 0xff));
  out.push_back(static_cast<char>(length & 0xff));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  put32(out, stream_id);
  return out.append(payload);
}

// The client magic string, then one SETTINGS frame on stream 0 with a 6-byte entry per pair; no
// pairs give an empty SETTINGS frame.
std::string preface(std::initializer_list<std::pair<std::uint16_t, std::uint32_t>> settings) {
  std::string payload;
  for (const auto& [id, value] : settings) {
    payload.push_back(static_cast<char>(id >> 8));
    payload.push_back(static_cast<char>(id & 0xff));
    put32(payload, value);
  }
  return std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + frame(kSettings, 0, 0, payload);
}

std::string window_update(std::uint32_t stream_id, std::uint32_t increment) {
  std::string payload;
  put32(payload, increment);
  return frame(kWindowUpdate, 0, stream_id, payload);
}

std::string rst_stream(std::uint32_t stream_id, std::uint32_t code) {
  std::string payload;
  put32(payload, code);
  return frame(kRstStream, 0, stream_id, payload);
}

// The do-while still emits one frame for an empty payload, carrying END_STREAM if asked. 40000
// bytes become frames of 16384, 16384 and 7232, with only the last one ending the stream.
std::string data(std::uint32_t stream_id, std::string_view payload, bool end_stream) {
  constexpr std::size_t kFrame = 16384;
  std::string out;
  do {
    const std::string_view part = payload.substr(0, kFrame);
    payload.remove_prefix(part.size());
    out += frame(kData, payload.empty() && end_stream ? kEndStream : 0, stream_id, part);
  } while (!payload.empty());
  return out;
}

// END_STREAM rides on the HEADERS frame, but END_HEADERS goes only on the last fragment; an empty
// block is one HEADERS frame carrying both.
std::string headers(std::uint32_t stream_id, std::string_view block, bool end_stream) {
  constexpr std::size_t kFrame = 16384;
  std::string out;
  bool first = true;
  do {
    const std::string_view part = block.substr(0, kFrame);
    block.remove_prefix(part.size());
    const std::uint8_t last = block.empty() ? kEndHeaders : 0;
    if (first) {
      out += frame(kHeaders, static_cast<std::uint8_t>(last | (end_stream ? kEndStream : 0)),
                   stream_id, part);
    } else {
      out += frame(kContinuation, last, stream_id, part);
    }
    first = false;
  } while (!block.empty());
  return out;
}

std::string indexed(std::uint32_t index) {
  return integer(index, 7, 0x80);
}

std::string literal(std::string_view name, std::string_view value, bool index) {
  // 0x40 is a literal with incremental indexing and 0x00 is one without indexing; both leave the
  // name index zero, so the name follows as a string.
  std::string out(1, static_cast<char>(index ? 0x40 : 0x00));
  return out.append(string_literal(name)).append(string_literal(value));
}

std::string request(std::string_view method, std::string_view path) {
  return literal(":method", method) + literal(":path", path) + literal(":scheme", "http") +
         literal(":authority", "localhost");
}

}  // namespace h2

// Owns one nghttp2 HPACK decoder for the connection; its dynamic table carries over between
// blocks, so every block must be fed once and in order.
struct RawH2Client::Inflater {
  nghttp2_hd_inflater* inflater = nullptr;
  Inflater() { nghttp2_hd_inflate_new(&inflater); }
  ~Inflater() { nghttp2_hd_inflate_del(inflater); }

  // The :status of a response header block; 0 when there is none or the block is broken.
  unsigned status(std::string_view block) {
    unsigned status = 0;
    auto* in = reinterpret_cast<std::uint8_t*>(const_cast<char*>(block.data()));
    std::size_t left = block.size();
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      // The last argument says the whole block is here; each call emits at most one field.
      const ssize_t n = nghttp2_hd_inflate_hd2(inflater, &nv, &flags, in, left, 1);
      if (n < 0) return 0;
      in += n;
      left -= static_cast<std::size_t>(n);
      if (flags & NGHTTP2_HD_INFLATE_EMIT) {
        const std::string_view name(reinterpret_cast<const char*>(nv.name), nv.namelen);
        // A later :status in the same block overwrites an earlier one.
        if (name == ":status")
          status = static_cast<unsigned>(
              std::stoul(std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen)));
      }
      if (flags & NGHTTP2_HD_INFLATE_FINAL) {
        nghttp2_hd_inflate_end_headers(inflater);
        return status;
      }
      // No bytes used and no field emitted means no progress, so stop instead of looping forever.
      if (n == 0 && (flags & NGHTTP2_HD_INFLATE_EMIT) == 0) return 0;
    }
  }
};

// If connect fails, fd_ stays empty and connected() reports false. The 5 s send timeout keeps a
// send to a server that stops reading from blocking forever.
RawH2Client::RawH2Client(const SocketAddress& address, int receive_buffer,
                         bool acknowledge_settings)
    : inflater_(std::make_unique<Inflater>()), acknowledge_settings_(acknowledge_settings) {
  sockaddr_storage storage;
  const socklen_t length = address.to_sockaddr(storage);
  Fd fd(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  timeval timeout{5, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  // Each frame leaves as it is sent, as HTTP/2 clients send.
  const int on = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // Before connecting, so that the window the client offers is small from the start.
  if (receive_buffer > 0)
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&storage), length) == 0)
    fd_ = std::move(fd);
}

RawH2Client::~RawH2Client() = default;

void RawH2Client::send(std::string_view bytes) {
  send_all(fd_, bytes);
}

// The usable window is the smaller of the connection window and the initial window plus this
// stream's credit. With 65535 for both, 100000 bytes go out as three frames of 16384 and one of
// 16383, then the loop waits for WINDOW_UPDATEs. After each frame, whatever has arrived is read,
// so updates, resets and GOAWAY are seen meanwhile.
bool RawH2Client::send_data(std::uint32_t stream_id, std::size_t size, bool end_stream,
                            std::chrono::milliseconds timeout) {
  constexpr std::size_t kFrame = 16384;
  static const std::string filler(kFrame, 'd');
  // A std::map reference stays valid while on_frame adds entries, so increments credited to this
  // stream show up here.
  std::int64_t& credit = stream_credit_[stream_id];
  auto window = [&] { return std::min(connection_window_, initial_window_ + credit); };
  do {
    if (window() <= 0 && !run_until([&] { return window() > 0; }, timeout)) return false;
    const std::size_t n = std::min({size, kFrame, static_cast<std::size_t>(window())});
    size -= n;
    connection_window_ -= static_cast<std::int64_t>(n);
    credit -= static_cast<std::int64_t>(n);
    send(h2::frame(h2::kData, size == 0 && end_stream ? h2::kEndStream : 0, stream_id,
                   std::string_view(filler).substr(0, n)));
    read_arrived();
  } while (size != 0);
  return !closed_;
}

// The wait is capped at 100 ms, so run_until rechecks its predicate and deadline often. A poll
// error returns false without marking the connection closed. Only recv returning 0 or an error
// sets closed_.
bool RawH2Client::step(std::chrono::milliseconds timeout) {
  pollfd p{fd_.get(), POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(std::min<long>(timeout.count(), 100)));
  if (ready < 0) return false;
  if (ready == 0) return true;
  char chunk[65536];
  const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  received_.append(chunk, static_cast<std::size_t>(n));
  decode();
  return true;
}

// Handles every complete frame at the front of received_; a partial frame stays until more bytes
// arrive. The buffer is erased once, after the loop, so the views given to on_frame stay valid.
void RawH2Client::decode() {
  std::size_t at = 0;
  while (received_.size() - at >= 9) {
    const auto* head = reinterpret_cast<const unsigned char*>(received_.data() + at);
    const std::size_t length = (std::size_t{head[0]} << 16) | (std::size_t{head[1]} << 8) | head[2];
    if (received_.size() - at < 9 + length) break;
    const std::uint32_t stream_id =
        ((std::uint32_t{head[5]} << 24) | (std::uint32_t{head[6]} << 16) |
         (std::uint32_t{head[7]} << 8) | head[8]) &
        0x7fffffffu;
    on_frame(head[3], head[4], stream_id, std::string_view(received_).substr(at + 9, length));
    at += 9 + length;
  }
  received_.erase(0, at);
}

void RawH2Client::on_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream_id,
                           std::string_view payload) {
  auto be32 = [](std::string_view p) {
    const auto* b = reinterpret_cast<const unsigned char*>(p.data());
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
           b[3];
  };
  switch (type) {
    case h2::kHeaders:
    case h2::kContinuation:
      // Only HEADERS opens a block and records its stream and END_STREAM flag; CONTINUATION frames
      // just append to the open block.
      if (type == h2::kHeaders) {
        block_.clear();
        block_stream_ = stream_id;
        block_ends_stream_ = (flags & h2::kEndStream) != 0;
      }
      block_.append(payload);
      if (flags & h2::kEndHeaders) {
        Stream& stream = streams_[block_stream_];
        // A block without :status, such as trailers, keeps the status already recorded.
        if (const unsigned status = inflater_->status(block_); status != 0) stream.status = status;
        if (block_ends_stream_) stream.ended = true;
      }
      break;
    case h2::kData:
      streams_[stream_id].body_size += payload.size();
      if (flags & h2::kEndStream) streams_[stream_id].ended = true;
      break;
    case h2::kRstStream:
      if (payload.size() >= 4) streams_[stream_id].reset = be32(payload);
      break;
    case h2::kSettings:
      // An acknowledgement carries no settings and needs no reply.
      if (flags & h2::kAck) break;
      for (std::size_t at = 0; at + 6 <= payload.size(); at += 6) {
        const auto id = (static_cast<unsigned>(static_cast<unsigned char>(payload[at])) << 8) |
                        static_cast<unsigned char>(payload[at + 1]);
        // Replacing the initial window changes every stream's window at once, since send_data adds
        // each stream's credit to it.
        if (id == 0x4 /*INITIAL_WINDOW_SIZE*/) initial_window_ = be32(payload.substr(at + 2));
      }
      // A test can withhold the acknowledgement, so the server's settings are never confirmed.
      if (acknowledge_settings_) send(h2::frame(h2::kSettings, h2::kAck, 0));
      break;
    case h2::kWindowUpdate:
      if (payload.size() >= 4) {
        // Stream 0 raises the connection window; any other stream adds to that stream's credit.
        const std::int64_t increment = be32(payload) & 0x7fffffffu;
        if (stream_id == 0) {
          connection_window_ += increment;
        } else {
          stream_credit_[stream_id] += increment;
        }
      }
      break;
    case h2::kPing:
      // Only PING acknowledgements are counted; pings from the server go unanswered.
      if (flags & h2::kAck) ++ping_acks_;
      break;
    case h2::kGoaway:
      if (payload.size() >= 8)
        goaway_ = Goaway{be32(payload) & 0x7fffffffu, be32(payload.substr(4))};
      break;
    default:
      break;
  }
}

}  // namespace tavo_embedderd::http::testing
