/*
 * Performs one HTTP request with libcurl's easy interface and gathers the final status, headers
 * and body bytes into a FetchResponse. fetch rejects a bad URL, method or header before libcurl
 * starts, then sets the options; the body, header and progress callbacks all write into or read
 * from one Transfer on fetch's own stack. The progress callback polls a cancel flag so another
 * thread can stop the transfer midway. FetchRegistry maps the page's request ids to shared cancel
 * flags under one mutex: enter before a request is queued, cancel from any thread, leave once the
 * request is over.
 */
#include "core/fetch.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

#include "core/text.h"

namespace velmo {
namespace {

// Limit on establishing the connection, given to CURLOPT_CONNECTTIMEOUT.
constexpr long kConnectSeconds = 30;
// A peer that sends nothing for a minute is given up, so no call waits for ever.
constexpr long kStalledSeconds = 60;
// A longer chain of redirects fails the request through CURLOPT_MAXREDIRS.
constexpr long kMostRedirects = 20;

// curl_global_init must not run concurrently; call_once makes pool workers that fetch at the same
// time share a single call.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Byte-wise lower-casing; each char goes through unsigned char so bytes above 127 never reach
// tolower as negative values.
std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Letters, digits and the listed punctuation; the same rule checks the method and every header
// name.
bool is_token_char(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The empty text is not a token, so an empty method or header name fails.
bool is_token(std::string_view text) { return !text.empty() && std::ranges::all_of(text, is_token_char); }

// Rejects CR, LF and NUL so a value can neither start a new header line nor cut short the C string
// handed to libcurl; the explicit length 3 is what puts the NUL in the set.
bool is_header_value(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The scheme as the URL spells it (RFC 3986 §3.1), lower-cased; nothing when the text has none.
std::optional<std::string> scheme_of(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0])))
    return std::nullopt;
  std::string_view scheme = url.substr(0, colon);
  if (!std::ranges::all_of(scheme, [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; }))
    return std::nullopt;
  return lower(scheme);
}

Result<void> check_url(const std::string& url) {
  auto scheme = scheme_of(url);
  if (!scheme) return fail("Invalid URL: " + url);
  if (*scheme != "http" && *scheme != "https") return fail("Unsupported URL scheme: " + *scheme);
  CURLU* parsed = curl_url();
  CURLUcode code = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(parsed);
  if (code != CURLUE_OK) return fail("Invalid URL: " + std::string(curl_url_strerror(code)));
  return {};
}

// Owns the header list and frees it on every return from fetch, the early failures included.
struct HeaderLines {
  curl_slist* list = nullptr;
  HeaderLines() = default;
  HeaderLines(const HeaderLines&) = delete;
  HeaderLines& operator=(const HeaderLines&) = delete;
  ~HeaderLines() { curl_slist_free_all(list); }
  void add(const std::string& line) {
    // When an append fails the list keeps the lines added so far.
    if (curl_slist* longer = curl_slist_append(list, line.c_str())) list = longer;
  }
};

// Shared by the body, header and progress callbacks through their user pointer.
struct Transfer {
  FetchResponse response;
  const CancelFlag* cancelled = nullptr;
};

// A null flag means the request cannot be cancelled; relaxed order suffices since only the flag's
// own value matters.
bool is_cancelled(const CancelFlag* flag) { return flag && flag->load(std::memory_order_relaxed); }

// Returning the full count tells libcurl every byte was taken; any other value would abort the
// transfer.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  static_cast<Transfer*>(user)->response.body.append(data, size * count);
  return size * count;
}

// Called once per header line of every response on the way, redirects and interim answers included; each
// status line starts the list afresh so only the final response's headers remain.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  // For example "HTTP/1.1 301 Moved" followed later by "HTTP/1.1 200 OK" clears the redirect's
  // headers, leaving status_text "OK".
  auto& response = static_cast<Transfer*>(user)->response;
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    response.headers.clear();
    response.status_text.clear();
    // "HTTP/1.1 200 OK": the reason phrase is whatever follows the code; HTTP/2 has none.
    size_t code_start = line.find(' ');
    if (code_start != std::string_view::npos) {
      size_t reason_start = line.find(' ', code_start + 1);
      // "HTTP/2 200" has only one space, so status_text stays empty.
      if (reason_start != std::string_view::npos)
        response.status_text = utf8_lossy(trim_whitespace(line.substr(reason_start + 1)));
    }
    return size * count;
  }
  // The blank line that ends each header block.
  if (line.empty()) return size * count;
  // A line starting with a space or tab continues the previous header, joined to its value with
  // one space.
  if ((line.front() == ' ' || line.front() == '\t') && !response.headers.empty()) {
    response.headers.back().second += " " + utf8_lossy(trim_whitespace(line));
    return size * count;
  }
  size_t colon = line.find(':');
  // Lines without a colon carry no header and are skipped.
  if (colon == std::string_view::npos) return size * count;
  std::string name = lower(line.substr(0, colon));
  std::string value = utf8_lossy(trim_whitespace(line.substr(colon + 1)));
  // For example "Set-Cookie: a" then "set-cookie: b" become one entry "set-cookie" with value "a,
  // b".
  auto same = std::ranges::find(response.headers, name, &std::pair<std::string, std::string>::first);
  if (same != response.headers.end()) same->second += ", " + value;
  else response.headers.emplace_back(std::move(name), std::move(value));
  return size * count;
}

// A nonzero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK; with CURLOPT_NOPROGRESS
// off, libcurl calls this periodically even while no data moves.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return is_cancelled(static_cast<Transfer*>(user)->cancelled) ? 1 : 0;
}

}  // namespace

Result<FetchResponse> fetch(const FetchRequest& request, const CancelFlag* cancelled) {
  if (auto url = check_url(request.url); !url) return fail(url.error());
  // For example "GET /x" (space) or an empty method fails here.
  if (!is_token(request.method)) return fail("Invalid method: " + request.method);

  init_curl_once();
  // Cleans up the easy handle on every return path.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) return fail("Fetch failed: libcurl could not start a transfer");
  CURL* curl = easy.get();

  HeaderLines lines;
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    // The error names the header but never echoes its value.
    if (!is_token(name) || !is_header_value(value)) return fail("Invalid header: " + name);
    // Header names are compared case-insensitively, so "content-type" or "CONTENT-TYPE" both
    // count.
    has_content_type = has_content_type || lower(name) == "content-type";
    // libcurl drops a header given as "Name:"; "Name;" is how it sends one with an empty value.
    lines.add(value.empty() ? name + ";" : name + ": " + value);
  }
  // libcurl would otherwise label every body as a form and hold large ones back for "100 Continue".
  const bool sends_body = request.method != "HEAD" && (request.body || request.method == "POST");
  // A body goes out for any method but HEAD that has one, and for POST even without one;
  // "Content-Type:" with nothing after the colon removes libcurl's own label. For example PUT with
  // a body yes, GET without one no.
  if (sends_body && !has_content_type) lines.add("Content-Type:");
  // An empty "Expect:" removes that header, so the body is sent without a wait.
  lines.add("Expect:");

  // The Transfer and the error buffer must outlive curl_easy_perform, which they do by living in
  // this frame.
  Transfer transfer{.cancelled = cancelled};
  // Zero-filled, so a first byte of zero later means libcurl left no message.
  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are held to the same two schemes as the first request.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMostRedirects);
  // Keeps libcurl from using signals, which matters here because several pool threads fetch at
  // once.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
  // Together with the next line: under one byte per second for kStalledSeconds fails the transfer.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kStalledSeconds);
  // An empty string offers every encoding libcurl supports and decodes the reply, so the body
  // handed back is already decoded.
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  // Keeps a proxy's CONNECT reply headers out of on_header.
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, lines.list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);

  // libcurl reads the body during perform, so it must live in this frame until then.
  static const std::string no_body;
  // A POST without a body sends zero bytes from this empty string.
  const std::string& body = request.body ? *request.body : no_body;
  if (request.method == "HEAD") {
    // Tells libcurl not to wait for a body after the headers.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (sends_body) {
    // The size is set explicitly so bytes after an embedded NUL are still sent.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    // POSTFIELDS turns the request into a POST; for another verb such as PUT the custom name
    // replaces it while keeping the body.
    if (request.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method != "GET") {
    // A body-less verb other than GET, such as DELETE, is sent by name; GET is libcurl's default.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  // A request cancelled while it waited for a worker does no network work at all.
  if (is_cancelled(cancelled)) return fail("Request cancelled");
  CURLcode code = curl_easy_perform(curl);
  // A cancel set after the last progress callback is still reported as a cancel, even when the
  // transfer itself finished.
  if (code == CURLE_ABORTED_BY_CALLBACK || is_cancelled(cancelled)) return fail("Request cancelled");
  if (code != CURLE_OK)
    return fail("Fetch failed: " + utf8_lossy(error_text[0] ? error_text : curl_easy_strerror(code)));

  long status = 0;
  // The status of the final response, after any redirects.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status = static_cast<int>(status);
  return std::move(transfer.response);
}

// Each call gets a fresh flag; the multimap keeps two requests entered under the same id as
// separate entries.
std::shared_ptr<CancelFlag> FetchRegistry::enter(const std::string& request_id) {
  auto flag = std::make_shared<CancelFlag>(false);
  std::lock_guard lock(mutex_);
  active_.emplace(request_id, flag);
  return flag;
}

// Compares flag pointers, so only the caller's own entry is removed; an entry already gone is
// ignored.
void FetchRegistry::leave(const std::string& request_id, const std::shared_ptr<CancelFlag>& flag) {
  std::lock_guard lock(mutex_);
  auto [first, last] = active_.equal_range(request_id);
  for (auto it = first; it != last; ++it)
    if (it->second == flag) {
      active_.erase(it);
      return;
    }
}

// Sets every flag under the id and removes none; each request's own leave removes its entry. An
// unknown id does nothing.
void FetchRegistry::cancel(const std::string& request_id) {
  std::lock_guard lock(mutex_);
  auto [first, last] = active_.equal_range(request_id);
  for (auto it = first; it != last; ++it) it->second->store(true);
}

}  // namespace velmo
