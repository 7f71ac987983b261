/*
 * Serves loopback HTTP on one background thread: serve() accepts connections one after another and
 * hands each to handle(), which reads the head up to the blank line, then the Content-Length body,
 * records the parsed Request, and only then asks the handler for a reply. Every blocking wait also
 * polls the stop pipe, so the destructor's single byte ends whichever wait the thread is in.
 * requests_ and connections_ are written by the server thread and read by the test thread.
 */
#pragma once
// A one-connection-at-a-time HTTP/1.1 server on 127.0.0.1, port 0, for tests. It listens before the
// constructor returns, records every request, answers with the exact bytes the test's handler gives, and
// is stopped (threads joined, sockets closed) by its destructor.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velmo::test {

class LoopbackHttpServer {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
    std::string body;

    // Returns the first header with that name; pass the name in lower case, since parse_head
    // lower-cases stored names and "Content-Length" would never match.
    std::optional<std::string> header(const std::string& name) const {
      for (const auto& [n, v] : headers)
        if (n == name) return v;
      return std::nullopt;
    }
  };

  // The raw response bytes; nullopt keeps the connection open, answering nothing, until the server stops.
  using Handler = std::function<std::optional<std::string>(const Request&)>;

  // Binding a zeroed address with port 0 lets the kernel pick a free port, which getsockname reads
  // back into address. The thread starts last, after every field it reads is set.
  explicit LoopbackHttpServer(Handler handler) : handler_(std::move(handler)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 16) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        pipe2(stop_pipe_, O_CLOEXEC) != 0)
      throw std::runtime_error("loopback server: cannot listen");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  // The byte is never read, so the pipe stays readable and every wait_readable call from now on
  // returns false. Joining before the closes keeps the thread from polling a closed descriptor.
  ~LoopbackHttpServer() {
    (void)!write(stop_pipe_[1], "x", 1);
    thread_.join();
    close(listener_);
    close(stop_pipe_[0]);
    close(stop_pipe_[1]);
  }

  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  uint16_t port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int connections() const { return connections_.load(); }

  // Adds Content-Length from the body and Connection: close after the given headers, in order;
  // response(200, "OK", {}, "hi") gives "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection:
  // close\r\n\r\nhi".
  static std::string response(int status, const std::string& reason,
                              const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    return out;
  }

 private:
  // Waits for the fd to become readable; false when the server is stopping.
  bool wait_readable(int fd) const {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    for (;;) {
      if (poll(fds, 2, -1) < 0) return false;
      // The stop pipe is checked first, so when both are ready the server stops rather than
      // reading on.
      if (fds[1].revents) return false;
      if (fds[0].revents) return true;
    }
  }

  void serve() {
    while (wait_readable(listener_)) {
      int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      ++connections_;
      // handle() runs on this thread, so the next connection is accepted only once this one is
      // answered or abandoned.
      handle(connection);
      close(connection);
    }
  }

  void handle(int connection) {
    std::string data;
    char buffer[16384];
    size_t head_end = std::string::npos;
    // Reads until the blank line ending the head; the last read may already carry some or all of
    // the body.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      if (!wait_readable(connection)) return;
      ssize_t n = read(connection, buffer, sizeof buffer);
      if (n <= 0) return;
      data.append(buffer, static_cast<size_t>(n));
    }
    Request request = parse_head(data.substr(0, head_end));
    size_t body_length = 0;
    if (auto length = request.header("content-length")) body_length = std::stoul(*length);
    // Body bytes that arrived together with the head count towards body_length; anything past it
    // is dropped below.
    std::string body = data.substr(head_end + 4);
    while (body.size() < body_length) {
      if (!wait_readable(connection)) return;
      ssize_t n = read(connection, buffer, sizeof buffer);
      if (n <= 0) return;
      body.append(buffer, static_cast<size_t>(n));
    }
    request.body = body.substr(0, body_length);
    {
      std::lock_guard lock(mutex_);
      // Recorded before the handler runs, so an unanswered request still shows up in requests().
      requests_.push_back(request);
    }
    std::optional<std::string> answer = handler_(request);
    if (!answer) {
      // Holds the connection open without a reply until the destructor writes to the stop pipe.
      wait_readable(stop_pipe_[0]);
      return;
    }
    for (size_t sent = 0; sent < answer->size();) {
      // MSG_NOSIGNAL makes a peer that hung up an error return instead of SIGPIPE; partial sends
      // loop until every byte is out.
      ssize_t n = send(connection, answer->data() + sent, answer->size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }

  // Splits the request line at its first two spaces into method and target; each later line with a
  // colon becomes a header with a lower-cased name and a value stripped of leading spaces only;
  // lines without a colon are skipped.
  static Request parse_head(const std::string& head) {
    Request request;
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    size_t space1 = first.find(' ');
    size_t space2 = first.find(' ', space1 + 1);
    request.method = first.substr(0, space1);
    request.target = first.substr(space1 + 1, space2 - space1 - 1);
    while (line_end != std::string::npos) {
      size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::ranges::transform(name, name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      size_t value_start = line.find_first_not_of(' ', colon + 1);
      request.headers.emplace_back(name, value_start == std::string::npos ? "" : line.substr(value_start));
    }
    return request;
  }

  Handler handler_;
  int listener_ = -1;
  int stop_pipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::atomic<int> connections_{0};
};

}  // namespace velmo::test
