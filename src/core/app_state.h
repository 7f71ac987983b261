#pragma once
// What start-up found, shared by every command for the life of the process behind its one lock.

#include <mutex>
#include <string>

#include "core/result.h"

namespace velmo {

struct AppPaths {
  std::string root;
  std::string node_command;
  std::string cli_path;
};

// Resource root, node command and the CLI path derived from the root (whether or not the file exists).
AppPaths discover_app_paths();

class AppState {
 public:
  explicit AppState(AppPaths paths) : paths_(std::move(paths)) {}

  // Holding a Guard holds the lock. A holder that leaves by an exception poisons the lock, after which
  // every lock() answers the poisoned-lock error instead of trusting a half-finished holder.
  class Guard {
   public:
    const AppPaths& operator*() const { return state_->paths_; }
    const AppPaths* operator->() const { return &state_->paths_; }
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&&) = delete;
    ~Guard();
    void unlock();

   private:
    friend class AppState;
    explicit Guard(AppState& state);
    AppState* state_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
  };

  Result<Guard> lock();

 private:
  AppPaths paths_;
  std::mutex mutex_;
  bool poisoned_ = false;
};

}  // namespace velmo
