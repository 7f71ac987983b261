// run_cli with a trivial engine command beside spawning the same node command directly (posix_spawnp, the
// outputs through one pipe read to their end, waitpid), interleaved round by round in one run. Both sides
// get the same environment; NODE_EXTRA_CA_CERTS, where the machine sets it, makes every Node start read a
// certificate bundle, so the figures are given with it as set and with it unset for both sides.
// A last pair runs /bin/true in place of node, which shows the runner's own cost without Node's noise.
//   build/bin/run_cli_bench [rounds]

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/app_state.h"
#include "core/engine_runner.h"

extern char** environ;

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kEngineAnswer = "{\"ok\":true}\n";

std::string node_program() {
  std::istringstream dirs(getenv("PATH") ? getenv("PATH") : "");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (fs::is_regular_file(fs::path(dir) / "node")) return (fs::path(dir) / "node").string();
  throw std::runtime_error("no node on PATH");
}

std::string direct_spawn(const std::string& node, const std::string& cli, const std::string& root) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, root.c_str());
  const char* argv[] = {node.c_str(), cli.c_str(), "noop", nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, node.c_str(), &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) throw std::runtime_error("posix_spawnp failed");
  std::string out;
  char buffer[8192];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return out;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double quantile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(q * static_cast<double>(values.size() - 1) + 0.5)];
}

double time_ms(const std::function<std::string()>& run, const std::string& expected) {
  const auto start = Clock::now();
  const std::string out = run();
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (out != expected) throw std::runtime_error("unexpected engine output: " + out);
  return ms;
}

void section(const char* title, int rounds, const std::string& node, const std::string& cli, const std::string& root,
             const std::string& expected) {
  velmo::AppState state({root, node, cli});
  const auto ours = [&] {
    auto answer = velmo::run_cli(state, "noop", {}, std::nullopt);
    if (!answer) throw std::runtime_error(answer.error());
    return *answer;
  };
  const auto direct = [&] { return direct_spawn(node, cli, root); };
  for (int i = 0; i < 3; ++i) time_ms(ours, expected), time_ms(direct, expected);

  std::vector<double> a, b, differences;
  for (int i = 0; i < rounds; ++i) {
    // Alternate which side goes first so that drift on a shared machine falls on both alike.
    double x, y;
    if (i % 2) x = time_ms(ours, expected), y = time_ms(direct, expected);
    else y = time_ms(direct, expected), x = time_ms(ours, expected);
    a.push_back(x);
    b.push_back(y);
    differences.push_back(x - y);
  }
  std::printf("%s\n", title);
  std::printf("  %-34s median %7.2f ms   p25 %7.2f   p75 %7.2f\n", "direct posix_spawnp + pipe + waitpid", median(b),
              quantile(b, 0.25), quantile(b, 0.75));
  std::printf("  %-34s median %7.2f ms   p25 %7.2f   p75 %7.2f\n", "run_cli", median(a), quantile(a, 0.25),
              quantile(a, 0.75));
  std::printf("  runner adds %+.2f ms to the median (median of per-round differences %+.2f ms)\n\n",
              median(a) - median(b), median(differences));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
  char pattern[] = "/tmp/velmo-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const fs::path root = pattern;
  fs::create_directories(root / "src");
  std::ofstream(root / "package.json") << R"({"name":"bench-engine","type":"module","private":true})";
  std::ofstream(root / "src" / "cli.mjs") << "import { writeSync } from 'node:fs';\nwriteSync(1, '{\"ok\":true}\\n');\n";

  int status = 0;
  try {
    const std::string node = node_program();
    const std::string cli = (root / "src" / "cli.mjs").string();
    std::printf("run_cli beside a direct spawn of \"%s %s noop\", %d interleaved rounds each\n\n", node.c_str(),
                cli.c_str(), rounds);
    const char* certs = getenv("NODE_EXTRA_CA_CERTS");
    const std::string as_set = std::string("NODE_EXTRA_CA_CERTS") + (certs ? std::string("=") + certs : " unset") +
                               " (as the environment has it, both sides)";
    section(as_set.c_str(), rounds, node, cli, root.string(), kEngineAnswer);
    if (certs) {
      unsetenv("NODE_EXTRA_CA_CERTS");
      section("NODE_EXTRA_CA_CERTS unset (both sides)", rounds, node, cli, root.string(), kEngineAnswer);
    }
    // Node's start-up varies by milliseconds from run to run on a busy machine; a program that does nothing
    // shows what the runner itself adds.
    section("/bin/true in place of node (the runner's own cost)", rounds, "/bin/true", cli, root.string(), "");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "run_cli_bench: %s\n", e.what());
    status = 1;
  }
  fs::remove_all(root);
  return status;
}
