/*
 * Tests the fast theme switch over the local control channel. Each case writes a state file under
 * a temporary HOME and starts a scripted loopback HTTP endpoint. It then calls switch_theme_fast,
 * http_post_json, decode_chunked or the velmoctl binary, and compares the exact request bytes, the
 * answer or the error text. ControlHome's SetUp writes a default state with revision 12 and kToken
 * before each test, and tests that need other content overwrite it with write_state. One
 * HttpEndpoint serves one exchange, so every loop iteration builds a fresh one.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <random>

#include "core/control_channel.h"
#include "core/text.h"
#include "scripted_loopback_server.h"
#include "test_support.h"

namespace velmo {
namespace {
namespace fs = std::filesystem;
using test::TempDir;

// The control token placed in the default state. The redaction test also expects this exact text
// to be masked wherever a reply repeats it.
constexpr const char* kToken = "tok-5f3a9c1e";

// Builds a complete 200 reply whose Content-Length counts the body's bytes, so "switched" gives
// "Content-Length: 8".
std::string ok_reply(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// One control exchange on a loopback port: reads the request (head and Content-Length body), sends `reply`
// as given, then closes, or with `keep_open` holds the connection until the client gives up.
class HttpEndpoint {
 public:
  // The lambda is the script for the accepted connection. The reply and keep_open are captured by
  // value, so the lambda does not depend on the constructor's arguments once it returns.
  explicit HttpEndpoint(std::string reply, bool keep_open = false)
      : server_({[reply = std::move(reply), keep_open](test::ServerPeer& peer) {
          const std::string head = peer.read_head();
          // The offset 16 is the length of "Content-Length: ", so substr starts at the digits and
          // stoul stops at the following "\r". Without that header, nothing past the head is read.
          const size_t at = head.find("Content-Length: ");
          peer.read_exact(at == std::string::npos ? 0 : std::stoul(head.substr(at + 16)));
          // The whole request, body included, is read before replying, so request() holds every
          // byte the client sent.
          peer.send(reply);
          // Holding the socket open means the client's read can only end through its own time
          // limit, which the read-limit test measures.
          if (keep_open) peer.wait_for_close();
        }}) {}
  uint16_t port() const { return server_.port(); }
  // Everything the client sent, once the exchange is over.
  std::optional<std::string> request() const { return server_.received(0); }
  // The count of accepted connections, which lets a test prove that the client never dialled.
  size_t connections() const { return server_.connections(); }

 private:
  test::ScriptedLoopbackServer server_;
};

// A home whose Codex host carries a skin with revision 12 and a control token.
class ControlHome : public ::testing::Test {
 protected:
  // The default directory belongs to the host used when no product is given. Other products use a
  // suffixed directory, as EachProductUsesItsOwnStateFile shows.
  fs::path state_file(const std::string& directory = "VelmoCodexSkinStudio") const {
    return home_ / "Library" / "Application Support" / directory / "state.json";
  }
  void write_state(const std::string& content, const std::string& directory = "VelmoCodexSkinStudio") const {
    test::write_file(state_file(directory), content);
  }
  // Runs before every test in this fixture; tests that need other state call write_state again and
  // overwrite this file.
  void SetUp() override { write_state(std::string(R"({"controlToken":")") + kToken + R"(","revision":12})"); }

  TempDir home_;
  // Declared after home_, so it is built once the temp directory exists; members are destroyed in
  // reverse order, so the environment is restored before home_ is removed.
  test::ScopedEnv env_{{{"HOME", home_.path().string()}}};
};

TEST_F(ControlHome, SendsExactlyTheDocumentedRequest) {
  // In the second case, the quotes come back escaped in the JSON body, and the expected
  // Content-Length is the UTF-8 byte count of that body.
  const std::pair<std::string, std::string> cases[] = {
      {"night-sky", R"({"revision":12,"themeId":"night-sky"})"},
      // Not checked against the theme id rule here; the length counts bytes, not characters.
      {"夜空 \"1\"", R"({"revision":12,"themeId":"夜空 \"1\""})"},
  };
  for (const auto& [theme_id, body] : cases) {
    HttpEndpoint server(ok_reply("switched"));
    auto answer = switch_theme_fast(theme_id, server.port(), std::nullopt);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "switched");
    const std::string port = std::to_string(server.port());
    ASSERT_TRUE(server.request());
    // Header order, spelling and line endings are compared byte for byte, so any change to the
    // request layout must also change this expectation.
    EXPECT_EQ(*server.request(), "POST /v1/theme HTTP/1.1\r\n"
                                    "Host: 127.0.0.1:" + port + "\r\n"
                                    "Content-Type: application/json\r\n"
                                    "Content-Length: " + std::to_string(body.size()) + "\r\n"
                                    "Origin: app://-\r\n"
                                    "x-velmo-control-token: " + kToken + "\r\n"
                                    "\r\n" + body);
  }
}

TEST_F(ControlHome, AnswersTheBodyOfA2xxAnswerAndFailsOtherwise) {
  struct Case {
    std::string name;
    std::string reply;
    Result<std::string> expected;
  };
  // A head with no Content-Length and a chunked encoding, so the body after it is decoded chunk by
  // chunk.
  const std::string chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // A non-2xx status fails with "Control server error: " followed by the body. A size line with
  // ";" stops decoding after "hello". A reply with no blank line is answered whole when it has at
  // least 10 bytes and fails below that. A non-HTTP/1.x status line fails with its body. Invalid
  // UTF-8 becomes EF BF BD. Only the first blank line splits head from body.
  const Case cases[] = {
      {"403 with a short body", "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n\r\nforbidden",
       fail("Control server error: forbidden")},
      {"500 without a body", "HTTP/1.1 500 Internal Server Error\r\n\r\n", fail("Control server error: ")},
      {"two chunks and a final 0", chunked_head + "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world"},
      {"size line with an extension", chunked_head + "5\r\nhello\r\n6;name=value\r\n world\r\n0\r\n\r\n", "hello"},
      {"chunked named in small or capital letters", "HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: Chunked\r\n\r\n3\r\nabc\r\n",
       "abc"},
      {"character split across chunks", chunked_head + "2\r\n\xe5\xa4\r\n4\r\n\x9c" "abc\r\n0\r\n\r\n", "夜abc"},
      {"204 without a body", "HTTP/1.1 204 No Content\r\n\r\n", ""},
      {"HTTP/1.0 without a blank line", "HTTP/1.0 201 Created", "HTTP/1.0 201 Created"},
      {"exactly 10 bytes", "HTTP/1.1 2", "HTTP/1.1 2"},
      {"shorter than 10 bytes", "HTTP/1.1 ", fail("Control server error: HTTP/1.1 ")},
      {"nothing at all", "", fail("Control server error: ")},
      {"not HTTP/1.x", "HTTP/2 200\r\n\r\nok", fail("Control server error: ok")},
      {"invalid UTF-8 in the body", ok_reply("a\xff" "b"), "a\xef\xbf\xbd" "b"},
      {"only the first blank line ends the head", ok_reply("x\r\n\r\ny"), "x\r\n\r\ny"},
  };
  for (const auto& [name, reply, expected] : cases) {
    SCOPED_TRACE(name);
    HttpEndpoint server(reply);
    // Result equality compares both success values and failure texts, so one table covers both
    // outcomes.
    EXPECT_EQ(switch_theme_fast("night", server.port(), std::nullopt), expected);
  }
}

TEST_F(ControlHome, TheTokenNeverLeavesInAnAnswerOrAnErrorText) {
  // Every occurrence of the token is replaced by three asterisks, so two copies back to back
  // become six, in error texts and in successful answers alike.
  const std::pair<std::string, Result<std::string>> cases[] = {
      {"HTTP/1.1 403 Forbidden\r\n\r\nbad token " + std::string(kToken), fail("Control server error: bad token ***")},
      {ok_reply(std::string("{\"echo\":\"") + kToken + kToken + "\"}"), "{\"echo\":\"******\"}"},
  };
  for (const auto& [reply, expected] : cases) {
    HttpEndpoint server(reply);
    EXPECT_EQ(switch_theme_fast("night", server.port(), std::nullopt), expected);
  }
}

TEST_F(ControlHome, AnEndpointThatKeepsTheConnectionOpenFailsAtTheReadLimit) {
  HttpEndpoint server(ok_reply("ok"), /*keep_open=*/true);
  const auto started = std::chrono::steady_clock::now();
  auto answer = switch_theme_fast("night", server.port(), std::nullopt);
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(answer);
  // The expected failure is EAGAIN, read through os_error_text so the wording follows the
  // platform.
  EXPECT_EQ(answer.error(), "Failed to read response: " + os_error_text(EAGAIN));
  // The limit is per read: the call cannot end before one full read limit has passed.
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
}

TEST_F(ControlHome, StateProblemsFailBeforeAnyConnection) {
  struct Case {
    std::string state;
    std::optional<std::string> product;
    std::string error;
  };
  const std::string not_found = "State file not found. The host app may not have a skin applied yet.";
  // Revision must be a non-negative JSON integer: a string, a negative number, 12.0, a missing
  // field, a top-level array and null all report the revision error. Revision is checked before
  // the token. A non-string token counts as missing. Broken JSON reports the not-found text, as
  // does a product whose own state file is absent; the text "Codex" is not treated as an absent
  // product.
  const Case cases[] = {
      {R"({"controlToken":"t","revision":"12"})", std::nullopt, "Missing revision in state file"},
      {R"({"controlToken":"t","revision":-12})", std::nullopt, "Missing revision in state file"},
      {R"({"controlToken":"t","revision":12.0})", std::nullopt, "Missing revision in state file"},
      {R"({"controlToken":"t"})", std::nullopt, "Missing revision in state file"},
      {R"([{"controlToken":"t","revision":12}])", std::nullopt, "Missing revision in state file"},
      {"null", std::nullopt, "Missing revision in state file"},
      {R"({"revision":12})", std::nullopt, "Missing controlToken in state file"},
      {R"({"revision":12,"controlToken":7})", std::nullopt, "Missing controlToken in state file"},
      {"{broken", std::nullopt, not_found},
      {R"({"controlToken":"t","revision":12})", "Codex", not_found},
      {R"({"controlToken":"t","revision":12})", "doubao", not_found},
  };
  for (const auto& [state, product, error] : cases) {
    SCOPED_TRACE(state + " for " + product.value_or("(absent)"));
    write_state(state);
    HttpEndpoint server(ok_reply("ok"));
    auto answer = switch_theme_fast("night", server.port(), product);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), error);
    // Zero connections shows that the state file is read and checked before any socket is opened.
    EXPECT_EQ(server.connections(), 0u);
  }

  fs::remove(state_file());
  // With the file removed, port 1 is never contacted, so the error can only come from the state
  // lookup.
  EXPECT_EQ(switch_theme_fast("night", 1, std::nullopt).error(), not_found);
}

TEST_F(ControlHome, EachProductUsesItsOwnStateFile) {
  // The default state with revision 12 stays in place, so seeing revision 3 and tok-trae proves
  // that the product's own file was used.
  write_state(R"({"controlToken":"tok-trae","revision":3})", "VelmoCodexSkinStudio-trae");
  HttpEndpoint server(ok_reply("ok"));
  ASSERT_EQ(switch_theme_fast("night", server.port(), "trae"), "ok");
  ASSERT_TRUE(server.request());
  // The token header must be the last one, followed by the blank line and a body that starts with
  // the product's revision.
  EXPECT_NE(server.request()->find("x-velmo-control-token: tok-trae\r\n\r\n{\"revision\":3,"), std::string::npos);
}

TEST(ControlChannel, NothingListeningFailsToConnectNamingThePort) {
  const test::ClosedPort closed;
  const uint16_t port = closed.port();
  // Posts directly with an empty third argument, without reading any state file; the expected
  // error names the address, the port and ECONNREFUSED.
  auto answer = http_post_json(port, "{}", {});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Failed to connect to 127.0.0.1:" + std::to_string(port) + ": " + os_error_text(ECONNREFUSED));
}

TEST(ChunkedDecoding, StopsQuietlyAtWhateverItCannotRead) {
  // Sizes are hex with at most one leading "+" and may be surrounded by white space, including
  // Unicode white space. Leading zeros are fine. A size of 0 ends decoding, so trailers are
  // ignored. A short last chunk is dropped, while earlier complete chunks are kept. A bad, empty,
  // negative or overflowing size line, or a size past the end, stops decoding with whatever came
  // before.
  const std::pair<std::string, std::string> cases[] = {
      {"5\r\nhello\r\n0\r\n\r\n", "hello"},
      {"+5\r\nhello\r\n", "hello"},
      {" \t5 \r\nhello\r\n", "hello"},
      {"\xc2\xa0" "5\r\nhello\r\n", "hello"},  // Unicode white space around the size is trimmed too
      {"A\r\n0123456789\r\nb\r\n0123456789a\r\n", "01234567890123456789a"},
      {"3\r\nabcXY3\r\ndef\r\n", "abcdef"},  // the two bytes after the data are skipped unchecked
      {"3\r\nabc", "abc"},
      {"3\r\nabc\r\n", "abc"},
      {"4\r\nabc", ""},
      {"3\r\nabc\r\n9\r\ndef\r\n", "abc"},
      {"hello", ""},
      {"", ""},
      {"\r\nhello\r\n", ""},
      {"+\r\nhello\r\n", ""},
      {"-5\r\nhello\r\n", ""},
      {"++5\r\nhello\r\n", ""},
      {"0x5\r\nhello\r\n", ""},
      {"5 5\r\nhello\r\n", ""},
      {"g\r\nhello\r\n", ""},
      {"0\r\nhello\r\n", ""},
      {"00000000000000000000005\r\nhello\r\n", "hello"},
      {"10000000000000000\r\nhello\r\n", ""},  // 2^64: overflow
      {"ffffffffffffffff\r\nhello\r\n", ""},   // fits, but runs past the end
      {"2\r\nab\r\n1\r\nc\r\n0\r\nTrailer: x\r\n\r\n", "abc"},
  };
  // The input is printed as JSON after lossy UTF-8 conversion, so raw bytes show readably in a
  // failure message.
  for (const auto& [body, expected] : cases) EXPECT_EQ(decode_chunked(body), expected) << json(utf8_lossy(body)).dump();
}

TEST(ChunkedDecoding, ArbitraryInputNeverReadsOutsideTheBody) {
  // Run under the address sanitizer in CI: any read past the body shows there.
  const std::string pieces[] = {"\r\n", "\r", "\n", "0", "1", "2", "f", "F", "+", ";", " ", "ab", "\xe5", "ffffffffffffffff"};
  // A fixed seed gives the same 20000 inputs on every run, so a failure repeats.
  std::mt19937 random(20240611);
  for (int round = 0; round < 20000; ++round) {
    std::string body;
    const int count = static_cast<int>(random() % 12);
    for (int i = 0; i < count; ++i) body += pieces[random() % std::size(pieces)];
    const std::string decoded = decode_chunked(body);
    // Decoded data is copied out of the body and never added to, so it can never be longer than
    // the body.
    EXPECT_LE(decoded.size(), body.size());
  }
}

TEST_F(ControlHome, VelmoctlSwitchesThroughTheEndpointWithNullProductAsCodex) {
  // This environment is only for the child process; HOME points at the test home so velmoctl reads
  // the state written by SetUp.
  Environment env = Environment::current();
  env.set("HOME", home_.path().string());
  // Leaving product out and passing null must both reach the default state, which the revision 12
  // in the body confirms.
  for (const std::string product : {"", R"(,"product":null)"}) {
    HttpEndpoint server(ok_reply("{\"ok\":true}"));
    const std::string args = R"({"themeId":"dawn","port":)" + std::to_string(server.port()) + product + "}";
    auto run = test::run_velmoctl({"invoke", "switch_theme_fast", args}, env, home_.path());
    EXPECT_EQ(run.status, 0) << run.err;
    // velmoctl prints the answer as a JSON string, so the reply's quotes come back escaped and a
    // newline follows.
    EXPECT_EQ(run.out, "\"{\\\"ok\\\":true}\"\n");
    ASSERT_TRUE(server.request());
    EXPECT_TRUE(server.request()->ends_with(R"({"revision":12,"themeId":"dawn"})"));
  }

  HttpEndpoint refusing("HTTP/1.1 409 Conflict\r\n\r\nstale revision");
  auto run = test::run_velmoctl(
      {"invoke", "switch_theme_fast", R"({"themeId":"dawn","port":)" + std::to_string(refusing.port()) + "}"}, env,
      home_.path());
  // A non-2xx reply makes velmoctl exit with 1 and print the error text on stderr.
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Control server error: stale revision\n");
}

}  // namespace
}  // namespace velmo
