#include "core/websocket.h"

#include <chrono>

#include "core/base64.h"
#include "core/cdp_http.h"
#include "core/random_key.h"
#include "core/text.h"

namespace velmo {
namespace {

using std::chrono::milliseconds;

// The connect limit bounds the TCP connect only; the read limit becomes the socket's read timeout,
// so it covers the handshake response and every frame read afterwards.
constexpr milliseconds kConnectLimit{2000};
constexpr milliseconds kReadLimit{3000};

}  // namespace

Result<WsAddress> parse_ws_url(std::string_view url) {
  constexpr std::string_view kScheme = "ws://";
  if (!url.starts_with(kScheme)) return fail("Unsupported WS URL: " + std::string(url));
  const std::string_view rest = url.substr(kScheme.size());
  const size_t slash = rest.find('/');
  if (slash == rest.npos) return fail("Malformed WS URL: " + std::string(url));

  WsAddress address{std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1)), 80};
  // The port is the text after the last ':' and must be digits only, otherwise the whole address
  // is refused; with no ':' the default 80 stays.
  const size_t colon = address.authority.rfind(':');
  if (colon != std::string::npos) {
    // Only digits make a port here: no sign, no spaces; leading zeros are fine.
    const std::string_view port_text = std::string_view(address.authority).substr(colon + 1);
    const bool digits_only = port_text.find_first_not_of("0123456789") == port_text.npos;
    const auto port = digits_only ? parse_unsigned_decimal(port_text, 65535) : std::nullopt;
    if (!port) return fail("Invalid WS address: invalid socket address syntax");
    address.port = static_cast<uint16_t>(*port);
  }
  return address;
}

Result<WsConnection> ws_connect(std::string_view url) {
  auto address = parse_ws_url(url);
  if (!address) return fail(std::move(address.error()));

  auto stream = TcpStream::connect_loopback(address->port, kConnectLimit);
  if (!stream) return fail("WS connect failed: " + stream.error());
  if (auto set = stream->set_read_timeout(kReadLimit); !set) return fail("set_read_timeout: " + set.error());

  // The 16 pseudo-random bytes are base64-encoded into Sec-WebSocket-Key as the upgrade request
  // requires.
  const RandomBlock key = pseudo_random_16();
  const std::string request = "GET /" + address->path + " HTTP/1.1\r\nHost: " + address->authority +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " +
                              base64_encode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size())) +
                              "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (auto written = stream->write_all(request); !written) return fail("WS handshake write failed: " + written.error());

  // The response head is read up to kWsHandshakeLimit (8192) bytes; exceeding it gets its own
  // message.
  auto head = read_response_head(*stream, kWsHandshakeLimit);
  if (!head) {
    if (head.error().kind == HeadFailure::TooLarge) return fail("WS handshake response too large");
    return fail("WS handshake read failed: " + head.error().text);
  }
  // Only the status is looked at: the accept value and the other headers are taken on trust.
  const std::string text = utf8_lossy(*head);
  // Either HTTP/1.1 or HTTP/1.0 with status 101 counts as accepted.
  if (text.size() < 12 || !(text.starts_with("HTTP/1.1 101") || text.starts_with("HTTP/1.0 101")))
    return fail("WS upgrade was not accepted");
  return WsConnection{std::move(*stream)};
}

// Byte 0x81 is FIN plus the text opcode; 0x80 is the mask bit. Example: 300 bytes of text do not
// fit the 7-bit field, so the header is 0xFE (mask bit plus 126), then 0x01 0x2C big-endian. The
// reserve covers the longest header.
std::string ws_text_frame(std::string_view text, std::array<uint8_t, 4> mask) {
  std::string frame;
  frame.reserve(2 + 2 + 4 + text.size());
  frame.push_back(static_cast<char>(0x81));
  if (text.size() <= 125) {
    frame.push_back(static_cast<char>(0x80 | text.size()));
  } else {
    frame.push_back(static_cast<char>(0xFE));
    frame.push_back(static_cast<char>((text.size() >> 8) & 0xFF));
    frame.push_back(static_cast<char>(text.size() & 0xFF));
  }
  frame.append(reinterpret_cast<const char*>(mask.data()), mask.size());
  for (size_t i = 0; i < text.size(); ++i) frame.push_back(static_cast<char>(text[i] ^ mask[i % 4]));
  return frame;
}

Result<void> ws_send_text(WsConnection& connection, std::string_view text) {
  // 65535 is the largest length the two length bytes written by ws_text_frame can hold.
  if (text.size() > kWsMaxPayload) return fail("WS payload too large");
  // Only the first four of the 16 random bytes become the masking key.
  const RandomBlock block = pseudo_random_16();
  const std::string frame = ws_text_frame(text, {block[0], block[1], block[2], block[3]});
  if (auto written = connection.stream.write_all(frame); !written) return fail("WS write failed: " + written.error());
  return {};
}

Result<WsFrame> read_ws_frame(ByteSource& source) {
  auto header = source.read_exact(2);
  if (!header) return fail("WS header read failed: " + header.error());
  const auto byte0 = static_cast<uint8_t>((*header)[0]);
  const auto byte1 = static_cast<uint8_t>((*header)[1]);

  // The low seven bits give the length; 126 means a 16-bit big-endian length follows, 127 (a
  // 64-bit length) is refused. The FIN bit is not examined; only the opcode is kept.
  size_t length = byte1 & 0x7F;
  if (length == 126) {
    auto extended = source.read_exact(2);
    if (!extended) return fail("WS ext-len read failed: " + extended.error());
    length = (static_cast<size_t>(static_cast<uint8_t>((*extended)[0])) << 8) | static_cast<uint8_t>((*extended)[1]);
  } else if (length == 127) {
    return fail("WS 64-bit length unsupported");
  }

  std::array<uint8_t, 4> mask{};
  if (byte1 & 0x80) {
    auto key = source.read_exact(4);
    if (!key) return fail("WS mask read failed: " + key.error());
    for (size_t i = 0; i < 4; ++i) mask[i] = static_cast<uint8_t>((*key)[i]);
  }

  auto payload = source.read_exact(length);
  if (!payload) return fail("WS payload read failed: " + payload.error());
  // Unmasking runs only when a key was read; without the mask bit the key stays zeroed and the
  // payload is returned as read.
  if (mask != std::array<uint8_t, 4>{})
    for (size_t i = 0; i < payload->size(); ++i) (*payload)[i] = static_cast<char>((*payload)[i] ^ mask[i % 4]);
  return WsFrame{static_cast<uint8_t>(byte0 & 0x0F), std::move(*payload)};
}

Result<WsFrame> ws_read_frame(WsConnection& connection) { return read_ws_frame(connection.stream); }

}  // namespace velmo
