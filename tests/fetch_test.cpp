/*
 * Tests fetch, the HTTP client behind facility:fetch, against a loopback server that records each
 * request and answers with scripted raw responses. It checks exact bytes in both directions,
 * lower-casing and merging of header names, and that error statuses and redirects come back as
 * answers. It also checks that other schemes and malformed input are refused before any
 * connection, and what network failures report. The last tests drive fetch through
 * Facilities::dispatch, where bodies travel as base64 and a request can be cancelled by requestId,
 * whether it is waiting on the network or still queued behind a busy worker.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "core/base64.h"
#include "core/facilities.h"
#include "core/fetch.h"
#include "loopback_http_server.h"

namespace velmo {
namespace {

using test::LoopbackHttpServer;
using namespace std::chrono_literals;

// The explicit length 11 keeps the embedded zero byte, which a plain C-string constructor would
// stop at. It matches the Content-Length of 11 in the first test.
const std::string kBinary("\x00\x01\xff\xfe\r\n\x80 body", 11);

// Returns the first value whose name matches exactly, case included, so tests can show that names
// were lower-cased.
std::optional<std::string> header(const HeaderList& headers, const std::string& name) {
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return std::nullopt;
}

TEST(Fetch, GetSendsHeadersAndAnswersStatusHeadersAndExactBytes) {
  LoopbackHttpServer server([](const LoopbackHttpServer::Request&) {
    // Two spellings of X-Multi and an X-Empty with no value exercise merging and empty values.
    return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nX-Multi: a\r\nX-MULTI: b\r\n"
           "X-Empty:\r\nContent-Length: 11\r\nConnection: close\r\n\r\n" + kBinary;
  });
  auto response = fetch({.method = "GET",
                         .url = server.url("/themes?page=2"),
                         .headers = {{"X-Velmo-Device", "dev-1"}, {"Authorization", "Bearer t0k"}, {"X-Blank", ""}}});
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->status_text, "OK");
  EXPECT_EQ(response->body, kBinary);
  EXPECT_EQ(header(response->headers, "content-type"), "application/octet-stream");
  // Headers whose names differ only in case are joined with ", " under the lower-cased name, in
  // arrival order.
  EXPECT_EQ(header(response->headers, "x-multi"), "a, b");
  EXPECT_EQ(header(response->headers, "x-empty"), "");
  // The original spelling finds nothing, because response header names are stored lower-cased.
  EXPECT_EQ(header(response->headers, "X-Multi"), std::nullopt);

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/themes?page=2");
  EXPECT_EQ(requests[0].header("x-velmo-device"), "dev-1");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer t0k");
  // A header with an empty value is still sent.
  EXPECT_EQ(requests[0].header("x-blank"), "");
  EXPECT_EQ(requests[0].body, "");
}

TEST(Fetch, BodiesGoOutByteForByteWithOnlyTheContentTypeTheCallerGave) {
  struct Case {
    std::string method;
    HeaderList headers;
    std::optional<std::string> body;
    std::optional<std::string> content_type_seen;
  };
  const std::string large(300 * 1024, 'z');  // big enough that libcurl would otherwise ask for 100-continue
  // content_type_seen is what the server must receive. A type the caller gave arrives as given,
  // whatever the case of its header name. With none given, the request has no Content-Type at all.
  // A missing body arrives as an empty body.
  const Case cases[] = {
      {"POST", {{"Content-Type", "application/json"}}, R"({"phone":"13800000000"})", "application/json"},
      {"POST", {}, kBinary, std::nullopt},
      {"PUT", {{"content-type", "image/jpeg"}}, large, "image/jpeg"},
      {"POST", {}, std::nullopt, std::nullopt},
      {"DELETE", {}, std::nullopt, std::nullopt},
  };
  // Each case gets a fresh server, so requests() holds only that case's request.
  for (const Case& c : cases) {
    LoopbackHttpServer server([](const LoopbackHttpServer::Request& request) {
      return LoopbackHttpServer::response(201, "Created", {{"X-Seen", std::to_string(request.body.size())}}, "done");
    });
    auto response = fetch({.method = c.method, .url = server.url("/api/x"), .headers = c.headers, .body = c.body});
    ASSERT_TRUE(response) << c.method << ": " << response.error();
    EXPECT_EQ(response->status, 201);
    EXPECT_EQ(response->status_text, "Created");
    EXPECT_EQ(response->body, "done");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, c.method);
    EXPECT_EQ(requests[0].body, c.body.value_or(""));
    EXPECT_EQ(requests[0].header("content-type"), c.content_type_seen) << c.method;
    // No Expect header goes out, not even with the 300 KiB PUT body.
    EXPECT_EQ(requests[0].header("expect"), std::nullopt);
  }
}

// A 404 is a successful Result that carries its status, text and body. A 302 is followed, and only
// the final response's headers are returned.
TEST(Fetch, ErrorStatusesAreAnswersAndRedirectsEndAtTheFinalResponse) {
  LoopbackHttpServer server([](const LoopbackHttpServer::Request& request) -> std::optional<std::string> {
    if (request.target == "/old")
      return LoopbackHttpServer::response(302, "Found", {{"Location", "/new"}, {"X-Hop", "1"}}, "");
    if (request.target == "/new") return LoopbackHttpServer::response(200, "OK", {{"X-Final", "yes"}}, "moved");
    return LoopbackHttpServer::response(404, "Not Found", {}, "{\"error\":\"no theme\"}");
  });
  auto missing = fetch({.url = server.url("/nothing")});
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->status_text, "Not Found");
  EXPECT_EQ(missing->body, "{\"error\":\"no theme\"}");

  auto moved = fetch({.url = server.url("/old")});
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->status, 200);
  EXPECT_EQ(moved->body, "moved");
  EXPECT_EQ(header(moved->headers, "x-final"), "yes");
  // Headers of the intermediate 302 are not merged into the answer.
  EXPECT_EQ(header(moved->headers, "x-hop"), std::nullopt);
}

// The scheme in the error is lower-cased, so FILE reports file. A URL without a scheme reports
// Invalid URL with the whole text. CR LF in the method or in a header value, and a space in a
// header name, are refused. The connection count of zero proves no case reached the server.
TEST(Fetch, RefusesOtherSchemesAndBadInputBeforeAnyTraffic) {
  LoopbackHttpServer server([](const LoopbackHttpServer::Request&) {
    return LoopbackHttpServer::response(302, "Found", {{"Location", "file:///etc/passwd"}}, "");
  });
  const std::pair<FetchRequest, std::string> cases[] = {
      {{.url = "file:///etc/passwd"}, "Unsupported URL scheme: file"},
      {{.url = "FILE:///etc/passwd"}, "Unsupported URL scheme: file"},
      {{.url = "ftp://127.0.0.1/x"}, "Unsupported URL scheme: ftp"},
      {{.url = "velmo://app/index.html"}, "Unsupported URL scheme: velmo"},
      {{.url = "javascript:alert(1)"}, "Unsupported URL scheme: javascript"},
      {{.url = "127.0.0.1/x"}, "Invalid URL: 127.0.0.1/x"},
      {{.url = ""}, "Invalid URL: "},
      {{.method = "GET /x HTTP/1.1\r\n", .url = server.url("/")}, "Invalid method: GET /x HTTP/1.1\r\n"},
      {{.url = server.url("/"), .headers = {{"X-Evil", "a\r\nHost: elsewhere"}}}, "Invalid header: X-Evil"},
      {{.url = server.url("/"), .headers = {{"Bad Name", "a"}}}, "Invalid header: Bad Name"},
  };
  for (const auto& [request, error] : cases) {
    auto response = fetch(request);
    ASSERT_FALSE(response) << request.url;
    EXPECT_EQ(response.error(), error);
  }
  EXPECT_EQ(server.connections(), 0);

  // A redirect cannot lead out of http and https either.
  auto redirected = fetch({.url = server.url("/")});
  ASSERT_FALSE(redirected);
  EXPECT_TRUE(redirected.error().starts_with("Fetch failed: ")) << redirected.error();
}

// port comes from a server whose scope has ended, so connecting to it is expected to be refused.
// The error text must name the host.
TEST(Fetch, NetworkFailuresAreErrorTexts) {
  int port = 0;
  {
    LoopbackHttpServer closed([](const LoopbackHttpServer::Request&) { return std::string(); });
    port = closed.port();
  }
  auto refused = fetch({.url = "http://127.0.0.1:" + std::to_string(port) + "/"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Fetch failed: ")) << refused.error();
  EXPECT_NE(refused.error().find("127.0.0.1"), std::string::npos) << refused.error();

  // A reply that is not HTTP also surfaces as a "Fetch failed: " error rather than as a response.
  LoopbackHttpServer garbage([](const LoopbackHttpServer::Request&) { return std::string("not http at all\r\n\r\n"); });
  auto broken = fetch({.url = garbage.url("/")});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("Fetch failed: ")) << broken.error();
}

// The facility as the page calls it: JSON in, JSON out, through the executors.
struct FacilityCall {
  // call shares the promise with the callback, so the promise outlives call() when dispatch
  // answers later on another thread. Returning the future unwaited lets a test keep several calls
  // in flight.
  Facilities facilities{std::make_unique<MemorySecretStore>()};

  std::future<Outcome> call(Executors& executors, std::string_view name, const json& args) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    facilities.dispatch(executors, name, args, [promise](Outcome outcome) { promise->set_value(std::move(outcome)); });
    return future;
  }
};

// The request body is base64-decoded before sending and the response body encoded on return. The
// server echoes the request body followed by kBinary, so both directions are checked at once.
TEST(FetchFacility, CarriesBase64BodiesBothWaysAsTheBridgeShapesThem) {
  LoopbackHttpServer server([](const LoopbackHttpServer::Request& request) {
    return LoopbackHttpServer::response(200, "OK", {{"Content-Type", "image/png"}}, request.body + kBinary);
  });
  FacilityCall f;
  Executors executors;
  auto outcome = f.call(executors, "facility:fetch",
                        {{"requestId", "fetch-1"},
                         {"method", "POST"},
                         {"url", server.url("/echo")},
                         {"headers", {{"Content-Type", "text/plain"}}},
                         {"body", base64_encode("héllo")}})
                     .get();
  ASSERT_TRUE(outcome.result) << outcome.result.error();
  const json& value = *outcome.result;
  EXPECT_EQ(value["status"], 200);
  EXPECT_EQ(value["statusText"], "OK");
  EXPECT_EQ(value["headers"]["content-type"], "image/png");
  EXPECT_EQ(value["body"], base64_encode("héllo" + kBinary));
  EXPECT_EQ(server.requests().at(0).header("content-type"), "text/plain");

  // Missing or ill-shaped arguments are refused by name. The url "x" is never reached, because the
  // header values fail the shape check.
  const std::pair<json, std::string> refusals[] = {
      {{{"requestId", "r"}, {"method", "GET"}}, "facility:fetch: missing required argument \"url\""},
      {{{"requestId", "r"}, {"method", "GET"}, {"url", "x"}, {"headers", {{"a", 1}}}},
       "facility:fetch: argument \"headers\" must be an object whose values are texts"},
  };
  for (const auto& [args, error] : refusals) {
    auto refused = f.call(executors, "facility:fetch", args).get();
    EXPECT_TRUE(refused.refused);
    EXPECT_EQ(refused.result.error(), error);
  }
  // Bad base64 in the body is an ordinary error, not a refusal.
  auto bad_body = f.call(executors, "facility:fetch",
                         {{"requestId", "r"}, {"method", "POST"}, {"url", server.url("/")}, {"body", "***"}})
                      .get();
  EXPECT_FALSE(bad_body.refused);
  EXPECT_EQ(bad_body.result.error(), "Invalid base64 length");
  auto file = f.call(executors, "facility:fetch",
                     {{"requestId", "r"}, {"method", "GET"}, {"url", "file:///etc/hostname"}, {"body", nullptr}})
                  .get();
  EXPECT_EQ(file.result.error(), "Unsupported URL scheme: file");
  // An unknown command is refused, with its name quoted in the message.
  auto unknown = f.call(executors, "facility:teleport", json::object()).get();
  EXPECT_TRUE(unknown.refused);
  EXPECT_EQ(unknown.result.error(), "Unknown command: \"facility:teleport\"");
}

// The silent server never answers, so the request waits until it is cancelled.
TEST(FetchFacility, CancelEndsAWaitingRequestAndLeavesOthersAlone) {
  LoopbackHttpServer silent([](const LoopbackHttpServer::Request&) { return std::nullopt; });
  FacilityCall f;
  Executors executors;
  auto waiting = f.call(executors, "facility:fetch",
                        {{"requestId", "fetch-7"}, {"method", "GET"}, {"url", silent.url("/slow")}});
  // Cancelling an id that is not in flight changes nothing.
  auto other = f.call(executors, "facility:fetch_cancel", {{"requestId", "fetch-8"}}).get();
  EXPECT_EQ(*other.result, nullptr);
  // Waits up to about five seconds for the request to reach the server, so the cancel below hits a
  // request on the network.
  for (int i = 0; i < 200 && silent.requests().empty(); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_EQ(silent.requests().size(), 1u);
  // Still pending after 300 ms: it neither finished on its own nor ended when fetch-8 was
  // cancelled.
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);

  auto cancel = f.call(executors, "facility:fetch_cancel", {{"requestId", "fetch-7"}}).get();
  ASSERT_TRUE(cancel.result);
  EXPECT_EQ(*cancel.result, nullptr);
  // The 20-second bound keeps a cancel that never lands from hanging the test.
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  auto outcome = waiting.get();
  ASSERT_FALSE(outcome.result);
  EXPECT_EQ(outcome.result.error(), "Request cancelled");
}

// The only pool worker is held by a gated task, so the fetch stays queued. The cancel's get()
// returns before the gate opens, so fetch_cancel completes while that worker is still busy.
TEST(FetchFacility, CancelReachesARequestStillQueuedBehindBusyWorkers) {
  LoopbackHttpServer server([](const LoopbackHttpServer::Request&) { return LoopbackHttpServer::response(200, "OK", {}, ""); });
  FacilityCall f;
  Executors executors(1);
  std::promise<void> release;
  // The shared_future copy lives inside the task, so the gate stays valid until the task ends.
  executors.run_pooled([gate = release.get_future().share()] { gate.wait(); });

  auto queued = f.call(executors, "facility:fetch", {{"requestId", "fetch-2"}, {"method", "GET"}, {"url", server.url("/")}});
  f.call(executors, "facility:fetch_cancel", {{"requestId", "fetch-2"}}).get();
  release.set_value();
  auto outcome = queued.get();
  ASSERT_FALSE(outcome.result);
  EXPECT_EQ(outcome.result.error(), "Request cancelled");
  // The cancelled queued request never opened a connection.
  EXPECT_EQ(server.connections(), 0);

  // The id is free again: a later request under it runs normally.
  auto again = f.call(executors, "facility:fetch", {{"requestId", "fetch-2"}, {"method", "GET"}, {"url", server.url("/")}}).get();
  // Reusing fetch-2 after its cancellation runs normally, so the cancel left no mark on that id.
  ASSERT_TRUE(again.result) << again.result.error();
  EXPECT_EQ((*again.result)["status"], 200);
}

}  // namespace
}  // namespace velmo
