/*
 * Stores secrets in a system store when one exists, or in an in-memory map otherwise.
 * FallbackSecretStore sends every call to the system store until it first fails before ever
 * succeeding, and then sends calls to memory from then on. Both stores take a mutex, so calls may
 * come from several threads.
 */
#include "core/secret_store.h"

#include <iostream>

namespace velmo {

Result<std::optional<std::string>> MemorySecretStore::get(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::optional<std::string>();
  return std::optional(it->second);
}

Result<void> MemorySecretStore::set(const std::string& key, const std::string& value) {
  std::lock_guard lock(mutex_);
  values_[key] = value;
  return {};
}

Result<void> MemorySecretStore::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  values_.erase(key);
  return {};
}

// A null system store means memory from the start; the notice is printed once, right away.
FallbackSecretStore::FallbackSecretStore(std::unique_ptr<SecretStore> system) : system_(std::move(system)) {
  if (!system_) std::cerr << notice << '\n' << std::flush;
}

template <class Call>
auto FallbackSecretStore::route(Call call) -> decltype(call(std::declval<SecretStore&>())) {
  // Copying the pointer under the lock lets the system call run unlocked, while another thread may
  // drop the store.
  std::shared_ptr<SecretStore> system;
  {
    std::lock_guard lock(mutex_);
    system = system_;
  }
  if (system) {
    auto result = call(*system);
    std::lock_guard lock(mutex_);
    // After one success, later system errors go back to the caller instead of causing a switch to
    // memory.
    if (result || system_answered_) {
      system_answered_ = true;
      return result;
    }
    // Only the first failing thread prints the notice and drops the store; others that raced it
    // simply use memory.
    if (system_ == system) {
      std::cerr << notice << " (" << result.error() << ")\n" << std::flush;
      system_.reset();
    }
  }
  return call(memory_);
}

Result<std::optional<std::string>> FallbackSecretStore::get(const std::string& key) {
  return route([&](SecretStore& store) { return store.get(key); });
}

Result<void> FallbackSecretStore::set(const std::string& key, const std::string& value) {
  return route([&](SecretStore& store) { return store.set(key, value); });
}

Result<void> FallbackSecretStore::remove(const std::string& key) {
  return route([&](SecretStore& store) { return store.remove(key); });
}

}  // namespace velmo
