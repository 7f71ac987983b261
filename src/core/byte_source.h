#pragma once
// Where the protocol parsers read their bytes: a socket in the product, a byte string in tests and fuzz
// targets. Keeping the parsers on this interface lets them run on arbitrary bytes without a network.

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "core/result.h"

namespace velmo {

class ByteSource {
 public:
  virtual ~ByteSource() = default;

  // Reads what is there, up to `size` bytes; 0 means the stream ended. Interrupted reads are retried.
  virtual Result<size_t> read_some(char* buffer, size_t size) = 0;

  // End of stream before `size` bytes fails with kEndOfStream.
  Result<std::string> read_exact(size_t size);

  static constexpr std::string_view kEndOfStream = "unexpected end of stream";

 protected:
  ByteSource() = default;
  ByteSource(const ByteSource&) = default;
  ByteSource& operator=(const ByteSource&) = default;
};

// Bytes held in memory, handed out at most `chunk` at a time so that split arrivals are exercised too.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string_view bytes, size_t chunk = SIZE_MAX) : bytes_(bytes), chunk_(std::max<size_t>(chunk, 1)) {}

  Result<size_t> read_some(char* buffer, size_t size) override {
    const size_t n = std::min({size, chunk_, bytes_.size()});
    if (n > 0) std::memcpy(buffer, bytes_.data(), n);
    bytes_.remove_prefix(n);
    return n;
  }

  size_t remaining() const { return bytes_.size(); }

 private:
  std::string_view bytes_;
  size_t chunk_;
};

}  // namespace velmo
