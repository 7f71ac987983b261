#pragma once
// The page's HTTP client: one request out, status, headers and body bytes back. It goes through the backend
// so that the page's calls to the cloud service are free of the web view's cross-origin rules; only http and
// https are spoken, also after a redirect.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace velmo {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct FetchRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  std::optional<std::string> body;  // bytes
};

struct FetchResponse {
  int status = 0;
  std::string status_text;
  HeaderList headers;  // lower-case names in arrival order; repeated names joined with ", "
  std::string body;    // bytes
};

// Set from another thread to stop a request; the request then fails with "Request cancelled".
using CancelFlag = std::atomic<bool>;

// Errors: "Unsupported URL scheme: <scheme>", "Invalid URL: …", "Invalid method: …", "Invalid header: …",
// "Request cancelled", and "Fetch failed: <libcurl's text>" for everything the network does wrong.
Result<FetchResponse> fetch(const FetchRequest& request, const CancelFlag* cancelled = nullptr);

// Requests in flight under the page's request ids. A request enters before it is queued, so a cancel sent
// after the request always finds it, however long the request waits for a worker.
class FetchRegistry {
 public:
  std::shared_ptr<CancelFlag> enter(const std::string& request_id);
  void leave(const std::string& request_id, const std::shared_ptr<CancelFlag>& flag);
  void cancel(const std::string& request_id);

 private:
  std::mutex mutex_;
  std::multimap<std::string, std::shared_ptr<CancelFlag>, std::less<>> active_;
};

}  // namespace velmo
