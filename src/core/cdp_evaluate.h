#pragma once
// Live skin operations: evaluate small snippets against the skin runtime in a host's page targets over
// DevTools ("Runtime.evaluate"), one fresh connection per evaluation, targets tried in the host's order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace velmo {

// Evaluates the expression in the target and answers the whole reply (the first text message with id 1).
Result<json> cdp_evaluate(std::string_view target_url, std::string_view expression);

// reply.result.result.value when it is a text.
std::optional<std::string> evaluate_result_value(const json& reply);

Result<bool> cdp_switch_theme(uint16_t port, std::string_view theme_id);

// No value reads; a value sets (persist true or absent) or previews (persist false). Answers the opacity.
Result<uint32_t> cdp_bg_opacity(uint16_t port, std::optional<uint32_t> value, std::optional<bool> persist);

// No value reads; a value sets. Answers the visibility.
Result<bool> cdp_entry_visible(uint16_t port, std::optional<bool> value);

// ---- Building blocks, exposed for tests ----

// The compact evaluation message: {"id":1,"method":"Runtime.evaluate","params":{"expression":…,"returnByValue":true}}.
std::string evaluate_message(std::string_view expression);

std::string theme_switch_snippet(std::string_view theme_id);
enum class OpacityCall { Get, Set, Preview };
std::string opacity_snippet(OpacityCall call, uint32_t value);
std::string entry_snippet(std::optional<bool> value);

}  // namespace velmo
