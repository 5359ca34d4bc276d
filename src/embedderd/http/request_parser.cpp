#include "embedderd/http/request_parser.h"

#include <iterator>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>

namespace tavo_embedderd::http::detail {

namespace bhttp = boost::beast::http;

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

void RequestParser::on_request_impl(bhttp::verb, string_view method, string_view target, int version,
                                    error_code&) {
  store_.method_ = store_.keep(method);
  store_.target_ = store_.keep(target);
  store_.version_ = static_cast<unsigned>(version);
}

void RequestParser::on_field_impl(bhttp::field name, string_view name_string, string_view value, error_code& ec) {
  // The parser itself refuses a second Transfer-Encoding field after chunked and one beside
  // Content-Length, but takes any other coding as no framing at all, so that the body would be
  // read as the next request. Only chunked, alone, is ours.
  if (name == bhttp::field::transfer_encoding) {
    const bhttp::token_list codings{value};
    const auto first = codings.begin();
    if (first == codings.end() || std::next(first) != codings.end() || !boost::beast::iequals(*first, "chunked")) {
      unsupported_coding_ = true;
      ec = bhttp::error::bad_transfer_encoding;
      return;
    }
  }
  if (name == bhttp::field::expect && !store_.expect_seen_) {
    store_.expect_seen_ = true;
    store_.expects_continue_ = boost::beast::iequals(value, "100-continue");
  }
  const auto kept_name = store_.keep(name_string);
  const auto kept_value = store_.keep(value);
  store_.fields_.emplace_back(kept_name, kept_value);
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& content_length, error_code&) {
  // The parser has checked a declared length against the body limit already.
  if (content_length) store_.body_.reserve(static_cast<std::size_t>(*content_length));
}

std::size_t RequestParser::on_body_impl(string_view body, error_code&) {
  store_.body_.append(body.data(), body.size());
  return body.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code&) {
  store_.body_.append(body.data(), body.size());
  return body.size();
}

}  // namespace tavo_embedderd::http::detail
