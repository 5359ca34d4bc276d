// HTTP/1.1 on a real listener: keep-alive, HEAD, bad input that costs only its own connection.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>

#include <thread>

#include "embedderd/http/router.h"
#include "http_test_support.h"

namespace tavo_embedderd::http {
namespace {

using namespace testing;

constexpr std::string_view kGetHealth = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";

bool health_answers(const SocketAddress& address) {
  auto reply = request_once(address, kGetHealth);
  return reply && reply->status == 200 && reply->body.starts_with("{");
}

TEST(Http1, KeepAliveServesSeveralRequestsOnOneConnection) {
  RecordingRoute rpc;
  ServedListener server(final_router(rpc.route()));
  Fd fd = connect_to(server.address());
  ASSERT_TRUE(fd);
  // Two requests in one write (pipelined), then a third after the answers.
  send_all(fd,
           "GET /favicon.svg HTTP/1.1\r\nHost: x\r\n\r\n"
           "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}");
  auto first = read_reply(fd);
  auto second = read_reply(fd);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, 200u);
  EXPECT_EQ(first->body.size(), 477u);
  EXPECT_EQ(first->header("content-type"), "image/svg+xml");
  EXPECT_EQ(first->header("access-control-allow-origin"), "*");
  EXPECT_EQ(second->body, rpc.reply_body);
  send_all(fd, "HEAD /favicon.svg HTTP/1.1\r\nHost: x\r\n\r\n");
  auto head = read_reply(fd, /*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200u);
  EXPECT_EQ(head->header("content-length"), "477");
  EXPECT_EQ(head->header("content-type"), "image/svg+xml");
  // No body followed the HEAD answer: the next answer starts right away.
  send_all(fd, "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n");
  auto missing = read_reply(fd);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404u);
  EXPECT_EQ(missing->header("content-length"), "0");
  EXPECT_EQ(missing->header("access-control-allow-origin"), "*");
  ASSERT_EQ(rpc.calls().size(), 1u);
  EXPECT_EQ(rpc.calls()[0].peer_address, "127.0.0.1");
  EXPECT_EQ(rpc.calls()[0].body, "{}");
}

TEST(Http1, ConnectionCloseAndHttp10EndTheConnection) {
  ServedListener server(startup_router());
  for (std::string_view request : {"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                                   "GET /health HTTP/1.0\r\n\r\n"}) {
    Fd fd = connect_to(server.address());
    send_all(fd, request);
    auto reply = read_reply(fd);
    ASSERT_TRUE(reply) << request;
    EXPECT_EQ(reply->status, 200u);
    EXPECT_TRUE(closed_by_peer(fd)) << request;
  }
}

TEST(Http1, ChunkedBodyAndExpectContinueReachTheRoute) {
  RecordingRoute rpc;
  ServedListener server(final_router(rpc.route()));
  Fd fd = connect_to(server.address());
  send_all(fd, "POST /rpc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  ASSERT_TRUE(read_reply(fd));
  send_all(fd, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  char interim[64] = {};
  ASSERT_GT(::recv(fd.get(), interim, sizeof interim - 1, 0), 0);
  EXPECT_STREQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  send_all(fd, "wxyz");
  ASSERT_TRUE(read_reply(fd));
  const auto calls = rpc.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].body, "abcde");
  EXPECT_EQ(calls[1].body, "wxyz");
  // The head read before the body was waited for still reaches the route whole and in order.
  const std::vector<std::pair<std::string, std::string>> head = {
      {"Host", "x"}, {"Content-Length", "4"}, {"Expect", "100-continue"}};
  EXPECT_EQ(calls[1].headers, head);
}

TEST(Http1, BadInputCostsOnlyItsOwnConnection) {
  RecordingRoute rpc;
  ServedListener server(final_router(rpc.route()));
  struct Case {
    std::string request;
    unsigned status;  // 0: the connection closes without an answer
  };
  const Case cases[] = {
      {"this is not http\r\n\r\n", 400},
      {"GET /health HTTP/1.1\r\nBad Header Line\r\n\r\n", 400},
      {"GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n", 431},
      {"POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", 0},  // client stops mid-body
      {"GET /hea", 0},                                                           // and mid-head
  };
  for (const auto& c : cases) {
    Fd fd = connect_to(server.address());
    send_all(fd, c.request);
    if (c.status == 0) {
      ::shutdown(fd.get(), SHUT_WR);
      EXPECT_TRUE(closed_by_peer(fd)) << c.request.substr(0, 40);
    } else {
      auto reply = read_reply(fd);
      ASSERT_TRUE(reply) << c.request.substr(0, 40);
      EXPECT_EQ(reply->status, c.status);
      EXPECT_TRUE(closed_by_peer(fd));
    }
    EXPECT_TRUE(health_answers(server.address()));
  }
  // The body that broke off never reached the route as a whole body.
  for (const auto& call : rpc.calls()) EXPECT_NE(call.body, "abc");
}

// RFC 9112 3.2: an HTTP/1.1 request names its host in exactly one Host field, and no request has
// two; anything else is refused before the route sees it, whatever the body.
TEST(Http1, HostFieldIsRequiredOnceInHttp11AndNeverRepeated) {
  RecordingRoute rpc;
  ServeOptions options;
  options.body_limit = 1024;
  ServedListener server(final_router(rpc.route()), options);
  struct Case {
    const char* name;
    std::string request;
    unsigned status;
  };
  const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n";
  const Case cases[] = {
      {"HTTP/1.1 without Host", "POST /rpc HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", 400},
      {"HTTP/1.1 without Host, body over the limit", "POST /rpc HTTP/1.1\r\nContent-Length: 5000\r\n\r\n", 400},
      {"two equal Host fields", "GET /health HTTP/1.1\r\nHost: x\r\nHost: x\r\n\r\n", 400},
      {"two different Host fields", "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nhost: y\r\n\r\n{}", 400},
      {"two Host fields, body over the limit",
       "POST /rpc HTTP/1.1\r\nHost: x\r\nHost: y\r\nContent-Length: 5000\r\n\r\n", 400},
      {"HTTP/1.0 with two Host fields", "GET /health HTTP/1.0\r\nHost: x\r\nHost: y\r\n\r\n", 400},
      {"HTTP/1.0 without Host", "POST /rpc HTTP/1.0\r\nContent-Length: 2\r\n\r\n{}", 200},
      {"empty Host", "POST /rpc HTTP/1.1\r\nHost:\r\nContent-Length: 2\r\n\r\n{}", 200},
      // A trailer field is not a header field.
      {"Host again as a trailer field", "POST /rpc HTTP/1.1\r\nHost: x\r\n" + chunked + "Host: y\r\n\r\n", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t calls_before = rpc.calls().size();
    Fd fd = connect_to(server.address());
    send_all(fd, c.request);
    auto reply = read_reply(fd);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(rpc.calls().size(), calls_before + (c.status == 200 ? 1 : 0));
    if (c.status == 400) {
      EXPECT_TRUE(closed_by_peer(fd));
    }
  }
}

// The head limit is one count of bytes, from the request's first byte through the LF of the
// empty line that ends the head, however the reads split it.
TEST(Http1, HeadLimitIsOneCountHoweverTheBytesArrive) {
  ServedListener server(startup_router());
  const std::string start = "GET /health HTTP/1.1\r\nHost: x\r\nX-Pad: ";
  const auto head_of = [&](std::size_t size) { return start + std::string(size - start.size() - 4, 'p') + "\r\n\r\n"; };
  struct Size {
    std::size_t bytes;
    unsigned status;
  };
  // Beast alone counts neither the request line nor the field lines an earlier read completed:
  // 8,215 bytes in one read are over its limit, the same bytes split inside the fields are not.
  const Size sizes[] = {{8191, 200}, {8192, 200}, {8193, 431}, {8196, 431}, {8200, 431}, {8215, 431}, {8222, 431}};
  // Where the head is split into two sends (0: one send): after the request line, inside the
  // fields, at the limit, before the empty line, between its CR and LF.
  const auto splits = [](std::size_t size) {
    return std::vector<std::size_t>{0, 22, 4096, 8100, 8192, size - 2, size - 1};
  };
  for (const Size& size : sizes) {
    const std::string head = head_of(size.bytes);
    ASSERT_EQ(head.size(), size.bytes);
    for (const std::size_t split : splits(size.bytes)) {
      if (split >= head.size()) continue;
      SCOPED_TRACE(std::to_string(size.bytes) + " bytes, split at " + std::to_string(split));
      Fd fd = connect_to(server.address());
      if (split == 0) {
        send_all(fd, head);
      } else {
        send_all(fd, std::string_view(head).substr(0, split));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        send_all(fd, std::string_view(head).substr(split));
      }
      auto reply = read_reply(fd);
      if (!reply) {
        ADD_FAILURE() << "no answer";
        continue;
      }
      EXPECT_EQ(reply->status, size.status);
    }
  }
}

// Each case sends its pieces in turn, a moment apart, so that the server reads them one at a
// time: a parser that keeps state between reads must come to the same answer however the bytes
// are split.
TEST(Http1, FramingIsStrict) {
  RecordingRoute rpc;
  ServedListener server(final_router(rpc.route()));
  const std::string head = "POST /rpc HTTP/1.1\r\nHost: x\r\n";
  const std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string smuggled = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  using Fields = std::vector<std::pair<std::string, std::string>>;
  const Fields chunked_fields = {{"Host", "x"}, {"Transfer-Encoding", "chunked"}};
  // What the route was called with.
  struct Seen {
    std::string body;
    Fields headers;
  };
  struct Case {
    std::string name;
    std::vector<std::string> pieces;  // the server must answer without waiting for more
    unsigned status;
    std::optional<Seen> seen;  // nothing: the route is never called
    // The answer's Connection field; "close" or "" (an HTTP/1.0 answer) when the connection then
    // closes without answering anything more.
    std::string connection;
    bool stays_open;  // a next request on the connection is answered
  };
  const auto refused = [](std::string name, std::vector<std::string> pieces, unsigned status) {
    return Case{std::move(name), std::move(pieces), status, std::nullopt, "close", false};
  };
  const auto served = [](std::string name, std::vector<std::string> pieces, Seen seen) {
    return Case{std::move(name), std::move(pieces), 200, std::move(seen), "", true};
  };
  const auto coded = [&](std::string_view codings, std::string_view rest) {
    return head + "Transfer-Encoding: " + std::string(codings) + "\r\n\r\n" + std::string(rest);
  };
  const std::string abc = "3\r\nabc\r\n0\r\n\r\n";
  const Case cases[] = {
      // A coding the server cannot take off: its body must not be read as the next request.
      refused("gzip", {coded("gzip", smuggled)}, 501),
      refused("gzip then chunked", {coded("gzip, chunked", abc)}, 501),
      refused("chunked then gzip", {coded("chunked, gzip", smuggled)}, 501),
      refused("chunked with a parameter", {coded("chunked;q=1", abc)}, 501),
      refused("two fields", {head + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"}, 501),
      refused("empty coding", {coded("", smuggled)}, 501),
      // A value that is no list of codings: refused whole, not read up to the first fault.
      refused("two codings without a comma", {coded("chunked gzip", abc)}, 400),
      refused("a parameter without a name", {coded("chunked;", abc)}, 400),
      refused("a byte outside a token", {coded("chunked@x, gzip", abc)}, 400),
      served("empty list elements", {coded(", chunked ,", abc)},
             {"abc", {{"Host", "x"}, {"Transfer-Encoding", ", chunked ,"}}}),
      served("case of chunked", {coded("Chunked", abc)}, {"abc", {{"Host", "x"}, {"Transfer-Encoding", "Chunked"}}}),
      // HTTP/1.0 has no chunked framing: the request is served, then nothing more is read.
      {"HTTP/1.0 chunked",
       {"POST /rpc HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n" + abc +
        smuggled},
       200,
       Seen{"abc", {{"Host", "x"}, {"Connection", "keep-alive"}, {"Transfer-Encoding", "chunked"}}},
       "",
       false},
      {"HTTP/1.0 with a length",
       {"POST /rpc HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nhi"},
       200,
       Seen{"hi", {{"Host", "x"}, {"Connection", "keep-alive"}, {"Content-Length", "2"}}},
       "keep-alive",
       true},
      // Trailer fields are not header fields.
      served("trailer field", {chunked + "3\r\nabc\r\n0\r\nX-Forwarded-For: 203.0.113.9\r\n\r\n"},
             {"abc", chunked_fields}),
      refused("bad chunk size", {chunked + "zz\r\nabc\r\n0\r\n\r\n"}, 400),
      refused("bad second chunk size", {chunked + "3\r\nabc\r\n-1\r\n"}, 400),
      // A quoted extension value still open where its line ends, on a chunk that fits the body
      // limit, however the line reaches the server.
      refused("quote open at the line end", {chunked + "3ffffff;a=\"x\r\nyz"}, 400),
      refused("quote open at the line end, then a byte at a time", {chunked + "3ffffff;a=\"x\r\n", "y", "z"}, 400),
      refused("quote open at the line end, split inside the line end", {chunked + "3ffffff;a=\"x\r", "\n", "yz"},
              400),
      refused("quote open at the end of the last chunk's line", {chunked + "0;a=\"x\r\n\r\n"}, 400),
      // Likewise when the chunk's size is over the body limit (64 MiB), read before the
      // extensions once the whole line is in.
      refused("size over the limit, quote open at the line end", {chunked + "5000000;a=\"x\r\nyz"}, 400),
      refused("size over the limit, quote open at the line end, split inside the line end",
              {chunked + "5000000;a=\"x\r", "\nyz"}, 400),
      refused("second chunk over the limit, quote open at the line end",
              {chunked + "3\r\nabc\r\n4000000;a=\"x\r\nyz"}, 400),
      refused("escaped quote at the line end", {chunked + "3;a=\"x\\\"\r\nabc\r\n0\r\n\r\n"}, 400),
      served("quoted extensions, split", {chunked + "3;a=\"x\\\"y\"", "\r\n", "abc\r\n0;b=\"\"\r\n", "\r\n"},
             {"abc", chunked_fields}),
      // Lines that never end: refused once they pass the bound, not buffered on and on.
      refused("endless chunk-size line", {chunked + "1;" + std::string(5000, 'a')}, 400),
      refused("endless trailer", {chunked + "1\r\na\r\n0\r\nX-T: " + std::string(5000, 'b')}, 400),
      // Within the bound, extensions and trailers are read and the body is whole.
      served("long extension", {chunked + "3;" + std::string(3000, 'e') + "\r\nabc\r\n0\r\nX-T: 1\r\n\r\n"},
             {"abc", chunked_fields}),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t calls_before = rpc.calls().size();
    Fd fd = connect_to(server.address());
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      if (i != 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      send_all(fd, c.pieces[i]);
    }
    // A case that fails goes on to the next, so that one run shows every case.
    auto reply = read_reply(fd);
    if (!reply) {
      ADD_FAILURE() << "no answer";
      continue;
    }
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->header("connection"), c.connection);
    const auto calls = rpc.calls();
    if (c.seen) {
      EXPECT_EQ(calls.size(), calls_before + 1);
      if (calls.size() > calls_before) {
        EXPECT_EQ(calls.back().body, c.seen->body);
        EXPECT_EQ(calls.back().headers, c.seen->headers);
      }
    } else {
      EXPECT_EQ(calls.size(), calls_before);
    }
    if (c.stays_open) {
      send_all(fd, smuggled);
      auto next = read_reply(fd);
      EXPECT_TRUE(next && next->status == 200u);
    } else {
      // Nothing more is answered on the connection, and it closes.
      EXPECT_FALSE(read_reply(fd));
      EXPECT_TRUE(closed_by_peer(fd));
    }
  }
  EXPECT_TRUE(health_answers(server.address()));
}

TEST(Http1, EndlessChunkSizeLineIsRefusedWhileTheClientStillSends) {
  ServedListener server(final_router(RecordingRoute().route()));
  Fd fd = connect_to(server.address());
  send_all(fd, "POST /rpc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;");
  // The client goes on sending the line (up to 64 MiB) while the server has answered and closed.
  std::thread sender([&] {
    const std::string more(64 * 1024, 'a');
    for (int i = 0; i < 1024; ++i) {
      if (::send(fd.get(), more.data(), more.size(), MSG_NOSIGNAL) <= 0) break;
    }
  });
  auto reply = read_reply(fd);
  sender.join();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400u);
  EXPECT_TRUE(health_answers(server.address()));
}

TEST(Http1, BodyOverTheLimitReachesTheRouteAsAbsent) {
  RecordingRoute rpc;
  ServeOptions options;
  options.body_limit = 1024;
  ServedListener server(final_router(rpc.route()), options);
  // Declared too long, and sent chunked past the limit.
  const std::string requests[] = {
      "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: 1025\r\n\r\n" + std::string(1025, 'a'),
      "POST /rpc HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" + std::string(1024, 'b') +
          "\r\n1\r\nc\r\n0\r\n\r\n",
  };
  for (const auto& request : requests) {
    Fd fd = connect_to(server.address());
    send_all(fd, request);
    auto reply = read_reply(fd);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200u);
    EXPECT_EQ(reply->header("connection"), "close");
    EXPECT_TRUE(closed_by_peer(fd));
  }
  // Exactly at the limit is whole.
  auto reply = request_once(server.address(),
                        "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: 1024\r\n\r\n" + std::string(1024, 'd'));
  ASSERT_TRUE(reply);
  const auto calls = rpc.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].body, std::nullopt);
  EXPECT_EQ(calls[1].body, std::nullopt);
  EXPECT_EQ(calls[2].body, std::string(1024, 'd'));
}

// Whether the server has closed the connection for good, not only its sending side: a byte sent
// after that is answered with a reset, and the next send fails.
bool sends_fail(const Fd& fd) {
  for (int i = 0; i < 2; ++i) {
    if (::send(fd.get(), "x", 1, MSG_NOSIGNAL) < 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return ::send(fd.get(), "x", 1, MSG_NOSIGNAL) < 0;
}

// A body declared over the limit is answered at once; the connection then reads and drops what
// the client still sends, so that a client that sends its whole body before it reads (as
// Python's http.client does) gets to read the answer. The connection closes as soon as the
// declared body is all in; a client that never stops is ended by the request's bound from its
// first byte, one that falls silent a moment after its last byte.
TEST(Http1, BodyOverTheLimitIsDroppedWhileItArrivesThenTheConnectionCloses) {
  using namespace std::chrono_literals;
  enum class Client { SendsItAll, NeverStops, FallsSilent };
  struct Case {
    const char* name;
    Client client;
    std::chrono::milliseconds request_timeout;
  };
  const Case cases[] = {
      {"sends the whole body, for longer than the linger, before it reads", Client::SendsItAll, 30s},
      {"never stops sending", Client::NeverStops, 3s},
      {"falls silent without closing", Client::FallsSilent, 30s},
  };
  constexpr std::size_t kPiece = 64 * 1024, kPieces = 45;  // sent over about 2.7 s
  const std::string piece(kPiece, 'a');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingRoute rpc;
    ServeOptions options;
    options.body_limit = 1024;
    options.request_timeout = c.request_timeout;
    ServedListener server(final_router(rpc.route()), options);
    Fd fd = connect_to(server.address());
    const auto start = std::chrono::steady_clock::now();
    const std::size_t declared = c.client == Client::NeverStops ? 1'000'000'000 : kPiece * kPieces;
    send_all(fd, "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(declared) + "\r\n\r\n");
    if (c.client == Client::FallsSilent) {
      send_all(fd, piece);
      auto reply = read_reply(fd);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->header("connection"), "close");
      std::this_thread::sleep_for(3s);  // past the linger, far within the request bound
      EXPECT_TRUE(sends_fail(fd));
      continue;
    }
    bool failed = false;
    std::size_t sent = 0;
    while (!failed && (c.client == Client::NeverStops || sent < kPieces) &&
           std::chrono::steady_clock::now() - start < 15s) {
      failed = ::send(fd.get(), piece.data(), piece.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(piece.size());
      ++sent;
      std::this_thread::sleep_for(60ms);
    }
    if (c.client == Client::NeverStops) {
      // Cut at the bound, not at a fixed moment after the answer.
      const auto cut_after = std::chrono::steady_clock::now() - start;
      EXPECT_TRUE(failed);
      EXPECT_GE(cut_after, c.request_timeout - 200ms);
      EXPECT_LT(cut_after, c.request_timeout + 5s);
      continue;
    }
    EXPECT_FALSE(failed) << "piece " << sent;
    auto reply = read_reply(fd);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200u);
    EXPECT_EQ(reply->header("connection"), "close");
    ASSERT_EQ(rpc.calls().size(), 1u);
    EXPECT_EQ(rpc.calls()[0].body, std::nullopt);
    // Closed as soon as the declared body was in, not after a linger.
    EXPECT_TRUE(sends_fail(fd));
  }
}

TEST(Http1, DefaultBodyLimitIs64MiB) { EXPECT_EQ(ServeOptions{}.body_limit, 64u * 1024 * 1024); }

TEST(Http1, ClientThatVanishesMidResponseCostsOnlyItsConnection) {
  RecordingRoute rpc;
  rpc.reply_body = std::string(32 * 1024 * 1024, 'x');
  ServedListener server(final_router(rpc.route()));
  for (int i = 0; i < 3; ++i) {
    Fd fd = connect_to(server.address());
    send_all(fd, "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}");
    char some[1024];
    ASSERT_GT(::recv(fd.get(), some, sizeof some, 0), 0);
    // Close with unread data: the server's writes now fail (reset, broken pipe).
  }
  EXPECT_TRUE(health_answers(server.address()));
}

TEST(Http1, IdleTimeoutClosesSilentConnections) {
  ServeOptions options;
  options.request_timeout = std::chrono::milliseconds(200);
  ServedListener server(startup_router(), options);
  Fd idle = connect_to(server.address());
  Fd partial = connect_to(server.address());
  send_all(partial, "GET /health HTTP/1.1\r\n");
  EXPECT_TRUE(closed_by_peer(idle));
  EXPECT_TRUE(closed_by_peer(partial));
  EXPECT_TRUE(health_answers(server.address()));
}

TEST(Http1, IdleBoundCountsFromTheLastAnswer) {
  ServeOptions options;
  options.request_timeout = std::chrono::milliseconds(500);
  ServedListener server(startup_router(), options);
  Fd fd = connect_to(server.address());
  // Well past two bounds in all, but never one bound without a request.
  for (int i = 0; i < 5; ++i) {
    send_all(fd, kGetHealth);
    auto reply = read_reply(fd);
    ASSERT_TRUE(reply) << "request " << i;
    EXPECT_EQ(reply->status, 200u);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_TRUE(closed_by_peer(fd));
}

TEST(Http1, ThousandIdleConnectionsDoNotStopHealth) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < 2200) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur < 2200) GTEST_SKIP() << "needs 2,200 descriptors, the limit is " << limit.rlim_cur;
  ServedListener server(startup_router());
  std::vector<Fd> idle;
  for (int i = 0; i < 1000; ++i) {
    idle.push_back(connect_to(server.address()));
    ASSERT_TRUE(idle.back()) << i;
  }
  // Half of them send a partial request head.
  for (std::size_t i = 0; i < idle.size(); i += 2) send_all(idle[i], "GET /health HTTP/1.1\r\n");
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(health_answers(server.address()));
}

TEST(Http1, Ipv6WildcardListenerReportsIpv4ClientsAsMapped) {
  RecordingRoute rpc;
  std::optional<ServedListener> server;
  try {
    server.emplace(final_router(rpc.route()), ServeOptions{}, SocketAddress{*IpAddress::parse("::"), 0});
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6: " << e.what();
  }
  const std::uint16_t port = server->address().port;
  const std::string request = "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}";
  ASSERT_TRUE(request_once({IpAddress::v4(127, 0, 0, 1), port}, request));
  ASSERT_TRUE(request_once({*IpAddress::parse("::1"), port}, request));
  const auto calls = rpc.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].peer_address, "::ffff:127.0.0.1");
  EXPECT_EQ(calls[1].peer_address, "::1");
}

TEST(Http1, HandlerFailureClosesOnlyThatConnection) {
  ServedListener server(final_router(answering([](RpcHttpRequest) -> RpcHttpReply { throw std::runtime_error("boom"); })));
  Fd fd = connect_to(server.address());
  send_all(fd, "POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_FALSE(read_reply(fd));
  EXPECT_TRUE(health_answers(server.address()));
}

}  // namespace
}  // namespace tavo_embedderd::http
