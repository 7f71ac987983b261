/*
 * Test helpers for integration tests. TempDir makes a directory with mkdtemp and removes it on
 * destruction. write_file and read_file move whole files as raw bytes. ScopedEnv changes
 * environment variables and puts back the earlier values when it is destroyed. run_velmoctl starts
 * the velmoctl binary through run_and_capture with a 60-second limit, and when stdin text is given
 * it runs the binary through /bin/sh so that a file can be redirected onto standard input.
 */
#include "test_support.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace velmo::test {
namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "velmo-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in the buffer itself, so pattern then holds the created name;
  // canonical resolves symbolic links in the temporary path.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = fs::canonical(pattern);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Owner permissions are added back to the top directory first, so a test that made it unreadable
  // does not stop remove_all; the error_code overloads keep the destructor from throwing.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

void write_file(const fs::path& path, const std::string& content, bool executable) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
  if (executable) fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                            fs::perms::others_read | fs::perms::others_exec);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

ScopedEnv::ScopedEnv(std::vector<std::pair<std::string, std::optional<std::string>>> changes) {
  for (auto& [name, value] : changes) {
    // A null result means the variable was unset, saved as nullopt so the destructor unsets it
    // again.
    const char* old = getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  // Restoring in reverse means a name listed twice ends with its original value: X unset, changes
  // X=1 then X=2, saved (X,nullopt),(X,"1"); restores "1", then unsets.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1);
    else unsetenv(it->first.c_str());
  }
}

VelmoctlRun run_velmoctl(const std::vector<std::string>& args, const Environment& env, const fs::path& cwd,
                         const std::optional<std::string>& stdin_text) {
  ProcessSpec spec{.program = VELMOCTL_PATH, .args = args, .working_directory = cwd.string(), .environment = env};
  // Created even without stdin; it lives until return, so the stdin file exists for the whole run.
  TempDir input_dir;
  if (stdin_text) {
    // Feed standard input from a file through the shell; the process module keeps stdin closed or inherited.
    write_file(input_dir / "stdin", *stdin_text);
    // Arguments reach the shell as $0..$n, never as script text; args {"a b"} gives exec "$0" "$1"
    // < ".../stdin". exec makes velmoctl's status the shell's.
    std::string command = "exec \"$0\"";
    for (size_t i = 0; i < args.size(); ++i) command += " \"$" + std::to_string(i + 1) + "\"";
    command += " < \"" + (input_dir / "stdin").string() + "\"";
    // Inserting at the front in reverse yields -c, command, VELMOCTL_PATH, then the original args.
    spec.args.insert(spec.args.begin(), VELMOCTL_PATH);
    spec.args.insert(spec.args.begin(), command);
    spec.args.insert(spec.args.begin(), "-c");
    spec.program = "/bin/sh";
  }
  auto run = run_and_capture(spec, std::chrono::seconds(60));
  // Only a failure to start throws; a nonzero exit comes back in status.
  if (!run) throw std::runtime_error("velmoctl did not start: " + run.error());
  return {run->exit.status, run->out, run->err};
}

}  // namespace velmo::test
