#pragma once
// A loopback TCP server for protocol tests: listens on 127.0.0.1 at a free port, and plays one script per
// accepted connection, in order, on its own thread. Scripts send exact bytes and read what the client
// sent, so tests can check both directions byte for byte. Ready when constructed; stopped by the destructor.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velmo::test {

// One accepted connection, from the server's side. Reads give up after a generous limit (or when the
// server stops) and then answer what they have, so a misbehaving client fails its test instead of hanging.
class ServerPeer {
 public:
  ServerPeer(int fd, int stop_fd, uint16_t port) : fd_(fd), stop_fd_(stop_fd), port_(port) {}

  uint16_t port() const { return port_; }  // the server's own port, for URLs that lead back to it

  std::string read_head();                 // up to and including CR LF CR LF
  std::string read_exact(size_t size);
  std::string read_client_text_frame();    // one masked client frame, answered unmasked ("" on failure)
  void send(std::string_view bytes);       // errors are ignored: the client may already be gone
  void wait_for_close();                   // until the client closes its end
  const std::string& received() const { return received_; }

 private:
  // 0 on end of stream, on the deadline and when the server stops.
  size_t read_some(char* buffer, size_t size, std::chrono::steady_clock::time_point deadline);
  int fd_;
  int stop_fd_;
  uint16_t port_;
  std::string received_;
};

using Script = std::function<void(ServerPeer&)>;

class ScriptedLoopbackServer {
 public:
  // Connection i runs scripts[i]; connections beyond the scripts are closed at once.
  explicit ScriptedLoopbackServer(std::vector<Script> scripts);
  ~ScriptedLoopbackServer();
  ScriptedLoopbackServer(const ScriptedLoopbackServer&) = delete;
  ScriptedLoopbackServer& operator=(const ScriptedLoopbackServer&) = delete;

  uint16_t port() const { return port_; }

  // Connections accepted so far.
  size_t connections() const;

  // What connection i received, once its script has ended (waits up to 15 s for that); nullopt if it
  // never came.
  std::optional<std::string> received(size_t i) const;

 private:
  void serve();

  std::vector<Script> scripts_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable done_;
  size_t accepted_ = 0;
  std::vector<std::string> finished_;
  std::thread thread_;
};

// A port on 127.0.0.1 where nothing listens, held (bound, never listening) for the object's life so that
// no other test can take it meanwhile: connecting is refused.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// ---- Bytes that servers commonly send ----

// status_line + CR LF, each header + CR LF, CR LF, body.
std::string http_response(std::string_view status_line, const std::vector<std::string>& headers, std::string_view body);

// An answer to an upgrade request with the given Sec-WebSocket-Accept value (not checked by our client).
std::string ws_upgrade_response(std::string_view accept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");

// A server frame: byte 0 as given, the 7-, 16- or 64-bit length form (the shortest unless `length_code`
// forces 126 or 127), an optional masking key applied to the payload.
std::string server_frame(uint8_t byte0, std::string_view payload, std::optional<std::array<uint8_t, 4>> mask = std::nullopt,
                         std::optional<uint8_t> length_code = std::nullopt);

}  // namespace velmo::test
