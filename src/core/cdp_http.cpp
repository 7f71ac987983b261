/*
 * Speaks just enough HTTP/1.1 to fetch DevTools' /json/list from loopback. http_get connects
 * within 2 s, sets a 3 s read limit and sends a Connection: close request. read_http_response
 * reads the head byte by byte, checks the status, then reads exactly the declared body length and
 * requires UTF-8. page_ws_urls_from_json keeps the debugger URLs of "page" and "other" targets.
 */
#include "core/cdp_http.h"

#include <chrono>

#include "core/tcp_stream.h"
#include "core/text.h"

namespace velmo {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kProbeLimit{500};
constexpr milliseconds kConnectLimit{2000};
constexpr milliseconds kReadLimit{3000};

// ASCII-only case folding, enough for header names; all other bytes compare exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// Only whether the connect succeeds within the probe limit matters; the stream itself is
// discarded.
bool check_cdp_port(uint16_t port) { return TcpStream::connect_loopback(port, kProbeLimit).has_value(); }

std::expected<std::string, HeadError> read_response_head(ByteSource& source, size_t limit) {
  std::string head;
  for (;;) {
    char byte;
    auto n = source.read_some(&byte, 1);
    if (!n) return std::unexpected(HeadError{HeadFailure::Read, std::move(n.error())});
    if (*n == 0) return std::unexpected(HeadError{HeadFailure::Read, std::string(ByteSource::kEndOfStream)});
    // A head may reach exactly limit bytes; with 16384, reading a 16385th byte before the
    // terminator has appeared fails.
    if (head.size() >= limit) return std::unexpected(HeadError{HeadFailure::TooLarge, {}});
    head.push_back(byte);
    if (head.ends_with("\r\n\r\n")) return head;
  }
}

// Scans CRLF-separated lines, and a line without a colon gets an empty value. A content-length
// whose value does not parse is skipped, so a later one can still count; "Content-Length: 12"
// gives 12.
size_t http_content_length(std::string_view head) {
  size_t start = 0;
  for (;;) {
    const size_t end = head.find("\r\n", start);
    const std::string_view piece = head.substr(start, end == std::string_view::npos ? head.npos : end - start);
    const size_t colon = piece.find(':');
    const std::string_view name = trim_whitespace(piece.substr(0, colon));
    const std::string_view value = colon == piece.npos ? std::string_view() : trim_whitespace(piece.substr(colon + 1));
    if (equals_ignoring_ascii_case(name, "content-length"))
      if (auto length = parse_unsigned_decimal(value, SIZE_MAX)) return static_cast<size_t>(*length);
    // Past the last line with no usable length the answer is 0, so the body is read as empty.
    if (end == std::string_view::npos) return 0;
    start = end + 2;
  }
}

Result<std::string> read_http_response(ByteSource& source, std::string_view path) {
  auto raw = read_response_head(source, kHttpHeadLimit);
  if (!raw) {
    if (raw.error().kind == HeadFailure::TooLarge) return fail("Response headers too large");
    return fail("Failed to read response headers: " + raw.error().text);
  }
  const std::string head = utf8_lossy(*raw);

  std::string_view status_line = std::string_view(head).substr(0, head.find('\n'));
  if (status_line.ends_with('\r')) status_line.remove_suffix(1);
  // The status line passes when it contains " 2", as in "HTTP/1.1 200 OK"; "HTTP/1.1 404 Not
  // Found" fails with the line quoted in the error.
  if (status_line.find(" 2") == std::string_view::npos)
    return fail("CDP HTTP error for " + std::string(path) + ": " + std::string(status_line));

  auto body = source.read_exact(http_content_length(head));
  if (!body) return fail("Failed to read response body: " + body.error());
  if (auto bad = utf8_error_text(*body)) return fail("Response body is not UTF-8: " + *bad);
  return std::move(*body);
}

Result<std::string> http_get(uint16_t port, std::string_view path) {
  const std::string port_text = std::to_string(port);
  auto stream = TcpStream::connect_loopback(port, kConnectLimit);
  if (!stream) return fail("Failed to connect to 127.0.0.1:" + port_text + ": " + stream.error());
  if (auto set = stream->set_read_timeout(kReadLimit); !set) return fail("set_read_timeout: " + set.error());

  const std::string request =
      "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + port_text + "\r\nConnection: close\r\n\r\n";
  if (auto written = stream->write_all(request); !written) return fail("Failed to write request: " + written.error());
  return read_http_response(*stream, path);
}

// A body that is not an array yields no targets and so the same empty-target error as an array of
// unusable entries. Entries without a string type or URL are skipped.
Result<std::vector<std::string>> page_ws_urls_from_json(std::string_view body) {
  json document;
  try {
    document = json::parse(body);
  } catch (const json::exception& e) {
    return fail(std::string("Bad /json/list JSON: ") + e.what());
  }

  std::vector<std::string> urls;
  if (document.is_array()) {
    for (const json& target : document) {
      if (!target.is_object()) continue;
      const auto type = target.find("type");
      const auto url = target.find("webSocketDebuggerUrl");
      if (type == target.end() || !type->is_string() || url == target.end() || !url->is_string()) continue;
      const auto& type_text = type->get_ref<const std::string&>();
      if (type_text == "page" || type_text == "other") urls.push_back(url->get<std::string>());
    }
  }
  if (urls.empty()) return fail("没有可评估的 CDP 页面目标");
  return urls;
}

Result<std::vector<std::string>> cdp_page_ws_urls(uint16_t port) {
  auto body = http_get(port, "/json/list");
  if (!body) return fail(std::move(body.error()));
  return page_ws_urls_from_json(*body);
}

}  // namespace velmo
