#include "embedderd/http/request_parser.h"

#include "embedderd/http/body_storage.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string_view>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

namespace tavo_embedderd::http::detail {

namespace bhttp = boost::beast::http;

namespace {

bool is_token_char(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// What a Transfer-Encoding value names.
enum class Codings { ChunkedAlone, Other, Malformed };

// Reads a Transfer-Encoding value whole: codings separated by commas (empty elements allowed),
// each a token with any parameters `; name=value`, the value a token or a quoted string.
Codings read_codings(std::string_view value) {
  std::size_t at = 0;
  const auto skip_space = [&] {
    while (at < value.size() && (value[at] == ' ' || value[at] == '\t')) ++at;
  };
  const auto token = [&] {
    const std::size_t start = at;
    while (at < value.size() && is_token_char(value[at])) ++at;
    return value.substr(start, at - start);
  };
  // A quoted string: any byte but the controls (HTAB aside) and DEL, a backslash taking the next
  // byte as it is.
  const auto quoted_string = [&] {
    for (++at; at < value.size(); ++at) {
      const bool escaped = value[at] == '\\';
      if (escaped && ++at == value.size()) return false;
      const auto byte = static_cast<unsigned char>(value[at]);
      if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return false;
      if (!escaped && byte == '"') {
        ++at;
        return true;
      }
    }
    return false;
  };
  std::size_t codings = 0;
  bool chunked_alone = true;
  for (;;) {
    skip_space();
    if (at < value.size() && value[at] != ',') {
      const auto name = token();
      if (name.empty()) return Codings::Malformed;
      ++codings;
      chunked_alone = chunked_alone && boost::beast::iequals(name, "chunked");
      for (;;) {
        skip_space();
        if (at == value.size() || value[at] != ';') break;
        ++at;
        skip_space();
        if (token().empty()) return Codings::Malformed;
        skip_space();
        if (at == value.size() || value[at] != '=') return Codings::Malformed;
        ++at;
        skip_space();
        const bool read = at < value.size() && value[at] == '"' ? quoted_string() : !token().empty();
        if (!read) return Codings::Malformed;
        chunked_alone = false;  // chunked takes no parameters
      }
    }
    if (at == value.size()) break;
    if (value[at] != ',') return Codings::Malformed;
    ++at;
  }
  return codings == 1 && chunked_alone ? Codings::ChunkedAlone : Codings::Other;
}

}  // namespace

void RequestStore::clear() {
  text_.clear();
  method_ = {};
  target_ = {};
  fields_.clear();
  headers_.clear();
  body_.clear();
  version_ = 11;
  expects_continue_ = false;
  expect_seen_ = false;
}

RequestStore::Piece RequestStore::keep(std::string_view bytes) {
  // The parser's header limit keeps the whole text far below 4 GiB.
  const Piece piece{static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(bytes.size())};
  text_.append(bytes);
  return piece;
}

std::span<const HttpHeader> RequestStore::headers() {
  if (headers_.size() != fields_.size()) {
    headers_.clear();
    for (const auto& [name, value] : fields_) headers_.push_back({text(name), text(value)});
  }
  return headers_;
}

RequestParser::RequestParser(RequestStore& store) : store_(store) {
  store_.clear();
  // The head's bound is feed()'s; Beast's never comes first.
  header_limit(std::numeric_limits<std::uint32_t>::max());
}

std::size_t RequestParser::feed(boost::asio::const_buffer bytes, error_code& ec) {
  if (is_header_done()) return put(bytes, ec);
  // Beast consumes the request line and whole field lines as they come and waits on the rest,
  // so what it has consumed plus what it is given now is the head so far.
  const std::size_t room = kHeadLimit - head_bytes_;
  const std::size_t given = std::min(bytes.size(), room);
  const std::size_t used = put(boost::asio::const_buffer(bytes.data(), given), ec);
  head_bytes_ += used;
  if (ec == bhttp::error::need_more && given == room) ec = bhttp::error::header_limit;  // no end within the bound
  // A declared length over the body limit ends the head before on_header_impl could look.
  if (ec == bhttp::error::body_limit && !names_host_as_required()) ec = bhttp::error::bad_field;
  return used;
}

void RequestParser::on_request_impl(bhttp::verb, string_view method, string_view target, int version,
                                    error_code&) {
  store_.method_ = store_.keep(method);
  store_.target_ = store_.keep(target);
  store_.version_ = static_cast<unsigned>(version);
}

void RequestParser::on_field_impl(bhttp::field name, string_view name_string, string_view value, error_code& ec) {
  // Fields after a chunked body are trailer fields, not header fields: the route never sees them.
  // (The parser still acts on a Connection field among them, which can only end the connection,
  // and refuses framing fields there.)
  if (is_header_done()) return;
  // The parser itself refuses a second Transfer-Encoding field after chunked and one beside
  // Content-Length, but takes any other coding as no framing at all, so that the body would be
  // read as the next request; and it reads the value only up to the first byte out of place
  // ("chunked gzip" is chunked to it). Only chunked, alone, is ours, and only when the parser
  // frames the body as chunked too.
  if (name == bhttp::field::transfer_encoding) {
    const Codings codings = read_codings(value);
    if (codings != Codings::ChunkedAlone || !chunked()) {
      unsupported_coding_ = codings == Codings::Other;  // else 400, a malformed field
      ec = bhttp::error::bad_transfer_encoding;
      return;
    }
  }
  if (name == bhttp::field::host) ++host_fields_;
  if (name == bhttp::field::content_length) {
    // Beast has checked the value: digits, or a list of equal ones.
    std::uint64_t length = 0;
    std::from_chars(value.data(), value.data() + value.size(), length);
    declared_length_ = length;
  }
  if (name == bhttp::field::expect && !store_.expect_seen_) {
    store_.expect_seen_ = true;
    store_.expects_continue_ = boost::beast::iequals(value, "100-continue");
  }
  const auto kept_name = store_.keep(name_string);
  const auto kept_value = store_.keep(value);
  store_.fields_.emplace_back(kept_name, kept_value);
}

// RFC 9112 3.2: an HTTP/1.1 request names its host once; no request names it twice.
bool RequestParser::names_host_as_required() const {
  return host_fields_ == 1 || (host_fields_ == 0 && store_.version_ < 11);
}

void RequestParser::on_header_impl(error_code& ec) {
  if (!names_host_as_required()) ec = bhttp::error::bad_field;
}

bool RequestParser::chunk_line_unterminated(std::string_view unparsed) const {
  if (!chunked() || !is_header_done()) return false;
  // The parser leaves the end of the chunk before (CRLF) with the line.
  if (unparsed.starts_with("\r\n")) unparsed.remove_prefix(2);
  // The line ends at its first CR; a quoted string may hold no CR, escaped or not.
  const std::size_t end = std::min(unparsed.find('\r'), unparsed.size());
  if (end == unparsed.size()) return false;  // the line goes on
  bool quoted = false;
  for (std::size_t i = 0; i < end; ++i) {
    if (!quoted) {
      quoted = unparsed[i] == '"';
    } else if (unparsed[i] == '\\') {
      ++i;
    } else {
      quoted = unparsed[i] != '"';
    }
  }
  return quoted;
}

std::size_t RequestParser::on_body_impl(string_view body, error_code&) {
  store_.body_.append(body.data(), body.size());
  return body.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code&) {
  // See kGrowInPlace.
  std::string& kept = store_.body_;
  if (kept.size() + body.size() > std::max(kept.capacity(), kGrowInPlace) && room_for_unknown_ > kept.capacity()) {
    reserve_body(kept, room_for_unknown_);
  }
  store_.body_.append(body.data(), body.size());
  return body.size();
}

}  // namespace tavo_embedderd::http::detail
