// Installing a downloaded release: staging, the checks of the staged app,
// the self-update script and its launchd job.
#include "tw-daemon/src/update/install.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/src/run_tool.hpp"
#include "tw-daemon/src/listener.hpp"
#include "tw-daemon/src/launchd.hpp"
#include "tw-daemon/src/paths.hpp"
#include "tw-daemon/src/update/bundle.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw-protocol/src/base/uuid.hpp"
#include "tw-protocol/src/json/json.hpp"

namespace tarnwell::update {

namespace json = tw_protocol::json;
using tw::platform::MacTools;
using tw::platform::run_tool;

namespace {

// All three members are required: text that lacks one fails to read, and `read_attempt` then
// returns none.
const json::Record<Attempt> kAttempt{"Attempt", {
    json::required<&Attempt::from>("from"),
    json::required<&Attempt::to>("to"),
    json::required<&Attempt::at>("at"),
}};

// Swallows errors because it runs in catch blocks that rethrow: an exception from here would
// replace the one being reported.
void remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// The mount point: a fresh private folder "tw-update-{pid}-{ms}-XXXXXX" in
// `temp`, so nobody sharing the temporary folder can name it in advance.
fs::path make_mount_point(const fs::path& temp) {
  // An error here is not reported on its own; `mkdtemp` then fails for want of the folder and
  // throws.
  std::error_code ec;
  fs::create_directories(temp, ec);
  std::string pattern = (temp / fmt::format("tw-update-{}-{}-XXXXXX", ::getpid(), tw::now_ms())).string();
  // Replaces the X's in place, so `pattern` must be writable and holds the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw tw::sys_error(errno, "cannot create the mount point");
  return pattern;
}

}  // namespace

TW_JSON_RECORD(Attempt, kAttempt)

std::string attempt_text(const Attempt& a) { return json::write_text(a); }

// Unreadable text counts as no attempt, so `record_ready` deletes a damaged setting and goes on.
std::optional<Attempt> read_attempt(std::string_view text) {
  try {
    return json::read_text<Attempt>(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

InstallEnv system_install_env() {
  InstallEnv env;
  env.app = app_bundle();
  env.home = paths::user_home();
  const char* tmp = std::getenv("TMPDIR");
  env.temp = tmp && *tmp ? fs::path(tmp) : fs::path("/tmp");
  env.tools = tw::platform::mac_tools();
  return env;
}

// Turns the listen address into one that the script can call. An unspecified address is no target
// to connect to, so it becomes the loopback of its family with the port kept: port 9000 on all
// IPv6 interfaces gives `[::1]:9000`. Text that cannot be parsed leaves the defaults in place.
std::string health_address(std::string_view listen) {
  std::string host = "127.0.0.1";
  unsigned port = 7878;
  try {
    const auto ep = listener::parse(listen);
    port = ep.port();
    const auto addr = ep.address();
    if (addr.is_v6()) {
      host = addr.is_unspecified() ? "[::1]" : "[" + addr.to_string() + "]";
    } else if (!addr.is_unspecified()) {
      host = addr.to_string();
    }
  } catch (const std::exception&) {
  }
  return fmt::format("http://{}:{}/api/health", host, port);
}

// Takes the first app that the listing yields; with several in the image the choice is open, as
// directory order is unspecified.
void copy_app_from_dmg(const fs::path& mount, const fs::path& staged, const MacTools& tools) {
  std::optional<fs::path> app;
  std::error_code ec;
  fs::directory_iterator it(mount, ec);
  if (ec) throw tw::Error(ec.message()).context("cannot list the update disk image");
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) throw tw::Error(ec.message()).context("cannot list the update disk image");
    const std::string name = it->path().filename().string();
    if (name.size() > 4 && name.ends_with(".app")) {
      app = it->path();
      break;
    }
  }
  if (!app) throw tw::Error("no app in the update disk image");
  std::error_code gone;
  // `symlink_status` does not follow links, so a dangling link is found and removed too. The old
  // bundle has to go because ditto merges into an existing folder, which would mix its files with
  // the new app's.
  if (fs::symlink_status(staged, gone).type() != fs::file_type::not_found) {
    fs::remove_all(staged, gone);
    if (gone) throw tw::Error(gone.message()).context("cannot remove the old staging bundle");
  }
  const auto r = run_tool(tools.ditto, {app->string(), staged.string()});
  if (!r.ok()) throw tw::Error("cannot copy the new app");
}

// Prepares the update but leaves the installed app in place; the exchange is the script's work. A
// failure while staging or checking removes the staged bundle before it is passed on.
fs::path install(const fs::path& image, const std::string& health, std::optional<std::int64_t> expires,
                 const InstallEnv& env) {
  const MacTools& tools = env.tools;
  if (!env.app) throw tw::Error("not running from the Tarnwell app");
  const fs::path app = *env.app;
  const fs::path downloads = image.parent_path();
  if (downloads.empty()) throw tw::Error("update download has no directory");
  // A fresh name for each installation, so that a report left by an earlier one is not taken for
  // this one's.
  const fs::path report = downloads / fmt::format("install-{}.error", tw::uuid_v4());
  const fs::path folder = app.parent_path();
  if (folder.empty()) throw tw::Error("the app has no folder");
  // Must be on the app's own volume, since two directory entries can be exchanged in one step only
  // within a volume.
  const fs::path staged = folder / kStagingName;
  // Read before anything is mounted or copied, so a failure here leaves nothing to clean up.
  const std::string requirement = mac_requirement(app, tools);

  // Stage: mount, copy, always detach once attached.
  try {
    const fs::path mount = make_mount_point(env.temp);
    const auto attached = run_tool(tools.hdiutil, {"attach", "-nobrowse", "-readonly", "-noautoopen", "-mountpoint",
                                                   mount.string(), image.string()});
    if (!attached.ok()) throw tw::Error("cannot open the update disk image");
    // Holds a copy failure back until the image is detached; throwing at once would leave it
    // mounted.
    std::exception_ptr copy_failed;
    try {
      copy_app_from_dmg(mount, staged, tools);
    } catch (...) {
      copy_failed = std::current_exception();
    }
    try {
      run_tool(tools.hdiutil, {"detach", "-quiet", mount.string()});
    } catch (const std::exception&) {
    }
    std::error_code ignored;
    // Removes only an empty folder, so after a failed detach the contents of the mounted image are
    // not touched.
    fs::remove(mount, ignored);
    if (copy_failed) std::rethrow_exception(copy_failed);
  } catch (...) {
    remove_tree(staged);
    throw;
  }

  // Check the staged app.
  try {
    verify_mac_signature(staged, requirement, tools);
    if (!run_tool(tools.spctl, {"--assess", "--type", "execute", staged.string()}).ok())
      throw tw::Error("Gatekeeper refused the new app");
    // Comes after the signature and Gatekeeper checks, so a bundle that fails either keeps its
    // quarantine mark.
    run_tool(tools.xattr, {"-dr", "com.apple.quarantine", staged.string()});
    // Time has passed while the image was copied and checked, so the expiry is tested here too.
    // The expiry millisecond itself already refuses, as in `ReleaseHistory::observe`.
    if (expires && tw::now_ms() >= *expires) throw tw::Error("no fresh release information");
  } catch (...) {
    remove_tree(staged);
    throw;
  }

  // Hand over to launchd.
  const fs::path dot = env.home / ".tarnwell";
  const fs::path script = dot / "self-update.sh";
  const fs::path log = dot / "update.log";
  // Mode 0600 is enough, because bash gets the script as an argument and only reads it.
  tw::write_file_atomic(script, self_update_script(), 0600);
  try {
    // launchd refuses to submit a label that is still loaded. There may be no such job, so the
    // result is ignored.
    run_tool(tools.launchctl_abs, {"remove", std::string(kSelfUpdateLabel)});
  } catch (const std::exception&) {
  }
  // What follows the script path becomes its $1 to $6, so the order here must match the script's
  // first assignments. The job's own label is among them because launchd restarts a submitted job
  // that exits, until the script removes it.
  const auto submitted = run_tool(
      tools.launchctl_abs, {"submit", "-l", std::string(kSelfUpdateLabel), "-o", log.string(), "-e", log.string(), "--",
                            "/bin/bash", script.string(), app.string(), staged.string(), std::string(kDaemonLabel),
                            health, std::string(kSelfUpdateLabel), report.string()});
  if (!submitted.ok()) throw tw::Error("cannot schedule the update");
  return report;
}

// The script exchanges the bundles, restarts the daemon and exchanges them back if the new one
// does not get healthy. Only its `fail` function writes the report that `Updater::watch` polls; a
// rollback that works writes none, and the restarted old version learns of it in `record_ready`.
const std::string& self_update_script() {
  // The health loop makes 60 tries with 0.5 s of sleep and at most 1 s of curl each, so it gives
  // up after roughly 30 to 90 s. Success needs the old process gone, the new one alive and the
  // answer `ok`. After the exchange `$NEW` holds the old version, so the rollback runs that copy's
  // `swap-update`, and the failed bundle ends up as `$APP.bad`.
  static const std::string text =
      "#!/bin/bash\n"
      "# Tarnwell self-update: exchange both bundles and keep the old one until the\n"
      "# new LaunchAgent is healthy. A restarted job can finish a completed exchange.\n"
      "APP=\"$1\"; NEW=\"$2\"; LABEL=\"$3\"; HEALTH=\"$4\"; SELF=\"$5\"; REPORT=\"$6\"\n"
      "MARK=\"$REPORT.ran\"\n"
      "SVC=\"gui/$(id -u)/$LABEL\"\n"
      "fail() {\n"
      "  echo \"$(date) $1\"\n"
      "  printf '%s\\n' \"$1\" >\"$REPORT.tmp\" && mv -f \"$REPORT.tmp\" \"$REPORT\"\n"
      "  launchctl remove \"$SELF\"\n"
      "  exit 1\n"
      "}\n"
      "if [ -e \"$REPORT\" ]; then launchctl remove \"$SELF\"; exit 1; fi\n"
      "original_inode=$(stat -c '%i' \"$APP\") || fail \"cannot identify the installed Tarnwell app\"\n"
      "if [ -e \"$MARK\" ]; then\n"
      "  if [ ! -d \"$NEW\" ]; then launchctl remove \"$SELF\"; exit 0; fi\n"
      "  [ \"$(cat \"$MARK\")\" != \"$original_inode\" ] || fail \"the Tarnwell update was interrupted before "
      "installation\"\n"
      "else\n"
      "  printf '%s\\n' \"$original_inode\" >\"$MARK.tmp\" && mv -f \"$MARK.tmp\" \"$MARK\" ||\n"
      "    fail \"cannot record macOS update progress\"\n"
      "  echo \"$(date) updating $APP\"\n"
      "  \"$APP/Contents/MacOS/tarnwell\" swap-update \"$APP\" \"$NEW\" ||\n"
      "    fail \"macOS did not allow replacing Tarnwell\"\n"
      "fi\n"
      "old_pid=$(launchctl print \"$SVC\" 2>/dev/null | awk '$1 == \"pid\" && $2 == \"=\" { print $3; exit }')\n"
      "if new_pid=$(launchctl kickstart -kp \"$SVC\") && [[ \"$new_pid\" =~ ^[0-9]+$ ]] && [ \"$new_pid\" != "
      "\"$old_pid\" ]; then\n"
      "  for _ in $(seq 1 60); do\n"
      "    if ! kill -0 \"$old_pid\" 2>/dev/null && kill -0 \"$new_pid\" 2>/dev/null &&\n"
      "      [ \"$(curl -fsS -m 1 \"$HEALTH\" 2>/dev/null)\" = ok ]; then\n"
      "      echo \"$(date) updated\"\n"
      "      rm -rf \"$NEW\"\n"
      "      launchctl remove \"$SELF\"\n"
      "      exit 0\n"
      "    fi\n"
      "    sleep 0.5\n"
      "  done\n"
      "fi\n"
      "echo \"$(date) the new version did not start; rolling back\"\n"
      "\"$NEW/Contents/MacOS/tarnwell\" swap-update \"$APP\" \"$NEW\" ||\n"
      "  fail \"cannot restore the previous Tarnwell app\"\n"
      "if rm -rf \"$APP.bad\"; then mv \"$NEW\" \"$APP.bad\"; fi\n"
      "launchctl kickstart -k \"$SVC\" || fail \"cannot restart the previous Tarnwell app\"\n"
      "launchctl remove \"$SELF\"\n";
  return text;
}

}  // namespace tarnwell::update
