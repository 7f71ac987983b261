#include "core/script_runner.h"

namespace velmo {

// The macOS scripts are zsh ".command" files; Linux runs the same ones.
ScriptInterpreter script_interpreter() { return {"/bin/zsh", {}}; }

}  // namespace velmo
