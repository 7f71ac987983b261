/*
 * Builds JavaScript snippets for the page's skin runtime, sends each as a Runtime.evaluate message
 * over a fresh WebSocket, and reads the string value of the reply. Theme switching succeeds only
 * when the page reports the requested id afterwards. Opacity and entry visibility go through
 * first_runtime_answer, which walks the targets from cdp_page_ws_urls until one answers with the
 * "ok:" prefix. Every message uses id 1, so is_reply matches only the reply to the single request
 * on its connection.
 */
#include "core/cdp_evaluate.h"

#include <algorithm>

#include "core/cdp_http.h"
#include "core/text.h"
#include "core/theme_id.h"
#include "core/websocket.h"

namespace velmo {
namespace {

constexpr std::string_view kNoTargetAnswered = "所有 CDP 目标均未响应";

// Compact JSON; invalid UTF-8 (never produced by the snippets) is replaced rather than thrown about.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Only an object whose integer id equals 1 matches, which is the id evaluate_message always sends;
// CDP events carry no id and are skipped.
bool is_reply(const json& message) {
  if (!message.is_object()) return false;
  const auto id = message.find("id");
  return id != message.end() && id->is_number_integer() && id->get<int64_t>() == 1;
}

// What a page target's refusal of a runtime call becomes: "no-api", or the prefix of the runtime's error.
struct Refusals {
  // Error text used when the runtime answers "no-api".
  std::string_view no_runtime;
  // Prefix put before the runtime's own answer text, such as an "error:…" string.
  std::string_view failed;
};

// Asks each page target in turn for a runtime call that answers "ok:<value>", "no-api" or an error text,
// until one says "ok:"; `read` turns that whole answer into the value. Targets that cannot be reached or
// answer no text are passed over; otherwise the last refusal is the error.
template <class T, class Read>
Result<T> first_runtime_answer(uint16_t port, const std::string& snippet, Refusals refusals, Read read) {
  auto urls = cdp_page_ws_urls(port);
  if (!urls) return fail(std::move(urls.error()));

  std::string last_error(kNoTargetAnswered);
  for (const std::string& url : *urls) {
    auto reply = cdp_evaluate(url, snippet);
    // An unreachable target or one without a text value is skipped without touching last_error,
    // unlike cdp_switch_theme, which keeps the connection error.
    if (!reply) continue;
    const auto answer = evaluate_result_value(*reply);
    if (!answer) continue;
    // A runtime that says "ok" with something unusable is broken; asking the next target would hide it.
    if (answer->starts_with("ok:")) return read(*answer);
    if (*answer == "no-api") last_error = refusals.no_runtime;
    else last_error = std::string(refusals.failed) + *answer;
  }
  // When every target was skipped, the error stays the fixed no-target text.
  return fail(std::move(last_error));
}

}  // namespace

std::string evaluate_message(std::string_view expression) {
  json params = json::object();
  params["expression"] = expression;
  params["returnByValue"] = true;
  json message = json::object();
  message["id"] = 1;
  message["method"] = "Runtime.evaluate";
  message["params"] = std::move(params);
  return compact(message);
}

// The id is embedded as a JSON string literal, so quotes in it cannot end the JavaScript string.
// After setTheme the snippet answers the page's data attribute, which the caller compares with the
// id.
std::string theme_switch_snippet(std::string_view theme_id) {
  return "(function(){var a=window.__velmoCodexSkin;if(!a||typeof a.setTheme!=='function')return 'no-api';"
         "try{a.setTheme(" +
         compact(json(theme_id)) +
         ")}catch(e){return 'error:'+e}return document.documentElement.dataset.velmoCodexSkin||'';})()";
}

// Get calls a.get(), while Set and Preview pass the decimal value, e.g. Preview with 40 gives
// a["preview"](40). The result is prefixed "ok:", and a caught exception becomes "error:…".
std::string opacity_snippet(OpacityCall call, uint32_t value) {
  std::string invocation = "a.get()";
  if (call != OpacityCall::Get)
    invocation = std::string(call == OpacityCall::Set ? "a[\"set\"](" : "a[\"preview\"](") + std::to_string(value) + ")";
  return "(function(){var a=window.__velmoBgOpacity;if(!a||typeof a.get!=='function')return 'no-api';"
         "try{return 'ok:'+(" +
         invocation + ");}catch(e){return 'error:'+e}})()";
}

// Without a value it reads with getEntryVisible; otherwise true or false is written as a literal
// argument. A boolean result concatenates to "ok:true" or "ok:false".
std::string entry_snippet(std::optional<bool> value) {
  const std::string invocation =
      !value ? "a.getEntryVisible()" : std::string("a.setEntryVisible(") + (*value ? "true" : "false") + ")";
  return "(function(){var a=window.__velmoCodexSkin;if(!a||typeof a.setEntryVisible!=='function')return 'no-api';"
         "try{return 'ok:'+(" +
         invocation + ");}catch(e){return 'error:'+e}})()";
}

// Reads frames until a text frame parses as the id-1 reply. A close frame ends the wait with an
// error, and read errors pass straight up.
Result<json> cdp_evaluate(std::string_view target_url, std::string_view expression) {
  auto connection = ws_connect(target_url);
  if (!connection) return fail(std::move(connection.error()));
  if (auto sent = ws_send_text(*connection, evaluate_message(expression)); !sent) return fail(std::move(sent.error()));

  for (;;) {
    auto frame = ws_read_frame(*connection);
    if (!frame) return fail(std::move(frame.error()));
    if (frame->opcode == 8) return fail("WS closed before evaluate reply");
    if (frame->opcode != 1) continue;  // continuation, binary, ping, pong: dropped; pings go unanswered

    json message;
    try {
      // The payload is made valid UTF-8 before parsing, so malformed bytes become replacement
      // characters instead of parse failures.
      message = json::parse(utf8_lossy(frame->payload));
    } catch (const json::exception& e) {
      return fail(std::string("Bad CDP reply JSON: ") + e.what());
    }
    if (is_reply(message)) return message;  // events and other ids are dropped
  }
}

// Walks result, result, value and gives nothing as soon as a level is not an object or lacks the
// key. For example, {"result":{"result":{"value":"dark"}}} gives "dark", while a numeric value
// gives nullopt.
std::optional<std::string> evaluate_result_value(const json& reply) {
  const json* node = &reply;
  for (const char* key : {"result", "result", "value"}) {
    if (!node->is_object()) return std::nullopt;
    const auto it = node->find(key);
    if (it == node->end()) return std::nullopt;
    node = &*it;
  }
  if (!node->is_string()) return std::nullopt;
  return node->get<std::string>();
}

// The id is checked before any connection is made. Any other answer, a missing value or a
// connection failure is remembered, and the next target is tried.
Result<bool> cdp_switch_theme(uint16_t port, std::string_view theme_id) {
  if (!is_valid_theme_id(theme_id)) return fail("Invalid theme id: " + std::string(theme_id));
  auto urls = cdp_page_ws_urls(port);
  if (!urls) return fail(std::move(urls.error()));

  const std::string snippet = theme_switch_snippet(theme_id);
  std::string last_error(kNoTargetAnswered);
  for (const std::string& url : *urls) {
    auto reply = cdp_evaluate(url, snippet);
    if (!reply) {
      last_error = std::move(reply.error());
      continue;
    }
    const auto value = evaluate_result_value(*reply);
    if (!value) last_error = "目标未应用主题: 无返回值";
    else if (*value == theme_id) return true;
    else last_error = "目标未应用主题: " + *value;
  }
  return fail(std::move(last_error));
}

Result<uint32_t> cdp_bg_opacity(uint16_t port, std::optional<uint32_t> value, std::optional<bool> persist) {
  // Values above 100 are refused before any connection. In range, 50 with persist absent becomes
  // Set, and 50 with persist false becomes Preview.
  if (value && *value > 100) return fail("背景图透明度必须在 0-100 之间：" + std::to_string(*value));
  const OpacityCall call = !value ? OpacityCall::Get : persist.value_or(true) ? OpacityCall::Set : OpacityCall::Preview;
  const Refusals refusals{"页面里没有透明度运行时（皮肤未注入或版本过旧）", "透明度设置失败："};
  const auto read = [](const std::string& answer) -> Result<uint32_t> {
    // substr(3) drops the "ok:" prefix that first_runtime_answer already checked, so "ok:75" gives
    // 75; a non-decimal rest fails without trying another target.
    if (auto opacity = parse_unsigned_decimal(std::string_view(answer).substr(3), UINT32_MAX))
      return static_cast<uint32_t>(*opacity);
    return fail("透明度返回值无法解析：" + answer);
  };
  return first_runtime_answer<uint32_t>(port, opacity_snippet(call, value.value_or(0)), refusals, read);
}

Result<bool> cdp_entry_visible(uint16_t port, std::optional<bool> value) {
  const Refusals refusals{"页面里没有入口显隐运行时（皮肤未注入或版本过旧）", "入口显隐设置失败："};
  const auto read = [](const std::string& answer) -> Result<bool> {
    // Only the exact texts "true" and "false" after "ok:" are accepted.
    const std::string rest = answer.substr(3);
    if (rest == "true") return true;
    if (rest == "false") return false;
    return fail("入口显隐返回值无法解析：" + rest);
  };
  return first_runtime_answer<bool>(port, entry_snippet(value), refusals, read);
}

}  // namespace velmo
