#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "core/link_opener.h"
#include "core/text.h"

extern char** environ;

namespace velmo {

// Named by the platform's own file: "xdg-open" on Linux, "open" on macOS.
const char* system_link_handler();

Result<void> open_with_system_handler(const std::string& url) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
#ifdef POSIX_SPAWN_SETSID
  // A browser started by the handler must outlive us and never share our terminal signals.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
#endif
  const char* program = system_link_handler();
  std::string argument = url;
  char* argv[] = {const_cast<char*>(program), argument.data(), nullptr};
  pid_t pid = 0;
  int error = posix_spawnp(&pid, program, &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) return fail("Failed to open URL: " + os_error_text(error));
  // Some handlers stay until the browser closes; reap them whenever that is, without waiting here.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace velmo
