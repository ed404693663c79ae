#pragma once
// The push signing key: the Ed25519 key this computer signs every push
// gateway request with; its public half is what the gateway and the paired
// phones know the computer by, so it must stay the same across starts.
//
// The seed lives in the key store under "push.sender" (the login Keychain;
// on Linux our private item files). The data folder's `push_key` file holds
// a copy as 64 lower-case hexadecimal digits, mode 0600: the only copy when
// the Keychain may not be used, otherwise kept in step until the key store
// reports the seed as moved into the Keychain, when the file is deleted.
//
// `load_or_create_key` runs once during start-up, on the calling thread
// (blocking file and key-store work), only when a push gateway is configured.
// Every failure is a tw::Error that stops the start-up: the file-system error
// when the file's permissions cannot be set, "cannot read {path}",
// "{path} is corrupted", the key store's own error, "cannot remove {path}",
// "cannot write {path}" (its temporary file removed). The seed is never
// logged.
#include <filesystem>
#include <string_view>

#include "tw-daemon/src/keystore.hpp"
#include "tw-protocol/src/push_crypto.hpp"

namespace tarnwell::store {
class Store;
}

namespace tarnwell::push {

using tw_protocol::push::crypto::SigningKey;

// The key store's name of the seed.
inline constexpr std::string_view key_name = "push.sender";

// The key pair from the key store and the legacy file `path`, creating the
// seed on first use. `version` is the running daemon's version, recorded by
// the key store with the Keychain item.
SigningKey load_or_create_key(const std::filesystem::path& path, keystore::MarkerSettings& settings,
                              std::string_view version);
// The same over the store's settings, with this build's version.
SigningKey load_or_create_key(const std::filesystem::path& path, const store::Store& store);

}  // namespace tarnwell::push
