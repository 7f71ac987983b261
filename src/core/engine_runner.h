#pragma once
// Runs one command of the skin engine (node, the CLI path, the command, its arguments) and answers what the
// engine printed. The runner passes commands through; it knows none of them.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/app_state.h"
#include "core/result.h"

namespace velmo {

// An engine run that has not ended by then is killed with everything it started, so a hung engine cannot
// hold the lock (and with it every later engine run) for ever.
inline constexpr std::chrono::seconds kCliTimeLimit{300};

// Holds the AppState lock until the engine has ended. `product`, when given, becomes VELMO_SKIN_APP;
// otherwise the engine sees whatever the application inherited.
Result<std::string> run_cli(AppState& state, const std::string& command, const std::vector<std::string>& args,
                            const std::optional<std::string>& product, std::chrono::seconds limit = kCliTimeLimit);

}  // namespace velmo
