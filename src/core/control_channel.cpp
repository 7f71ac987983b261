#include "core/control_channel.h"

#include <algorithm>
#include <chrono>

#include "core/skin_state.h"
#include "core/tcp_stream.h"
#include "core/text.h"

namespace velmo {
namespace {

using namespace std::chrono_literals;

constexpr auto kConnectLimit = 2s;
constexpr auto kReadLimit = 5s;

constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kLineEnd = "\r\n";

// A chunk size: an optional "+", then hex digits only; nothing on anything else or on overflow.
std::optional<uint64_t> parse_chunk_size(std::string_view line) {
  if (!line.empty() && line.front() == '+') line.remove_prefix(1);
  if (line.empty()) return std::nullopt;
  uint64_t size = 0;
  for (const char c : line) {
    unsigned digit;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    if (size > (UINT64_MAX - digit) / 16) return std::nullopt;
    size = size * 16 + digit;
  }
  return size;
}

bool contains_lowered(std::string_view bytes, std::string_view lower_needle) {
  const auto hit = std::ranges::search(bytes, lower_needle, [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
  return !hit.empty();
}

std::string without_secret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
    text.replace(at, secret.size(), "***");
  return text;
}

}  // namespace

std::string decode_chunked(std::string_view body) {
  std::string result;
  size_t position = 0;
  for (;;) {
    const size_t line_end = body.find(kLineEnd, position);
    if (line_end == std::string_view::npos) break;
    const auto size = parse_chunk_size(trim_whitespace(body.substr(position, line_end - position)));
    if (!size || *size == 0) break;
    const size_t data = line_end + kLineEnd.size();
    const bool fits = *size <= body.size() - data;
    if (fits) result.append(body.substr(data, *size));
    // The CR LF after the data is skipped unchecked; a chunk that runs past the end ends the body anyway.
    if (!fits || *size + kLineEnd.size() >= body.size() - data) break;
    position = data + *size + kLineEnd.size();
  }
  return result;
}

Result<std::string> http_post_json(uint16_t port, std::string_view body, const HeaderList& headers) {
  const std::string port_text = std::to_string(port);
  auto stream = TcpStream::connect_loopback(port, kConnectLimit);
  if (!stream) return fail("Failed to connect to 127.0.0.1:" + port_text + ": " + stream.error());
  if (auto set = stream->set_read_timeout(kReadLimit); !set) return fail("set_read_timeout: " + set.error());

  // No Connection header: the endpoint closes after its answer and that close ends the read below.
  std::string request = "POST /v1/theme HTTP/1.1\r\nHost: 127.0.0.1:" + port_text +
                        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  request += "\r\n";
  request += body;
  if (auto written = stream->write_all(request); !written) return fail("Failed to write request: " + written.error());

  std::string answer;
  char buffer[16384];
  for (;;) {
    auto n = stream->read_some(buffer, sizeof buffer);
    if (!n) return fail("Failed to read response: " + n.error());
    if (*n == 0) break;
    answer.append(buffer, *n);
  }

  // Everything below works on the raw bytes and decodes UTF-8 last, so a character split across two
  // chunks comes out whole. Replacing invalid bytes never adds or removes CR or LF, so the head ends
  // at the same place either way.
  const size_t head_end = answer.find(kHeadEnd);
  const std::string_view raw_body =
      head_end == std::string::npos ? std::string_view(answer) : std::string_view(answer).substr(head_end + kHeadEnd.size());
  const bool success = answer.size() >= 10 && (answer.starts_with("HTTP/1.1 2") || answer.starts_with("HTTP/1.0 2"));
  if (!success) return fail("Control server error: " + utf8_lossy(raw_body));
  if (contains_lowered(answer, "transfer-encoding: chunked")) return utf8_lossy(decode_chunked(raw_body));
  return utf8_lossy(raw_body);
}

Result<std::string> switch_theme_fast(std::string_view theme_id, uint16_t port, const std::optional<std::string>& product) {
  const auto document = read_skin_state(product ? std::string_view(*product) : kDefaultProduct);
  if (!document) return fail("State file not found. The host app may not have a skin applied yet.");
  const auto revision = state_revision(*document);
  if (!revision) return fail("Missing revision in state file");
  const auto token = document->is_object() ? document->find("controlToken") : document->end();
  if (token == document->end() || !token->is_string()) return fail("Missing controlToken in state file");
  const std::string secret = token->get<std::string>();

  json body = json::object();
  body["revision"] = *revision;
  body["themeId"] = theme_id;
  auto answer = http_post_json(port, body.dump(-1, ' ', false, json::error_handler_t::replace),
                               {{"Origin", "app://-"}, {"x-velmo-control-token", secret}});
  // An endpoint that echoes the token must not carry it into the page's log.
  if (!answer) return fail(without_secret(std::move(answer.error()), secret));
  return without_secret(std::move(*answer), secret);
}

}  // namespace velmo
