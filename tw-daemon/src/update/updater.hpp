#pragma once
// The updater: the daemon's self-update service. One per daemon, created at
// start-up after the notifier, shared through `App`, started last.
//
// It owns the update state clients see (`UpdateInfo`), runs the periodic
// check loop (180 s after start, then every 21,600 s, or 600 s while work
// keeps an installation waiting), lets one check run at a time, turns an
// install request into repeated checks that may install, and publishes every
// change of the state on the hub as `update_changed`.
//
// One check (`run`): the signed manifest and its detached signature from
// `update_url`, verified and held against the release history; the version
// compared with the running one; then up to date, manual, waiting, available,
// or the installer downloaded into `updates` (size and SHA-256 checked),
// the work-drain lock taken for writing once nothing is busy, the attempt
// recorded and the installer handed to `install`.
//
// Locks, always in this order: `check_lock` (an async mutex held across a
// whole check) before `drain_guard` (a short mutex around the parked write
// guard of the work-drain lock). The state mutex is held only to copy or
// change the state, never across a wait; the hub is sent to after it is
// released. The loop and the install-request task hold the application state
// only weakly and end once it is gone.
//
// Failures of a check become the "error" state with the error's whole text;
// nothing here throws to its callers except `create` on a bad trust anchor.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/src/mac_tools.hpp"
#include "tw-daemon/src/app.hpp"
#include "tw-daemon/src/update/history.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/sync.hpp"
#include "tw-protocol/src/update.hpp"

namespace tarnwell::update {

// The updater's log target.
inline constexpr std::string_view kLog = "tarnwell::update";

namespace fs = std::filesystem;

// Installs the verified installer (blocking; run on the blocking pool) and
// answers the path of the report file the hand-over watch waits for, or
// throws the reason. Arguments: installer path, health address, release expiry.
using InstallFn = std::function<fs::path(const fs::path&, const std::string&, std::optional<std::int64_t>)>;

struct UpdaterSeams {
  InstallFn install;  // none: installing is refused with "not running from the Tarnwell app"
  // Why this installation does not replace itself; none when it can.
  std::function<std::optional<std::string>()> manual_reason;
  // One more trust anchor (PEM) for the release server: the linked
  // `extra_trust_anchor` (none in the release build), or a test's own.
  std::optional<std::string> extra_trust_pem;
  // Tests only: told the length of each wait of the loop and the
  // install-request task once its timer is set.
  std::function<void(std::chrono::nanoseconds)> waiting;
};

// The seams of the running daemon: `manual_reason` of the running executable,
// `install` with the system's tools, the linked extra trust anchor.
UpdaterSeams system_seams();

// The progress and stage of one download, as `Updater::download` reports it.
inline constexpr std::uint64_t kMaxInstallerSize = 209'715'200;  // 200 MiB
inline constexpr std::uint64_t kManifestLimit = 1'048'576;
inline constexpr std::uint64_t kSignatureLimit = 1'024;
inline constexpr std::string_view kWaitingMessage = "waiting for agents and routines to finish";
inline constexpr std::string_view kAttemptSetting = "update_attempt";
// The version that a rollback brought this daemon back from; the loop does not install it again.
inline constexpr std::string_view kBadVersionSetting = "update_bad_version";

class Updater final : public service::Updater, public std::enable_shared_from_this<Updater> {
 public:
  // The updater for `config` keeping downloads in `data_dir`/updates. Never
  // fails unless the test trust anchor is no certificate.
  static std::shared_ptr<Updater> create(const config::Config& config, const fs::path& data_dir, Hub hub,
                                         store::Store store, tw::asio::any_io_executor ex, UpdaterSeams seams);

  void record_ready() override;
  void start(std::weak_ptr<App> app) override;
  tw_protocol::update::UpdateInfo state() override;
  tw::Task<tw_protocol::update::UpdateInfo> run(std::shared_ptr<App> app, bool may_install, bool wait) override;
  tw_protocol::update::UpdateInfo request_install(std::shared_ptr<App> app) override;

  // Applies `change` under the state mutex, then publishes the copy.
  tw_protocol::update::UpdateInfo set(const std::function<void(tw_protocol::update::UpdateInfo&)>& change);

  // What one check found: latest version, status and message.
  struct Found {
    std::optional<std::string> latest;
    std::string status;
    std::optional<std::string> message;
  };
  // `automatic`: the loop checks, and a version rolled back from is only "available".
  tw::Task<Found> check_inner(std::shared_ptr<App> app, ReleaseHistory& history, bool may_install,
                              bool automatic = false);
  // Downloads (or reuses) the installer of `version` and answers its path.
  tw::Task<fs::path> download(std::string version, tw_protocol::update::Asset asset);

  // Whether an installation holds the work-drain lock.
  bool installing() const;

  // ---- The hand-over (handover.cpp) ----
  // Spawns the hand-over watch and returns at once: it waits up to 300 s for
  // the script's report (read once a second; none without a path), then
  // reopens admission and reports "error" with the report's text or "the new
  // version did not take over". Never reached when the restart ends us.
  void watch_handover(std::optional<fs::path> report);
  // How long an updated daemon keeps "update_attempt" (so the version it
  // replaced still learns of a rollback), how long the watch waits.
  static constexpr auto kAttemptKeep = std::chrono::seconds(120);
  static constexpr auto kHandoverPatience = std::chrono::seconds(300);
  const std::string& health() const noexcept { return health_; }
  std::uint16_t port() const noexcept { return port_; }
  const fs::path& dir() const noexcept { return dir_; }
  bool automatic() const noexcept { return auto_; }

  // Tests: how long the loop and the install-request task sleep.
  static constexpr auto kFirstDelay = std::chrono::seconds(180);
  static constexpr auto kWaitingDelay = std::chrono::seconds(600);
  static constexpr auto kRegularDelay = std::chrono::seconds(21'600);
  static constexpr auto kRequestRetry = std::chrono::seconds(20);
  static constexpr auto kRequestPatience = std::chrono::seconds(21'600);

 private:
  Updater() = default;
  // Both hold the updater and the application state only weakly between
  // their runs, so a wait cut off by the runtime's end releases nothing.
  static tw::Task<void> loop(std::weak_ptr<Updater> self, std::weak_ptr<App> app);
  static tw::Task<void> install_request(std::weak_ptr<Updater> self, std::weak_ptr<App> app);
  void publish(const tw_protocol::update::UpdateInfo& info) const;
  static tw::Task<void> pause(std::function<void(std::chrono::nanoseconds)> told, std::chrono::nanoseconds d);
  // `run`, told whether the loop asks (the loop skips a rolled-back version).
  tw::Task<tw_protocol::update::UpdateInfo> run_check(std::shared_ptr<App> app, bool may_install, bool wait,
                                                      bool automatic);
  static tw::Task<void> watch(std::weak_ptr<Updater> self, std::optional<fs::path> report);
  static tw::Task<void> forget_attempt(std::weak_ptr<Updater> self, std::string text);

  std::string update_url_;
  std::string key_;
  fs::path dir_;
  std::optional<store::Store> store_;
  Hub hub_;
  mutable std::mutex state_mu_;
  tw_protocol::update::UpdateInfo state_;
  tw::sync::AsyncMutex check_lock_;
  mutable std::mutex drain_mu_;
  std::optional<tw::sync::RwLock::WriteGuard> drain_guard_;
  std::uint16_t port_ = 7878;
  std::string health_;  // the health address of our `listen`, for the self-update script
  bool auto_ = false;
  tw::asio::any_io_executor ex_;
  UpdaterSeams seams_;
};

// When a download reports its progress: once the fraction received is at
// least 0.02 above the last report, or 500 ms after it (a clock that went
// back counts as not passed). A report restarts both measures.
struct ProgressGate {
  float last = 0.0f;
  tw::SteadyClock::time_point at;
  bool due(float fraction, tw::SteadyClock::time_point now);
};

// The installer's file name: the version text, "-" and the last part of the
// url ("installer" when that is empty or holds "..").
std::string installer_name(std::string_view version, std::string_view url);

// Refuses a version text with anything but ASCII letters, digits, ".", "-"
// and "+" ("invalid release version"): it names a file.
void check_version_text(std::string_view version);

// The manifest's installer for this platform (its `mac` asset), if any.
std::optional<tw_protocol::update::Asset> platform_asset(const tw_protocol::update::Manifest& manifest);

// The lines of a release-note text: split at line feeds (a carriage return
// before one dropped), trimmed, empty ones left out.
std::vector<std::string> note_lines(std::string_view text);

// Takes `lock` for writing once its readers have left; answers the owned
// guard when nothing is busy in `store`, else none (the lock released).
// Throws `busy_store`'s error (the lock released).
tw::Task<std::optional<tw::sync::RwLock::WriteGuard>> drain(tw::sync::RwLock& lock, const store::Store& store);

// Why this installation does not replace itself, first match wins; none when
// it can. `exe` is the running executable; `tools` runs plutil for the
// bundle identifier and the installed LaunchAgent's program; the home folder
// comes from $HOME.
std::optional<std::string> manual_reason(const fs::path& exe, const tw::platform::MacTools& tools);

}  // namespace tarnwell::update
