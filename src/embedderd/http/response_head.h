#pragma once
// The head of an HTTP/1.1 response as bytes: status line, the answer's own header fields in
// order, then Content-Length and Connection, the blank line. Written into a caller's buffer so a
// connection reuses one for all its answers.
#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "embedderd/http/message.h"

namespace tavo_embedderd::http {

struct ResponseHead {
  // 10 for HTTP/1.0, 11 for HTTP/1.1, as the request said.
  unsigned version = 11;
  unsigned status = 200;
  std::span<const ResponseHeader> headers;
  // Absent: no Content-Length field (interim answers).
  std::optional<std::size_t> content_length;
  // Whether the connection stays open after this answer; absent: no Connection field. HTTP/1.1
  // says only "close", HTTP/1.0 only "keep-alive", the other case being each one's default.
  std::optional<bool> keep_alive;
};

// Replaces `out` with the head; `out` keeps its capacity.
void format_response_head(const ResponseHead& head, std::string& out);

}  // namespace tavo_embedderd::http
