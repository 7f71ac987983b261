// Generic passwords in the user's login Keychain, one item per key under the app's identifier.

#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include "core/secret_store.h"

namespace velmo {
namespace {

// Shared service attribute for every item; the caller's key goes into the account attribute, so
// service plus key names one item.
constexpr const char* kService = "com.velmo.skin-studio";

// CFRelease must not be given NULL, so creation calls that fail and return null can still be
// handed to Cf safely on every path.
struct CfRelease {
  void operator()(CFTypeRef ref) const {
    if (ref) CFRelease(ref);
  }
};
template <class T>
using Cf = std::unique_ptr<std::remove_pointer_t<T>, CfRelease>;

// Answers null when the bytes are not valid UTF-8; the dictionary then gets no usable account
// value.
Cf<CFStringRef> cf_text(const std::string& text) {
  return Cf<CFStringRef>(CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(text.data()),
                                                 static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false));
}

// The message is copied into a 512-byte buffer; a missing message or one too long to fit falls
// back to the bare status number.
std::string status_text(OSStatus status) {
  Cf<CFStringRef> message(SecCopyErrorMessageString(status, nullptr));
  char buffer[512] = {};
  if (message && CFStringGetCString(message.get(), buffer, sizeof buffer, kCFStringEncodingUTF8))
    return std::string("Keychain: ") + buffer;
  return "Keychain: error " + std::to_string(status);
}

// The kCFType callbacks make the dictionary retain its values, so `service` and `account` can
// release their references on return while the query keeps its own.
Cf<CFMutableDictionaryRef> item_query(const std::string& key) {
  Cf<CFMutableDictionaryRef> query(
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  auto service = cf_text(kService);
  auto account = cf_text(key);
  CFDictionarySetValue(query.get(), kSecClass, kSecClassGenericPassword);
  CFDictionarySetValue(query.get(), kSecAttrService, service.get());
  CFDictionarySetValue(query.get(), kSecAttrAccount, account.get());
  return query;
}

class KeychainStore final : public SecretStore {
 public:
  Result<std::optional<std::string>> get(const std::string& key) override {
    auto query = item_query(key);
    // Asks for the data of at most one matching item, which comes back as a CFData owned by the
    // caller.
    CFDictionarySetValue(query.get(), kSecReturnData, kCFBooleanTrue);
    CFDictionarySetValue(query.get(), kSecMatchLimit, kSecMatchLimitOne);
    CFTypeRef found = nullptr;
    OSStatus status = SecItemCopyMatching(query.get(), &found);
    // Owned before any status check, so the returned data is released on every path, including the
    // early returns.
    Cf<CFTypeRef> data(found);
    if (status == errSecItemNotFound) return std::optional<std::string>();
    if (status != errSecSuccess) return fail(status_text(status));
    // Copies the bytes out before `data` releases them; an item with empty data gives an empty
    // string, not an empty optional.
    auto bytes = static_cast<CFDataRef>(found);
    return std::optional(std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(bytes)),
                                     static_cast<size_t>(CFDataGetLength(bytes))));
  }

  Result<void> set(const std::string& key, const std::string& value) override {
    Cf<CFDataRef> data(CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(value.data()),
                                    static_cast<CFIndex>(value.size())));
    auto query = item_query(key);
    Cf<CFMutableDictionaryRef> change(
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    CFDictionarySetValue(change.get(), kSecValueData, data.get());
    // Updating first keeps one item per key. Only when no item exists is the same query, now
    // carrying the data, added as a new item.
    OSStatus status = SecItemUpdate(query.get(), change.get());
    if (status == errSecItemNotFound) {
      CFDictionarySetValue(query.get(), kSecValueData, data.get());
      status = SecItemAdd(query.get(), nullptr);
    }
    if (status != errSecSuccess) return fail(status_text(status));
    return {};
  }

  Result<void> remove(const std::string& key) override {
    OSStatus status = SecItemDelete(item_query(key).get());
    // Removing a key that has no item counts as success, so remove() can be repeated without
    // failing.
    if (status != errSecSuccess && status != errSecItemNotFound) return fail(status_text(status));
    return {};
  }
};

}  // namespace

std::unique_ptr<SecretStore> open_system_secret_store() { return std::make_unique<KeychainStore>(); }

}  // namespace velmo
