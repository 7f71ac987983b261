/*
 * Tests the loopback HTTP client that reaches a browser's DevTools endpoint. It covers http_get
 * against scripted local servers, the head reader and Content-Length parser on in-memory sources,
 * and the filter that turns a /json/list body into WebSocket URLs. Each socket test starts a
 * ScriptedLoopbackServer whose script reads the request head, answers fixed bytes and compares the
 * whole Result, so the error texts are checked too. The in-memory tests pin byte-level rules that
 * the socket tests can only see from outside, such as how far past the head the reader goes.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "core/cdp_http.h"
#include "core/text.h"
#include "scripted_loopback_server.h"
#include "result_printing.h"

namespace velmo {
namespace {
using test::ClosedPort;
using test::http_response;
using test::ScriptedLoopbackServer;
using test::ServerPeer;

// Suffix of every failure caused by the peer closing early; the expected messages append it after
// the name of the stage that was reading.
const std::string kEnd(ByteSource::kEndOfStream);

// A server that reads the request head and answers `bytes`, then closes (or, with `linger`, waits for
// the client to close first, so that only the client's own limits end the exchange).
ScriptedLoopbackServer answering(std::string bytes, bool linger = false) {
  // The lambda captures bytes and linger by value, so the script stays valid after this function
  // returns.
  return ScriptedLoopbackServer({[bytes, linger](ServerPeer& peer) {
    peer.read_head();
    peer.send(bytes);
    if (linger) peer.wait_for_close();
  }});
}

TEST(HttpGet, SendsExactlyTheRequestAndReadsTheBody) {
  ScriptedLoopbackServer server({[](ServerPeer& peer) {
    peer.read_head();
    peer.send(http_response("HTTP/1.1 200 OK", {"Content-Type: application/json", "Content-Length: 2"}, "[]"));
  }});
  auto body = http_get(server.port(), "/json/list");
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(*body, "[]");
  // The request is checked byte for byte: request line, a Host header with the loopback address
  // and the server's port, Connection: close, the blank line and no body.
  EXPECT_EQ(server.received(0), "GET /json/list HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                    "\r\nConnection: close\r\n\r\n");
}

struct ResponseCase {
  const char* name;
  std::string response;
  bool linger;
  Result<std::string> expected;
};

TEST(HttpGet, ResponseCases) {
  // A limit-sized run of bytes with no terminator: sent alone it stops exactly at the limit, and
  // with one more byte it passes the limit.
  const std::string big_head(kHttpHeadLimit, 'h');
  // A head of exactly the limit, terminator included, is still accepted.
  const std::string full_head = "HTTP/1.1 200 OK\r\nX: " + std::string(kHttpHeadLimit - 17 - 3 - 4, 'x') + "\r\n\r\n";
  // The status line with its CRLF is 17 bytes, "X: " is 3 and the blank-line terminator is 4, so
  // the filler brings the head to exactly kHttpHeadLimit; the assertion keeps the row valid if
  // that prefix changes.
  ASSERT_EQ(full_head.size(), kHttpHeadLimit);

  // Any 2xx status is success, and other statuses quote the status line even when it ends at a
  // bare LF or holds invalid bytes. Content-Length ignores case and padding and allows a plus
  // sign; negative, overflowing or unparsable values are skipped and the first good one is used.
  // In the lingering rows the server never closes, so the client must stop on its own, after two
  // body bytes or on the byte past the head limit.
  const ResponseCase cases[] = {
      {"status 404", http_response("HTTP/1.1 404 Not Found", {"Content-Length: 0"}, ""), false,
       fail("CDP HTTP error for /json/list: HTTP/1.1 404 Not Found")},
      {"status line ends at LF without CR", "HTTP/1.1 500 Oops\n\r\n\r\n", false,
       fail("CDP HTTP error for /json/list: HTTP/1.1 500 Oops")},
      {"status line not UTF-8", "HTTP/1.1 301 \xFFMoved\r\n\r\n", false,
       fail("CDP HTTP error for /json/list: HTTP/1.1 301 \xEF\xBF\xBDMoved")},
      {"any 2xx status", http_response("HTTP/1.0 204 No Content", {}, ""), false, std::string()},
      {"length in capitals with spaces", http_response("HTTP/1.1 200 OK", {"CONTENT-LENGTH:   5  "}, "hello"), false,
       std::string("hello")},
      {"length with plus sign", http_response("HTTP/1.1 200 OK", {"content-length: +3"}, "abc"), false,
       std::string("abc")},
      {"negative length skipped", http_response("HTTP/1.1 200 OK", {"Content-Length: -5"}, "hello"), false,
       std::string()},
      {"overflowing length skipped",
       http_response("HTTP/1.1 200 OK", {"Content-Length: 99999999999999999999999"}, "hello"), false, std::string()},
      {"first parsable length wins",
       http_response("HTTP/1.1 200 OK", {"Content-Length: x", "Content-Length: 2", "Content-Length: 4"}, "abcd"), false,
       std::string("ab")},
      {"no length means no body", http_response("HTTP/1.1 200 OK", {}, "[1]"), false, std::string()},
      {"body beyond the length is left unread", http_response("HTTP/1.1 200 OK", {"Content-Length: 2"}, "[]garbage"),
       true, std::string("[]")},
      {"head never ends", big_head + "h", true, fail("Response headers too large")},
      {"head of exactly the limit", full_head + "tail", false, std::string()},
      {"head cut at the limit", big_head, false, fail("Failed to read response headers: " + kEnd)},
      {"closed before any byte", "", false, fail("Failed to read response headers: " + kEnd)},
      {"body cut short", http_response("HTTP/1.1 200 OK", {"Content-Length: 10"}, "[1,2"), false,
       fail("Failed to read response body: " + kEnd)},
      {"body not UTF-8", http_response("HTTP/1.1 200 OK", {"Content-Length: 5"}, "[\"\xC3(\"]"), false,
       fail("Response body is not UTF-8: invalid utf-8 sequence of 1 bytes from index 2")},
      {"body ends inside a sequence", http_response("HTTP/1.1 200 OK", {"Content-Length: 3"}, "ab\xE4"), false,
       fail("Response body is not UTF-8: incomplete utf-8 byte sequence from index 2")},
  };
  // Each row gets a fresh server, and SCOPED_TRACE names the row in any failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = answering(c.response, c.linger);
    EXPECT_EQ(http_get(server.port(), "/json/list"), c.expected);
  }
}

TEST(HttpGet, SilentPeerTimesOutPerRead) {
  // Header bytes arrive, then nothing: the 3-second limit on the next read ends the exchange.
  auto server = answering("HTTP/1.1 200 OK\r\n", true);
  // The per-read timeout is reported as the text of EAGAIN, after the name of the stage that was
  // waiting.
  EXPECT_EQ(http_get(server.port(), "/json/list"), fail("Failed to read response headers: " + os_error_text(EAGAIN)));
  // Here the head is complete and only 3 of the 9 promised body bytes arrive, so the stall counts
  // as a body failure.
  auto body_server = answering(http_response("HTTP/1.1 200 OK", {"Content-Length: 9"}, "[1,"), true);
  EXPECT_EQ(http_get(body_server.port(), "/json/list"), fail("Failed to read response body: " + os_error_text(EAGAIN)));
}

TEST(HttpGet, ClosedPort) {
  // Nothing listens on this port: http_get and cdp_page_ws_urls report the same refused connect,
  // and check_cdp_port simply answers false.
  ClosedPort closed;
  const std::string port = std::to_string(closed.port());
  EXPECT_EQ(http_get(closed.port(), "/json/list"),
            fail("Failed to connect to 127.0.0.1:" + port + ": " + os_error_text(ECONNREFUSED)));
  EXPECT_EQ(cdp_page_ws_urls(closed.port()),
            fail("Failed to connect to 127.0.0.1:" + port + ": " + os_error_text(ECONNREFUSED)));
  EXPECT_FALSE(check_cdp_port(closed.port()));
}

TEST(CheckCdpPort, OpenPortAnswersTrueAndSendsNothing) {
  ScriptedLoopbackServer server({[](ServerPeer& peer) { peer.wait_for_close(); }});
  EXPECT_TRUE(check_cdp_port(server.port()));
  // An empty capture shows that check_cdp_port only connects and writes no request.
  EXPECT_EQ(server.received(0), "");
}

// The head is read one byte per read, so what follows it stays in the stream, even when it arrived in
// the same packet.
TEST(ResponseHead, ConsumesNothingBeyondTheTerminator) {
  // The head and the leftover bytes must come out the same for chunk sizes 1, 7 and SIZE_MAX.
  for (size_t chunk : {size_t{1}, size_t{7}, SIZE_MAX}) {
    MemorySource source("HTTP/1.1 101 OK\r\nA: b\r\n\r\n\x81\x02hi", chunk);
    auto head = read_response_head(source, 8192);
    ASSERT_TRUE(head);
    EXPECT_EQ(*head, "HTTP/1.1 101 OK\r\nA: b\r\n\r\n");
    EXPECT_EQ(source.remaining(), 4u);
  }
}

TEST(ResponseHead, FailsOnTheByteAfterTheLimit) {
  const std::string bytes(20000, 'x');
  MemorySource source(bytes);
  auto head = read_response_head(source, kHttpHeadLimit);
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().kind, HeadFailure::TooLarge);
  // The reader stops on byte kHttpHeadLimit + 1, so exactly that many of the 20000 bytes are
  // consumed and it fails with TooLarge instead of end of stream.
  EXPECT_EQ(bytes.size() - source.remaining(), kHttpHeadLimit + 1);
}

TEST(ContentLength, HeaderPieces) {
  // A result of 0 means both absent and unusable: embedded spaces, hex, empty values, longer or
  // prefixed names and chunked encoding all give 0. Padding around the name and the colon is
  // accepted, and the largest size_t parses while one more overflows to 0.
  const std::pair<std::string, size_t> cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n", 12},
      {"HTTP/1.1 200 OK\r\ncOnTeNt-LeNgTh:7\r\n\r\n", 7},
      {"HTTP/1.1 200 OK\r\n  Content-Length \t:\t 8 \r\n\r\n", 8},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1 2\r\n\r\n", 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0x10\r\n\r\n", 0},
      {"HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n", 0},
      {"HTTP/1.1 200 OK\r\nContent-Lengths: 5\r\n\r\n", 0},
      {"HTTP/1.1 200 OK\r\nX-Content-Length: 5\r\n\r\n", 0},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\n", SIZE_MAX},
      {"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n", 0},
  };
  for (const auto& [head, length] : cases) EXPECT_EQ(http_content_length(head), length) << head;
}

TEST(PageTargets, WhichTargetsAreKept) {
  using Urls = std::vector<std::string>;
  // A target is kept only when its type is exactly "page" or "other" and its webSocketDebuggerUrl
  // is a string; kept URLs come out in list order with duplicates. A body with no kept target, an
  // empty array and a non-array body all give the same failure.
  const std::pair<std::string, Result<Urls>> cases[] = {
      {R"([{"type":"service_worker","webSocketDebuggerUrl":"ws://a/1"},{"type":"page","webSocketDebuggerUrl":"ws://a/2"}])",
       Urls{"ws://a/2"}},
      {R"([{"type":"other","webSocketDebuggerUrl":"ws://a/3"}])", Urls{"ws://a/3"}},
      {R"([{"type":"page"},{"type":"page","webSocketDebuggerUrl":"ws://a/4"}])", Urls{"ws://a/4"}},
      {R"([{"type":"page","webSocketDebuggerUrl":"ws://a/5"},{"type":"other","webSocketDebuggerUrl":"ws://a/6"},
          {"type":"page","webSocketDebuggerUrl":"ws://a/5"}])",
       Urls{"ws://a/5", "ws://a/6", "ws://a/5"}},
      {R"([1,"page",null,[],{"type":"Page","webSocketDebuggerUrl":"ws://a/7"},{"type":"page","webSocketDebuggerUrl":7},
          {"webSocketDebuggerUrl":"ws://a/8"},{"type":["page"],"webSocketDebuggerUrl":"ws://a/9"},
          {"type":"iframe","webSocketDebuggerUrl":"ws://a/10"}])",
       fail("没有可评估的 CDP 页面目标")},
      {"[]", fail("没有可评估的 CDP 页面目标")},
      {R"({"type":"page","webSocketDebuggerUrl":"ws://a/1"})", fail("没有可评估的 CDP 页面目标")},
  };
  for (const auto& [body, expected] : cases) EXPECT_EQ(page_ws_urls_from_json(body), expected) << body;
}

TEST(PageTargets, ThroughTheSocket) {
  const std::string list =
      R"([{"type":"background_page","webSocketDebuggerUrl":"ws://127.0.0.1:1/x"},)"
      R"({"type":"page","url":"app://-/index.html","webSocketDebuggerUrl":"ws://127.0.0.1:9341/devtools/page/AB"}])";
  auto server = answering(http_response("HTTP/1.1 200 OK", {"Content-Length: " + std::to_string(list.size())}, list));
  EXPECT_EQ(cdp_page_ws_urls(server.port()), (std::vector<std::string>{"ws://127.0.0.1:9341/devtools/page/AB"}));

  // No length header: the body is empty, which is not JSON.
  auto no_length = answering(http_response("HTTP/1.1 200 OK", {}, list));
  auto urls = cdp_page_ws_urls(no_length.port());
  ASSERT_FALSE(urls);
  // Without Content-Length no body is read, so the parser sees empty input; only the prefix is
  // compared because the parser's own message follows it.
  EXPECT_TRUE(urls.error().starts_with("Bad /json/list JSON: [json.exception.parse_error.101]")) << urls.error();

  auto not_found = answering(http_response("HTTP/1.1 404 Not Found", {"Content-Length: 9"}, "not found"));
  // An HTTP error status stops cdp_page_ws_urls before any parsing, and http_get's message is
  // passed through unchanged.
  EXPECT_EQ(cdp_page_ws_urls(not_found.port()), fail("CDP HTTP error for /json/list: HTTP/1.1 404 Not Found"));
}

}  // namespace
}  // namespace velmo
