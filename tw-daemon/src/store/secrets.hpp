#pragma once
// The key store over the store's settings: `keystore::resolve` with its
// markers kept in the settings table and the store's Keychain flag.
#include <functional>
#include <optional>
#include <string_view>

#include "tw-daemon/src/keystore.hpp"
#include "tw-daemon/src/store/store.hpp"

namespace tarnwell::keystore {

// `resolve` over the store's settings and its Keychain flag.
Resolved resolve(const store::Store& store, std::string_view name, const std::optional<Secret>& existing,
                 std::string_view version, const std::function<Secret()>& generate);

}  // namespace tarnwell::keystore
