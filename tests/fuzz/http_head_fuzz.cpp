// The HTTP response reading of target discovery on arbitrary bytes: head (one byte per read), status,
// length, body, UTF-8 check, target list; and the same head reader as the WebSocket upgrade uses it.
// The first input byte picks how many bytes each read hands over, so split arrivals are covered too.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/byte_source.h"
#include "core/cdp_http.h"
#include "core/text.h"
#include "core/websocket.h"

using namespace velmo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = data[0] == 0 ? SIZE_MAX : data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  MemorySource source(bytes, chunk);
  if (auto body = read_http_response(source, "/json/list")) {
    if (!is_valid_utf8(*body)) std::abort();
    if (auto urls = page_ws_urls_from_json(*body); urls && urls->empty()) std::abort();
  }

  // A head is exactly what came before the first CR LF CR LF, never longer than its limit.
  MemorySource again(bytes, chunk);
  if (auto head = read_response_head(again, kWsHandshakeLimit)) {
    if (head->size() > kWsHandshakeLimit || !head->ends_with("\r\n\r\n")) std::abort();
    if (bytes.find("\r\n\r\n") + 4 != head->size() || again.remaining() != bytes.size() - head->size()) std::abort();
  }

  (void)http_content_length(bytes);
  return 0;
}
