#pragma once
// The client side of WebSocket (RFC 6455) that one DevTools evaluation needs: connect and upgrade, send one
// masked text frame, read frames. Always 127.0.0.1; no close frame is ever sent and no ping answered.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/byte_source.h"
#include "core/result.h"
#include "core/tcp_stream.h"

namespace velmo {

// An upgraded connection; closing it is closing the socket, which happens when it is destroyed.
struct WsConnection {
  TcpStream stream;
};

struct WsFrame {
  uint8_t opcode;
  std::string payload;  // unmasked
};

// "ws://" + authority + "/" + path; connects to 127.0.0.1 at the authority's port, whatever host it names.
Result<WsConnection> ws_connect(std::string_view url);

// Sends the text as one masked text frame with a fresh key. Texts of 65536 bytes or more are refused.
Result<void> ws_send_text(WsConnection& connection, std::string_view text);

Result<WsFrame> ws_read_frame(WsConnection& connection);

// ---- The pieces above, usable without a socket ----

struct WsAddress {
  std::string authority;  // exactly as the URL gave it, for the Host header
  std::string path;       // after the first '/' that follows "ws://"
  uint16_t port;          // after the authority's last ':', 80 without one
};
Result<WsAddress> parse_ws_url(std::string_view url);

inline constexpr size_t kWsHandshakeLimit = 8192;
inline constexpr size_t kWsMaxPayload = 65535;

// The whole outgoing frame: FIN + text opcode, the mask bit with a 7- or 16-bit length, the key, the
// masked payload. The caller has checked the size.
std::string ws_text_frame(std::string_view text, std::array<uint8_t, 4> mask);

// One incoming frame: opcode from byte 0, length (7- or 16-bit), optional masking key, payload.
Result<WsFrame> read_ws_frame(ByteSource& source);

}  // namespace velmo
