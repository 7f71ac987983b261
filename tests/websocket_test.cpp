/*
 * Tests the WebSocket client. parse_ws_url is checked from a table. ws_connect's upgrade request
 * and its handling of answers are checked, along with the masked frames that ws_send_text and
 * ws_text_frame produce and the frames read back by ws_read_frame and read_ws_frame. Most tests
 * run against a ScriptedLoopbackServer built from a script that acts on a ServerPeer: it reads the
 * request head, sends prepared bytes and then either waits for the client to close or ends at
 * once. Expected errors are compared as exact strings, including OS error text.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <regex>

#include "core/base64.h"
#include "core/text.h"
#include "core/websocket.h"
#include "scripted_loopback_server.h"
#include "result_printing.h"

namespace velmo {
namespace {
using test::ClosedPort;
using test::ScriptedLoopbackServer;
using test::server_frame;
using test::ServerPeer;
using test::ws_upgrade_response;

// Text of the end-of-stream error, expected whenever the peer closes in the middle of a read.
const std::string kEnd(ByteSource::kEndOfStream);

std::string url_for(uint16_t port, std::string_view path = "devtools/page/A1") {
  return "ws://127.0.0.1:" + std::to_string(port) + "/" + std::string(path);
}

// Upgrades, then sends `after` and waits until the client closes.
ScriptedLoopbackServer upgrading_then(std::string after) {
  // after is captured by value because the script outlives this call's parameter.
  return ScriptedLoopbackServer({[after](ServerPeer& peer) {
    peer.read_head();
    peer.send(ws_upgrade_response() + after);
    // Keeps the socket open so the client never sees end of stream while it is still reading.
    peer.wait_for_close();
  }});
}

TEST(WsUrl, Parts) {
  struct Case {
    std::string url;
    Result<std::tuple<std::string, std::string, uint16_t>> expected;
  };
  // The authority keeps the host and port as written (leading zeros too), the path loses its
  // slash, and the default port is 80. A bracketed IPv6 host needs an explicit port. A scheme
  // other than ws gives "Unsupported", no slash after the authority gives "Malformed", and a bad
  // port gives "Invalid WS address".
  const Case cases[] = {
      {"ws://127.0.0.1:9222/devtools/page/X", std::tuple{"127.0.0.1:9222", "devtools/page/X", 9222}},
      {"ws://localhost:9341/a/b?c=d", std::tuple{"localhost:9341", "a/b?c=d", 9341}},
      {"ws://example.test/x", std::tuple{"example.test", "x", 80}},
      {"ws://h:009341/", std::tuple{"h:009341", "", 9341}},
      {"ws://[::1]:9222/p", std::tuple{"[::1]:9222", "p", 9222}},
      {"ws:///p", std::tuple{"", "p", 80}},
      {"wss://127.0.0.1:9222/x", fail("Unsupported WS URL: wss://127.0.0.1:9222/x")},
      {"http://127.0.0.1:9222/x", fail("Unsupported WS URL: http://127.0.0.1:9222/x")},
      {"ws:/", fail("Unsupported WS URL: ws:/")},
      {"", fail("Unsupported WS URL: ")},
      {"ws://127.0.0.1:9222", fail("Malformed WS URL: ws://127.0.0.1:9222")},
      {"ws://", fail("Malformed WS URL: ws://")},
      {"ws://127.0.0.1:abc/x", fail("Invalid WS address: invalid socket address syntax")},
      {"ws://127.0.0.1:65536/x", fail("Invalid WS address: invalid socket address syntax")},
      {"ws://127.0.0.1:/x", fail("Invalid WS address: invalid socket address syntax")},
      {"ws://127.0.0.1:+80/x", fail("Invalid WS address: invalid socket address syntax")},
      {"ws://[::1]/x", fail("Invalid WS address: invalid socket address syntax")},
  };
  for (const auto& c : cases) {
    auto parsed = parse_ws_url(c.url);
    if (!c.expected) {
      EXPECT_EQ(parsed, fail(c.expected.error())) << c.url;
      continue;
    }
    // Stops at the first unexpected failure, since dereferencing parsed would be invalid.
    ASSERT_TRUE(parsed) << c.url << ": " << parsed.error();
    EXPECT_EQ(std::tuple(parsed->authority, parsed->path, parsed->port), *c.expected) << c.url;
  }
}

TEST(WsConnect, SendsTheUpgradeToLoopbackWithTheAuthorityAsGiven) {
  ScriptedLoopbackServer server({[](ServerPeer& peer) {
    peer.read_head();
    peer.send(ws_upgrade_response());
    peer.wait_for_close();
  }});
  // A host name rather than an IP shows the Host header carries the authority unchanged.
  const std::string authority = "localhost:" + std::to_string(server.port());
  {
    auto connection = ws_connect("ws://" + authority + "/devtools/page/7F3A?x=1");
    ASSERT_TRUE(connection) << connection.error();
  }
  const auto request = server.received(0);
  ASSERT_TRUE(request);
  // The key is 22 base64 characters plus "==", that is 24 characters, which decode to 16 bytes.
  const std::regex shape(
      "GET /devtools/page/7F3A\\?x=1 HTTP/1\\.1\r\nHost: " + authority +
      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ([A-Za-z0-9+/]{22}==)\r\n"
      "Sec-WebSocket-Version: 13\r\n\r\n");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(*request, match, shape)) << *request;
  // value_or makes a decode failure give size 0, so the check fails.
  EXPECT_EQ(base64_decode(match[1].str()).value_or("").size(), 16u);
}

TEST(WsConnect, UpgradeAnswers) {
  struct Case {
    const char* name;
    std::string answer;
    std::optional<std::string> error;  // nullopt: accepted
  };
  // Only the status is judged: the accept value and headers are not checked. In "exactly the
  // limit", 16 bytes of status line plus 3 of "X: " plus 4 of the closing CRLFs plus the padding
  // add up to kWsHandshakeLimit.
  const Case cases[] = {
      {"101 with a wrong accept value", ws_upgrade_response("d3JvbmcgdmFsdWUgaGVyZQ=="), std::nullopt},
      {"101 without any header", "HTTP/1.1 101\r\n\r\n", std::nullopt},
      {"HTTP/1.0 101", "HTTP/1.0 101 Switching Protocols\r\n\r\n", std::nullopt},
      {"200", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "WS upgrade was not accepted"},
      {"1010", "HTTP/1.1 1010 Odd\r\n\r\n", std::nullopt},  // only the first twelve bytes are looked at
      {"101 in lower case", "http/1.1 101 Switching\r\n\r\n", "WS upgrade was not accepted"},
      {"HTTP/2 101", "HTTP/2 101\r\n\r\n", "WS upgrade was not accepted"},
      {"head shorter than 12 bytes", "HTTP/1\r\n\r\n", "WS upgrade was not accepted"},
      {"closed before the head ended", "HTTP/1.1 101 Switching Protocols\r\n", "WS handshake read failed: " + kEnd},
      {"head never ends", std::string(kWsHandshakeLimit + 1, 'h'), "WS handshake response too large"},
      {"head of exactly the limit",
       "HTTP/1.1 101 S\r\nX: " + std::string(kWsHandshakeLimit - 16 - 3 - 4, 'x') + "\r\n\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedLoopbackServer server({[&c](ServerPeer& peer) {
      peer.read_head();
      peer.send(c.answer);
      // For the closed-before-head case the script ends right after sending, so the client meets
      // end of stream; the others stay open so the result comes from the answer alone.
      if (c.error != "WS handshake read failed: " + kEnd) peer.wait_for_close();
    }});
    auto connection = ws_connect(url_for(server.port()));
    if (c.error) {
      ASSERT_FALSE(connection);
      EXPECT_EQ(connection.error(), *c.error);
    } else {
      EXPECT_TRUE(connection) << connection.error();
    }
  }
}

TEST(WsConnect, RefusedAndSilentPeers) {
  ClosedPort closed;
  // ClosedPort offers a port with nothing listening, so connect reports ECONNREFUSED.
  EXPECT_EQ(ws_connect(url_for(closed.port())).error(), "WS connect failed: " + os_error_text(ECONNREFUSED));

  ScriptedLoopbackServer silent({[](ServerPeer& peer) { peer.wait_for_close(); }});
  // A peer that never answers ends the handshake read with EAGAIN text instead of blocking.
  EXPECT_EQ(ws_connect(url_for(silent.port())).error(), "WS handshake read failed: " + os_error_text(EAGAIN));
}

// Outgoing frames: the length forms of RFC 6455 §5.2, masked with a fresh key.
TEST(WsSend, LengthFormsOnTheWire) {
  // The sizes straddle the switch from 7-bit to 16-bit length at 125/126; 65535 is the largest
  // 16-bit length.
  for (const size_t size : {size_t{0}, size_t{1}, size_t{125}, size_t{126}, size_t{65535}}) {
    SCOPED_TRACE(size);
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
    std::string frame_bytes;
    ScriptedLoopbackServer server({[&](ServerPeer& peer) {
      peer.read_head();
      peer.send(ws_upgrade_response());
      // Bytes received so far are the upgrade request, so what follows them is exactly the frame.
      const size_t head = peer.received().size();
      const std::string payload = peer.read_client_text_frame();
      frame_bytes = peer.received().substr(head);
      EXPECT_EQ(payload, text);
      peer.wait_for_close();
    }});
    {
      auto connection = ws_connect(url_for(server.port()));
      ASSERT_TRUE(connection) << connection.error();
      ASSERT_TRUE(ws_send_text(*connection, text));
    }
    ASSERT_TRUE(server.received(0));
    ASSERT_GE(frame_bytes.size(), 6u);
    // 0x81 is FIN plus the text opcode.
    EXPECT_EQ(static_cast<uint8_t>(frame_bytes[0]), 0x81);
    if (size <= 125) {
      // Mask bit plus length, then a 4-byte key: size 125 gives 0xFD and 131 bytes in all.
      EXPECT_EQ(static_cast<uint8_t>(frame_bytes[1]), 0x80 | size);
      EXPECT_EQ(frame_bytes.size(), 2 + 4 + size);
    } else {
      // 0xFE is the mask bit plus the 126 marker, then a big-endian length: size 126 gives 0x00
      // 0x7E and 134 bytes.
      EXPECT_EQ(static_cast<uint8_t>(frame_bytes[1]), 0xFE);
      EXPECT_EQ((static_cast<uint8_t>(frame_bytes[2]) << 8) | static_cast<uint8_t>(frame_bytes[3]), size);
      EXPECT_EQ(frame_bytes.size(), 4 + 4 + size);
    }
  }
}

TEST(WsSend, TooLargeWritesNothing) {
  ScriptedLoopbackServer server({[](ServerPeer& peer) {
    peer.read_head();
    peer.send(ws_upgrade_response());
    peer.wait_for_close();
  }});
  size_t head_size = 0;
  {
    auto connection = ws_connect(url_for(server.port()));
    ASSERT_TRUE(connection) << connection.error();
    // 65536 does not fit the 16-bit form, and the send fails before anything reaches the socket.
    EXPECT_EQ(ws_send_text(*connection, std::string(65536, 'x')), fail("WS payload too large"));
  }
  const auto received = server.received(0);
  ASSERT_TRUE(received);
  head_size = received->find("\r\n\r\n") + 4;
  // Equal sizes prove that nothing followed the request head.
  EXPECT_EQ(received->size(), head_size);
}

TEST(WsSend, FrameBytesWithAGivenMask) {
  EXPECT_EQ(ws_text_frame("Hello", {0x37, 0xfa, 0x21, 0x3d}),
            std::string("\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58", 11));  // RFC 6455 §5.7
  const std::string frame = ws_text_frame(std::string(300, 'x'), {0, 0, 0, 0});
  // 300 is 0x012C; the four key bytes follow the length exactly as given.
  EXPECT_EQ(frame.substr(0, 8), std::string("\x81\xFE\x01\x2C\0\0\0\0", 8));
}

// Incoming frames, as the server sends them right behind its upgrade answer (in the same packet).
TEST(WsRead, FrameCases) {
  const std::string big(65535, 'b');
  const std::string mid(300, 'm');
  const std::array<uint8_t, 4> mask{0x11, 0x22, 0x33, 0x44};
  struct Case {
    const char* name;
    std::string bytes;
    Result<std::pair<uint8_t, std::string>> expected;
  };
  // A masked server frame is still unmasked. 0x71 shows that FIN and the reserved bits are ignored
  // and opcode 1 comes from the low four bits. A 64-bit length is refused even for 3 bytes. Each
  // cut case stops in a different stage, and that stage's name appears in the error:
  // "\x81\x7E\x01" has one of two length bytes, and "\x81\x85\x01\x02" has two of four key bytes.
  const Case cases[] = {
      {"7-bit text", server_frame(0x81, R"({"id":1})"), std::pair<uint8_t, std::string>{1, R"({"id":1})"}},
      {"empty payload", server_frame(0x81, ""), std::pair<uint8_t, std::string>{1, ""}},
      {"125 bytes", server_frame(0x81, std::string(125, 'q')), std::pair<uint8_t, std::string>{1, std::string(125, 'q')}},
      {"16-bit length", server_frame(0x81, mid), std::pair<uint8_t, std::string>{1, mid}},
      {"16-bit length of 65535", server_frame(0x82, big), std::pair<uint8_t, std::string>{2, big}},
      {"16-bit form for a short payload", server_frame(0x81, "ab", std::nullopt, 126),
       std::pair<uint8_t, std::string>{1, "ab"}},
      {"masked 7-bit", server_frame(0x81, "masked text", mask), std::pair<uint8_t, std::string>{1, "masked text"}},
      {"masked 16-bit", server_frame(0x81, mid, mask), std::pair<uint8_t, std::string>{1, mid}},
      {"no FIN, reserved bits set", server_frame(0x71, "x"), std::pair<uint8_t, std::string>{1, "x"}},
      {"close", server_frame(0x88, "\x03\xE8"), std::pair<uint8_t, std::string>{8, "\x03\xE8"}},
      {"ping", server_frame(0x89, "p"), std::pair<uint8_t, std::string>{9, "p"}},
      {"64-bit length", server_frame(0x81, "abc", std::nullopt, 127), fail("WS 64-bit length unsupported")},
      {"64-bit length, masked", server_frame(0x81, "abc", mask, 127), fail("WS 64-bit length unsupported")},
      {"cut in the header", "\x81", fail("WS header read failed: " + kEnd)},
      {"cut in the 16-bit length", "\x81\x7E\x01", fail("WS ext-len read failed: " + kEnd)},
      {"cut in the mask", "\x81\x85\x01\x02", fail("WS mask read failed: " + kEnd)},
      {"cut in the payload", "\x81\x05hel", fail("WS payload read failed: " + kEnd)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedLoopbackServer server({[&c](ServerPeer& peer) {
      peer.read_head();
      peer.send(ws_upgrade_response() + c.bytes);  // closes right after: the cut cases end there
    }});
    auto connection = ws_connect(url_for(server.port()));
    ASSERT_TRUE(connection) << connection.error();
    auto frame = ws_read_frame(*connection);
    if (!c.expected) {
      EXPECT_EQ(frame, fail(c.expected.error()));
      continue;
    }
    ASSERT_TRUE(frame) << frame.error();
    EXPECT_EQ(frame->opcode, c.expected->first);
    EXPECT_EQ(frame->payload, c.expected->second);
  }
}

TEST(WsRead, FramesFollowOneAnother) {
  // A ping comes back as an ordinary frame with opcode 9; the bytes after each frame stay buffered
  // for the next read.
  auto server = upgrading_then(server_frame(0x89, "") + server_frame(0x81, "one") + server_frame(0x81, "two"));
  auto connection = ws_connect(url_for(server.port()));
  ASSERT_TRUE(connection) << connection.error();
  for (const auto& [opcode, payload] : {std::pair<uint8_t, std::string>{9, ""}, {1, "one"}, {1, "two"}}) {
    auto frame = ws_read_frame(*connection);
    ASSERT_TRUE(frame) << frame.error();
    EXPECT_EQ(frame->opcode, opcode);
    EXPECT_EQ(frame->payload, payload);
  }
}

TEST(WsRead, SilentPeerTimesOut) {
  // No frames are sent and the socket stays open, so the header read times out with EAGAIN.
  auto server = upgrading_then("");
  auto connection = ws_connect(url_for(server.port()));
  ASSERT_TRUE(connection) << connection.error();
  EXPECT_EQ(ws_read_frame(*connection), fail("WS header read failed: " + os_error_text(EAGAIN)));
}

// The frame reader on plain bytes, with the bytes handed over one at a time.
TEST(WsRead, SplitArrivals) {
  // 1000 bytes needs the 16-bit length, and the mask adds a key stage; both must survive reads
  // that each deliver one byte.
  const std::string bytes = server_frame(0x81, std::string(1000, 'z'), std::array<uint8_t, 4>{1, 2, 3, 4});
  MemorySource source(bytes, 1);
  auto frame = read_ws_frame(source);
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_EQ(frame->payload, std::string(1000, 'z'));
  // Nothing is left, so the reader consumed exactly one frame.
  EXPECT_EQ(source.remaining(), 0u);
}

}  // namespace
}  // namespace velmo
