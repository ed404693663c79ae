/*
 * Brings an app bundle from wherever it was started to a running, registered agent. A bundle in a
 * download location is copied to an Applications folder and started from there, and the current
 * process does nothing more. Otherwise run makes sure launchd has this bundle's program, waits for
 * its port on loopback and then requests setup. The hooks supply the listen address, the setup
 * request and the system Applications folder.
 */
#include "tw-daemon/src/launch.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/src/run_tool.hpp"
#include "tw-daemon/src/config.hpp"
#include "tw-daemon/src/control.hpp"
#include "tw-daemon/src/launchd.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/text.hpp"

namespace tarnwell::launch {

using tw::platform::MacTools;
using tw::platform::run_tool;

bool is_downloaded(const fs::path& bundle) {
  std::string p = tw::platform::lossy_utf8(bundle.native());
  return p.starts_with("/Volumes/") || p.find("/AppTranslocation/") != std::string::npos ||
         p.find("/Downloads/") != std::string::npos;
}

// Works on the path text alone, without touching the disk: /Applications/X.app/Contents/MacOS/x
// gives /Applications/X.app.
std::optional<fs::path> bundle_of(const fs::path& executable) {
  fs::path macos = executable.parent_path();
  fs::path contents = macos.parent_path();
  fs::path bundle = contents.parent_path();
  if (macos.filename() != "MacOS" || contents.filename() != "Contents") return std::nullopt;
  if (bundle.extension() != ".app" || bundle.stem().empty()) return std::nullopt;
  return bundle;
}

namespace {

fs::path user_home() {
  const char* h = std::getenv("HOME");
  return h ? fs::path(h) : fs::path("/");
}

bool folder_writable(const fs::path& folder) {
  // Creating a real file tests what the copy will need; the process id keeps two running instances
  // from sharing a probe. A missing folder counts as not writable.
  fs::path probe = folder / fmt::format(".tw-write-test-{}", ::getpid());
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

// A bundle in the Applications folder may be replaced only when it is ours.
bool is_tarnwell_bundle(const fs::path& bundle, const MacTools& tools) {
  // A tool that cannot run, a failed extraction or another identifier all give false, so a bundle
  // that cannot be identified is left in place.
  try {
    auto r = run_tool(tools.plutil, {"-extract", "CFBundleIdentifier", "raw", "-o", "-", (bundle / "Contents/Info.plist").string()});
    if (!r.ok()) return false;
    std::string id(tw::trim_ascii(r.out));
    return id == "ai.kelvane.tarnwell.mac" || id == "ai.kelvane.tarnwell.daemon";
  } catch (const tw::Error&) {
    return false;
  }
}

void move_into_applications(const fs::path& bundle, const Hooks& hooks, const MacTools& tools) {
  fs::path name = bundle.filename();
  // A path ending in a slash has an empty last component, so the name comes from the one before:
  // "/Volumes/T/X.app/" gives "X.app".
  if (name.empty()) name = bundle.parent_path().filename();
  if (name.empty()) throw tw::Error("bundle has no name");
  fs::path folder = folder_writable(hooks.system_applications) ? hooks.system_applications : user_home() / "Applications";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw tw::Error(ec.message()).context(fmt::format("cannot create {}", folder.string()));
  fs::path dest = folder / name;
  // The link itself is examined, not its target, so a dangling link at the destination also counts
  // as occupied.
  if (fs::symlink_status(dest, ec).type() != fs::file_type::not_found) {
    if (!is_tarnwell_bundle(dest, tools))
      throw tw::errorf("{} is not a Tarnwell app; move it away and try again", dest.string()).context(
          fmt::format("cannot replace {}", dest.string()));
    // The old bundle goes first because ditto merges into an existing folder, which would leave
    // stale files among the new ones.
    fs::remove_all(dest, ec);
    if (ec) throw tw::Error(ec.message()).context(fmt::format("cannot replace {}", dest.string()));
  }
  auto r = run_tool(tools.ditto, {bundle.string(), dest.string()});
  if (!r.ok()) throw tw::errorf("cannot copy Tarnwell to {}", dest.string());
  try {
    // Best effort: neither a failed start of the tool nor its exit status stops the installation.
    run_tool(tools.xattr, {"-dr", "com.apple.quarantine", dest.string()});
  } catch (const tw::Error&) {
  }
  try {
    run_tool(tools.open, {"-n", dest.string()});
  } catch (const tw::Error& e) {
    throw tw::Error("cannot start the installed app", e.causes().empty() ? std::vector{e.message()} : e.causes());
  }
}

// The component comparison accepts doubled slashes, so "/a//b" equals "/a/b"; symbolic links are
// not resolved.
bool same_path(const fs::path& a, const fs::path& b) {
  return a.native() == b.native() || std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

Hooks default_hooks() {
  Hooks h;
  h.listen_address = [](const fs::path& data_dir) { return config::Config::load(data_dir / "config.toml").listen; };
  h.request_setup = [](const fs::path& data_dir) { control::request_open(data_dir, true); };
  return h;
}

bool wait_for_port(const std::string& port, std::chrono::milliseconds limit) {
  auto start = tw::SteadyClock::now();
  char* end = nullptr;
  long p = std::strtol(port.c_str(), &end, 10);
  // The whole text must be a number from 1 to 65535; "80x" fails because parsing stops at the x.
  // An invalid port never connects, yet the loop still waits out the limit before returning false.
  bool valid = !port.empty() && *end == '\0' && p > 0 && p < 65536;
  for (;;) {
    if (valid) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd >= 0) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(p));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::close(fd);
        if (rc == 0) return true;
      }
    }
    // Checked after the attempt, so even a zero limit tries once, and the last pause may overrun
    // the limit by up to about 300 ms.
    if (tw::SteadyClock::now() - start >= limit) return false;
    tw::sleep_for(std::chrono::milliseconds(300));
  }
}

void run(const fs::path& data_dir, const fs::path& bundle, const Hooks& hooks, const MacTools& tools) {
  if (is_downloaded(bundle)) {
    move_into_applications(bundle, hooks, tools);
    return;  // the started copy carries on
  }
  fs::path program = bundle / "Contents/MacOS/tarnwell";
  std::optional<std::string> installed = launchd::installed_program(tools);
  // Three cases: this program installed and loaded is just kicked, installed but not loaded is
  // installed again, and a different or absent program is replaced by this bundle.
  if (installed && same_path(*installed, program)) {
    if (launchd::agent_loaded(tools)) {
      try {
        launchd::kickstart(tools);
      } catch (const tw::Error&) {
      }
    } else {
      launchd::install_bundle(data_dir, bundle, tools);
    }
  } else {
    launchd::install_bundle(data_dir, bundle, tools);
  }
  std::string listen = hooks.listen_address(data_dir);
  auto colon = listen.rfind(':');
  std::string port = colon == std::string::npos ? listen : listen.substr(colon + 1);
  // The result is not used: setup is requested after 40 seconds even if nothing answered.
  wait_for_port(port, std::chrono::seconds(40));
  hooks.request_setup(data_dir);
}

}  // namespace tarnwell::launch
