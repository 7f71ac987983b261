/*
 * Finds the start-up paths and implements a poisoning lock: a Guard takes the mutex when built and
 * records how many exceptions were in flight. If it is destroyed during newer unwinding while
 * still holding the lock, it marks the state poisoned.
 */
#include "core/app_state.h"

#include <exception>
#include <filesystem>

#include "core/discovery.h"

namespace velmo {

AppPaths discover_app_paths() {
  AppPaths paths;
  paths.root = find_resource_root();
  paths.node_command = find_node_command();
  paths.cli_path = path_text(std::filesystem::path(paths.root) / "src" / "cli.mjs");
  return paths;
}

AppState::Guard::Guard(AppState& state)
    : state_(&state), lock_(state.mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {}

AppState::Guard::Guard(Guard&& other) noexcept
    : state_(other.state_), lock_(std::move(other.lock_)), exceptions_at_entry_(other.exceptions_at_entry_) {}

AppState::Guard::~Guard() {
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) state_->poisoned_ = true;
}

void AppState::Guard::unlock() {
  if (lock_.owns_lock()) lock_.unlock();
}

Result<AppState::Guard> AppState::lock() {
  Guard guard(*this);
  // The guard already holds the mutex here, so returning the error also releases it.
  if (poisoned_) return fail("poisoned lock: another task failed inside");
  return guard;
}

}  // namespace velmo
