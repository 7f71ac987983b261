/*
 * Finds the engine's resource root and the Node.js program by trying sources in a fixed order and
 * taking the first that checks out. When every source fails, each search falls back to a plain
 * default instead of failing. Both read environment variables before touching the file system, and
 * outside programs run only through run_and_capture under a three-second limit. File-system
 * helpers use error_code overloads, so a missing or unreadable path counts as absent instead of
 * throwing. Among several nvm installs, node_version_key ranks them by the numbers in their
 * directory names.
 */
#include "core/discovery.h"

#include <unistd.h>
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <vector>

#include "core/process.h"
#include "core/text.h"

namespace velmo {
namespace fs = std::filesystem;

namespace {

// A login shell that hangs must never hold up the start; each outside program gets this long.
constexpr std::chrono::seconds kProbeLimit{3};

// An unset variable and one whose bytes are not valid UTF-8 both answer nothing, so callers fall
// through to their next source.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

std::optional<fs::path> current_directory() {
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  return cwd;
}

// On macOS the call fails if the path exceeds PATH_MAX; elsewhere the /proc/self/exe link is read.
std::optional<fs::path> executable_path() {
#ifdef __APPLE__
  char buffer[PATH_MAX];
  uint32_t size = sizeof buffer;
  if (_NSGetExecutablePath(buffer, &size) != 0) return std::nullopt;
  return fs::path(buffer);
#else
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
#endif
}

}  // namespace

// Only the first line of the output is used, with any CR and surrounding whitespace trimmed. A
// timeout, a nonzero status, output that is not UTF-8 or a path that does not exist each answer
// nothing.
std::optional<std::string> node_from_which() {
  ProcessSpec spec{.program = "which", .args = {"node"}};
  auto run = run_and_capture(spec, kProbeLimit);
  if (!run || run->exit.timed_out || run->exit.status != 0 || !is_valid_utf8(run->out)) return std::nullopt;
  std::string_view line = run->out;
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::string candidate(trim_whitespace(line));
  if (candidate.empty() || !path_exists(candidate)) return std::nullopt;
  return candidate;
}

// Collects each version directory holding a regular bin/node, sorts by version key ascending and
// takes the last, e.g. v18.19.0 and v20.11.1 give the v20 one. An iteration error stops the scan
// but keeps what was found, and the stable sort keeps directory order among equal keys.
std::optional<std::string> newest_nvm_node(const fs::path& home) {
  std::error_code ec;
  fs::directory_iterator it(home / ".nvm" / "versions" / "node", ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> candidates;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto candidate = it->path() / "bin" / "node";
    if (is_file(candidate)) candidates.push_back(std::move(candidate));
  }
  if (candidates.empty()) return std::nullopt;
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const fs::path& a, const fs::path& b) { return node_version_key(a) < node_version_key(b); });
  return path_text(candidates.back());
}

// Runs $SHELL, or /bin/zsh when it is unset, as a login shell so its profile can set PATH; unlike
// node_from_which, non-UTF-8 output is repaired rather than refused.
std::optional<std::string> node_from_login_shell() {
  ProcessSpec spec{.program = env_text("SHELL").value_or("/bin/zsh"), .args = {"-lc", "command -v node"}};
  auto run = run_and_capture(spec, kProbeLimit);
  if (!run || run->exit.timed_out || run->exit.status != 0) return std::nullopt;
  std::string candidate(trim_whitespace(utf8_lossy(run->out)));
  if (candidate.empty() || !path_exists(candidate)) return std::nullopt;
  return candidate;
}

namespace {

// A non-digit, an empty piece or a value over UINT32_MAX yields 0 rather than an error, e.g.
// "1-rc" gives 0 and "+7" gives 7.
uint32_t parse_version_piece(std::string_view piece) {
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return 0;
  uint64_t value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) return 0;
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

std::string path_text(const fs::path& path) { return utf8_lossy(path.native()); }

std::string_view platform_name() {
#if defined(__APPLE__)
  return "macos";
#elif defined(_WIN32)
  return "windows";
#else
  return "linux";
#endif
}

bool is_engine_dir(const fs::path& directory) {
  return is_file(directory / "package.json") && is_file(directory / "src" / "cli.mjs");
}

// Checks start itself first, then each parent, e.g. a/b tries a/b and a, then stops because a's
// parent is empty; an absolute path stops after its root.
std::optional<std::string> walk_up_for_package_json(const fs::path& start) {
  for (fs::path dir = start;; dir = dir.parent_path()) {
    if (is_file(dir / "package.json")) return path_text(dir);
    if (!dir.has_relative_path() || dir.parent_path() == dir || dir.parent_path().empty()) return std::nullopt;
  }
}

// Order: VELMO_ROOT taken unchecked, the nearest package.json above the working directory, then
// above the executable's canonical directory (uncanonical if that fails), engine folders near the
// executable, a fixed folder under HOME or USERPROFILE, the working directory, and finally ".".
std::string find_resource_root() {
  if (auto root = env_text("VELMO_ROOT")) return *root;

  if (auto cwd = current_directory())
    if (auto found = walk_up_for_package_json(*cwd)) return *found;

  if (auto exe = executable_path()) {
    std::error_code ec;
    fs::path dir = exe->parent_path();
    fs::path canonical = fs::canonical(dir, ec);
    if (auto found = walk_up_for_package_json(ec ? dir : canonical)) return *found;
  }

  if (auto exe = executable_path()) {
    const fs::path dir = exe->parent_path();
    std::vector<fs::path> candidates;
    // This candidate sits one level above the executable's directory and is skipped when that
    // directory has no parent.
    if (dir.has_relative_path() && !dir.parent_path().empty()) candidates.push_back(dir.parent_path() / "Resources" / "engine");
    candidates.push_back(dir / "engine");
    candidates.push_back(dir / "resources" / "engine");
    candidates.push_back(dir / "_up_" / "engine");
    for (const auto& candidate : candidates)
      if (is_engine_dir(candidate)) return path_text(candidate);
  }

  auto home = env_text("HOME");
  if (!home) home = env_text("USERPROFILE");
  if (home) {
    const fs::path candidate = fs::path(*home) / ".codex" / "velmo-codex-skin-studio";
    if (is_engine_dir(candidate)) return path_text(candidate);
  }

  if (auto cwd = current_directory()) return path_text(*cwd);
  return ".";
}

// VELMO_NODE_PATH counts only if it exists; then which, fixed install and version-manager paths,
// the newest nvm install, the login shell, and last the bare name "node".
std::string find_node_command() {
  if (auto configured = env_text("VELMO_NODE_PATH"); configured && path_exists(*configured)) return *configured;

  if (auto found = node_from_which()) return *found;

  std::vector<fs::path> fixed = {"/opt/homebrew/bin/node", "/usr/local/bin/node", "/usr/bin/node"};
  const auto home = env_text("HOME");
  if (home) {
    const fs::path h = *home;
    for (const char* rel : {".volta/bin/node", ".asdf/shims/node", "n/bin/node",
                            ".fnm/node-versions/default/installation/bin/node",
                            "Library/Application Support/fnm/aliases/default/bin/node"})
      fixed.push_back(h / rel);
  }
  for (const auto& candidate : fixed)
    if (is_file(candidate)) return path_text(candidate);

  if (home)
    if (auto found = newest_nvm_node(*home)) return *found;

  if (auto found = node_from_login_shell()) return *found;
  return "node";
}

// e.g. .../node/v20.11.1/bin/node gives {20, 11, 1}; leading v's are dropped and missing pieces
// stay 0, so v20 gives {20, 0, 0}.
VersionKey node_version_key(const fs::path& node_program) {
  // The version directory is the one above "bin": node_program's grandparent.
  if (!node_program.has_parent_path()) return {0, 0, 0};
  const fs::path bin = node_program.parent_path();
  if (!bin.has_parent_path()) return {0, 0, 0};
  const fs::path version_dir = bin.parent_path();
  if (!version_dir.has_filename()) return {0, 0, 0};

  std::string name = utf8_lossy(version_dir.filename().native());
  std::string_view rest = name;
  while (rest.starts_with('v')) rest.remove_prefix(1);

  VersionKey key{0, 0, 0};
  for (size_t i = 0; i < 3; ++i) {
    const size_t dot = rest.find('.');
    key[i] = parse_version_piece(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return key;
}

}  // namespace velmo
