/*
 * Loads the push signing key, reconciling an older seed file with the key store, and creates a
 * seed when the store's resolver asks for one. Both public overloads wrap their keystore::resolve
 * call in a function and pass it to load, which reads the file, lets the resolver choose the
 * secret, then removes or rewrites the file to match. The order matters: the file is touched only
 * after the resolver has returned, so if it throws, the old seed is still on disk.
 */
#include "tw-daemon/src/push/key.hpp"

#include <sodium.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <optional>

#include "tw-daemon/src/store/secrets.hpp"
#include "tw-daemon/src/store/store.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw-protocol/src/base/log.hpp"
#include "tw-protocol/src/base/utf8.hpp"
#include "tw-protocol/src/base/uuid.hpp"

namespace tarnwell::push {
namespace fs = std::filesystem;
namespace crypto = tw_protocol::push::crypto;

namespace {

// Wipes a secret held on the stack when the function leaves.
template <class T>
struct Wipe {
  // Clears only the object's own bytes; text in a std::string lies elsewhere and is zeroed through
  // data() instead.
  T& v;
  ~Wipe() { sodium_memzero(&v, sizeof v); }
};

// The seed in the legacy file, or none when there is no file.
std::optional<keystore::Secret> read_legacy(const fs::path& path) {
  // Owner-only before reading; a missing file simply has no seed.
  if (::chmod(path.c_str(), 0600) != 0) {
    // Only a missing file counts as no seed; any other failure throws, so an unreadable key is not
    // mistaken for an absent one.
    if (errno == ENOENT) return std::nullopt;
    throw tw::sys_error(errno, path.string());
  }
  std::string text = tw::read_file(path);
  if (!tw::is_utf8(text)) {
    sodium_memzero(text.data(), text.size());
    throw tw::Error("stream did not contain valid UTF-8").context(fmt::format("cannot read {}", path.string()));
  }
  std::optional<keystore::Secret> seed = keystore::decode_seed(text);
  // Zeroed before the check, so the corrupted case leaves no text behind either.
  sodium_memzero(text.data(), text.size());
  if (!seed) throw tw::errorf("{} is corrupted", path.string());
  return seed;
}

using Resolve = std::function<keystore::Resolved(const std::optional<keystore::Secret>& legacy)>;

// Handed to keystore::resolve as the source of a new 32-byte seed.
keystore::Secret fresh_seed() {
  const crypto::Key k = crypto::random<32>();
  keystore::Secret s;
  std::copy(k.begin(), k.end(), s.begin());
  return s;
}

SigningKey load(const fs::path& path, const Resolve& resolve) {
  std::optional<keystore::Secret> legacy = read_legacy(path);
  Wipe<std::optional<keystore::Secret>> wipe_legacy{legacy};
  keystore::Resolved r = resolve(legacy);
  Wipe<keystore::Resolved> wipe_resolved{r};

  // With the secret held by the Keychain alone, the file must go; failing to remove it fails the
  // whole load.
  if (r.keychain_only) {
    if (legacy) {
      std::error_code ec;
      fs::remove(path, ec);
      if (ec) throw tw::Error(ec.message()).context(fmt::format("cannot remove {}", path.string()));
      tw::log::info("tarnwell::push", "the push signing key now lives only in the login Keychain");
    }
  } else if (!legacy || *legacy != r.secret) {
    std::string text = crypto::hex(crypto::bytes(r.secret));
    // "push_key" gives "push_key.tmp-<uuid>"; an extension is replaced.
    const fs::path tmp = fs::path(path.filename()).replace_extension("tmp-" + tw::uuid_v4());
    try {
      tw::write_file_atomic(path, text, 0600, tmp.string());
    } catch (...) {
      sodium_memzero(text.data(), text.size());
      throw;
    }
    sodium_memzero(text.data(), text.size());
  }

  crypto::Key seed;
  // The guard exists before the seed is copied in; the returned key is built before the guard
  // clears it.
  Wipe<crypto::Key> wipe_seed{seed};
  std::copy(r.secret.begin(), r.secret.end(), seed.begin());
  return SigningKey(seed);
}

}  // namespace

SigningKey load_or_create_key(const fs::path& path, keystore::MarkerSettings& settings, std::string_view version) {
  // Capturing by reference is enough, because load calls the function before it returns.
  return load(path, [&](const std::optional<keystore::Secret>& legacy) {
    return keystore::resolve(settings, key_name, legacy, version, fresh_seed);
  });
}

SigningKey load_or_create_key(const fs::path& path, const store::Store& store) {
  return load(path, [&](const std::optional<keystore::Secret>& legacy) {
    return keystore::resolve(store, key_name, legacy, TW_VERSION, fresh_seed);
  });
}

}  // namespace tarnwell::push
