/*
 * Runs one engine CLI command through Node in the resource root while holding the AppState lock,
 * with VELMO_SKIN_APP set when a product is given. It answers stdout when the exit status is 0,
 * and otherwise a text carrying the status, stdout and stderr.
 */
#include "core/engine_runner.h"

#include "core/process.h"
#include "core/text.h"

namespace velmo {

Result<std::string> run_cli(AppState& state, const std::string& command, const std::vector<std::string>& args,
                            const std::optional<std::string>& product, std::chrono::seconds limit) {
  auto paths = state.lock();
  if (!paths) return fail(paths.error());

  ProcessSpec spec{.program = (*paths)->node_command, .working_directory = (*paths)->root};
  spec.args.reserve(args.size() + 2);
  // Node receives the CLI script path first, then the command, then the caller's arguments
  // unchanged.
  spec.args.push_back((*paths)->cli_path);
  spec.args.push_back(command);
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.environment = Environment::current();
  if (product) spec.environment->set("VELMO_SKIN_APP", *product);

  auto run = run_and_capture(spec, limit);
  if (!run) return fail("Failed to execute node: " + run.error());
  if (run->exit.timed_out) return fail("CLI command timed out after " + std::to_string(limit.count()) + " s");
  std::string out = utf8_lossy(run->out);
  std::string err = utf8_lossy(run->err);
  // Output is converted before the unlock; the status check that follows needs no shared state.
  paths->unlock();

  if (run->exit.status == 0) return out;
  return fail("CLI command failed (exit " + std::to_string(run->exit.status) + "):\nstdout: " + out +
              "\nstderr: " + err);
}

}  // namespace velmo
