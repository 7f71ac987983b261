#pragma once
// Where the page keeps its cloud sign-in token: the system's secret store (libsecret on Linux, the
// Keychain on macOS). Where none answers, secrets live in memory until the process ends, and the user is
// told so once.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace velmo {

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual Result<std::optional<std::string>> get(const std::string& key) = 0;
  virtual Result<void> set(const std::string& key, const std::string& value) = 0;
  virtual Result<void> remove(const std::string& key) = 0;
};

class MemorySecretStore final : public SecretStore {
 public:
  Result<std::optional<std::string>> get(const std::string& key) override;
  Result<void> set(const std::string& key, const std::string& value) override;
  Result<void> remove(const std::string& key) override;

 private:
  std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> values_;
};

// The platform's store, or nullptr where the platform has none.
std::unique_ptr<SecretStore> open_system_secret_store();

// Uses `system` until it first fails to answer at all (no session bus, no secret service); from then on,
// and when `system` is null, keeps secrets in memory and writes `notice` once to standard error. Once the
// system store has answered, its later failures are reported as errors rather than hidden.
class FallbackSecretStore final : public SecretStore {
 public:
  explicit FallbackSecretStore(std::unique_ptr<SecretStore> system);
  Result<std::optional<std::string>> get(const std::string& key) override;
  Result<void> set(const std::string& key, const std::string& value) override;
  Result<void> remove(const std::string& key) override;

  static constexpr std::string_view notice =
      "velmo: no system secret store answered; secrets are kept in memory only until the app quits";

 private:
  template <class Call>
  auto route(Call call) -> decltype(call(std::declval<SecretStore&>()));

  std::mutex mutex_;
  std::shared_ptr<SecretStore> system_;
  bool system_answered_ = false;
  MemorySecretStore memory_;
};

}  // namespace velmo
