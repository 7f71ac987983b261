#pragma once
// A TCP connection to 127.0.0.1 with the small set of calls the DevTools and control-channel clients
// need: connect within a limit, a per-read time limit, write all, read some, read exactly n. Each call
// answers the operating system's text on failure; callers add their own prefix. Closed on destruction.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/byte_source.h"
#include "core/result.h"

namespace velmo {

class TcpStream final : public ByteSource {
 public:
  // Connects to 127.0.0.1:port; gives up with the OS's time-out text after `limit`.
  static Result<TcpStream> connect_loopback(uint16_t port, std::chrono::milliseconds limit);

  TcpStream(TcpStream&& other) noexcept;
  TcpStream& operator=(TcpStream&& other) noexcept;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;
  ~TcpStream();

  // Applies to each single read, not to a whole exchange.
  Result<void> set_read_timeout(std::chrono::milliseconds limit);
  Result<void> write_all(std::string_view bytes);
  // Reads what is there, up to `size` bytes; 0 means the peer closed. Interrupted reads are retried.
  // read_exact and kEndOfStream come from ByteSource.
  Result<size_t> read_some(char* buffer, size_t size) override;

 private:
  explicit TcpStream(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace velmo
