// The freedesktop Secret Service through libsecret (GNOME Keyring, KWallet's bridge, KeePassXC).

#include <libsecret/secret.h>

#include "core/secret_store.h"

namespace velmo {
namespace {

// Each item is found by one string attribute, "key"; the entry with a null name ends the attribute
// list. The schema is static, so it is built once and the returned pointer stays valid for every
// later call, and lookups also match on the schema name.
const SecretSchema* velmo_schema() {
  static const SecretSchema schema = {
      "com.velmo.skin-studio.Secret",
      SECRET_SCHEMA_NONE,
      {{"key", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Takes over `error` and frees it before returning, so callers must not use the GError afterwards;
// a null error gives the generic text.
std::string error_text(GError* error) {
  std::string text = std::string("Secret store: ") + (error && error->message ? error->message : "unknown failure");
  g_clear_error(&error);
  return text;
}

class LibsecretStore final : public SecretStore {
 public:
  Result<std::optional<std::string>> get(const std::string& key) override {
    GError* error = nullptr;
    // A null result with no error means no item exists for the key, which is answered as an empty
    // optional rather than a failure.
    gchar* value = secret_password_lookup_sync(velmo_schema(), nullptr, &error, "key", key.c_str(), nullptr);
    if (error) return fail(error_text(error));
    if (!value) return std::optional<std::string>();
    std::string copy(value);
    secret_password_free(value);
    return std::optional(std::move(copy));
  }

  Result<void> set(const std::string& key, const std::string& value) override {
    GError* error = nullptr;
    const std::string label = "Velmo主题 " + key;
    // Stores into the default collection; an item already holding the same "key" attribute is
    // updated rather than duplicated. The label, built from the key, is what a secret manager
    // shows.
    secret_password_store_sync(velmo_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr,
                               &error, "key", key.c_str(), nullptr);
    if (error) return fail(error_text(error));
    return {};
  }

  Result<void> remove(const std::string& key) override {
    GError* error = nullptr;
    secret_password_clear_sync(velmo_schema(), nullptr, &error, "key", key.c_str(), nullptr);
    if (error) return fail(error_text(error));
    return {};
  }
};

}  // namespace

// Always answers a store. A missing session bus or secret service only shows up as an error on the
// first call.
std::unique_ptr<SecretStore> open_system_secret_store() { return std::make_unique<LibsecretStore>(); }

}  // namespace velmo
