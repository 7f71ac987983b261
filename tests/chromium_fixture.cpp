/*
 * Starts a headless Chromium in its own process group, with a fresh temporary profile and a
 * DevTools port chosen by the OS, and waits until it shows the requested page. start polls every
 * 100 ms until its deadline. Each pass checks whether the child has exited, reads the port from
 * the profile once the browser has written it, then asks /json/list and a CDP evaluation whether
 * the page has loaded. The destructor undoes all of it: it kills the group, reaps the leader
 * unless the poll already did, and deletes the profile.
 */
#include "chromium_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/cdp_evaluate.h"
#include "core/cdp_http.h"
#include "core/text.h"

extern char** environ;

namespace velmo::test {
namespace fs = std::filesystem;

namespace {

std::string chromium_program() {
  const char* chosen = getenv("VELMO_TEST_CHROMIUM");
  // An empty VELMO_TEST_CHROMIUM counts as unset.
  return chosen && *chosen ? chosen : "/usr/bin/chromium";
}

// The browser writes the port it chose for --remote-debugging-port=0 as the first line of this file.
std::optional<uint16_t> read_active_port(const fs::path& profile) {
  std::ifstream in(profile / "DevToolsActivePort");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  auto port = parse_unsigned_decimal(line, 65535);
  // A missing file, a line that is not a decimal up to 65535, or port 0 all mean the port is not
  // known yet, and the caller polls again.
  if (!port || *port == 0) return std::nullopt;
  return static_cast<uint16_t>(*port);
}

// The browser shows only the page it was started with; its URL may come back percent-encoded, so the page
// is recognised as the one page target that has left about:blank and finished loading.
bool page_loaded(uint16_t port) {
  auto body = http_get(port, "/json/list");
  if (!body) return false;
  // Parsing without exceptions turns a malformed body into a discarded value that fails is_array,
  // so a half-started browser just reads as not loaded.
  const json targets = json::parse(*body, nullptr, false);
  if (!targets.is_array()) return false;
  for (const json& target : targets) {
    if (!target.is_object() || target.value("type", "") != "page") continue;
    // The target lists its URL before the navigation has happened: until then the page is about:blank.
    auto reply = cdp_evaluate(target.value("webSocketDebuggerUrl", ""),
                              "location.href === 'about:blank' ? 'blank' : document.readyState");
    if (reply && evaluate_result_value(*reply) == "complete") return true;
  }
  return false;
}

bool exited(pid_t pid) {
  int status;
  // WNOHANG makes this a non-blocking check; when it returns the pid, the child has already been
  // reaped.
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

}  // namespace

std::string fixture_url(const std::string& name) {
  return "file://" + (fs::path(VELMO_SOURCE_DIR) / "tests" / "fixtures" / name).string();
}

std::unique_ptr<Chromium> Chromium::start(const std::string& url, std::chrono::seconds limit) {
  // From here on the unique_ptr owns the profile and the pid, so every throw below runs the
  // destructor's cleanup.
  std::unique_ptr<Chromium> browser(new Chromium);
  std::string pattern = (fs::temp_directory_path() / "velmo-chromium-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, so pattern becomes the directory's name.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  browser->profile_ = pattern;

  const std::string program = chromium_program();
  std::vector<std::string> args = {program,
                                   "--headless",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + browser->profile_.string(),
                                   "--remote-debugging-port=0",
                                   url};
  std::vector<char*> argv;
  // argv points into args, which must stay alive until posix_spawn has run.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);  // its own group, so one kill reaches every helper process
  const int error = posix_spawn(&browser->pid_, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    // posix_spawn returns its error code instead of setting errno, and pid_ goes back to -1 so the
    // destructor sends no kill.
    browser->pid_ = -1;
    throw std::runtime_error(program + " did not start: " + os_error_text(error));
  }

  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (exited(browser->pid_)) {
      // exited has already reaped the child, so the destructor must skip its waitpid.
      browser->reaped_ = true;
      throw std::runtime_error(program + " ended before its DevTools port opened");
    }
    // The port is read once and then kept for all later passes.
    if (!browser->port_)
      if (auto port = read_active_port(browser->profile_)) browser->port_ = *port;
    if (browser->port_ && page_loaded(browser->port_)) return browser;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  throw std::runtime_error(program + " did not show " + url + " as a DevTools page within " +
                           std::to_string(limit.count()) + " s");
}

Chromium::~Chromium() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);  // the group outlives its leader while helpers remain
    int status;
    // The wait is retried only when a signal interrupts it.
    while (!reaped_ && ::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  fs::remove_all(profile_, ec);
}

}  // namespace velmo::test
