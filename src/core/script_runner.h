#pragma once
// Runs the platform scripts below the resource root's "scripts" directory: streamed line by line to the page
// as `script-output` events, or captured whole.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app_state.h"
#include "core/commands.h"
#include "core/result.h"

namespace velmo {

using EnvVars = std::vector<std::pair<std::string, std::string>>;

// Only a plain file name may name a script: not empty, no "/" or "\", not "." or "..". Anything else could
// reach a file outside "scripts" and is refused with "Invalid script name: " + the name.
bool is_plain_script_name(std::string_view name);

// Sends each line of the script's standard output as a `script-output` event while it runs and answers the
// lines joined with LF. Holds the AppState lock only while it builds the script path, so other commands run
// beside the script. The script gets VELMO_NO_PAUSE=1 (unless `env_vars` says otherwise) and the caller's
// standard input.
Result<std::string> run_script_streaming(Context& context, const std::string& script,
                                         const std::vector<std::string>& extra_args,
                                         const std::optional<EnvVars>& env_vars);

// Runs the script with closed standard input and answers its standard output whole. Holds the AppState lock
// for the whole run.
Result<std::string> run_powershell_script(AppState& state, const std::string& script,
                                          const std::vector<std::string>& extra_args,
                                          const std::optional<EnvVars>& env_vars);

// The program that runs a script, and what it needs before the script path. Each platform has its own.
struct ScriptInterpreter {
  std::string program;
  std::vector<std::string> leading_args;
};
ScriptInterpreter script_interpreter();

}  // namespace velmo
