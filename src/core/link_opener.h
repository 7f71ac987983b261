#pragma once
// Links the page may hand to the system: the product site in its footer, a mail or phone link. Anything
// else (file:, javascript:, custom schemes) never reaches the system's handler.

#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace velmo {

// True for texts that begin with "mailto:", "tel:", "http://" or "https://", then at least one ASCII
// letter, digit or underscore, then at least one more character.
bool is_openable_link(std::string_view url);

// The platform's default handler (xdg-open, open); answers once the handler has been started.
Result<void> open_with_system_handler(const std::string& url);

using LinkOpener = std::function<Result<void>(const std::string& url)>;

// Error: "Refused to open URL" for a text outside the rule; the opener's own text when it fails.
Result<void> open_link(std::string_view url, const LinkOpener& opener = open_with_system_handler);

}  // namespace velmo
