/*
 * Starts children with posix_spawnp and reads their stdout and stderr through two close-on-exec
 * pipes. The parent must close its copies of the write ends after spawning, or a read never sees
 * end of stream. run_process reads both pipes on the calling thread, hands each chunk to the sink
 * until both streams end or the deadline passes, then reaps the child or kills its group.
 * start_process instead gives the pid and read ends to the caller through ProcessAccess.
 * Environment keeps NAME=value strings in their original order.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "core/process.h"
#include "core/text.h"

// The process's own environment: the default for a spawned child, and the source of
// Environment::current().
extern char** environ;

namespace velmo {

// The one place that turns the native handles behind the platform-neutral classes into fds and pids.
struct ProcessAccess {
  static OutputPipe pipe(int fd) {
    OutputPipe p;
    p.native_ = fd;
    return p;
  }
  static ChildProcess child(pid_t pid) {
    ChildProcess c;
    c.native_ = pid;
    return c;
  }
  static int fd(const OutputPipe& p) { return static_cast<int>(p.native_); }
  static pid_t pid(const ChildProcess& c) { return static_cast<pid_t>(c.native_); }
  // Marks the child as already reaped or lost, so ~ChildProcess neither signals nor waits for that
  // pid.
  static void forget(ChildProcess& c) { c.native_ = ChildProcess::kNone; }
};

namespace {

// Move-only owner of one descriptor; -1 means empty, and reset() closes it at most once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // Hands the descriptor over without closing it; start_process uses this to pass read ends into
  // OutputPipe.
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Both ends are close-on-exec, so a child keeps only the copies that dup2 places on descriptors 1
// and 2.
Result<std::pair<Fd, Fd>> make_pipe() {
  int fds[2];
#ifdef __linux__
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error_text(errno));
#else
  if (::pipe(fds) != 0) return fail(os_error_text(errno));
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
  return std::pair{Fd(fds[0]), Fd(fds[1])};
}

// A normal exit gives its code, e.g. exit(3) gives 3; any other ending, such as SIGKILL, gives -1.
int decode_wait_status(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1; }

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Checked before spawning, because c_str() would silently cut each text at its first NUL.
bool spec_holds_nul(const ProcessSpec& spec) {
  if (holds_nul(spec.program) || std::ranges::any_of(spec.args, holds_nul)) return true;
  if (spec.working_directory && holds_nul(*spec.working_directory)) return true;
  return spec.environment && std::ranges::any_of(spec.environment->entries(), holds_nul);
}

// Owns the spawn attribute objects so every early return releases them.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

enum class Group { Callers, Own };

Result<pid_t> spawn(const ProcessSpec& spec, int out_fd, int err_fd, Group group) {
  if (spec_holds_nul(spec)) return fail(os_error_text(EINVAL));

  SpawnSetup setup;
  if (spec.stdin_mode == StdinMode::Closed) {
    // Standard input reads /dev/null, so a child that reads it sees end of input at once.
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  } else {
#ifdef __APPLE__
    // POSIX_SPAWN_CLOEXEC_DEFAULT below closes every descriptor no action names, standard input included.
    posix_spawn_file_actions_addinherit_np(&setup.actions, STDIN_FILENO);
#endif
  }
  // The dup2 copies lose close-on-exec, so only these two writers survive the exec.
  posix_spawn_file_actions_adddup2(&setup.actions, out_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, err_fd, STDERR_FILENO);
  if (spec.working_directory)
    posix_spawn_file_actions_addchdir_np(&setup.actions, spec.working_directory->c_str());

  // Default signal handling, so a child of a process that ignores SIGPIPE still dies on a closed pipe.
  sigset_t defaults, empty;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  // SETSIGMASK with the empty set clears any signals the caller had blocked.
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  // A group of its own lets a time limit end everything the child started.
  if (group == Group::Own) flags |= POSIX_SPAWN_SETPGROUP;
#ifdef __APPLE__
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  posix_spawnattr_setflags(&setup.attributes, flags);
  // With POSIX_SPAWN_SETPGROUP, group 0 makes the child lead a new group whose id is its pid, the
  // group that kill(-pid) targets.
  posix_spawnattr_setpgroup(&setup.attributes, 0);
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  posix_spawnattr_setsigmask(&setup.attributes, &empty);

  // argv[0] is the program text as given; the two extra slots hold it and the closing null.
  std::vector<char*> argv;
  argv.reserve(spec.args.size() + 2);
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& arg : spec.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  std::vector<char*> envp;
  char** env = environ;
  if (spec.environment) {
    envp.reserve(spec.environment->entries().size() + 1);
    for (const auto& entry : spec.environment->entries()) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = 0;
  // posix_spawnp returns its error number rather than setting errno.
  const int rc = posix_spawnp(&pid, spec.program.c_str(), &setup.actions, &setup.attributes, argv.data(), env);
  if (rc != 0) return fail(os_error_text(rc));
  return pid;
}

using Clock = std::chrono::steady_clock;

// -1 makes poll wait forever. Rounding up keeps a remainder of 0.4 ms at 1 ms instead of 0, which
// would spin; a passed deadline gives 0.
int poll_timeout_ms(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Blocks until the child can be reaped or the deadline passes; answers false for the deadline.
bool await_exit(pid_t pid, Clock::time_point deadline) {
#if defined(__linux__) && defined(SYS_pidfd_open)
  // A pidfd wakes the moment the child ends; where the kernel has none, fall through to polling.
  if (const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); pidfd >= 0) {
    int ready;
    do {
      pollfd fd{pidfd, POLLIN, 0};
      ready = ::poll(&fd, 1, poll_timeout_ms(deadline));
    } while (ready < 0 && errno == EINTR);
    ::close(pidfd);
    // 0 means the deadline passed. A poll error also answers true and leaves the error to the
    // reaping waitpid.
    return ready != 0;
  }
#endif
  // Both outputs have usually ended because the child has, so start with short pauses and grow them.
  auto pause = std::chrono::microseconds(20);
  // WNOWAIT leaves the child reapable, and si_pid stays 0 in the zeroed info while it runs. The
  // pauses grow 20, 40, 80 µs and stop at 5 ms.
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno != EINTR)
      return true;  // the reaping wait that follows reports the error
    if (info.si_pid == pid) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(5000));
  }
}

// The name must be followed directly by '=', so "PATH" does not match "PATHX=1".
bool matches(const std::string& entry, std::string_view name) {
  return entry.size() > name.size() && entry[name.size()] == '=' && entry.starts_with(name);
}

}  // namespace

Environment Environment::current() {
  Environment env;
  for (char** entry = environ; entry && *entry; ++entry) env.entries_.emplace_back(*entry);
  return env;
}

std::optional<std::string> Environment::get(std::string_view name) const {
  for (const auto& entry : entries_)
    if (matches(entry, name)) return entry.substr(name.size() + 1);
  return std::nullopt;
}

// Replaces only the first match, in place, keeping the order; with no match the entry goes to the
// end.
void Environment::set(std::string_view name, std::string_view value) {
  std::string entry = std::string(name) + "=" + std::string(value);
  for (auto& existing : entries_)
    if (matches(existing, name)) {
      existing = std::move(entry);
      return;
    }
  entries_.push_back(std::move(entry));
}

void Environment::unset(std::string_view name) {
  // Removes every matching entry, including duplicates that set() leaves.
  std::erase_if(entries_, [&](const std::string& entry) { return matches(entry, name); });
}

Result<ProcessExit> run_process(const ProcessSpec& spec, const OutputSink& sink,
                                std::optional<std::chrono::milliseconds> limit) {
  const bool limited = limit.has_value();
  // Without a limit the deadline is time_point::max, so poll blocks until output arrives.
  const auto deadline = limited ? Clock::now() + *limit : Clock::time_point::max();

  auto out_pipe = make_pipe();
  if (!out_pipe) return fail(out_pipe.error());
  auto err_pipe = make_pipe();
  if (!err_pipe) return fail(err_pipe.error());
  auto pid = spawn(spec, out_pipe->second.get(), err_pipe->second.get(), limited ? Group::Own : Group::Callers);
  if (!pid) return fail(pid.error());
  // Closing the parent's writers lets each read reach end of stream once the child and its
  // descendants close theirs.
  out_pipe->second.reset();
  err_pipe->second.reset();

  Fd readers[2] = {std::move(out_pipe->first), std::move(err_pipe->first)};
  bool wanted[2] = {true, true};
  const OutputStream streams[2] = {OutputStream::Stdout, OutputStream::Stderr};
  ProcessExit exit;
  char buffer[8192];

  // A closed reader holds -1, which poll skips; the loop ends when both streams have ended.
  while (readers[0].get() >= 0 || readers[1].get() >= 0) {
    pollfd fds[2];
    for (int i = 0; i < 2; ++i) fds[i] = {readers[i].get(), POLLIN, 0};
    const int ready = ::poll(fds, 2, poll_timeout_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    // poll returns 0 only at a finite deadline, so this happens only with a limit.
    if (ready == 0) {
      exit.timed_out = true;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // End of stream or a read error closes that reader; POLLHUP at the end also reaches here.
      if (n <= 0) {
        readers[i].reset();
        continue;
      }
      // After the sink answers false, the stream is still read but its chunks are dropped.
      if (wanted[i]) wanted[i] = sink(streams[i], std::string_view(buffer, static_cast<size_t>(n)));
    }
  }

  int raw = 0;
  // With a limit, the outputs can end before the child does, so await_exit waits out the remaining
  // time.
  if (!exit.timed_out && (!limited || await_exit(*pid, deadline))) {
    while (::waitpid(*pid, &raw, 0) < 0)
      if (errno != EINTR) return fail(os_error_text(errno));
    exit.status = decode_wait_status(raw);
    return exit;
  }
  // Covers both a timeout during reading and a child still alive at the deadline; the group is
  // killed, then the leader reaped.
  exit.timed_out = true;
  ::kill(-*pid, SIGKILL);
  while (::waitpid(*pid, &raw, 0) < 0 && errno == EINTR) {
  }
  exit.status = -1;
  return exit;
}

// Collects both streams whole in memory; the sink never asks to stop.
Result<CapturedOutput> run_and_capture(const ProcessSpec& spec, std::optional<std::chrono::milliseconds> limit) {
  CapturedOutput captured;
  auto exit = run_process(
      spec,
      [&](OutputStream stream, std::string_view chunk) {
        (stream == OutputStream::Stdout ? captured.out : captured.err).append(chunk);
        return true;
      },
      limit);
  if (!exit) return fail(exit.error());
  captured.exit = *exit;
  return captured;
}

OutputPipe& OutputPipe::operator=(OutputPipe&& other) noexcept {
  if (this != &other) {
    close();
    native_ = std::exchange(other.native_, kNone);
  }
  return *this;
}

// A closed or moved-from pipe gives EBADF; interrupted reads are retried.
Result<size_t> OutputPipe::read(std::span<char> buffer) {
  if (native_ == kNone) return fail(os_error_text(EBADF));
  for (;;) {
    const ssize_t n = ::read(ProcessAccess::fd(*this), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(os_error_text(errno));
  }
}

void OutputPipe::close() {
  if (native_ != kNone) ::close(ProcessAccess::fd(*this));
  native_ = kNone;
}

// Kills only the child's pid, not a group, then reaps it.
ChildProcess::~ChildProcess() {
  if (native_ == kNone) return;
  const pid_t pid = ProcessAccess::pid(*this);
  ::kill(pid, SIGKILL);
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
}

Result<int> ChildProcess::wait() {
  if (native_ == kNone) return fail(os_error_text(ECHILD));
  const pid_t pid = ProcessAccess::pid(*this);
  int raw = 0;
  for (;;) {
    // Any result other than this pid stops the loop; EINTR alone retries.
    if (::waitpid(pid, &raw, 0) == pid) break;
    if (errno == EINTR) continue;
    // Whatever went wrong, the pid may no longer be ours: never signal or wait for it again.
    const int error = errno;
    ProcessAccess::forget(*this);
    return fail(os_error_text(error));
  }
  ProcessAccess::forget(*this);
  return decode_wait_status(raw);
}

// Starts the child in the caller's group; its only writers close when the pipe pairs go out of
// scope at return, on success and on failure.
Result<StartedProcess> start_process(const ProcessSpec& spec) {
  auto out_pipe = make_pipe();
  if (!out_pipe) return fail(out_pipe.error());
  auto err_pipe = make_pipe();
  if (!err_pipe) return fail(err_pipe.error());
  auto pid = spawn(spec, out_pipe->second.get(), err_pipe->second.get(), Group::Callers);
  if (!pid) return fail(pid.error());
  return StartedProcess{ProcessAccess::child(*pid), ProcessAccess::pipe(out_pipe->first.release()),
                        ProcessAccess::pipe(err_pipe->first.release())};
}

}  // namespace velmo
