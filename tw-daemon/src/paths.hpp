#pragma once
// The data folder and the small path helpers several areas share.
#include <filesystem>
#include <string>

namespace tarnwell::paths {

namespace fs = std::filesystem;

// The data folder's path, without touching the disk: $TARNWELL_HOME as given
// (even empty or relative), else $HOME/.tarnwell, else /.tarnwell.
fs::path daemon_home();

// The owner's home folder: $HOME as given, else "/".
fs::path user_home();

// The resolved data folder, made once by the entry and handed around by value.
// Every file of the daemon is a fixed name joined to `home`.
struct Paths {
  fs::path home;

  // Creates the data folder and its missing parents (parents get 0777 less
  // the umask) and sets 0700 on the data folder itself, whatever it was.
  static Paths resolve();

  fs::path database() const { return home / "tarnwell.db"; }
  fs::path config_file() const { return home / "config.toml"; }
  fs::path log_file() const { return home / "daemon.log"; }
  fs::path control_socket() const { return home / "control.sock"; }
};

// The canonical text of an existing path (absolute, links and dot segments
// resolved), with invalid UTF-8 replaced by U+FFFD. Throws tw::Error.
std::string canonical(const fs::path& path);

// Sets 0600 on `path`; a missing file is no error. Throws tw::Error.
void owner_only_if_exists(const fs::path& path);

// `text` with every invalid UTF-8 sequence replaced by U+FFFD (one per
// maximal invalid subpart, as decoders commonly do).
std::string utf8_lossy(std::string_view text);

}  // namespace tarnwell::paths

namespace tarnwell {
using paths::Paths;
}
