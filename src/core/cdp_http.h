#pragma once
// Finding a host's DevTools page targets: a minimal HTTP GET over a loopback socket and the reading of
// "/json/list". Every call opens its own connection and closes it before it returns.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/byte_source.h"
#include "core/result.h"

namespace velmo {

// Is anything listening on 127.0.0.1:port? Gives up after 500 ms; never fails, nothing is sent.
bool check_cdp_port(uint16_t port);

// GET `path` from 127.0.0.1:port and answer the body, which must be UTF-8.
Result<std::string> http_get(uint16_t port, std::string_view path);

// The webSocketDebuggerUrl of every "page" or "other" target, in the host's order; never empty.
Result<std::vector<std::string>> cdp_page_ws_urls(uint16_t port);

// ---- The pieces above, usable on bytes without a socket ----

enum class HeadFailure { Read, TooLarge };
struct HeadError {
  HeadFailure kind;
  std::string text;  // the read's error text for HeadFailure::Read
};

// Reads a response head one byte per read call until it ends in CR LF CR LF, so that not one byte of what
// follows is consumed. More than `limit` bytes without the terminator is HeadFailure::TooLarge.
std::expected<std::string, HeadError> read_response_head(ByteSource& source, size_t limit);

inline constexpr size_t kHttpHeadLimit = 16384;

// Everything after the request was written: the head, its status and length, the body and its UTF-8 check.
// `path` only names the request in the error texts.
Result<std::string> read_http_response(ByteSource& source, std::string_view path);

// The body length a head declares: the first "content-length" header (any case) whose trimmed value is an
// unsigned decimal number; 0 without one. Chunked coding is not understood.
size_t http_content_length(std::string_view head);

// The usable targets of a /json/list body (steps after the HTTP exchange).
Result<std::vector<std::string>> page_ws_urls_from_json(std::string_view body);

}  // namespace velmo
