#include "core/byte_source.h"

namespace velmo {

Result<std::string> ByteSource::read_exact(size_t size) {
  // Grows with what arrives, so a peer that announces a huge length and sends little costs little.
  std::string bytes;
  char buffer[16384];
  while (bytes.size() < size) {
    auto n = read_some(buffer, std::min(sizeof buffer, size - bytes.size()));
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) return fail(std::string(kEndOfStream));
    bytes.append(buffer, *n);
  }
  return bytes;
}

}  // namespace velmo
