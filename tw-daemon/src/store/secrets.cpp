/*
 * Lets the general resolve work on a Store by wrapping it in a local adapter that forwards marker
 * reads and writes to the settings.
 */
#include "tw-daemon/src/store/secrets.hpp"

namespace tarnwell::keystore {

Resolved resolve(const store::Store& store, std::string_view name, const std::optional<Secret>& existing,
                 std::string_view version, const std::function<Secret()>& generate) {
  struct StoreSettings : MarkerSettings {
    const store::Store& store;
    explicit StoreSettings(const store::Store& s) : store(s) {}
    std::optional<std::string> get_setting(std::string_view key) override { return store.setting(key); }
    void set_setting(std::string_view key, std::string_view value) override { store.set_setting(key, value); }
    bool keychain() const override { return store.keychain(); }
  } settings(store);
  // StoreSettings is not a Store, so overload resolution picks the version taking marker settings
  // and this call does not recurse.
  return resolve(settings, name, existing, version, generate);
}

}  // namespace tarnwell::keystore
