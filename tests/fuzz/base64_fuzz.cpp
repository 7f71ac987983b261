// The Base64 decoder on arbitrary text, and encode-then-decode on arbitrary bytes.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/base64.h"

using namespace velmo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto decoded = base64_decode(input)) {
    if (decoded->size() > input.size() / 4 * 3) std::abort();
    // A decodable text re-encodes to the same length once surrounding white space is gone.
    const std::string again = base64_encode(*decoded);
    auto twice = base64_decode(again);
    if (!twice || *twice != *decoded) std::abort();
  } else if (decoded.error() != "Invalid base64 length" && decoded.error() != "Invalid base64 character" &&
             decoded.error() != "Invalid base64 padding") {
    std::abort();
  }

  const std::string text = base64_encode(input);
  if (text.size() != (size + 2) / 3 * 4) std::abort();
  auto back = base64_decode(text);
  if (!back || *back != input) std::abort();
  return 0;
}
