#pragma once
// The LaunchAgent that keeps the daemon running at sign-in, and the signed
// app bundle it runs. Everything here blocks; it runs from the command line
// and the first-start routine, never on the runtime.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/src/mac_tools.hpp"

namespace tarnwell::launchd {

namespace fs = std::filesystem;

inline constexpr std::string_view kLabel = "com.tarnwell.daemon";
inline constexpr std::string_view kBundleId = "ai.kelvane.tarnwell.daemon";
inline constexpr std::string_view kSignIdentityVar = "TARNWELL_SIGN_IDENTITY";

struct Identity {
  std::string hash;  // 40 hexadecimal digits
  std::string name;
  bool operator==(const Identity&) const = default;
};

// "gui/<uid>/com.tarnwell.daemon" and "gui/<uid>".
std::string service_target();
std::string domain_target();
// ~/Library/LaunchAgents/com.tarnwell.daemon.plist
fs::path plist_path();

// "&", "<", ">" escaped, in that order (quotes stay).
std::string xml_escape(std::string_view text);
// The LaunchAgent property list for `program` with TARNWELL_HOME = `data_dir`.
std::string render_agent_plist(const fs::path& data_dir, const fs::path& program, std::string_view bundle_id);
// The app bundle's Contents/Info.plist.
std::string render_info_plist();
// Bytes of Contents/Resources/AppIcon.icns.
std::string_view app_icon();

// Identities from the `security find-identity` listing (revoked ones and
// malformed lines skipped).
std::vector<Identity> parse_identities(std::string_view text);

// Which identity signs: the environment's choice, the signer of the installed
// bundle when it is still listed, the first development or Developer ID
// identity, else none (ad hoc). `env_choice` is the raw variable value.
std::optional<std::string> choose_identity(const std::optional<std::string>& env_choice,
                                           const std::vector<Identity>& identities,
                                           const std::optional<std::string>& current_signer);

// Runs launchctl; "launchctl <args> failed: <stderr>" on a non-zero exit.
void launchctl(const std::vector<std::string>& args, const tw::platform::MacTools& tools = tw::platform::mac_tools());
bool is_loaded(const std::string& target, const tw::platform::MacTools& tools = tw::platform::mac_tools());
// Polls every 200 ms; fails with the bootout hint after 15 s.
void wait_unloaded(const std::string& target, const tw::platform::MacTools& tools = tw::platform::mac_tools());
bool agent_loaded(const tw::platform::MacTools& tools = tw::platform::mac_tools());
void kickstart(const tw::platform::MacTools& tools = tw::platform::mac_tools());
std::optional<std::string> installed_program(const tw::platform::MacTools& tools = tw::platform::mac_tools());

// Writes the property list and (re)loads the agent; gives the log path.
fs::path load_agent(const fs::path& data_dir, const fs::path& program, std::string_view bundle_id,
                    const tw::platform::MacTools& tools = tw::platform::mac_tools());
// Registers an existing bundle as the agent's program.
void install_bundle(const fs::path& data_dir, const fs::path& bundle,
                    const tw::platform::MacTools& tools = tw::platform::mac_tools());

// `tarnwell install`: builds and signs Tarnwell.app from `executable` (the
// running binary when empty), swaps it in, loads the agent; gives the summary
// printed on standard output. Warnings go to `warn_out`.
std::string install(const fs::path& data_dir, const tw::platform::MacTools& tools = tw::platform::mac_tools(),
                    fs::path executable = {}, std::string* warn_out = nullptr);
// `tarnwell uninstall`: gives the summary line.
std::string uninstall(const tw::platform::MacTools& tools = tw::platform::mac_tools());

}  // namespace tarnwell::launchd

namespace tarnwell {

// The app bundle of an executable path of the form
// "<name>.app/Contents/MacOS/<executable>"; nothing otherwise.
std::optional<std::filesystem::path> app_bundle_of(const std::filesystem::path& exe);
// The app bundle around the running executable, if any.
std::optional<std::filesystem::path> app_bundle();

}  // namespace tarnwell
