/*
 * Tests the DevTools evaluation client against loopback servers that send exact bytes.
 * FakeDevTools answers the first connection with a /json/list reply naming one WebSocket URL per
 * target, then serves one scripted connection per accepting target. Refusing targets point at a
 * closed port. The tests pin down the message text, the snippets character for character, where
 * the reply's value is read, what ends the wait for a reply, and how the three commands try
 * targets in order, stop, and choose the error they report.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "core/cdp_evaluate.h"
#include "core/text.h"
#include "core/websocket.h"
#include "scripted_loopback_server.h"
#include "result_printing.h"
#include "test_support.h"

namespace velmo {
namespace {
using test::ClosedPort;
using test::http_response;
using test::ScriptedLoopbackServer;
using test::server_frame;
using test::ServerPeer;
using test::ws_upgrade_response;

// ---- A DevTools host made of exact bytes ----

// A text frame holding this JSON.
std::string text_frame(const json& message) { return server_frame(0x81, message.dump()); }

// The reply a runtime gives when the snippet answered `value`.
std::string answer(std::string_view value) {
  // The value is set after parsing so that the JSON library escapes it; answer("ok:35") becomes a
  // text frame whose result.result.value is "ok:35".
  json reply = json::parse(R"({"id":1,"result":{"result":{"type":"string","value":""}}})");
  reply["result"]["result"]["value"] = value;
  return text_frame(reply);
}

// A reply for id 1 with no value field, from which evaluate_result_value yields nothing.
const std::string kNoValue = text_frame(json::parse(R"({"id":1,"result":{"result":{"type":"undefined"}}})"));
const std::string kNoApi = answer("no-api");

// What one page target does: nullopt refuses the connection; otherwise, after the upgrade and the
// evaluation message, it sends these bytes and waits for the client to close.
using Target = std::optional<std::string>;
const Target kRefuses = std::nullopt;

// The list request is taken as connection 0, and connection i+1 is the i-th accepting target, so
// refused targets use up no connection.
class FakeDevTools {
 public:
  // Members are built in declaration order (targets_, refused_, server_), so scripts() reads a
  // filled targets_ and the list script finds refused_ already open.
  explicit FakeDevTools(std::vector<Target> targets) : targets_(std::move(targets)), server_(scripts()) {}

  uint16_t port() const { return server_.port(); }

  // Every connection, the list request included.
  size_t connections() const { return server_.connections(); }

  // Page targets that were connected to (the list request is not counted).
  size_t evaluations() const { return server_.connections() == 0 ? 0 : server_.connections() - 1; }

  // The evaluation message the i-th connected target received, decoded from its masked frame.
  json message(size_t i) const {
    // Skips the list connection, then drops the client's HTTP upgrade head up to the blank line;
    // what follows is the client's masked frame.
    const auto bytes = server_.received(i + 1);
    if (!bytes) return nullptr;
    const std::string_view frame = std::string_view(*bytes).substr(bytes->find("\r\n\r\n") + 4);
    MemorySource source(frame);
    auto decoded = read_ws_frame(source);
    // A payload that is not JSON becomes null instead of throwing, since exceptions are turned off
    // in that parse.
    return decoded ? json::parse(decoded->payload, nullptr, false) : json(nullptr);
  }

 private:
  std::vector<test::Script> scripts() {
    std::vector<test::Script> scripts;
    scripts.push_back([this](ServerPeer& peer) {
      json list = json::array();
      for (size_t i = 0; i < targets_.size(); ++i) {
        // Accepting targets all share the server's port and differ only by the path index;
        // refusing ones get the closed port, so the client's connect fails.
        const uint16_t port = targets_[i] ? peer.port() : refused_.port();
        list.push_back({{"type", "page"},
                        {"url", "app://-/index.html"},
                        {"webSocketDebuggerUrl", "ws://127.0.0.1:" + std::to_string(port) + "/devtools/page/" +
                                                     std::to_string(i)}});
      }
      const std::string body = list.dump();
      peer.read_head();
      peer.send(http_response("HTTP/1.1 200 OK", {"Content-Length: " + std::to_string(body.size())}, body));
    });
    for (const Target& target : targets_) {
      if (!target) continue;
      // The bytes are copied into the script, since it runs when the client connects.
      scripts.push_back([bytes = *target](ServerPeer& peer) {
        peer.read_head();
        peer.send(ws_upgrade_response());
        peer.read_client_text_frame();
        peer.send(bytes);
        // Keeps the connection open until the client closes it, so the test sees exactly the bytes
        // the client chose to read.
        peer.wait_for_close();
      });
    }
    return scripts;
  }

  std::vector<Target> targets_;
  ClosedPort refused_;
  ScriptedLoopbackServer server_;
};

// The error a client reports when it connects to the closed port.
const std::string kRefused = "WS connect failed: " + os_error_text(ECONNREFUSED);

// ---- Messages and snippets ----

TEST(EvaluateMessage, CompactOrderedAndEscaped) {
  // Keys come in a fixed order, with no spaces and id 1, so the message can be compared as a
  // string.
  EXPECT_EQ(evaluate_message("1+1"),
            R"({"id":1,"method":"Runtime.evaluate","params":{"expression":"1+1","returnByValue":true}})");
  const std::string tricky = "a\"b\\c\nd\te\x01 主题 </script>";
  const std::string message = evaluate_message(tricky);
  EXPECT_NE(message.find(R"("expression":"a\"b\\c\nd\te\u0001 主题 </script>")"), std::string::npos) << message;
  EXPECT_EQ(json::parse(message)["params"]["expression"], tricky);
}

TEST(Snippets, CharacterForCharacter) {
  EXPECT_EQ(theme_switch_snippet("ocean-2"),
            "(function(){var a=window.__velmoCodexSkin;if(!a||typeof a.setTheme!=='function')return 'no-api';"
            "try{a.setTheme(\"ocean-2\")}catch(e){return 'error:'+e}"
            "return document.documentElement.dataset.velmoCodexSkin||'';})()");
  const std::string opacity_head =
      "(function(){var a=window.__velmoBgOpacity;if(!a||typeof a.get!=='function')return 'no-api';try{return 'ok:'+(";
  const std::string tail = ");}catch(e){return 'error:'+e}})()";
  // Get ignores the number; Set and Preview index the method by a quoted name and pass the value.
  EXPECT_EQ(opacity_snippet(OpacityCall::Get, 0), opacity_head + "a.get()" + tail);
  EXPECT_EQ(opacity_snippet(OpacityCall::Set, 45), opacity_head + "a[\"set\"](45)" + tail);
  EXPECT_EQ(opacity_snippet(OpacityCall::Preview, 100), opacity_head + "a[\"preview\"](100)" + tail);
  const std::string entry_head =
      "(function(){var a=window.__velmoCodexSkin;if(!a||typeof a.setEntryVisible!=='function')return 'no-api';"
      "try{return 'ok:'+(";
  EXPECT_EQ(entry_snippet(std::nullopt), entry_head + "a.getEntryVisible()" + tail);
  EXPECT_EQ(entry_snippet(true), entry_head + "a.setEntryVisible(true)" + tail);
  EXPECT_EQ(entry_snippet(false), entry_head + "a.setEntryVisible(false)" + tail);
}

TEST(ResultValue, FollowsResultResultValue) {
  // Only a string at result.result.value counts; a number, a missing value, a protocol error and
  // array-shaped replies all give nothing.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"id":1,"result":{"result":{"type":"string","value":"ok:5"}}})", "ok:5"},
      {R"({"id":1,"result":{"result":{"type":"string","value":""}}})", ""},
      {R"({"id":1,"result":{"result":{"type":"number","value":5}}})", std::nullopt},
      {R"({"id":1,"result":{"result":{"type":"undefined"}}})", std::nullopt},
      {R"({"id":1,"result":{"result":"ok"}})", std::nullopt},
      {R"({"id":1,"error":{"code":-32000,"message":"x"}})", std::nullopt},
      {R"({"id":1,"result":[{"result":{"value":"x"}}]})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const auto& [reply, value] : cases) EXPECT_EQ(evaluate_result_value(json::parse(reply)), value) << reply;
}

// ---- cdp_evaluate: what ends the wait for the reply ----

// One page target that upgrades, takes the evaluation message and then sends `bytes`.
Result<json> evaluate_against(const std::string& bytes, std::string* message = nullptr) {
  std::string received;
  // The server script fills `received` with the client's evaluation frame for the caller to check.
  ScriptedLoopbackServer server({[&](ServerPeer& peer) {
    peer.read_head();
    peer.send(ws_upgrade_response());
    received = peer.read_client_text_frame();
    peer.send(bytes);
    peer.wait_for_close();
  }});
  auto reply = cdp_evaluate("ws://127.0.0.1:" + std::to_string(server.port()) + "/devtools/page/0", "6*7");
  // Waiting on the connection's bytes here ensures the script has finished writing `received`
  // before it is read.
  server.received(0);  // the script has ended
  if (message) *message = received;
  return reply;
}

TEST(CdpEvaluate, SendsOneMessageAndSkipsEverythingButTheReply) {
  // None of these is taken as the reply: an event, id 2, a string id, a float id 1.0 sent as raw
  // text, a non-object, a bare number, a ping, a pong, a binary frame and a continuation frame.
  // The first text frame with integer id 1 wins, and "later" is never read.
  const std::string before =
      text_frame(json::parse(R"({"method":"Runtime.executionContextCreated","params":{}})")) +
      text_frame(json::parse(R"({"id":2,"result":{"result":{"value":"id two"}}})")) +
      text_frame(json::parse(R"({"id":"1","result":{"result":{"value":"id as text"}}})")) +
      server_frame(0x81, R"({"id":1.0,"result":{"result":{"value":"id as float"}}})") +
      text_frame(json::parse(R"([{"id":1}])")) + text_frame(json::parse("42")) + server_frame(0x89, "ping") +
      server_frame(0x8A, "") + server_frame(0x82, R"({"id":1,"result":{"result":{"value":"binary"}}})") +
      server_frame(0x80, R"({"id":1})");
  std::string message;
  auto reply = evaluate_against(before + answer("right") + answer("later"), &message);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(evaluate_result_value(*reply), "right");
  EXPECT_EQ(message, evaluate_message("6*7"));
}

TEST(CdpEvaluate, WhatEndsTheWaitWithAFailure) {
  // A close frame (here with code 1000), a body that is not JSON, a frame with a 127 length
  // marker, and silence until the socket's read gives up each end the wait. Errors are compared by
  // prefix because the parse errors carry more text.
  const std::pair<std::string, std::string> cases[] = {
      {server_frame(0x88, "\x03\xE8"), "WS closed before evaluate reply"},
      {text_frame(json::parse(R"({"method":"x"})")) + server_frame(0x88, ""),
       "WS closed before evaluate reply"},
      {server_frame(0x81, "not json"), "Bad CDP reply JSON: [json.exception.parse_error.101]"},
      {server_frame(0x81, R"({"id":1,)"), "Bad CDP reply JSON: [json.exception.parse_error.101]"},
      {server_frame(0x81, ""), "Bad CDP reply JSON: [json.exception.parse_error.101]"},
      {server_frame(0x81, "abc", std::nullopt, 127), "WS 64-bit length unsupported"},
      {"", "WS header read failed: " + os_error_text(EAGAIN)},
  };
  for (const auto& [bytes, error_start] : cases) {
    auto reply = evaluate_against(bytes);
    ASSERT_FALSE(reply) << error_start;
    EXPECT_TRUE(reply.error().starts_with(error_start)) << reply.error();
  }
}

TEST(CdpEvaluate, InvalidUtf8InTheReplyIsReplaced) {
  // The invalid byte 0xFF comes back as U+FFFD (EF BF BD).
  auto reply = evaluate_against(server_frame(0x81, "{\"id\":1,\"result\":{\"result\":{\"value\":\"a\xFF\"}}}"));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(evaluate_result_value(*reply), "a\xEF\xBF\xBD");
}

// ---- The three commands against hosts with several targets ----

struct SwitchCase {
  const char* name;
  std::vector<Target> targets;
  Result<bool> expected;
  // How many page targets were connected to, the list request excluded.
  size_t evaluations;
};

TEST(CdpSwitchTheme, TargetsInOrder) {
  // Targets are tried in order until one reports the requested theme, and later ones are not
  // contacted. When none applies, the error of the last target tried is returned, whether a
  // refusal or a wrong theme. A protocol error reply counts as having no value.
  const SwitchCase cases[] = {
      {"first lacks the runtime, second applies", {kNoApi, answer("ocean-2")}, true, 2},
      {"first applies, second untouched", {answer("ocean-2"), answer("ocean-2")}, true, 1},
      {"both refuse", {kRefuses, kRefuses}, fail(kRefused), 0},
      {"the last target decides", {kRefuses, answer("forest")}, fail("目标未应用主题: forest"), 1},
      {"a refusal after a wrong theme", {answer("forest"), kRefuses}, fail(kRefused), 1},
      {"no runtime at all", {kNoApi}, fail("目标未应用主题: no-api"), 1},
      {"setTheme threw", {answer("error:Error: theme exploded")}, fail("目标未应用主题: error:Error: theme exploded"), 1},
      {"nothing shown", {answer("")}, fail("目标未应用主题: "), 1},
      {"no value", {kNoValue}, fail("目标未应用主题: 无返回值"), 1},
      {"protocol error reply", {text_frame(json::parse(R"({"id":1,"error":{"code":-32000,"message":"gone"}})"))},
       fail("目标未应用主题: 无返回值"), 1},
      {"closed before the reply", {server_frame(0x88, "")}, fail("WS closed before evaluate reply"), 1},
      {"events before the reply", {text_frame(json::parse(R"({"method":"Page.loadEventFired"})")) + answer("ocean-2")},
       true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDevTools host(c.targets);
    EXPECT_EQ(cdp_switch_theme(host.port(), "ocean-2"), c.expected);
    EXPECT_EQ(host.evaluations(), c.evaluations);
    if (c.evaluations > 0) {
      // message(0) is the first target connected to, which is not the first listed when that one
      // refused.
      EXPECT_EQ(host.message(0)["params"]["expression"], theme_switch_snippet("ocean-2"));
    }
  }
}

TEST(CdpSwitchTheme, ReplyThatIsNotJson) {
  FakeDevTools host({server_frame(0x81, "<html>")});
  auto result = cdp_switch_theme(host.port(), "ocean-2");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Bad CDP reply JSON: ")) << result.error();
}

TEST(CdpSwitchTheme, InvalidIdContactsNothing) {
  // Uppercase, the reserved native id, empty, a space and non-ASCII are all refused before any
  // connection, the list request included.
  for (const char* id : {"Ocean", "__velmo_native__", "", "a b", "主题"}) {
    FakeDevTools host({answer(id)});
    EXPECT_EQ(cdp_switch_theme(host.port(), id), fail(std::string("Invalid theme id: ") + id));
    EXPECT_EQ(host.connections(), 0u);
  }
}

struct OpacityCase {
  const char* name;
  std::optional<uint32_t> value;
  std::optional<bool> persist;
  std::vector<Target> targets;
  Result<uint32_t> expected;
  size_t evaluations;
  std::string call;  // what the snippet called
};

TEST(CdpBgOpacity, TargetsInOrder) {
  const std::string kNoRuntime = "页面里没有透明度运行时（皮肤未注入或版本过旧）";
  // With no value the command gets the opacity; with a value it sets it unless persist is false,
  // which previews instead. A no-runtime answer is kept as the error through the later refusal,
  // missing value and close. A non-number after "ok:" ends the command at once, without the next
  // target. "+4294967295" parses, but 4294967296 does not fit 32 bits.
  const OpacityCase cases[] = {
      {"read", std::nullopt, std::nullopt, {answer("ok:35")}, 35u, 1, "a.get()"},
      {"set when persist is absent", 50u, std::nullopt, {answer("ok:50")}, 50u, 1, "a[\"set\"](50)"},
      {"set when persist is true", 0u, true, {answer("ok:0")}, 0u, 1, "a[\"set\"](0)"},
      {"preview 100", 100u, false, {answer("ok:100")}, 100u, 1, "a[\"preview\"](100)"},
      {"first lacks the runtime", std::nullopt, std::nullopt, {kNoApi, answer("ok:40")}, 40u, 2, "a.get()"},
      {"both refuse", std::nullopt, std::nullopt, {kRefuses, kRefuses}, fail("所有 CDP 目标均未响应"), 0, ""},
      {"failures keep the last error", std::nullopt, std::nullopt, {kNoApi, kRefuses, kNoValue, server_frame(0x88, "")},
       fail(kNoRuntime), 3, "a.get()"},
      {"runtime error", 30u, std::nullopt, {answer("error:RangeError: bad")}, fail("透明度设置失败：error:RangeError: bad"),
       1, "a[\"set\"](30)"},
      {"unexpected answer", std::nullopt, std::nullopt, {answer("ok")}, fail("透明度设置失败：ok"), 1, "a.get()"},
      {"letters after ok: end it at once", std::nullopt, std::nullopt, {answer("ok:abc"), answer("ok:10")},
       fail("透明度返回值无法解析：ok:abc"), 1, "a.get()"},
      {"negative", std::nullopt, std::nullopt, {answer("ok:-5")}, fail("透明度返回值无法解析：ok:-5"), 1, "a.get()"},
      {"empty number", std::nullopt, std::nullopt, {answer("ok:")}, fail("透明度返回值无法解析：ok:"), 1, "a.get()"},
      {"fraction", std::nullopt, std::nullopt, {answer("ok:12.5")}, fail("透明度返回值无法解析：ok:12.5"), 1, "a.get()"},
      {"above 32 bits", std::nullopt, std::nullopt, {answer("ok:4294967296")},
       fail("透明度返回值无法解析：ok:4294967296"), 1, "a.get()"},
      {"32 bits and a plus sign", std::nullopt, std::nullopt, {answer("ok:+4294967295")}, 4294967295u, 1, "a.get()"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDevTools host(c.targets);
    EXPECT_EQ(cdp_bg_opacity(host.port(), c.value, c.persist), c.expected);
    EXPECT_EQ(host.evaluations(), c.evaluations);
    if (c.evaluations > 0) {
      // Reproduces the command's choice: no value means Get, an absent persist counts as true
      // (Set), and false means Preview.
      const OpacityCall call = !c.value ? OpacityCall::Get : c.persist.value_or(true) ? OpacityCall::Set : OpacityCall::Preview;
      const std::string expression = host.message(0)["params"]["expression"];
      EXPECT_EQ(expression, opacity_snippet(call, c.value.value_or(0)));
      // Shows that the snippet really calls the intended method.
      EXPECT_NE(expression.find("'ok:'+(" + c.call + ")"), std::string::npos) << expression;
    }
  }
}

TEST(CdpBgOpacity, AboveHundredContactsNothing) {
  // Anything above 100, up to the largest 32-bit value, is refused before any connection is made.
  for (const uint32_t value : {101u, 4294967295u}) {
    FakeDevTools host({answer("ok:1")});
    EXPECT_EQ(cdp_bg_opacity(host.port(), value, false), fail("背景图透明度必须在 0-100 之间：" + std::to_string(value)));
    EXPECT_EQ(host.connections(), 0u);
  }
}

struct EntryCase {
  const char* name;
  std::optional<bool> value;
  std::vector<Target> targets;
  Result<bool> expected;
  size_t evaluations;
};

TEST(CdpEntryVisible, TargetsInOrder) {
  // Only the exact words "true" and "false" after "ok:" are accepted, and anything else ends the
  // command at once. A missing value followed by an unparsable reply ends with the
  // all-targets-silent error after two connections.
  const EntryCase cases[] = {
      {"read true", std::nullopt, {answer("ok:true")}, true, 1},
      {"set false", false, {answer("ok:false")}, false, 1},
      {"first lacks the runtime", true, {kNoApi, answer("ok:true")}, true, 2},
      {"both refuse", std::nullopt, {kRefuses, kRefuses}, fail("所有 CDP 目标均未响应"), 0},
      {"no runtime", std::nullopt, {kNoApi, kRefuses}, fail("页面里没有入口显隐运行时（皮肤未注入或版本过旧）"), 1},
      {"runtime error", true, {answer("error:TypeError: nope")}, fail("入口显隐设置失败：error:TypeError: nope"), 1},
      {"other word after ok:", std::nullopt, {answer("ok:maybe"), answer("ok:true")}, fail("入口显隐返回值无法解析：maybe"), 1},
      {"case matters", std::nullopt, {answer("ok:True")}, fail("入口显隐返回值无法解析：True"), 1},
      {"nothing after ok:", std::nullopt, {answer("ok:")}, fail("入口显隐返回值无法解析："), 1},
      {"no value, then no answer", std::nullopt, {kNoValue, server_frame(0x81, "[")}, fail("所有 CDP 目标均未响应"), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDevTools host(c.targets);
    EXPECT_EQ(cdp_entry_visible(host.port(), c.value), c.expected);
    EXPECT_EQ(host.evaluations(), c.evaluations);
    if (c.evaluations > 0) {
      EXPECT_EQ(host.message(0)["params"]["expression"], entry_snippet(c.value));
    }
  }
}

TEST(LiveCommands, DiscoveryFailuresPassThrough) {
  // Three identical 404 scripts serve the three commands' list requests one after another.
  ScriptedLoopbackServer not_found(std::vector<test::Script>(3, [](ServerPeer& peer) {
    peer.read_head();
    peer.send(http_response("HTTP/1.1 404 Not Found", {"Content-Length: 0"}, ""));
  }));
  // The discovery error reaches each command unchanged.
  const auto error = fail("CDP HTTP error for /json/list: HTTP/1.1 404 Not Found");
  EXPECT_EQ(cdp_switch_theme(not_found.port(), "ocean"), error);
  EXPECT_EQ(cdp_bg_opacity(not_found.port(), std::nullopt, std::nullopt), error);
  EXPECT_EQ(cdp_entry_visible(not_found.port(), std::nullopt), error);

  FakeDevTools empty({});
  // An empty target list has its own error, even for a write.
  EXPECT_EQ(cdp_entry_visible(empty.port(), true), fail("没有可评估的 CDP 页面目标"));
}

}  // namespace
}  // namespace velmo
