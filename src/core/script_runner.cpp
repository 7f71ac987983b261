#include "core/script_runner.h"

#include <array>
#include <filesystem>
#include <future>
#include <thread>

#include "core/discovery.h"
#include "core/process.h"
#include "core/text.h"

namespace velmo {
namespace {

constexpr size_t kReadBuffer = 8192;

// Cuts a byte stream into lines. A line ends at LF; the LF, and a CR right before it, are not part of it.
// What follows the last LF is a line too.
class LineSplitter {
 public:
  // Hands every line the chunk completes to `on_line`, in order, until it answers false.
  template <class OnLine>
  bool feed(std::string_view chunk, OnLine& on_line) {
    size_t scan = pending_.size();
    pending_.append(chunk);
    size_t start = 0;
    bool go_on = true;
    for (size_t lf; go_on && (lf = pending_.find('\n', scan)) != std::string::npos; scan = start) {
      size_t end = lf;
      if (end > start && pending_[end - 1] == '\r') --end;
      go_on = on_line(std::string_view(pending_).substr(start, end - start));
      start = lf + 1;
    }
    pending_.erase(0, start);
    return go_on;
  }

  template <class OnLine>
  void finish(OnLine& on_line) {
    if (!pending_.empty()) on_line(std::string_view(pending_));
    pending_.clear();
  }

 private:
  std::string pending_;
};

// Reads the pipe through one buffer until its end, the first read error, or `on_line` answering false;
// in the last two cases whatever the child writes later stays unread.
template <class OnLine>
void read_lines(OutputPipe& pipe, OnLine on_line) {
  std::array<char, kReadBuffer> buffer;
  LineSplitter splitter;
  for (;;) {
    auto n = pipe.read(buffer);
    if (!n) return;
    if (*n == 0) {
      splitter.finish(on_line);
      return;
    }
    if (!splitter.feed(std::string_view(buffer.data(), *n), on_line)) return;
  }
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string joined;
  for (const auto& line : lines) {
    if (&line != &lines.front()) joined += '\n';
    joined += line;
  }
  return joined;
}

// The error output of a streamed run, as its valid UTF-8 lines joined with LF.
std::string collect_error_lines(OutputPipe& pipe) {
  std::vector<std::string> lines;
  read_lines(pipe, [&](std::string_view line) {
    if (is_valid_utf8(line)) lines.emplace_back(line);
    return true;
  });
  return join_lines(lines);
}

// The child's settings shared by both runners; the caller holds the lock for `paths`.
ProcessSpec script_spec(const AppPaths& paths, const std::string& script, const std::vector<std::string>& extra_args,
                        Environment environment, StdinMode stdin_mode) {
  ScriptInterpreter interpreter = script_interpreter();
  ProcessSpec spec{.program = std::move(interpreter.program),
                   .args = std::move(interpreter.leading_args),
                   .working_directory = paths.root,
                   .environment = std::move(environment),
                   .stdin_mode = stdin_mode};
  spec.args.push_back(path_text(std::filesystem::path(paths.root) / "scripts" / script));
  spec.args.insert(spec.args.end(), extra_args.begin(), extra_args.end());
  return spec;
}

void add_env_vars(Environment& environment, const std::optional<EnvVars>& env_vars) {
  if (!env_vars) return;
  for (const auto& [name, value] : *env_vars) environment.set(name, value);
}

}  // namespace

bool is_plain_script_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string_view::npos;
}

Result<std::string> run_script_streaming(Context& context, const std::string& script,
                                         const std::vector<std::string>& extra_args,
                                         const std::optional<EnvVars>& env_vars) {
  if (!is_plain_script_name(script)) return fail("Invalid script name: " + script);

  Environment environment = Environment::current();
  environment.set("VELMO_NO_PAUSE", "1");
  add_env_vars(environment, env_vars);

  ProcessSpec spec;
  {
    auto paths = context.state.lock();
    if (!paths) return fail(paths.error());
    spec = script_spec(**paths, script, extra_args, std::move(environment), StdinMode::Inherit);
  }

  auto started = start_process(spec);
  if (!started) return fail("Failed to spawn " + spec.program + ": " + started.error());

  // The collector owns its pipe and its promise, so it can be left to finish on its own if this run ends
  // without waiting for it.
  std::promise<std::string> error_output;
  std::future<std::string> error_future = error_output.get_future();
  std::thread collector([pipe = std::move(started->err), promise = std::move(error_output)]() mutable {
    try {
      promise.set_value(collect_error_lines(pipe));
    } catch (...) {
      // A broken promise: the run counts the error output as empty.
    }
  });
  struct DetachUnlessJoined {
    std::thread& thread;
    ~DetachUnlessJoined() {
      if (thread.joinable()) thread.detach();
    }
  } collector_guard{collector};

  std::vector<std::string> lines;
  read_lines(started->out, [&](std::string_view line) {
    if (!is_valid_utf8(line)) return false;
    lines.emplace_back(line);
    try {
      context.emit("script-output", json(lines.back()));
    } catch (...) {
      // The page may be gone; the run still goes on and answers.
    }
    return true;
  });
  started->out.close();

  auto status = started->process.wait();
  if (!status) return fail(status.error());

  collector.join();
  std::string errors;
  try {
    errors = error_future.get();
  } catch (const std::future_error&) {
  }

  std::string output = join_lines(lines);
  if (*status == 0) return output;
  std::string text = "Script exited with code " + std::to_string(*status) + ":";
  if (!output.empty()) text += "\n" + output;
  if (!errors.empty()) text += "\n--- stderr ---\n" + errors;
  return fail(std::move(text));
}

Result<std::string> run_powershell_script(AppState& state, const std::string& script,
                                          const std::vector<std::string>& extra_args,
                                          const std::optional<EnvVars>& env_vars) {
  if (!is_plain_script_name(script)) return fail("Invalid script name: " + script);

  Environment environment = Environment::current();
  add_env_vars(environment, env_vars);

  auto paths = state.lock();
  if (!paths) return fail(paths.error());
  const ProcessSpec spec = script_spec(**paths, script, extra_args, std::move(environment), StdinMode::Closed);
  auto run = run_and_capture(spec);
  if (!run) return fail("Failed to execute " + spec.program + ": " + run.error());
  std::string out = utf8_lossy(run->out);
  std::string err = utf8_lossy(run->err);
  paths->unlock();

  if (run->exit.status == 0) return out;
  return fail("Script failed (exit " + std::to_string(run->exit.status) + "):\n" + out + "\n" + err);
}

}  // namespace velmo
