/*
 * Writes an HTTP/1.x response head into a caller's string, clearing it first so its capacity
 * carries over between answers. The status line is built digit by digit from the version and
 * status, with Beast's reason phrase. Then come the answer's own fields in order, Content-Length
 * when set, a Connection field only where it differs from the version's default, and the blank
 * line.
 */
#include "embedderd/http/response_head.h"

#include <charconv>
#include <ostream>  // Boost's string_view needs it whole

#include <boost/beast/http/status.hpp>

namespace tavo_embedderd::http {

namespace {

void append_number(std::string& out, std::size_t value) {
  // 24 chars hold any 64-bit unsigned value in decimal (at most 20 digits), so to_chars cannot run
  // out of room here.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

void append_field(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ").append(value).append("\r\n");
}

}  // namespace

void format_response_head(const ResponseHead& head, std::string& out) {
  out.clear();
  out.append("HTTP/");
  // Version 11 gives '1' then '1', "HTTP/1.1"; 10 gives "HTTP/1.0".
  out.push_back(static_cast<char>('0' + head.version / 10 % 10));
  out.push_back('.');
  out.push_back(static_cast<char>('0' + head.version % 10));
  out.push_back(' ');
  // Three digits, as a status code always has on the wire.
  out.push_back(static_cast<char>('0' + head.status / 100 % 10));
  out.push_back(static_cast<char>('0' + head.status / 10 % 10));
  out.push_back(static_cast<char>('0' + head.status % 10));
  out.push_back(' ');
  const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(head.status));
  out.append(reason.data(), reason.size());
  out.append("\r\n");
  for (const auto& header : head.headers) append_field(out, header.name, header.value);
  if (head.content_length) {
    out.append("Content-Length: ");
    append_number(out, *head.content_length);
    out.append("\r\n");
  }
  // Only the non-default case is written: 1.1 with false gives "Connection: close", 1.0 with true
  // gives "Connection: keep-alive", anything else no field.
  if (head.keep_alive) {
    if (head.version >= 11 && !*head.keep_alive) append_field(out, "Connection", "close");
    if (head.version < 11 && *head.keep_alive) append_field(out, "Connection", "keep-alive");
  }
  out.append("\r\n");
}

}  // namespace tavo_embedderd::http
