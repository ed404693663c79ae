#pragma once
// The folder a shared session exposes: the shared agent's working folder,
// checked before an invitation is made.
//
// A folder passes when it is an existing folder named by an absolute path,
// is not the whole disk, not the home folder nor a folder above it, and
// neither it nor any folder on its canonical path is a known store of
// secrets: a secret file or folder name (.ssh, .env, *.pem, id_ed25519...),
// a ".git/config", a private location below the home folder (.config,
// .tarnwell, Library/Keychains, browser profiles...), or this computer's
// own key store folder (platform/src/keychain.hpp). Every name comparison
// ignores letter case. The check runs on the canonical path, so a symbolic
// link into a secret location is refused too.
//
// Checking reads the environment variable HOME and the file system (paths
// and file types); it writes nothing and keeps no state. Failures are
// tw::Error with the texts listed at the constructor.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::share::scope {

class Scope {
 public:
  // Checks `folder`. Fails with "the shared folder must be an absolute
  // path", "the shared folder does not exist" (cause: the system error),
  // "the shared folder is not a folder", "a whole disk cannot be shared",
  // "the home folder, or a folder above it, cannot be shared" or "this
  // folder holds secrets and cannot be shared".
  explicit Scope(std::string_view folder);

  // The folder's canonical path (every symbolic link resolved).
  const std::filesystem::path& root() const { return root_; }
  // The folder's own name: the last component of the root.
  std::string name() const { return root_.filename().string(); }

 private:
  std::filesystem::path root_;
};

// Whether a canonical folder is or lies in a store of secrets (the names,
// ".git/config", the private locations below `canonical_home` in both its
// normalised and its resolved form, the key store folder).
bool holds_secrets(const std::filesystem::path& canonical, const std::filesystem::path& canonical_home);

// Lexical normalisation: "." dropped, ".." removes the component before it
// (and stays at the root); no file-system access.
std::filesystem::path normalize(const std::filesystem::path& path);

// The components of `path` in lower case ("/" for the root, "." dropped,
// ".." kept, invalid UTF-8 as U+FFFD).
std::vector<std::string> parts(const std::filesystem::path& path);

}  // namespace tarnwell::share::scope
