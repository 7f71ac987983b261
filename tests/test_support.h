#pragma once
// Small helpers the C++ tests share: temporary directories, files, and running velmoctl for real.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/process.h"

namespace velmo::test {

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Writes the file, creating its directories; `executable` sets mode 0755.
void write_file(const std::filesystem::path& path, const std::string& content, bool executable = false);
std::string read_file(const std::filesystem::path& path);

// Sets (or, with nullopt, unsets) environment variables for the life of the object.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::vector<std::pair<std::string, std::optional<std::string>>> changes);
  ~ScopedEnv();

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

struct VelmoctlRun {
  int status;
  std::string out;
  std::string err;
};

// Runs the built velmoctl with these arguments; `stdin_text`, when given, is fed on standard input.
VelmoctlRun run_velmoctl(const std::vector<std::string>& args, const Environment& env,
                         const std::filesystem::path& cwd, const std::optional<std::string>& stdin_text = std::nullopt);

}  // namespace velmo::test
