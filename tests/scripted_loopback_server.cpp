/*
 * A single background thread accepts connections in turn and hands each one to its script as a
 * ServerPeer, then closes the socket and stores everything that peer read. Peer reads poll the
 * connection together with the shared stop pipe under a deadline, so a script ends when the client
 * closes, the limit passes or the destructor signals. One mutex guards the accept count and the
 * stored transcripts, and a condition variable lets received() wait for one of them. The last
 * helpers build raw HTTP and WebSocket bytes for scripts to send.
 */
#include "scripted_loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace velmo::test {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPeerLimit = std::chrono::seconds(15);

// Waits until fd is readable; false on the deadline or when the stop pipe becomes readable.
bool wait_readable(int fd, int stop_fd, Clock::time_point deadline) {
  for (;;) {
    // The time left is recomputed on every retry, so an interrupted poll cannot stretch the
    // deadline; less than a millisecond counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    // A poll error, a timeout or a readable stop pipe all give false. A hang-up on fd still gives
    // true, so the next recv sees end of stream.
    if (ready <= 0 || fds[1].revents) return false;
    return true;
  }
}

uint16_t bound_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) throw std::runtime_error("getsockname");
  return ntohs(address.sin_port);
}

// Port 0 lets the kernel choose a free port; the fd is closed before throwing.
int bind_loopback_any_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error("bind");
  }
  return fd;
}

}  // namespace

// Only bytes actually received join received_, the connection's transcript. EINTR from recv
// retries, and everything else that ends the read returns 0.
size_t ServerPeer::read_some(char* buffer, size_t size, Clock::time_point deadline) {
  for (;;) {
    if (!wait_readable(fd_, stop_fd_, deadline)) return 0;
    const ssize_t n = ::recv(fd_, buffer, size, 0);
    if (n > 0) {
      received_.append(buffer, static_cast<size_t>(n));
      return static_cast<size_t>(n);
    }
    if (n < 0 && errno == EINTR) continue;
    return 0;
  }
}

// Reads one byte at a time so nothing past the blank line is consumed. A close or timeout returns
// what came, possibly without the terminator.
std::string ServerPeer::read_head() {
  const auto deadline = Clock::now() + kPeerLimit;
  std::string head;
  char byte;
  while (!head.ends_with("\r\n\r\n") && read_some(&byte, 1, deadline) == 1) head.push_back(byte);
  return head;
}

// All reads share one deadline, and the result is cut to the bytes that came, so a short string
// means an early end.
std::string ServerPeer::read_exact(size_t size) {
  const auto deadline = Clock::now() + kPeerLimit;
  std::string bytes(size, '\0');
  size_t got = 0;
  while (got < size) {
    const size_t n = read_some(bytes.data() + got, size - got, deadline);
    if (n == 0) break;
    got += n;
  }
  bytes.resize(got);
  return bytes;
}

// Example: bytes 0x81 0xFE 0x01 0x00 give the 7-bit code 126, then a 2-byte big-endian length of
// 256; byte 0 is never checked.
std::string ServerPeer::read_client_text_frame() {
  const std::string header = read_exact(2);
  if (header.size() != 2) return "";
  uint64_t length = static_cast<uint8_t>(header[1]) & 0x7F;
  if (length >= 126) {
    const std::string extended = read_exact(length == 126 ? 2 : 8);
    length = 0;
    for (char c : extended) length = (length << 8) | static_cast<uint8_t>(c);
  }
  // Refuses lengths above 1 MiB so a corrupt header cannot force a huge allocation.
  if (length > (1u << 20)) return "";
  const std::string mask = (static_cast<uint8_t>(header[1]) & 0x80) ? read_exact(4) : std::string(4, '\0');
  if (mask.size() != 4) return "";
  std::string payload = read_exact(length);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
  return payload;
}

// Continues after partial sends and after EINTR; MSG_NOSIGNAL keeps a closed client from raising
// SIGPIPE.
void ServerPeer::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void ServerPeer::wait_for_close() {
  const auto deadline = Clock::now() + kPeerLimit;
  char buffer[4096];
  while (read_some(buffer, sizeof buffer, deadline) > 0) {
  }
}

// The socket, pipe and port are ready before the thread starts, so tests may connect as soon as
// construction returns.
ScriptedLoopbackServer::ScriptedLoopbackServer(std::vector<Script> scripts) : scripts_(std::move(scripts)) {
  listen_fd_ = bind_loopback_any_port();
  if (::listen(listen_fd_, 16) != 0 || ::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("listen");
  }
  port_ = bound_port(listen_fd_);
  thread_ = std::thread([this] { serve(); });
}

// The stop byte is never drained, so both serve's poll and a running script's blocked reads see
// it. Descriptors are closed only after the join.
ScriptedLoopbackServer::~ScriptedLoopbackServer() {
  const char stop = 1;
  [[maybe_unused]] const ssize_t n = ::write(stop_pipe_[1], &stop, 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

// Strictly sequential: the next accept waits until the current script returns.
void ScriptedLoopbackServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    size_t index;
    {
      std::lock_guard lock(mutex_);
      index = accepted_++;
    }
    ServerPeer peer(fd, stop_pipe_[0], port_);
    // A connection past the last script is closed at once but still gets an empty entry, which
    // keeps finished_[i] aligned with connection i.
    if (index < scripts_.size()) scripts_[index](peer);
    ::close(fd);
    {
      std::lock_guard lock(mutex_);
      finished_.push_back(peer.received());
    }
    done_.notify_all();
  }
}

size_t ScriptedLoopbackServer::connections() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

std::optional<std::string> ScriptedLoopbackServer::received(size_t i) const {
  std::unique_lock lock(mutex_);
  if (!done_.wait_for(lock, kPeerLimit, [&] { return finished_.size() > i; })) return std::nullopt;
  return finished_[i];
}

ClosedPort::ClosedPort() : fd_(bind_loopback_any_port()), port_(bound_port(fd_)) {}

ClosedPort::~ClosedPort() { ::close(fd_); }

std::string http_response(std::string_view status_line, const std::vector<std::string>& headers, std::string_view body) {
  std::string out(status_line);
  out += "\r\n";
  for (const auto& header : headers) out += header + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

std::string ws_upgrade_response(std::string_view accept) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
         std::string(accept) + "\r\n\r\n";
}

std::string server_frame(uint8_t byte0, std::string_view payload, std::optional<std::array<uint8_t, 4>> mask,
                         std::optional<uint8_t> length_code) {
  std::string frame(1, static_cast<char>(byte0));
  const uint8_t mask_bit = mask ? 0x80 : 0;
  // For a 300-byte payload without an override, the code is 126 followed by 0x01 0x2C. A forced
  // code still writes the real size in the extended bytes.
  const uint8_t code = length_code.value_or(payload.size() <= 125 ? static_cast<uint8_t>(payload.size())
                                            : payload.size() <= 0xFFFF ? 126
                                                                       : 127);
  frame.push_back(static_cast<char>(mask_bit | code));
  const int extra = code == 126 ? 2 : code == 127 ? 8 : 0;
  for (int i = extra - 1; i >= 0; --i) frame.push_back(static_cast<char>((payload.size() >> (8 * i)) & 0xFF));
  std::string body(payload);
  if (mask) {
    frame.append(reinterpret_cast<const char*>(mask->data()), 4);
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(body[i] ^ (*mask)[i % 4]);
  }
  return frame + body;
}

}  // namespace velmo::test
