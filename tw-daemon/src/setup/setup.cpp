// The setup status (grants, the fresh-grants child, the two caches, the
// restart decision, providers and their sign-in state), the setup actions
// and the busy check.
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <thread>

#include "platform/src/run_tool.hpp"
#include "tw-daemon/src/screen.hpp"
#include "tw-daemon/src/app.hpp"
#include "tw-daemon/src/launchd.hpp"
#include "tw-daemon/src/paths.hpp"
#include "tw-daemon/src/providers.hpp"
#include "tw-daemon/src/setup/setup.hpp"
#include "tw-daemon/src/store/sqlite.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw-protocol/src/base/log.hpp"
#include "tw-protocol/src/base/text.hpp"
#include "tw-protocol/src/base/utf8.hpp"

namespace tarnwell::setup {

// Members held as std::optional are declared nullable and the plain ones required, so a missing
// value stays apart from a real one. For signed_in, null means the state is unknown, while false
// means no sign-in was found.
const json::Record<ProviderState> kProviderState{"ProviderState", {
    json::required<&ProviderState::provider>("provider"),
    json::nullable<&ProviderState::name>("name"),

    json::required<&ProviderState::installed>("installed"),
    json::nullable<&ProviderState::version>("version"),
    json::nullable<&ProviderState::signed_in>("signed_in"),
}};

const json::Record<SetupStatus> kSetupStatus{"SetupStatus", {
    json::required<&SetupStatus::accessibility>("accessibility"),
    json::required<&SetupStatus::screen_recording>("screen_recording"),
    json::nullable<&SetupStatus::screen_capture_works>("screen_capture_works"),
    json::required<&SetupStatus::full_disk_access>("full_disk_access"),
    json::nullable<&SetupStatus::automation>("automation"),
    json::required<&SetupStatus::providers>("providers"),
    json::nullable<&SetupStatus::ios_invite_url>("ios_invite_url"),
    json::required<&SetupStatus::paired_devices>("paired_devices"),
    json::required<&SetupStatus::ready>("ready"),
    json::required<&SetupStatus::managed>("managed"),
    json::nullable<&SetupStatus::app_path>("app_path"),
    json::required<&SetupStatus::platform>("platform"),
    json::nullable<&SetupStatus::git>("git"),
    json::required<&SetupStatus::update>("update"),
    json::required<&SetupStatus::restart_needed>("restart_needed"),
    json::required<&SetupStatus::restarting>("restarting"),
    json::required<&SetupStatus::restart_tried>("restart_tried"),
}};

// The names carry no values of their own, so they stand in the declaration order of Action in
// setup.hpp. Add or move an action in both lists together, or a request could start a different
// action.
const json::Enum<Action> kAction{"Action", {
    "request_accessibility", "request_screen_recording", "request_automation", "open_accessibility",
    "open_screen_recording", "open_full_disk_access", "open_automation", "reveal_app", "restart",
}};

TW_JSON_RECORD(ProviderState, kProviderState)
TW_JSON_RECORD(SetupStatus, kSetupStatus)
TW_JSON_ENUM(Action, kAction)

namespace {

constexpr const char* kLog = "tarnwell::setup";
// Sending System Events any Apple event is enough to bring up the Automation prompt. This harmless
// query does that, and the process name it returns is discarded.
constexpr const char* kAutomationScript = R"(tell application "System Events" to get name of first process)";

// Folds only the bytes a to z, independent of the locale, so "openai_api_key" matches
// "OPENAI_API_KEY". Every other byte must be identical.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// A variable named `name` (ASCII case ignored) with a value that is not blank.
bool has_key(const tw_agent::EnvMap& env, std::string_view name) {
  // A blank match does not end the search, because the same name in another letter case may still
  // hold a value.
  for (const auto& [k, v] : env)
    if (ascii_iequal(k, name) && !tw::is_blank_ascii(v)) return true;
  return false;
}

// The error_code overload keeps a failed lookup from throwing; a path that cannot be examined
// counts as absent.
bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

std::optional<int64_t> parse_i64(std::string_view text) {
  int64_t v = 0;
  const char* b = text.data();
  const char* e = b + text.size();
  // std::from_chars accepts a minus sign but no plus sign, so one leading plus is stepped over
  // first.
  if (b != e && *b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, v);
  // The whole text must be one number that fits 64 bits. "+12" gives 12, while an empty text, "+",
  // " 12" and "12x" give none.
  if (ec != std::errc() || p != e || b == e) return std::nullopt;
  return v;
}

// Keeps an unset variable (none) apart from one set to an empty text, and copies the value out of
// the environment block.
std::optional<std::string> getenv_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// launchd puts the job's label in XPC_SERVICE_NAME, so equality means this process was started as
// that job. An unset variable compares unequal.
bool managed(const Seams& seams) { return seams.env("XPC_SERVICE_NAME") == std::optional<std::string>(kLabel); }

// Used as the last step of detached jobs. An exception leaving a thread's function would terminate
// the daemon, so a tool that cannot run is only logged.
void run_ignoring(const std::string& program, const std::vector<std::string>& args) {
  try {
    tw::platform::run_tool(program, args);
  } catch (const std::exception& e) {
    tw::log::debug(kLog, "{}", e.what());
  }
}

}  // namespace

// ---------------------------------------------------------------- seams

Seams system_seams() {
  Seams s;
  s.home = paths::user_home();
  // The folder is copied into the closure, which outlives this local Seams, and each call reads
  // the grants anew.
  s.grants_here = [home = s.home] { return tw::platform::read_grants(*tw::platform::system_grants(home)); };
  s.fresh_grants = []() -> std::optional<Grants> {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return child_grants(exe);
  };
  s.capture_works = [] { return screen::capture_works(); };
  s.automation = []() -> std::optional<bool> { return std::nullopt; };
  // Copies grants_here, so that seam has to be set before this line. Replacing grants_here
  // afterwards does not change this one.
  s.request_screen_capture = [grants = s.grants_here] { return grants().screen_recording; };
  s.env = getenv_text;
  s.app_bundle = [] { return tarnwell::app_bundle(); };
  s.tools = tw::platform::mac_tools();
  // Nothing joins the thread, so a job must own all it uses; the callers here capture strings by
  // value and never the Setup object.
  s.detach = [](std::function<void()> job) { std::thread(std::move(job)).detach(); };
  s.uid = static_cast<uint32_t>(::getuid());
  return s;
}

std::string service_target(uint32_t uid) { return "gui/" + std::to_string(uid) + "/" + std::string(kLabel); }

// ---------------------------------------------------------------- fresh grants child

std::optional<Grants> child_grants(const fs::path& exe) {
  const std::string program = exe.string();
  // Its own process group, so a kill on the time limit reaches what it
  // started. The waits run on tw::sleep_for; once it has exited, what it
  // wrote is read and a grandchild keeping the pipe open ends nothing here.
  tw::platform::ToolOptions opts;
  opts.quiet_err = true;
  // The deadline is fixed before the child starts, so its start-up counts towards the 3 s. At one
  // look every 20 ms that allows about 150 looks.
  opts.watch = tw::platform::ToolWatch{
      .deadline = tw::SteadyClock::now() + kChildLimit, .every = kChildPoll, .clock_waits = true, .until_output_end = false};
  tw::platform::ToolResult r;
  try {
    r = tw::platform::run_tool(program, {"permissions"}, opts);
  } catch (const tw::Error& e) {
    tw::log::debug(kLog, "{}", e.chain());
    return std::nullopt;
  }
  const std::string& out = r.out;
  // Bytes that are not UTF-8 are turned down before the JSON reader sees them.
  if (!r.ok() || !tw::is_utf8(out)) return std::nullopt;
  try {
    return json::read_text<Grants>(tw::trim_ascii(out));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// ---------------------------------------------------------------- providers

std::optional<bool> signed_in(const tw_protocol::agent::Provider& provider, const tw_agent::EnvMap& env,
                              const fs::path& home) {
  using K = tw_protocol::agent::Provider::Kind;
  // Environment keys are looked at before files. Claude and Codex give a definite yes or no, while
  // a custom provider gives none because there is no known place to look.
  switch (provider.kind()) {
    case K::Claude: {
      if (has_key(env, "ANTHROPIC_API_KEY") || has_key(env, "CLAUDE_CODE_OAUTH_TOKEN")) return true;
      if (file_exists(home / ".claude" / ".credentials.json")) return true;
      try {
        auto text = tw::read_file(home / ".claude.json");
        auto value = nlohmann::json::parse(text);
        // contains comes before the subscript, which would insert a null member into this
        // non-const value. An account entry that is present but null counts as signed out.
        return value.is_object() && value.contains("oauthAccount") && !value["oauthAccount"].is_null();
      } catch (const std::exception&) {
        // A missing, unreadable or malformed file is a definite false, not an unknown, since the
        // other places were already tried.
        return false;
      }
    }
    case K::Codex:
      return has_key(env, "OPENAI_API_KEY") || file_exists(home / ".codex" / "auth.json");
    case K::Custom:
      break;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- inputs

Inputs inputs_of(const App& app) {
  // Each service pointer is tested before use, so a daemon without providers or updater still
  // yields a usable Inputs with the defaults.
  Inputs in;
  in.store = app.store;
  if (app.providers) {
    in.providers = app.providers->list();
    in.shell_env = app.providers->shell_env();
  }
  in.ios_invite_url = app.config.ios_invite_url;
  if (app.updater) in.update = app.updater->state();
  return in;
}

// ---------------------------------------------------------------- status

Setup::Setup(Seams seams) : seams_(std::move(seams)) {}

std::optional<Grants> Setup::fresh_grants() {
  {
    std::lock_guard lock(fresh_mu_);
    // A result aged 1499 ms is reused and one aged 1500 ms is not.
    if (fresh_ && tw::SteadyClock::now() - fresh_->second < kFreshGrantsLife) return fresh_->first;
  }
  // Two requests with a stale cache may both start a child: the lock is never held across it.
  auto grants = seams_.fresh_grants();
  // Only a success is stored. After a failed child the next request tries again instead of
  // repeating the failure.
  if (grants) {
    std::lock_guard lock(fresh_mu_);
    // The age counts from the child's end, so a child that took 2 s does not use up the 1.5 s life
    // of its own answer.
    fresh_.emplace(*grants, tw::SteadyClock::now());
  }
  return grants;
}

std::optional<bool> Setup::capture() {
  std::lock_guard lock(capture_mu_);
  const auto now = tw::SteadyClock::now();
  // The cast drops the fraction before comparing: 14.9 s becomes 14 and is reused, 15.0 s probes
  // again.
  if (capture_ && std::chrono::duration_cast<std::chrono::seconds>(now - capture_->second).count() <= kCaptureLifeSeconds)
    return capture_->first;
  // A probe that throws counts as not working, and that false is cached like any other result, so
  // a failing probe is not repeated on each poll.
  bool works = false;
  try {
    works = seams_.capture_works();
  } catch (const std::exception& e) {
    tw::log::debug(kLog, "test capture failed: {}", e.what());
  }
  capture_.emplace(works, tw::SteadyClock::now());
  return works;
}

// Waits for a probe in progress, because capture holds the same mutex throughout, and then drops
// that probe's result too.
void Setup::forget_capture() {
  std::lock_guard lock(capture_mu_);
  capture_.reset();
}

// Works through its conditions in order and leaves at the first that speaks against a restart. It
// needs restart_needed to be set already, and without a store it does nothing, since there would
// be nowhere to record the attempt.
void Setup::decide_restart(const Inputs& in, SetupStatus& out) {
  if (!out.restart_needed || !in.store) return;
  const store::Store& store = *in.store;
  const int64_t now = tw::now_ms();
  try {
    if (auto at = store.setting(kRestartSetting)) {
      auto t = parse_i64(*at);
      // With a mark at 1,000,000 ms, a time of 1,599,999 is still quiet and 1,600,000 is not. A
      // mark later than the present gives a negative difference and counts as recent; one that is
      // not a number is ignored.
      if (t && now - *t < kRestartQuietMs) {
        out.restart_tried = true;
        return;
      }
    }
  } catch (const std::exception& e) {
    tw::log::debug(kLog, "cannot read {}: {}", kRestartSetting, e.what());
  }
  // kickstart acts on the launchd job, so it would not restart a daemon started in some other way.
  if (!managed(seams_)) return;
  try {
    // Not knowing whether work is under way is treated like being busy, since a restart would cut
    // running agents off.
    if (update::busy_store(store)) return;
  } catch (const std::exception& e) {
    tw::log::warn(kLog, "cannot tell whether work is under way: {}", e.what());
    return;
  }
  try {
    // The mark must be stored before the thread starts, because the restart ends this process. The
    // next process finds it and holds back for ten minutes, which stops a restart loop if the
    // grant still does not apply. If it cannot be stored, no restart happens.
    store.set_setting(kRestartSetting, std::to_string(now));
  } catch (const std::exception& e) {
    tw::log::warn(kLog, "cannot record the restart: {}", e.what());
    return;
  }
  tw::log::info(kLog, "a privacy grant needs a restart to apply; restarting");
  // The -k flag kills the running instance, this process, before starting it again. The 1.5 s
  // delay leaves time for the status to be returned first.
  seams_.detach([program = seams_.tools.launchctl_abs, target = service_target(seams_.uid)] {
    tw::sleep_for(kAutoRestartDelay);
    run_ignoring(program, {"kickstart", "-k", target});
  });
  out.restarting = true;
}

SetupStatus Setup::status(const Inputs& in) {
  SetupStatus out;
  Grants here;
  try {
    // If this read fails, here keeps its all-false defaults, so the child is asked below.
    here = seams_.grants_here();
  } catch (const std::exception& e) {
    tw::log::debug(kLog, "cannot read this process's grants: {}", e.what());
  }
  std::optional<Grants> fresh;
  // With all three grants held, a child could add nothing, so none is started.
  if (here.accessibility && here.screen_recording && here.full_disk_access) {
    fresh = here;
  } else {
    try {
      fresh = fresh_grants();
    } catch (const std::exception& e) {
      tw::log::debug(kLog, "cannot read fresh grants: {}", e.what());
    }
  }
  // Without a child's answer, seen equals here, so restart_needed comes out false: a failed child
  // never leads to a restart.
  const Grants seen = fresh.value_or(here);
  out.accessibility = here.accessibility || seen.accessibility;
  out.screen_recording = here.screen_recording || seen.screen_recording;
  out.full_disk_access = here.full_disk_access || seen.full_disk_access;
  // Only a grant the child has and this process lacks counts. Screen recording false here and true
  // in the child needs a restart; the reverse does not.
  out.restart_needed = (!here.accessibility && seen.accessibility) ||
                       (!here.screen_recording && seen.screen_recording) ||
                       (!here.full_disk_access && seen.full_disk_access);
  decide_restart(in, out);

  // Tests this process's own grant, not the combined one: a capture made here cannot use what only
  // the child was given. Otherwise the field stays null.
  if (here.screen_recording) out.screen_capture_works = capture();
  try {
    out.automation = seams_.automation();
  } catch (const std::exception&) {
    out.automation = std::nullopt;
  }

  bool any_agent = false;
  for (const auto& p : in.providers) {
    ProviderState s;
    s.provider = std::string(p.provider.id());
    s.name = p.name;
    s.installed = p.installed;
    s.version = p.version;
    if (p.installed) s.signed_in = signed_in(p.provider, in.shell_env, seams_.home);
    // An unknown sign-in state is good enough, so an installed custom provider makes any_agent
    // true; only a definite false is left out.
    if (p.installed && s.signed_in != std::optional<bool>(false)) any_agent = true;
    out.providers.push_back(std::move(s));
  }
  std::string invite(tw::trim_ascii(in.ios_invite_url));
  if (!invite.empty()) out.ios_invite_url = std::move(invite);
  if (in.store) {
    try {
      out.paired_devices = static_cast<int64_t>(in.store->list_devices().size());
    } catch (const std::exception&) {
      out.paired_devices = 0;
    }
  }
  out.managed = managed(seams_);
  try {
    // File names may hold arbitrary bytes, while the JSON text has to be UTF-8, hence the lossy
    // conversion. A failed lookup leaves the path null.
    if (auto bundle = seams_.app_bundle()) out.app_path = paths::utf8_lossy(bundle->string());
  } catch (const std::exception&) {
  }
  out.update = in.update;
  // The test capture, Automation and a pending restart have no say here, so ready can be true
  // while restart_needed is true as well.
  out.ready = out.accessibility && out.screen_recording && out.full_disk_access && any_agent;
  return out;
}

// ---------------------------------------------------------------- actions

void Setup::open_pane(std::string_view anchor) {
  const std::string url = std::string(kPanePrefix) + std::string(anchor);
  auto result = tw::platform::run_tool(seams_.tools.open, {url});  // throws "cannot run …" with the system error
  if (!result.ok()) throw tw::Error("cannot open System Settings");
}

void Setup::act(Action action) {
  switch (action) {
    case Action::request_accessibility:
      // Linux has no Accessibility prompt: X11 clients need no grant.
      return;
    case Action::request_screen_recording:
      // The settings pane is opened only when access is not already held.
      if (!seams_.request_screen_capture()) open_pane("Privacy_ScreenCapture");
      // Drops a result from before the request, which could otherwise be shown for up to 14 s
      // more.
      forget_capture();
      return;
    case Action::request_automation:
      // The script may wait for the user to answer the prompt, so it runs detached and the request
      // returns at once.
      seams_.detach([program = seams_.tools.osascript] { run_ignoring(program, {"-e", kAutomationScript}); });
      return;
    case Action::open_accessibility:
      return open_pane("Privacy_Accessibility");
    case Action::open_screen_recording:
      return open_pane("Privacy_ScreenCapture");
    case Action::open_full_disk_access:
      return open_pane("Privacy_AllFiles");
    case Action::open_automation:
      return open_pane("Privacy_Automation");
    case Action::reveal_app: {
      auto bundle = seams_.app_bundle();
      if (!bundle) throw tw::Error("Tarnwell is not running from an app bundle");
      tw::platform::run_tool(seams_.tools.open, {"-R", bundle->string()});  // its exit status does not matter
      return;
    }
    case Action::restart:
      // A restart asked for by the user skips the busy check and leaves no mark, unlike the one in
      // decide_restart.
      if (seams_.env("XPC_SERVICE_NAME") != std::optional<std::string>(kLabel))
        throw tw::Error("Tarnwell is not running as a LaunchAgent");
      seams_.detach([program = seams_.tools.launchctl_abs, target = service_target(seams_.uid)] {
        tw::sleep_for(kManualRestartDelay);
        run_ignoring(program, {"kickstart", "-k", target});
      });
      return;
  }
}

}  // namespace tarnwell::setup

namespace tarnwell::update {

bool busy_store(const store::Store& store) {
  return store.with([](store::sql::Connection& c) {
    // The join leaves out queued messages whose agent row is gone. For background tasks, a missing
    // ended_at and a JSON null both read as SQL NULL, so both count as still running. EXISTS gives
    // 0 or 1, so an idle store yields 0.
    return c.query_int64(
               "SELECT EXISTS(SELECT 1 FROM agents WHERE status IN ('starting', 'running', 'needs_input'))\n"
               "    OR EXISTS(SELECT 1 FROM agent_queue q JOIN agents a ON a.id = q.agent_id)\n"
               "    OR EXISTS(SELECT 1 FROM agents a, json_each(a.live_json, '$.background') t\n"
               "              WHERE json_extract(t.value, '$.ended_at') IS NULL)\n"
               "    OR EXISTS(SELECT 1 FROM job_runs WHERE status = 'running')") != 0;
  });
}

}  // namespace tarnwell::update
