/*
 * Opens a loopback TCP socket and connects without blocking, then waits with poll against a
 * deadline. Blocking mode is restored once connected, so the later reads and writes block, with
 * reads limited by SO_RCVTIMEO. The socket is made to fail a write to a closed peer with an error
 * instead of raising SIGPIPE, through a send flag or a socket option. Moving a stream hands over
 * the descriptor and leaves -1 behind, and only a descriptor of 0 or more is closed.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/tcp_stream.h"
#include "core/text.h"

namespace velmo {
namespace {

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // SO_NOSIGPIPE is set on the socket instead
#endif

// Reads errno at once, so it must come straight after the failing call.
Result<void> os_failure() { return fail(os_error_text(errno)); }

}  // namespace

Result<TcpStream> TcpStream::connect_loopback(uint16_t port, std::chrono::milliseconds limit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return fail(os_error_text(errno));
  // Wrapped at once so every early return below closes the descriptor through the destructor.
  TcpStream stream(fd);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#ifdef SO_NOSIGPIPE
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  // Saved so that the blocking mode can be restored once the connect has finished.
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // A loopback connect may finish at once and skip the wait; EINPROGRESS means it is still under
    // way.
    if (errno != EINPROGRESS) return fail(os_error_text(errno));
    pollfd pfd{fd, POLLOUT, 0};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Recomputed on each pass, so an EINTR retry does not restart the limit: 500 ms with an
      // interruption after 200 ms waits about 300 more. A passed deadline is clamped to 0, so poll
      // returns at once.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      const int ready = ::poll(&pfd, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
      if (ready > 0) break;
      if (ready == 0) return fail(os_error_text(ETIMEDOUT));
      if (errno != EINTR) return fail(os_error_text(errno));
    }
    int error = 0;
    socklen_t length = sizeof error;
    // Writability only shows that the attempt ended; SO_ERROR tells whether it was refused, for
    // example when nothing listens on the port.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return fail(os_error_text(errno));
    if (error != 0) return fail(os_error_text(error));
  }
  ::fcntl(fd, F_SETFL, flags);
  const int nodelay = 1;  // small request/answer exchanges: do not wait for Nagle
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
  return stream;
}

TcpStream::TcpStream(TcpStream&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

TcpStream::~TcpStream() {
  if (fd_ >= 0) ::close(fd_);
}

// 1500 ms becomes 1 s plus 500000 µs. A zero limit means reads never time out, and a read that
// does time out fails with the OS's text.
Result<void> TcpStream::set_read_timeout(std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return os_failure();
  return {};
}

Result<void> TcpStream::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, so the loop drops what went out and retries the rest;
    // EINTR is retried.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), kSendFlags);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure();
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<size_t> TcpStream::read_some(char* buffer, size_t size) {
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer, size, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(os_error_text(errno));
  }
}

}  // namespace velmo
