// The updater: state, loop, install requests, the check and the download.
#include "tw-daemon/src/update/updater.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cerrno>

#include "platform/src/run_tool.hpp"
#include "tw-daemon/src/agents/manager.hpp"
#include "tw-daemon/src/launchd.hpp"
#include "tw-daemon/src/listener.hpp"
#include "tw-daemon/src/paths.hpp"
#include "tw-daemon/src/setup/setup.hpp"
#include "tw-daemon/src/update/bundle.hpp"
#include "tw-daemon/src/update/build_values.hpp"
#include "tw-daemon/src/update/fetch.hpp"
#include "tw-daemon/src/update/install.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw-protocol/src/base/log.hpp"
#include "tw-protocol/src/base/race.hpp"
#include "tw-protocol/src/base/text.hpp"
#include "tw-protocol/src/base/timer.hpp"
#include "tw-protocol/src/base/utf8.hpp"
#include "tw-protocol/src/json/json.hpp"
#include "tw-protocol/src/push_crypto.hpp"
#include "tw-protocol/src/rpc/events.hpp"

namespace tarnwell::update {

namespace json = tw_protocol::json;
namespace up = tw_protocol::update;
namespace crypto = tw_protocol::push::crypto;
using up::UpdateInfo;

namespace {

// This limit covers one whole check request, body included. The installer download uses only the
// two limits below, so a slow transfer may take as long as it needs while data keeps arriving.
constexpr auto kCheckRequestLimit = std::chrono::seconds(60);
constexpr auto kConnectLimit = std::chrono::seconds(30);
constexpr auto kIdleLimit = std::chrono::seconds(60);
constexpr std::int64_t kStaleMs = 2'592'000'000;  // 30 days
constexpr std::int64_t kDayMs = 86'400'000;
constexpr auto kReportInterval = std::chrono::milliseconds(500);
constexpr float kReportStep = 0.02f;

// Compares digests without regard to ASCII case, so "AB12" equals "ab12". Texts of different
// length differ at once, which also keeps the index within both views.
bool same_hex(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string digest_hex(std::string_view bytes) { return crypto::hex(crypto::bytes(crypto::sha256(bytes))); }

// One GET of the check client: the whole request, body included, within 60 s.
tw::Task<void> fetch_into(std::shared_ptr<Fetcher> client, std::string url, std::uint64_t limit, std::string* out) {
  auto op = client->get(url);
  auto response = co_await std::move(op);
  auto read = read_limited(*response, limit);
  *out = co_await std::move(read);
}

// The answer is written through a pointer into this coroutine's frame, so `out` has to stay alive
// until the wait below is over. Running out of time is told apart from an empty answer by `done`,
// not by the text.
tw::Task<std::string> fetch_limited(std::shared_ptr<Fetcher> client, std::string url, std::uint64_t limit) {
  std::string out;
  auto op = fetch_into(std::move(client), url, limit, &out);
  const bool done = co_await tw::within(kCheckRequestLimit, std::move(op));
  if (!done) throw tw::errorf("no answer from the release server within {} s", kCheckRequestLimit.count());
  co_return out;
}

// An unreadable `listen` gives 7878, the same port `health_address` falls back to, so the port and
// the health address stay in step.
std::uint16_t health_port(const std::string& listen) {
  try {
    return listener::parse(listen).port();
  } catch (const std::exception&) {
    return 7878;
  }
}

// Whether `inner` lies inside `outer` (or is it), component by component.
bool within_folder(const fs::path& outer, const fs::path& inner) {
  // Whole components are compared, so "/u/Desktop2/x" is not inside "/u/Desktop" although the text
  // begins alike. The end of `inner` is tested before it is read, because `inner` may be the
  // shorter path.
  auto o = outer.begin(), i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *o != *i) return false;
  }
  return true;
}

// Resolves symbolic links. The path has to exist for that, so a missing or unreadable one gives
// none and callers must handle it.
std::optional<fs::path> resolved(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}


}  // namespace

// ---- Small rules ----------------------------------------------------------------

std::string installer_name(std::string_view version, std::string_view url) {
  // Only the part after the last slash is used, so the url cannot add a folder to the name.
  // Version "1.4.0" with a url ending in "/mac/App.dmg" gives "1.4.0-App.dmg"; a url ending in a
  // slash gives "1.4.0-installer".
  const auto slash = url.rfind('/');
  std::string_view last = slash == std::string_view::npos ? url : url.substr(slash + 1);
  if (last.empty() || last.find("..") != std::string_view::npos) last = "installer";
  return std::string(version) + "-" + std::string(last);
}

// A slash is refused along with the rest, so the version cannot lead the file name built from it
// out of the updates folder.
void check_version_text(std::string_view version) {
  for (char c : version) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '+';
    if (!ok) throw tw::Error("invalid release version");
  }
}

bool ProgressGate::due(float fraction, tw::SteadyClock::time_point now) {
  // `now > at` is tested first, so a time before the last report counts as no time passed. With
  // the last report at 0.10, a fraction of 0.11 after 100 ms stays silent, while 0.13 after 100 ms
  // or 0.11 after 500 ms is reported.
  const bool time_passed = now > at && now - at >= kReportInterval;
  if (fraction < last + kReportStep && !time_passed) return false;
  last = fraction;
  at = now;
  return true;
}

std::optional<up::Asset> platform_asset(const up::Manifest& manifest) { return manifest.mac; }

std::vector<std::string> note_lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The bound is inclusive, so a text ending in a line feed gets one more pass over an empty line,
  // which is dropped. For example "a\r\n\n b" gives "a" and "b", and an empty text gives no lines.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string t(tw::trim_ascii(line));
    if (!t.empty()) out.push_back(std::move(t));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

tw::Task<std::optional<tw::sync::RwLock::WriteGuard>> drain(tw::sync::RwLock& lock, const store::Store& store) {
  // The lock is taken before the store is asked. Asking first would leave a gap in which new work
  // could be admitted between the answer and the lock.
  auto op = lock.write();
  tw::sync::RwLock::WriteGuard guard = co_await std::move(op);
  // An error leaves with the guard, which releases the lock.
  if (busy_store(store)) co_return std::nullopt;
  co_return std::optional<tw::sync::RwLock::WriteGuard>(std::move(guard));
}

// The checks run from cheap path questions to the write test, and the first reason found is what
// the user reads, so their order decides the message.
std::optional<std::string> manual_reason(const fs::path& exe, const tw::platform::MacTools& tools) {
  const std::optional<fs::path> app = app_bundle_of(exe);
  if (!app) return "not running from the Tarnwell app";
  if (bundle_id(*app, tools) != std::optional<std::string>(std::string(kDistributedBundleId)))
    return "this install is updated by hand";
  const fs::path home = paths::user_home();
  // The path as written is compared first and the resolved one second, so an app reached through a
  // symbolic link, or a folder that is itself a link, is still recognised. If either cannot be
  // resolved, only the written path counts.
  const std::optional<fs::path> app_real = resolved(*app);
  for (const char* name : {"Desktop", "Documents", "Downloads"}) {
    const fs::path folder = home / name;
    bool inside = within_folder(folder, *app);
    if (!inside && app_real)
      if (auto folder_real = resolved(folder)) inside = within_folder(*folder_real, *app_real);
    if (inside) return "move Tarnwell to Applications before using automatic updates";
  }
  const std::optional<fs::path> exe_real = resolved(exe);
  const std::optional<std::string> program = launchd::installed_program(tools);
  const std::optional<fs::path> program_real = program ? resolved(*program) : std::nullopt;
  // Both sides are resolved before they are compared, so a link to the same executable matches. No
  // installed program, or one that cannot be resolved, counts as a mismatch.
  if (!exe_real || !program_real || *exe_real != *program_real)
    return "open the installed Tarnwell app before using automatic updates";
  const fs::path parent = app->parent_path();
  if (parent.empty()) return std::nullopt;
  // The staged bundle is placed beside the installed app, so this folder must accept new entries;
  // creating a file there tests that directly. The process id keeps two daemons from using the
  // same name, and O_NOFOLLOW refuses a link already standing under it.
  const fs::path probe = parent / (".tw-write-test-" + std::to_string(::getpid()));
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return parent.string() + " is not writable for this user";
  ::close(fd);
  ::unlink(probe.c_str());
  return std::nullopt;
}

UpdaterSeams system_seams() {
  UpdaterSeams s;
  s.manual_reason = [] {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::optional<std::string>("not running from the Tarnwell app");
    return manual_reason(exe, tw::platform::mac_tools());
  };
  // The environment is read at each installation, not when the seams are made, so it reflects the
  // system at the moment of installing.
  s.install = [](const fs::path& image, const std::string& health, std::optional<std::int64_t> expires) {
    return install(image, health, expires, system_install_env());
  };
  s.extra_trust_pem = extra_trust_anchor();
  return s;
}

// ---- The updater ----------------------------------------------------------------

std::shared_ptr<Updater> Updater::create(const config::Config& config, const fs::path& data_dir, Hub hub,
                                         store::Store store, tw::asio::any_io_executor ex, UpdaterSeams seams) {
  // The constructor is private, which rules out `make_shared`. The object must be owned by a
  // shared pointer, since `start` and `request_install` call `shared_from_this`.
  std::shared_ptr<Updater> u(new Updater());
  u->update_url_ = config.update_address();
  u->key_ = release_key(config.update_key);
  u->dir_ = data_dir / "updates";
  u->store_ = std::move(store);
  u->hub_ = std::move(hub);
  u->state_ = up::initial_info(config.auto_update, u->update_url_);
  u->state_.current = std::string(running_version());
  u->port_ = health_port(config.listen);
  u->health_ = health_address(config.listen);
  // Without an update address there is nothing to poll, so the loop stays off even when the config
  // asks for automatic updates.
  u->auto_ = config.auto_update && !u->update_url_.empty();
  u->ex_ = std::move(ex);
  u->seams_ = std::move(seams);
  return u;
}

UpdateInfo Updater::state() {
  std::lock_guard lock(state_mu_);
  return state_;
}

// Sends the complete state, not a difference. Call it with the state mutex released, as `set` and
// `request_install` do.
void Updater::publish(const UpdateInfo& info) const {
  namespace rpc = tw_protocol::rpc;
  hub_.global(rpc::Event{rpc::event::UpdateChanged{rpc::JsonText{json::write_text(info)}}});
}

// `change` runs with the state mutex held, so it must be short and must not call `state` or `set`,
// which would lock the same mutex again. The copy lets the hub be told after the lock is gone.
UpdateInfo Updater::set(const std::function<void(UpdateInfo&)>& change) {
  UpdateInfo copy;
  {
    std::lock_guard lock(state_mu_);
    change(state_);
    copy = state_;
  }
  publish(copy);
  return copy;
}

// The parked guard itself is the marker: it is set just before the installer is handed over and
// taken out again when that fails.
bool Updater::installing() const {
  std::lock_guard lock(drain_mu_);
  return drain_guard_.has_value();
}

// Static and fed by value, so a sleeping coroutine holds no reference to the updater. `told` is
// called after the timer is set, so a listener knows the wait has been armed.
tw::Task<void> Updater::pause(std::function<void(std::chrono::nanoseconds)> told, std::chrono::nanoseconds d) {
  tw::Timer timer(co_await tw::asio::this_coro::executor);
  timer.expires_after(d);
  if (told) told(d);
  co_await timer.async_wait(tw::asio::use_awaitable);
}

// With automatic updates off no loop runs, but `request_install` still works because it spawns a
// task of its own.
void Updater::start(std::weak_ptr<App> app) {
  if (!auto_) return;
  tw::spawn(ex_, loop(shared_from_this(), std::move(app)), "update loop");
}

tw::Task<void> Updater::loop(std::weak_ptr<Updater> weak_self, std::weak_ptr<App> weak) {
  std::function<void(std::chrono::nanoseconds)> told;
  if (auto self = weak_self.lock()) told = self->seams_.waiting;
  auto first = pause(told, kFirstDelay);
  co_await std::move(first);
  for (;;) {
    // Strong references are taken for one check and dropped before the sleep. Keeping them across
    // `pause` would hold the application alive for up to six hours.
    std::shared_ptr<App> app = weak.lock();
    std::shared_ptr<Updater> self = weak_self.lock();
    if (!app || !self) co_return;
    // The loop may install but does not queue: if another check holds the lock, it gets the
    // current state back and sleeps again.
    auto op = self->run_check(app, true, false, true);
    const UpdateInfo info = co_await std::move(op);
    app.reset();
    self.reset();
    // Only "waiting" shortens the sleep to 600 s. An error or an available version waits the
    // regular 21,600 s.
    const std::chrono::seconds delay = info.status == "waiting" ? kWaitingDelay : kRegularDelay;
    auto next = pause(told, delay);
    co_await std::move(next);
  }
}

tw::Task<UpdateInfo> Updater::run(std::shared_ptr<App> app, bool may_install, bool wait) {
  return run_check(std::move(app), may_install, wait, false);
}

// Results and failures both end in the single `set` at the bottom, so callers get a state and not
// an exception from the check. The early returns answer the current state without publishing
// anything.
tw::Task<UpdateInfo> Updater::run_check(std::shared_ptr<App> app, bool may_install, bool wait, bool automatic) {
  if (installing() || update_url_.empty()) co_return state();
  tw::sync::AsyncMutex::Guard held;
  if (wait) {
    auto op = check_lock_.lock();
    held = co_await std::move(op);
  } else {
    held = check_lock_.try_lock();
    if (!held.owns()) co_return state();
  }
  // Asked again because the check that held the lock meanwhile may have handed over an
  // installation. A second one must not start on top of it.
  if (installing()) co_return state();

  std::exception_ptr failed;
  std::optional<ReleaseHistory> history;
  std::optional<Found> found;
  try {
    history = ReleaseHistory::load(*store_, tw::now_ms());
  } catch (...) {
    failed = std::current_exception();
  }
  // The history outlives a failed check, so the stale notice below also works when the server
  // cannot be reached. Only a history that did not load suppresses it.
  if (history) {
    try {
      auto op = check_inner(app, *history, may_install, automatic);
      found = co_await std::move(op);
    } catch (...) {
      failed = std::current_exception();
    }
  }
  const std::int64_t now = tw::now_ms();
  std::optional<std::string> stale;
  if (history) {
    std::int64_t elapsed = 0;
    // An overflowing difference is pinned to the end it ran past: a very negative `since` counts
    // as endlessly long ago, a very large one as far in the future, which is not stale. Otherwise
    // 2,600,000,000 ms passes the limit and divides to 30 days.
    if (__builtin_sub_overflow(now, history->since, &elapsed)) elapsed = history->since < 0 ? INT64_MAX : INT64_MIN;
    if (elapsed >= kStaleMs) stale = fmt::format("no new release seen for {} days", elapsed / kDayMs);
  }
  std::string why;
  if (failed) {
    why = tw::to_error(failed).chain();
    tw::log::warn(kLog, "update check failed: {}", why);
  }
  // One `set` for the whole outcome, so clients see one consistent change. `found` is read only
  // without a failure, when it is sure to hold a value.
  co_return set([&](UpdateInfo& s) {
    s.checked_at = now;
    if (failed) {
      s.status = "error";
      s.stage.reset();
      s.progress.reset();
      s.latest.reset();
      s.size.reset();
      s.notes.clear();
      s.notes_en.clear();
      s.message = why;
    } else {
      // For "installing" the stage "restarting", set by `check_inner`, has to survive; with other
      // results a stage left from the download would be misleading.
      if (found->status != "installing") {
        s.stage.reset();
        s.progress.reset();
      }
      s.status = found->status;
      s.latest = found->latest;
      s.message = found->message;
    }
    // The stale notice is added behind an existing message, not in place of it, so an error text
    // stays readable in front.
    if (stale) s.message = s.message ? *s.message + "; " + *stale : *stale;
  });
}

UpdateInfo Updater::request_install(std::shared_ptr<App> app) {
  UpdateInfo copy;
  {
    std::lock_guard lock(state_mu_);
    // Testing and setting `requested` under one lock means that two clients asking at once start a
    // single task; the second gets the current state.
    if (state_.status == "installing" || state_.status == "manual" || state_.requested) return state_;
    state_.requested = true;
    state_.message.reset();
    copy = state_;
  }
  publish(copy);
  tw::spawn(ex_, install_request(shared_from_this(), app), "update install request");
  return copy;
}

// Repeats the check while work is running, every 20 s and for at most about six hours from the
// start. Each round goes through `run`, which queues for the check lock and is not marked
// automatic, so a version rolled back from may be installed here.
tw::Task<void> Updater::install_request(std::weak_ptr<Updater> weak_self, std::weak_ptr<App> weak) {
  const auto started = tw::SteadyClock::now();
  std::function<void(std::chrono::nanoseconds)> told;
  if (auto self = weak_self.lock()) told = self->seams_.waiting;
  for (;;) {
    std::shared_ptr<App> app = weak.lock();
    std::shared_ptr<Updater> self = weak_self.lock();
    if (!app || !self) co_return;
    auto op = self->run(app, true, true);
    const UpdateInfo info = co_await std::move(op);
    app.reset();
    self.reset();
    if (info.status != "waiting" || tw::SteadyClock::now() - started >= kRequestPatience) break;
    auto retry = pause(told, kRequestRetry);
    co_await std::move(retry);
  }
  // Clearing `requested` lets the owner ask again after a failure or when patience ran out. It
  // stays set while an installation is being handed over.
  if (auto self = weak_self.lock())
    if (self->state().status != "installing") self->set([](UpdateInfo& s) { s.requested = false; });
}

// ---- One check -------------------------------------------------------------------

tw::Task<Updater::Found> Updater::check_inner(std::shared_ptr<App> app, ReleaseHistory& history, bool may_install,
                                              bool automatic) {
  // `run_check` already returns early for an empty address; this covers a direct call.
  if (update_url_.empty()) throw tw::Error("no update address configured");
  FetchOptions options;
  options.extra_trust_pem = seams_.extra_trust_pem;
  std::shared_ptr<Fetcher> client = Fetcher::create(options);
  auto get_manifest = fetch_limited(client, update_url_, kManifestLimit);
  const std::string body = co_await std::move(get_manifest);
  auto get_signature = fetch_limited(client, update_url_ + ".sig", kSignatureLimit);
  const std::string signature_bytes = co_await std::move(get_signature);
  client.reset();
  // The signature is checked as text and trimmed, so a trailing line feed in the signature file
  // does no harm. The manifest body goes into the verification byte for byte, since any change
  // would break its signature.
  if (!tw::is_utf8(signature_bytes)) throw tw::Error("the release signature is not valid UTF-8");
  const std::string signature(tw::trim_ascii(signature_bytes));

  up::Manifest manifest;
  try {
    manifest = up::signing::verify(body, signature, key_);
  } catch (const tw::Error& e) {
    throw tw::Error("release manifest rejected: " + e.chain());
  }
  // The version text names the installer's file: nothing but plain
  // characters may reach the file system.
  check_version_text(manifest.version);
  // Observed only after the signature and the version text have passed, so a rejected manifest
  // leaves no trace in the release history.
  history.observe(*store_, manifest, tw::now_ms(), running_version());

  const std::optional<up::Asset> asset = platform_asset(manifest);
  const bool is_newer = up::newer(manifest.version, running_version());
  {
    std::lock_guard lock(state_mu_);
    // Size and notes are written without publishing; clients receive them with the next `set`, at
    // the latest the one that ends `run_check`.
    state_.size = asset ? std::optional<std::uint64_t>(asset->size) : std::nullopt;
  }
  {
    std::lock_guard lock(state_mu_);
    // Notes are shown only for a newer version; otherwise earlier ones are cleared.
    state_.notes = is_newer ? note_lines(manifest.notes) : std::vector<std::string>{};
    state_.notes_en = is_newer ? note_lines(manifest.notes_en) : std::vector<std::string>{};
  }
  const std::string version = manifest.version;
  if (!is_newer) co_return Found{version, "up_to_date", std::nullopt};
  if (!asset) co_return Found{version, "up_to_date", "no installer for this platform"};
  if (seams_.manual_reason) {
    // The reason involves file access and running tools, so it is asked on the blocking pool and
    // not on the executor that runs the coroutines.
    auto ask = tw::run_blocking(seams_.manual_reason);
    std::optional<std::string> reason = co_await std::move(ask);
    if (reason) co_return Found{version, "manual", std::move(reason)};
  }
  // A first look at the store, made to spare the download while work is running. It holds no lock,
  // so `drain` decides again before the installation.
  if (busy_store(*store_)) co_return Found{version, "waiting", std::string(kWaitingMessage)};
  if (!may_install) co_return Found{version, "available", std::nullopt};
  // A version this daemon was rolled back from waits for the owner: the
  // loop would otherwise install it again after every restart.
  if (automatic) {
    // A setting that cannot be read counts as no bad version. The comparison is on the exact text,
    // so any later release is installed automatically again.
    std::optional<std::string> bad;
    try {
      bad = store_->setting(kBadVersionSetting);
    } catch (const std::exception&) {
    }
    if (bad && *bad == version)
      co_return Found{version, "available",
                      fmt::format("{} did not start; {} is running again", version, running_version())};
  }

  tw::log::event(tw::log::Level::info, kLog,
                 {tw::log::field("from", running_version()), tw::log::field("to", std::string_view(version))},
                 "downloading update");
  set([&](UpdateInfo& s) {
    s.status = "installing";
    s.stage = "downloading";
    s.progress = 0.0f;
    s.latest = version;
    s.message.reset();
  });
  // The download comes before the drain, so new work is blocked only for the installation and not
  // for the transfer. If work has begun meanwhile the result is "waiting", and the next check
  // finds the file and reuses it.
  auto fetch = download(version, *asset);
  const fs::path installer = co_await std::move(fetch);

  if (!app || !app->agents) throw tw::Error("agent work cannot be drained");
  std::shared_ptr<agents::Ctx> ctx = app->agents->ctx();
  auto take = drain(ctx->work_drain, *store_);
  std::optional<tw::sync::RwLock::WriteGuard> guard = co_await std::move(take);
  if (!guard) co_return Found{version, "waiting", std::string(kWaitingMessage)};
  // Checked after the download and the drain, both of which can take long, so a release that ran
  // out in between is not installed. The moment of expiry itself already counts as expired.
  if (manifest.expires && tw::now_ms() >= *manifest.expires) {
    guard.reset();
    throw tw::Error("no fresh release information");
  }
  tw::log::event(tw::log::Level::info, kLog, {tw::log::field("version", std::string_view(version))},
                 "installing update {}", version);
  {
    std::lock_guard lock(drain_mu_);
    // Moving the guard into the member lets the lock outlast this coroutine and makes `installing`
    // true, which turns further checks away.
    drain_guard_ = std::move(guard);
  }
  set([](UpdateInfo& s) {
    s.stage = "installing";
    s.progress.reset();
  });
  try {
    // Recorded before the installer runs, because the restart may end this process soon after. A
    // failure to record is logged and does not stop the update.
    store_->set_setting(kAttemptSetting, attempt_text(Attempt{std::string(running_version()), version, tw::now_ms()}));
  } catch (...) {
    tw::log::warn(kLog, "cannot record the update attempt: {}", tw::to_error(std::current_exception()).chain());
  }

  std::exception_ptr install_failed;
  fs::path report;
  try {
    // The job captures copies, so it touches no member of the updater from the pool's thread.
    auto job = [install = seams_.install, installer, health = health_, expires = manifest.expires] {
      if (!install) throw tw::Error("not running from the Tarnwell app");
      return install(installer, health, expires);
    };
    auto op = tw::run_blocking(std::move(job));
    report = co_await std::move(op);
  } catch (...) {
    install_failed = std::current_exception();
  }
  if (install_failed) {
    // The guard is swapped out under the mutex and released after it, so the work-drain lock is
    // not let go while `drain_mu_` is held. The attempt record goes too, since no new version will
    // start; the rethrown error becomes the "error" state in `run_check`.
    std::optional<tw::sync::RwLock::WriteGuard> reopened;
    {
      std::lock_guard lock(drain_mu_);
      reopened.swap(drain_guard_);
    }
    reopened.reset();
    try {
      store_->delete_setting(kAttemptSetting);
    } catch (...) {
    }
    std::rethrow_exception(install_failed);
  }
  set([](UpdateInfo& s) { s.stage = "restarting"; });
  // The guard stays parked: the restart ends this process, or the watch
  // reopens admission once the script reports a failure or never takes over.
  watch_handover(report);
  co_return Found{version, "installing", std::nullopt};
}

tw::Task<fs::path> Updater::download(std::string version, up::Asset asset) {
  // Zero is refused because the size later divides the progress, and the upper bound of 200 MiB
  // limits what is reserved in memory.
  if (asset.size == 0 || asset.size > kMaxInstallerSize) throw tw::errorf("implausible installer size {}", asset.size);
  check_version_text(version);
  tw::ensure_private_dir(dir_);
  const fs::path path = dir_ / installer_name(version, asset.url);
  const std::string want(tw::trim_ascii(asset.sha256));

  // A file already in place with the right size and digest is used again.
  try {
    // A file that does not exist or cannot be read throws, which simply leads on to the download.
    // The size is compared first, so a file of another length is not hashed.
    const std::string kept = tw::read_file(path);
    if (kept.size() == asset.size && same_hex(digest_hex(kept), want)) {
      set([](UpdateInfo& s) {
        s.stage = "verifying";
        s.progress.reset();
      });
      co_return path;
    }
  } catch (const std::exception&) {
  }

  FetchOptions options;
  options.connect = kConnectLimit;
  options.idle = kIdleLimit;
  options.extra_trust_pem = seams_.extra_trust_pem;
  std::shared_ptr<Fetcher> client = Fetcher::create(options);
  auto get = client->get(asset.url);
  std::unique_ptr<Response> response = co_await std::move(get);
  response->check_status();

  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(asset.size));
  // The gate starts at zero and now, so the first report comes after 2 percent or 500 ms. For a
  // 100 MiB installer 2 percent is 2 MiB.
  ProgressGate gate{0.0f, tw::SteadyClock::now()};
  for (;;) {
    auto next = response->chunk();
    std::optional<std::string> piece = co_await std::move(next);
    if (!piece) break;
    // Tested before appending, so the buffer does not grow past the signed size whatever the
    // server sends.
    if (bytes.size() + piece->size() > asset.size) throw tw::errorf("download larger than {} bytes", asset.size);
    bytes += *piece;
    const float fraction = static_cast<float>(bytes.size()) / static_cast<float>(asset.size);
    if (gate.due(fraction, tw::SteadyClock::now())) set([fraction](UpdateInfo& s) { s.progress = fraction; });
  }
  response.reset();
  client.reset();
  set([](UpdateInfo& s) {
    s.stage = "verifying";
    s.progress.reset();
  });
  // The loop rules out too much data; this catches a transfer that ended early, with a clearer
  // message than a wrong checksum.
  if (bytes.size() != asset.size) throw tw::errorf("download size {} != {}", bytes.size(), asset.size);
  if (!same_hex(digest_hex(bytes), want)) throw tw::Error("download checksum does not match");

  std::error_code ec;
  // Older installers are removed only once the new bytes have passed both checks, so a failed
  // download leaves the folder as it was. Errors while listing or unlinking are ignored, as
  // leftovers do not hinder the write.
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) ::unlink(it->path().c_str());
  // The atomic write keeps a half-written installer from appearing under the final name, where the
  // next check would look for a file to reuse.
  tw::write_file_atomic(path, bytes, 0600);
  co_return path;
}

}  // namespace tarnwell::update
