#pragma once
// Child processes: start a program with exact arguments, working directory and environment, and read what
// it writes. The POSIX implementation lives in process_posix.cpp; another platform puts its own beside it.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace velmo {

// A whole environment, in order, as NAME=value entries.
class Environment {
 public:
  static Environment current();

  std::optional<std::string> get(std::string_view name) const;
  void set(std::string_view name, std::string_view value);
  void unset(std::string_view name);
  const std::vector<std::string>& entries() const { return entries_; }

 private:
  std::vector<std::string> entries_;
};

enum class StdinMode { Closed, Inherit };

struct ProcessSpec {
  std::string program;  // a path, or a bare name looked up on PATH
  std::vector<std::string> args;
  std::optional<std::string> working_directory;
  std::optional<Environment> environment;  // nullopt: the caller's own
  StdinMode stdin_mode = StdinMode::Closed;
};

enum class OutputStream { Stdout, Stderr };

struct ProcessExit {
  int status = 0;  // the exit code, or -1 when a signal ended the child
  bool timed_out = false;
};

// Called on the reading thread for every chunk as it arrives. Answer false to stop reading that stream:
// what the child writes there afterwards is drained and dropped, so the child never blocks on a full pipe.
using OutputSink = std::function<bool(OutputStream, std::string_view)>;

// Runs the program to its end. A child still running when `limit` passes is killed with its process
// group and reported as timed out. Fails only when the program cannot be started, with the OS's text.
Result<ProcessExit> run_process(const ProcessSpec& spec, const OutputSink& sink,
                                std::optional<std::chrono::milliseconds> limit = std::nullopt);

struct CapturedOutput {
  ProcessExit exit;
  std::string out;
  std::string err;
};

Result<CapturedOutput> run_and_capture(const ProcessSpec& spec,
                                       std::optional<std::chrono::milliseconds> limit = std::nullopt);

}  // namespace velmo
