#pragma once
// The setup page's view of this computer and its actions.
//
// `Setup::status` gathers the privacy grants (this process's own and those a
// fresh child of the same executable sees), a test capture, the automation
// answer, the agent programs and their sign-in state, the paired phones, how
// the daemon runs, the updater's state and the restart decision. When a grant
// is seen by the child but not by the daemon, the daemon runs as its
// LaunchAgent, nothing is busy and no automatic restart was started in the
// last 10 minutes, it records "grant_restart_at" and restarts itself through
// launchctl 1.5 s later on a detached thread.
//
// `Setup::act` carries out one action of the setup page (a prompt, a System
// Settings pane, revealing the app bundle, a restart); the HTTP layer checks
// first that the request comes straight from this computer.
//
// Ownership and tasks: one `Setup` per process, held by the application
// state (tests build their own with seams). It holds the two caches, each behind its own mutex:
// fresh grants (used while under 1.5 s old; the lock is never held across the
// child) and the capture result (used while at most 14 whole seconds old; the
// lock is held across the probe, so concurrent requests wait for one probe).
// Both operations block (child processes, the probe, the store): run them on
// the blocking pool. Restarts and the automation prompt run on detached
// threads that outlive the request.
//
// Errors: `status` never fails because of a source; every source degrades to
// its stated value. It throws only when a restart thread cannot be started.
// `act` throws tw::Error with the message the panel shows.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/src/grants.hpp"
#include "platform/src/mac_tools.hpp"
#include "tw-agent/src/process.hpp"
#include "tw-daemon/src/store/store.hpp"
#include "tw-protocol/src/agent.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/json/json.hpp"
#include "tw-protocol/src/update.hpp"

namespace tarnwell {
struct App;
}

namespace tarnwell::setup {

namespace fs = std::filesystem;
namespace json = tw_protocol::json;
using tw::platform::Grants;

inline constexpr std::string_view kLabel = "com.tarnwell.daemon";
inline constexpr std::string_view kRestartSetting = "grant_restart_at";
inline constexpr std::string_view kPanePrefix = "x-apple.systempreferences:com.apple.preference.security?";
inline constexpr std::chrono::milliseconds kFreshGrantsLife{1500};
inline constexpr int64_t kCaptureLifeSeconds = 14;  // whole seconds a capture result is used
inline constexpr std::chrono::milliseconds kChildLimit{3000};
inline constexpr std::chrono::milliseconds kChildPoll{20};
inline constexpr int64_t kRestartQuietMs = 600'000;
inline constexpr std::chrono::milliseconds kAutoRestartDelay{1500};
inline constexpr std::chrono::milliseconds kManualRestartDelay{400};

struct ProviderState {
  std::string provider;  // "claude", "codex" or the provider's own id
  std::optional<std::string> name;
  bool installed = false;
  std::optional<std::string> version;
  std::optional<bool> signed_in;
};

struct SetupStatus {
  bool accessibility = false;
  bool screen_recording = false;
  std::optional<bool> screen_capture_works;
  bool full_disk_access = false;
  std::optional<bool> automation;
  std::vector<ProviderState> providers;
  std::optional<std::string> ios_invite_url;
  int64_t paired_devices = 0;
  bool ready = false;
  bool managed = false;
  std::optional<std::string> app_path;
  std::string platform = "macos";
  std::optional<std::string> git;  // always null
  tw_protocol::update::UpdateInfo update;
  bool restart_needed = false;
  bool restarting = false;
  bool restart_tried = false;
};

void read_json(json::Reader& r, ProviderState& v);
void write_json(json::Writer& w, const ProviderState& v);
void read_json(json::Reader& r, SetupStatus& v);
void write_json(json::Writer& w, const SetupStatus& v);

enum class Action {
  request_accessibility,
  request_screen_recording,
  request_automation,
  open_accessibility,
  open_screen_recording,
  open_full_disk_access,
  open_automation,
  reveal_app,
  restart,
};
void read_json(json::Reader& r, Action& v);
void write_json(json::Writer& w, Action v);

// What the status and the actions take from the system; `system_seams()`
// gives the real ones.
struct Seams {
  // This process's grants.
  std::function<Grants()> grants_here;
  // The grants a fresh process sees; none when unavailable. Default:
  // `child_grants(executable)`.
  std::function<std::optional<Grants>()> fresh_grants;
  // A test capture (blocking).
  std::function<bool()> capture_works;
  // Whether this process may automate System Events: true, false, or none
  // when undecided or not determinable (always none on Linux).
  std::function<std::optional<bool>()> automation;
  // Asks for Screen Recording access; true when it is held (Linux: no prompt,
  // the answer is this process's grant).
  std::function<bool()> request_screen_capture;
  // An environment variable of this process.
  std::function<std::optional<std::string>(const char*)> env;
  // The owner's home folder.
  fs::path home;
  // The app bundle around the running executable.
  std::function<std::optional<fs::path>()> app_bundle;
  // /bin/launchctl, /usr/bin/open and /usr/bin/osascript.
  tw::platform::MacTools tools;
  // Starts `job` on a detached thread; throws when no thread can be started.
  std::function<void(std::function<void()>)> detach;
  // The real user id, for the launchd service target.
  uint32_t uid = 0;
};
Seams system_seams();

// Runs `exe permissions` with standard input and standard error on the null
// device and reads its standard output, polling every 20 ms (`tw::sleep_for`)
// for at most 3 s (`tw::SteadyClock`), then killing it. The grants when it
// exits with 0 and prints valid UTF-8 that, trimmed, reads as a Grants object;
// none otherwise (cannot start, non-zero exit, junk, time limit).
std::optional<Grants> child_grants(const fs::path& exe);

// "true" / "false" / none: the sign-in state of an installed program by its
// login-shell environment and files under `home`.
std::optional<bool> signed_in(const tw_protocol::agent::Provider& provider, const tw_agent::EnvMap& env,
                              const fs::path& home);

// The launchd service target "gui/<uid>/com.tarnwell.daemon".
std::string service_target(uint32_t uid);

// What the status reads from the daemon's state.
struct Inputs {
  std::optional<store::Store> store;  // settings, the busy check, paired phones
  std::vector<tw_protocol::agent::ProviderInfo> providers;
  tw_agent::EnvMap shell_env;
  std::string ios_invite_url;
  tw_protocol::update::UpdateInfo update;
};
// Taken from the application state (the provider registry, the store, the
// configuration and the updater); missing services give empty inputs.
Inputs inputs_of(const App& app);

class Setup {
 public:
  explicit Setup(Seams seams);

  SetupStatus status(const Inputs& in);
  // One action; throws tw::Error with the panel's text on failure.
  void act(Action action);
  // Opens a System Settings pane by its anchor: the opener cannot start →
  // its error; non-zero exit → "cannot open System Settings".
  void open_pane(std::string_view anchor);
  // Drops the cached capture result so that the next status probes again.
  void forget_capture();

 private:
  std::optional<Grants> fresh_grants();
  std::optional<bool> capture();
  void decide_restart(const Inputs& in, SetupStatus& out);

  Seams seams_;
  std::mutex fresh_mu_;
  std::optional<std::pair<Grants, tw::SteadyClock::time_point>> fresh_;
  std::mutex capture_mu_;
  std::optional<std::pair<bool, tw::SteadyClock::time_point>> capture_;
};

}  // namespace tarnwell::setup

namespace tarnwell::update {
// Whether work is under way that an update or an automatic restart must not
// cut off: a stored agent (archived ones included) starting, running or
// waiting for input, with queued messages, or with a background task that has
// not ended; or a job run with status "running". Throws on a store failure.
bool busy_store(const store::Store& store);
}  // namespace tarnwell::update
