#pragma once
// Parsing one HTTP/1.1 request with Beast's parser into storage that a connection keeps across
// its requests: the request line and header fields are copied into one text buffer, the body
// into one string, so that a request allocates nothing once the buffers have grown. Includes
// Beast: only for the HTTP/1.1 connection's .cpp.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/basic_parser.hpp>

#include "embedderd/http/message.h"
#include "embedderd/http/rpc_route.h"

namespace tavo_embedderd::http::detail {

// The most bytes a request head may take: the request line, the header fields and the empty line
// that ends the head, from the request's first byte through that line's LF.
inline constexpr std::size_t kHeadLimit = 8 * 1024;

// What one request carried. `clear()` starts the next request and keeps every capacity.
class RequestStore {
 public:
  void clear();

  std::string_view method() const { return text(method_); }
  std::string_view target() const { return text(target_); }
  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  unsigned version() const { return version_; }
  // Whether the first Expect field asks for "100-continue".
  bool expects_continue() const { return expects_continue_; }
  // The header fields in arrival order; the views live until the next clear().
  std::span<const HttpHeader> headers();
  std::string& body() { return body_; }

 private:
  friend class RequestParser;
  struct Piece {
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
  };

  Piece keep(std::string_view bytes);
  std::string_view text(Piece piece) const { return std::string_view(text_).substr(piece.offset, piece.size); }

  std::string text_;
  Piece method_;
  Piece target_;
  std::vector<std::pair<Piece, Piece>> fields_;
  std::vector<HttpHeader> headers_;
  std::string body_;
  unsigned version_ = 11;
  bool expects_continue_ = false;
  bool expect_seen_ = false;
};

// A parser for one request (Beast parsers do not restart); it clears `store` and fills it.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(RequestStore& store);

  // put(), but for the head: the head must end within kHeadLimit bytes of the request's first
  // byte, else header_limit, however the bytes were split between calls. (Beast's own limit
  // counts only what one call was given past what earlier calls consumed, so the same head
  // could pass or fail depending on the reads.) The head must also name its host as HTTP/1.1
  // requires: one Host field, which an HTTP/1.1 request may not leave out; else bad_field.
  std::size_t feed(boost::asio::const_buffer bytes, boost::beast::error_code& ec);

  // The body length the head declared (Content-Length), also when it was over the body limit,
  // where Beast stops before the head counts as done.
  std::optional<std::uint64_t> declared_length() const { return declared_length_; }

  // The room a chunked body takes once it outgrows kGrowInPlace: the body limit.
  void room_for_unknown(std::size_t bytes) { room_for_unknown_ = bytes; }

  // The request named a transfer coding other than chunked alone: it cannot be framed here.
  bool unsupported_coding() const { return unsupported_coding_; }

  // Whether the connection may carry another request after this one: as the request asks, but
  // never after an HTTP/1.0 request with Transfer-Encoding, a framing that HTTP/1.0 does not have
  // (RFC 9112 6.1: the request is served, then the connection closes).
  bool keeps_connection() const { return keep_alive() && !(chunked() && store_.version() < 11); }

  // For put() asking for more inside a chunked body, with `unparsed` the bytes it left: whether
  // they hold a chunk-size line whose quoted extension value is still open at the line's end.
  // Beast reads such a value on past the line, waiting for a closing quote that may never come,
  // and charges the chunk's size against the body limit again each time it looks.
  bool chunk_line_unterminated(std::string_view unparsed) const;

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                       error_code&) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field name, string_view name_string, string_view value,
                     error_code&) override;
  void on_header_impl(error_code& ec) override;
  // A body of declared length gets its room from the connection, once the budget has charged it
  // (reserve_charged_body); one of unknown length grows (on_chunk_body_impl).
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code&) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override;
  void on_finish_impl(error_code&) override {}

  RequestStore& store_;
  std::size_t room_for_unknown_ = 0;
  bool unsupported_coding_ = false;
  // Bytes of the head consumed so far, and the Host fields among its header fields.
  std::size_t head_bytes_ = 0;
  unsigned host_fields_ = 0;
  std::optional<std::uint64_t> declared_length_;

  bool names_host_as_required() const;
};

}  // namespace tavo_embedderd::http::detail
