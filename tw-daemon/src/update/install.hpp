#pragma once
// Installing a downloaded release and handing the bundle swap to launchd.
//
// `install` runs on the blocking pool (it waits for every program it starts):
// it stages the new app from the disk image next to the installed one as
// ".Tarnwell.app.new" (NEW), checks that NEW is signed like the running app
// and accepted by Gatekeeper, writes the self-update script into ~/.tarnwell
// and submits it as the launchd job "ai.kelvane.tarnwell.selfupdate". That
// job exchanges the bundles through `tarnwell swap-update`, restarts the
// LaunchAgent, waits for the new daemon's health answer and swaps back
// otherwise. `install` answers the path of the report file the script writes
// when it fails; the updater's hand-over watch waits for it.
//
// Errors come out as tw::Error with the reason as message. NEW is removed
// when a step up to the freshness test fails, and kept once the script is
// being written or submitted. The programs come from a `MacTools` table.
//
// `Attempt` is the record kept in the setting "update_attempt" from just
// before `install` until the next start or the failure of the hand-over.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/src/mac_tools.hpp"

namespace tarnwell::update {

namespace fs = std::filesystem;

inline constexpr std::string_view kStagingName = ".Tarnwell.app.new";
inline constexpr std::string_view kSelfUpdateLabel = "ai.kelvane.tarnwell.selfupdate";
inline constexpr std::string_view kDaemonLabel = "com.tarnwell.daemon";

// What `install` takes from the system: the installed app bundle (none when
// the executable does not run from one), the home folder (the script lives
// in its ".tarnwell"), the temporary folder for the mount point, the tools.
struct InstallEnv {
  std::optional<fs::path> app;
  fs::path home;
  fs::path temp;
  tw::platform::MacTools tools;
};
// The running daemon's: `app_bundle()`, `paths::user_home()`, $TMPDIR or /tmp, `mac_tools()`.
InstallEnv system_install_env();

// Stages the app of the disk image `image` and submits the self-update job,
// whose health check polls `health` (see `health_address`). `expires` is the
// release information's expiry in ms since the epoch. Answers the report path.
fs::path install(const fs::path& image, const std::string& health, std::optional<std::int64_t> expires,
                 const InstallEnv& env);

// Copies the first "*.app" entry of the mounted image at `mount` (in listing
// order) to `staged` with ditto, replacing whatever `staged` held.
void copy_app_from_dmg(const fs::path& mount, const fs::path& staged, const tw::platform::MacTools& tools);

// The self-update script, byte for byte.
const std::string& self_update_script();

// The health address the script polls, on the daemon's own `listen` address:
// 0.0.0.0 becomes 127.0.0.1, :: becomes ::1, IPv6 goes in brackets
// ("http://[::1]:7878/api/health"). An unreadable `listen` gives 127.0.0.1:7878.
std::string health_address(std::string_view listen);

// ---- The attempt record ----

struct Attempt {
  std::string from;
  std::string to;
  std::int64_t at = 0;
};
// Compact JSON, keys in the order from, to, at.
std::string attempt_text(const Attempt& a);
// All three keys required, other keys ignored; none when the text does not read.
std::optional<Attempt> read_attempt(std::string_view text);

}  // namespace tarnwell::update
