#pragma once
// Child processes: start a program with exact arguments, working directory and environment, and read what
// it writes. The POSIX implementation lives in process_posix.cpp; another platform puts its own beside it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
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

// Texts holding a NUL byte cannot reach a child whole: a program, argument, directory or environment entry
// holding one fails to start with the OS's text for an invalid argument, rather than run cut short.
struct ProcessSpec {
  std::string program;  // a path, or a bare name looked up on the caller's PATH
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

// Runs the program to its end. With a `limit` the child gets a process group of its own, and when it is
// still running as the limit passes, that whole group is killed and the run reported as timed out. Without
// one the child stays in the caller's group, so a terminal's Ctrl-C reaches it as it reaches the caller.
// Fails only when the program cannot be started, with the OS's text.
Result<ProcessExit> run_process(const ProcessSpec& spec, const OutputSink& sink,
                                std::optional<std::chrono::milliseconds> limit = std::nullopt);

struct CapturedOutput {
  ProcessExit exit;
  std::string out;
  std::string err;
};

Result<CapturedOutput> run_and_capture(const ProcessSpec& spec,
                                       std::optional<std::chrono::milliseconds> limit = std::nullopt);

// The reading end of one of a child's output streams. It may be moved to, and read on, a thread of its own.
class OutputPipe {
 public:
  OutputPipe() = default;
  OutputPipe(OutputPipe&& other) noexcept : native_(std::exchange(other.native_, kNone)) {}
  OutputPipe& operator=(OutputPipe&& other) noexcept;
  ~OutputPipe() { close(); }

  // Waits until the child writes; answers the number of bytes read, 0 at the end of the stream.
  Result<size_t> read(std::span<char> buffer);
  // Stops reading. The child's further writes to the stream fail (on POSIX a SIGPIPE normally ends it).
  void close();

 private:
  friend struct ProcessAccess;
  static constexpr std::intptr_t kNone = -1;
  std::intptr_t native_ = kNone;
};

// A started child that the caller waits for. One that is dropped without a finished wait() is killed and
// reaped, so no child outlives its owner unnoticed.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept : native_(std::exchange(other.native_, kNone)) {}
  ChildProcess& operator=(ChildProcess&&) = delete;
  ~ChildProcess();

  // Blocks until the child has ended; answers its exit code, -1 when a signal ended it.
  Result<int> wait();

 private:
  friend struct ProcessAccess;
  static constexpr std::intptr_t kNone = -1;
  std::intptr_t native_ = kNone;
};

struct StartedProcess {
  ChildProcess process;
  OutputPipe out;
  OutputPipe err;
};

// Starts the program in the caller's process group with both outputs going to pipes that the caller reads
// as the child writes. Fails only when the program cannot be started, with the OS's text.
Result<StartedProcess> start_process(const ProcessSpec& spec);

}  // namespace velmo
