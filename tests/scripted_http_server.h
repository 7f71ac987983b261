#pragma once
// A scripted HTTP peer on 127.0.0.1 at a free port, for client tests that must see exact bytes: for each
// connection it reads one request (head plus Content-Length body), records it, sends the reply bytes as
// given, then closes, or with `keep_open` holds the connection until the client gives up. It listens
// before the constructor returns and is stopped and joined by the destructor.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velmo::test {

#ifdef MSG_NOSIGNAL
inline constexpr int kSendFlags = MSG_NOSIGNAL;
#else
inline constexpr int kSendFlags = 0;
#endif

class ScriptedHttpServer {
 public:
  struct Script {
    std::string reply;
    bool keep_open = false;
  };

  explicit ScriptedHttpServer(Script script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listener_ < 0 || ::pipe(stop_) != 0) throw std::runtime_error("fixture: socket or pipe failed");
    for (const int fd : {listener_, stop_[0], stop_[1]}) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("fixture: cannot listen on loopback");
    port_ = ntohs(address.sin_port);
    ::fcntl(listener_, F_SETFL, ::fcntl(listener_, F_GETFL) | O_NONBLOCK);
    thread_ = std::thread([this] { serve(); });
  }

  ~ScriptedHttpServer() { stop(); }
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  uint16_t port() const { return port_; }

  // Ends serving; connections already queued are still counted, so "no connection" can be asserted.
  void stop() {
    if (!thread_.joinable()) return;
    const char byte = 0;
    (void)::write(stop_[1], &byte, 1);
    thread_.join();
    ::close(listener_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
  }

 private:
  // Waits until `fd` is readable; false when asked to stop first.
  bool wait_readable(int fd) const {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    for (;;) {
      const int ready = ::poll(fds, 2, -1);
      if (ready < 0) continue;
      if (fds[1].revents) return false;
      if (fds[0].revents) return true;
    }
  }

  void serve() {
    while (wait_readable(listener_)) accept_pending(true);
    accept_pending(false);
  }

  void accept_pending(bool answer) {
    for (;;) {
      const int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) return;
      ::fcntl(connection, F_SETFD, FD_CLOEXEC);
      {
        std::lock_guard lock(mutex_);
        ++connections_;
      }
      if (answer) handle(connection);
      ::close(connection);
    }
  }

  void handle(int connection) {
    std::string request;
    char buffer[4096];
    while (!complete(request) && wait_readable(connection)) {
      const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<size_t>(n));
    }
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    std::string_view rest = script_.reply;
    while (!rest.empty()) {
      const ssize_t n = ::send(connection, rest.data(), rest.size(), kSendFlags);
      if (n <= 0) return;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    // Holding on: the client's own read limit must end the exchange, by closing its side.
    if (script_.keep_open)
      while (wait_readable(connection) && ::recv(connection, buffer, sizeof buffer, 0) > 0) {
      }
  }

  static bool complete(const std::string& request) {
    const size_t head_end = request.find("\r\n\r\n");
    if (head_end == std::string::npos) return false;
    std::string head = request.substr(0, head_end);
    std::ranges::transform(head, head.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const size_t field = head.find("\r\ncontent-length:");
    const size_t length = field == std::string::npos ? 0 : std::stoul(head.substr(field + 17));
    return request.size() >= head_end + 4 + length;
  }

  Script script_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  int connections_ = 0;
};

// A loopback port with nothing listening on it at the moment of the call.
inline uint16_t unused_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace velmo::test
