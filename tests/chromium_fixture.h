#pragma once
// A real headless Chromium (Debian's /usr/bin/chromium, or $VELMO_TEST_CHROMIUM) with its DevTools port
// open on a free port and a fresh profile, showing one page. Used by the DevTools tests and the benchmark.
// The browser and everything it started are killed as one process group when the object goes.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace velmo::test {

class Chromium {
 public:
  // Starts the browser on `url` and waits (up to `limit`) until the page is a DevTools target that has
  // finished loading. Throws std::runtime_error with the reason when that does not happen.
  static std::unique_ptr<Chromium> start(const std::string& url, std::chrono::seconds limit = std::chrono::seconds(90));
  ~Chromium();
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  Chromium() = default;
  pid_t pid_ = -1;
  bool reaped_ = false;
  uint16_t port_ = 0;
  std::filesystem::path profile_;
};

// file:// URL of a file in tests/fixtures of the source tree.
std::string fixture_url(const std::string& name);

}  // namespace velmo::test
