// The WebSocket frame reader on arbitrary bytes (a run of frames, each read as it would come off the
// socket), and the frame writer read back by the reader. The first byte picks the read size.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/byte_source.h"
#include "core/websocket.h"

using namespace velmo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = data[0] == 0 ? SIZE_MAX : data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  MemorySource source(bytes, chunk);
  for (;;) {
    const size_t before = source.remaining();
    auto frame = read_ws_frame(source);
    if (!frame) break;
    if (frame->payload.size() > kWsMaxPayload || frame->opcode > 15) std::abort();
    if (before - source.remaining() < 2 + frame->payload.size()) std::abort();
  }

  // Whatever we send, we read back unchanged.
  if (bytes.size() >= 4 && bytes.size() - 4 <= kWsMaxPayload) {
    const std::array<uint8_t, 4> mask{data[1], data[2], data[3], data[4]};
    const std::string_view text = bytes.substr(4);
    const std::string frame = ws_text_frame(text, mask);
    MemorySource back(frame, chunk);
    auto read = read_ws_frame(back);
    if (!read || read->opcode != 1 || read->payload != text || back.remaining() != 0) std::abort();
  }
  return 0;
}
