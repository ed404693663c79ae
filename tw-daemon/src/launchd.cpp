/*
 * Installs the daemon as a per-user LaunchAgent by driving the macOS command-line tools named in
 * MacTools and reading their output. install builds a bundle beside the installed one, signs and
 * verifies it, and swaps it in by renaming; install_bundle takes a bundle that already exists.
 * Both end in load_agent, which writes the property list, unloads a loaded agent and starts the
 * new one. The functions keep no state of their own between calls: what is installed is read back
 * from launchctl, codesign, plutil and the disk. Most failures are thrown as tw::Error with
 * context, while the lookups that only ask a question turn a failure into "no" or nothing.
 */
#include "tw-daemon/src/launchd.hpp"

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <sstream>

#include "platform/src/run_tool.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw-protocol/src/base/text.hpp"

namespace tarnwell::launchd {

using tw::platform::MacTools;
using tw::platform::run_tool;

namespace {

// Opens the plist element and leaves it open; both renderers append the dictionary and the closing
// tags themselves.
constexpr const char* kPlistHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

fs::path home_dir() {
  const char* h = std::getenv("HOME");
  return h ? fs::path(h) : fs::path("/");
}

std::string path_text(const fs::path& p) { return tw::platform::lossy_utf8(p.native()); }

// install needs a real file to copy, so a failed lookup is thrown here, while app_bundle treats
// the same failure as having no bundle.
fs::path running_executable() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw tw::Error("cannot locate the running binary");
  return p;
}

// A path that does not exist is no error, and a symbolic link is removed without touching its
// target. The thrown text has no path in it, so a caller that wants one adds it as context.
void remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec) throw tw::Error(ec.message());
}

// Looks at the entry itself and not at what it points to, so a dangling link still counts as
// existing and gets cleared or moved aside. A path whose status cannot be read counts as absent.
bool exists_nofollow(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// A minimal but valid icon container: the magic and the total length.
constexpr char kIcon[] = {'i', 'c', 'n', 's', 0, 0, 0, 8};

}  // namespace

std::string service_target() { return fmt::format("gui/{}/{}", ::getuid(), kLabel); }
std::string domain_target() { return fmt::format("gui/{}", ::getuid()); }
fs::path plist_path() { return home_dir() / "Library/LaunchAgents" / fmt::format("{}.plist", kLabel); }

// Works one character at a time on the input, so the ampersands it writes are not escaped again:
// "A&B" becomes "A&amp;B". Invalid UTF-8 goes through lossy_utf8 first, because the result lands
// in a file declared as UTF-8.
std::string xml_escape(std::string_view text) {
  std::string s = tw::platform::lossy_utf8(text);
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out.push_back(c);
  }
  return out;
}

// The program must stay the first entry of ProgramArguments, since installed_program reads it back
// by that index; "serve" is its only argument.
std::string render_agent_plist(const fs::path& data_dir, const fs::path& program, std::string_view bundle_id) {
  std::string out = kPlistHeader;
  out += "<dict>\n";
  out += fmt::format("  <key>Label</key>\n  <string>{}</string>\n", kLabel);
  out += fmt::format("  <key>ProgramArguments</key>\n  <array>\n    <string>{}</string>\n    <string>serve</string>\n  </array>\n",
                     xml_escape(program.native()));
  out += fmt::format("  <key>EnvironmentVariables</key>\n  <dict>\n    <key>TARNWELL_HOME</key>\n    <string>{}</string>\n  </dict>\n",
                     xml_escape(data_dir.native()));
  out += fmt::format("  <key>AssociatedBundleIdentifiers</key>\n  <string>{}</string>\n", bundle_id);
  out += "  <key>RunAtLoad</key>\n  <true/>\n";
  // With KeepAlive launchd starts the daemon again whenever it exits, so ending the process does
  // not stop it; uninstall has to unload the agent. ThrottleInterval keeps successive starts at
  // least 5 seconds apart, which tames a daemon that fails at once.
  out += "  <key>KeepAlive</key>\n  <true/>\n";
  out += "  <key>ThrottleInterval</key>\n  <integer>5</integer>\n";
  out += "  <key>ProcessType</key>\n  <string>Standard</string>\n";
  out += "  <key>StandardOutPath</key>\n  <string>/dev/null</string>\n";
  out += "  <key>StandardErrorPath</key>\n  <string>/dev/null</string>\n";
  out += "</dict>\n</plist>\n";
  return out;
}

std::string render_info_plist() {
  std::string out = kPlistHeader;
  out += "<dict>\n";
  // Writes key and value without escaping, which suits the fixed texts passed below; a value
  // holding "&" or "<" would have to go through xml_escape first.
  auto str = [&](std::string_view k, std::string_view v) { out += fmt::format("  <key>{}</key>\n  <string>{}</string>\n", k, v); };
  str("CFBundleDisplayName", "Tarnwell");
  str("CFBundleExecutable", "tarnwell");
  str("CFBundleIconFile", "AppIcon");
  str("CFBundleIdentifier", kBundleId);
  str("CFBundleName", "Tarnwell");
  str("CFBundlePackageType", "APPL");
  str("CFBundleShortVersionString", TW_VERSION);
  str("CFBundleVersion", TW_VERSION);
  str("LSMinimumSystemVersion", "13.0");
  // Marks the app as an agent without a Dock icon. It is written by hand because the value is a
  // boolean and the helper writes strings only.
  out += "  <key>LSUIElement</key>\n  <true/>\n";
  str("NSAppleEventsUsageDescription", "Tarnwell ajanlarının uygulamaları senin adına kontrol edebilmesi için.");
  out += "</dict>\n</plist>\n";
  return out;
}

// The explicit size matters: the bytes contain zeros and have no terminator, so a view made from
// the pointer alone would have the wrong length.
std::string_view app_icon() { return std::string_view(kIcon, sizeof kIcon); }

// Expects lines such as: 1) HASH "Apple Development: Name". The text after the first ") " is split
// at its first space into hash and quoted name. The closing count line of the listing has no ") "
// and drops out by itself.
std::vector<Identity> parse_identities(std::string_view text) {
  std::vector<Identity> out;
  std::istringstream in{std::string(text)};
  std::string raw;
  while (std::getline(in, raw)) {
    if (raw.find("CSSMERR_") != std::string::npos) continue;
    std::string line(tw::trim_ascii(raw));
    auto p = line.find(") ");
    if (p == std::string::npos) continue;
    std::string_view rest = std::string_view(line).substr(p + 2);
    auto sp = rest.find(' ');
    std::string_view hash = rest.substr(0, sp);
    // Only a full 40-digit fingerprint is taken, as it is later handed to codesign as the
    // identity.
    if (hash.size() != 40) continue;
    bool hexok = true;
    for (char c : hash) hexok = hexok && std::isxdigit(static_cast<unsigned char>(c));
    if (!hexok) continue;
    std::string name = sp == std::string_view::npos ? std::string() : std::string(tw::trim_ascii(rest.substr(sp + 1)));
    if (name.empty() || name[0] != '"') continue;
    auto q = name.find('"', 1);
    // The closing quote at index q leaves q - 1 characters after the opening one: for "ab" in
    // quotes q is 3 and two characters are kept. Without a closing quote the rest of the line is
    // the name.
    out.push_back({std::string(hash), name.substr(1, q == std::string::npos ? std::string::npos : q - 1)});
  }
  return out;
}

// The result is whatever codesign accepts after --sign: the environment's text as given, or a hash
// from the list. A blank variable counts as unset, and a set one is not checked against the list.
std::optional<std::string> choose_identity(const std::optional<std::string>& env_choice,
                                           const std::vector<Identity>& identities,
                                           const std::optional<std::string>& current_signer) {
  if (env_choice) {
    std::string t(tw::trim_ascii(*env_choice));
    if (!t.empty()) return t;
  }
  // Staying with the signer of the installed bundle comes before taking the first match, because a
  // changed signature can cost the user the macOS privacy permissions already granted.
  if (current_signer) {
    for (const auto& id : identities)
      if (id.name == *current_signer) return id.hash;
  }
  // Listing order decides here; neither of the two prefixes is preferred over the other.
  for (const auto& id : identities) {
    if (id.name.starts_with("Apple Development:") || id.name.starts_with("Developer ID Application:")) return id.hash;
  }
  return std::nullopt;
}

// Two failures are told apart: the tool could not be run, which keeps the original error as the
// cause, and the tool ran but exited with a failure, which reports its arguments and error output.
void launchctl(const std::vector<std::string>& args, const MacTools& tools) {
  tw::platform::ToolResult r;
  try {
    r = run_tool(tools.launchctl, args);
  } catch (const tw::Error& e) {
    throw e.context("cannot run launchctl");
  }
  if (!r.ok()) {
    std::string joined;
    for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
    throw tw::errorf("launchctl {} failed: {}", joined, tw::trim_ascii(tw::platform::lossy_utf8(r.err)));
  }
}

// Relies on "launchctl print" succeeding only for a known target. A launchctl that cannot be run
// also gives false, so load_agent then goes on to bootstrap, which throws the actual error.
bool is_loaded(const std::string& target, const MacTools& tools) {
  try {
    return run_tool(tools.launchctl, {"print", target}).ok();
  } catch (const tw::Error&) {
    return false;
  }
}

// Needed because bootout can return before the service is gone. The first check avoids any delay
// when it is already unloaded; the steady clock keeps the limit unaffected by changes of the
// system time.
void wait_unloaded(const std::string& target, const MacTools& tools) {
  auto start = tw::SteadyClock::now();
  if (!is_loaded(target, tools)) return;
  for (;;) {
    if (tw::SteadyClock::now() - start > std::chrono::seconds(15))
      throw tw::errorf("{} is still loaded after {}s; run `launchctl bootout {}` and retry", target, 15, target);
    tw::sleep_for(std::chrono::milliseconds(200));
    if (!is_loaded(target, tools)) return;
  }
}

bool agent_loaded(const MacTools& tools) { return is_loaded(service_target(), tools); }

// Without -k a daemon that is already running is left alone; load_agent passes -k because it wants
// a restart.
void kickstart(const MacTools& tools) { launchctl({"kickstart", service_target()}, tools); }

namespace {
// Format "raw" prints the bare value and "-o -" sends it to standard output, so the file is not
// rewritten. A missing file, a missing key and a plutil that cannot be run all give nothing.
std::optional<std::string> plutil_extract(const MacTools& tools, std::string_view key, const fs::path& file) {
  try {
    auto r = run_tool(tools.plutil, {"-extract", std::string(key), "raw", "-o", "-", file.string()});
    if (!r.ok()) return std::nullopt;
    return std::string(tw::trim_ascii(tw::platform::lossy_utf8(r.out)));
  } catch (const tw::Error&) {
    return std::nullopt;
  }
}
}  // namespace

std::optional<std::string> installed_program(const MacTools& tools) {
  return plutil_extract(tools, "ProgramArguments.0", plist_path());
}

fs::path load_agent(const fs::path& data_dir, const fs::path& program, std::string_view bundle_id,
                    const MacTools& tools) {
  fs::path log = data_dir / "daemon.log";
  std::string plist = render_agent_plist(data_dir, program, bundle_id);
  fs::path pp = plist_path();
  std::error_code ec;
  fs::create_directories(pp.parent_path(), ec);
  if (ec) throw tw::Error(ec.message()).context(fmt::format("cannot create {}", pp.parent_path().string()));
  // The new list is on disk before the old agent is unloaded, so a failed write leaves the running
  // agent as it was.
  tw::write_file_atomic(pp, plist, 0600);
  std::string target = service_target();
  // A label that is still loaded cannot be bootstrapped again, so the old service has to be gone
  // first. A failing bootout is tolerated because wait_unloaded throws if the service really
  // stays.
  if (is_loaded(target, tools)) {
    try {
      launchctl({"bootout", target}, tools);
    } catch (const tw::Error&) {
      // Already on its way out; the wait below decides.
    }
    wait_unloaded(target, tools);
  }
  launchctl({"bootstrap", domain_target(), path_text(pp)}, tools);
  launchctl({"enable", target}, tools);
  // Kills an instance that RunAtLoad may already have started and starts it anew. The returned log
  // path is only computed here; the file is not created.
  launchctl({"kickstart", "-k", target}, tools);
  return log;
}

// The identifier comes from the bundle's own Info.plist, so the agent is associated with the app
// actually on disk; kBundleId stands in when it cannot be read. Nothing is copied or signed.
void install_bundle(const fs::path& data_dir, const fs::path& bundle, const MacTools& tools) {
  std::string id = plutil_extract(tools, "CFBundleIdentifier", bundle / "Contents/Info.plist").value_or(std::string(kBundleId));
  load_agent(data_dir, bundle / "Contents/MacOS/tarnwell", id, tools);
}

std::string install(const fs::path& data_dir, const MacTools& tools, fs::path executable, std::string* warn_out) {
  fs::path app = data_dir / "Tarnwell.app";
  if (executable.empty()) executable = running_executable();

  // Signing identity.
  std::optional<std::string> env_choice;
  if (const char* v = std::getenv(std::string(kSignIdentityVar).c_str())) env_choice = std::string(v);
  // If the listing cannot be obtained the list stays empty, and signing falls back to ad hoc
  // unless the environment names an identity.
  std::vector<Identity> identities;
  try {
    identities = parse_identities(run_tool(tools.security, {"find-identity", "-v", "-p", "codesigning"}).out);
  } catch (const tw::Error&) {
  }
  std::optional<std::string> signer;
  try {
    // codesign prints these details on standard error. The first Authority line names the signing
    // certificate itself and the later ones its issuers, hence the break. With no bundle
    // installed, or an ad hoc signature, there is no such line and signer stays empty.
    auto r = run_tool(tools.codesign, {"-dvv", app.string()});
    std::istringstream in(r.err);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.starts_with("Authority=")) {
        signer = line.substr(10);
        break;
      }
    }
  } catch (const tw::Error&) {
  }
  std::optional<std::string> identity = choose_identity(env_choice, identities, signer);
  if (!identity) {
    std::string w = fmt::format(
        "warning: no Apple Development or Developer ID identity found; signing ad hoc. macOS privacy permissions "
        "(Accessibility, Screen Recording, Full Disk Access) will have to be granted again after every update. Set {} "
        "to pick an identity.\n",
        kSignIdentityVar);
    if (warn_out) *warn_out += w;
    else std::fputs(w.c_str(), stderr);
  }

  // Build the new bundle beside the old one.
  fs::path fresh = data_dir / "Tarnwell.app.new";
  // A run that failed before the swap leaves this directory behind; it is cleared so that no stale
  // file ends up under the new signature.
  if (exists_nofollow(fresh)) {
    try {
      remove_tree(fresh);
    } catch (const tw::Error& e) {
      throw e.context(fmt::format("cannot clear {}", fresh.string()));
    }
  }
  std::error_code ec;
  fs::create_directories(fresh / "Contents/MacOS", ec);
  if (!ec) fs::create_directories(fresh / "Contents/Resources", ec);
  if (ec) throw tw::Error(ec.message()).context(fmt::format("cannot create {}", fresh.string()));
  fs::path exe_copy = fresh / "Contents/MacOS/tarnwell";
  fs::copy_file(executable, exe_copy, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::permissions(exe_copy, static_cast<fs::perms>(0755), ec);
  if (ec) throw tw::Error(ec.message()).context(fmt::format("cannot copy {}", executable.string()));
  tw::write_file_atomic(fresh / "Contents/Info.plist", render_info_plist(), 0644);
  tw::write_file_atomic(fresh / "Contents/Resources/AppIcon.icns", app_icon(), 0644);

  // Sign and verify.
  std::string sign_as = identity.value_or("-");
  // All files must be in place by now, because the signature covers Info.plist and the resources
  // as well as the binary. "-" asks for an ad hoc signature, and --force replaces one the copied
  // binary may already carry.
  tw::platform::ToolResult r;
  try {
    r = run_tool(tools.codesign, {"--force", "--sign", sign_as, "--identifier", std::string(kBundleId), fresh.string()});
  } catch (const tw::Error& e) {
    throw tw::Error("cannot run codesign", e.causes());
  }
  if (!r.ok()) throw tw::errorf("codesign failed: {}", tw::trim_ascii(tw::platform::lossy_utf8(r.err)));
  // Checked before anything installed is touched: if signing or verification fails, the previous
  // bundle stays in place and its agent keeps running.
  r = run_tool(tools.codesign, {"--verify", "--strict", fresh.string()});
  if (!r.ok()) throw tw::errorf("the signed bundle does not verify: {}", tw::trim_ascii(tw::platform::lossy_utf8(r.err)));

  // Swap it in, keeping the previous bundle until the new one is in place.
  fs::path old = app;
  // Turns "Tarnwell.app" into "Tarnwell.app.old". All three names lie in data_dir, so each move is
  // a plain rename within one directory.
  old.replace_extension("app.old");
  if (exists_nofollow(old)) remove_tree(old);
  if (exists_nofollow(app)) {
    fs::rename(app, old, ec);
    if (ec) throw tw::Error(ec.message()).context(fmt::format("cannot move {} aside", app.string()));
  }
  fs::rename(fresh, app, ec);
  if (ec) {
    // A separate error code for the way back, so the message below still tells why the new bundle
    // could not be moved in.
    std::error_code ignored;
    if (exists_nofollow(old)) fs::rename(old, app, ignored);
    throw tw::Error(ec.message()).context(fmt::format("cannot install {}", app.string()));
  }
  // The result is not looked at, since the new bundle is already in place; leftovers are cleared
  // by the next install.
  if (exists_nofollow(old)) fs::remove_all(old, ec);

  // Comes after the swap because the property list names the final path, which must hold the new
  // binary when launchd starts it.
  fs::path log = load_agent(data_dir, app / "Contents/MacOS/tarnwell", kBundleId, tools);
  std::string used = env_choice && !tw::trim_ascii(*env_choice).empty() ? std::string(tw::trim_ascii(*env_choice)) : identity.value_or("ad hoc");
  return fmt::format("Installed {}\n  app:     {}\n  signed:  {}\n  logs:    {}\n", kLabel, app.string(), used, log.string());
}

// Unloads before deleting the property list. An agent that is not loaded and a list that is not
// there are both accepted, so a second call succeeds with the same line.
std::string uninstall(const MacTools& tools) {
  std::string target = service_target();
  if (is_loaded(target, tools)) {
    try {
      launchctl({"bootout", target}, tools);
    } catch (const tw::Error&) {
    }
    wait_unloaded(target, tools);
  }
  fs::path pp = plist_path();
  if (exists_nofollow(pp)) {
    std::error_code ec;
    fs::remove(pp, ec);
    if (ec) throw tw::Error(ec.message()).context(fmt::format("cannot remove {}", pp.string()));
  }
  return fmt::format("Removed {} (the app bundle stays, with its macOS permissions)\n", kLabel);
}

}  // namespace tarnwell::launchd

namespace tarnwell {

namespace fs = std::filesystem;

// Looks at the text of the path only, not at the disk:
// "/Applications/Tarnwell.app/Contents/MacOS/tarnwell" gives "/Applications/Tarnwell.app". The
// comparison is case-sensitive, and a bundle named just ".app" is refused.
std::optional<fs::path> app_bundle_of(const fs::path& exe) {
  fs::path macos = exe.parent_path();
  fs::path contents = macos.parent_path();
  fs::path bundle = contents.parent_path();
  if (exe.filename().empty() || macos.filename() != "MacOS" || contents.filename() != "Contents") return std::nullopt;
  std::string name = bundle.filename().string();
  if (name.size() <= 4 || name.substr(name.size() - 4) != ".app") return std::nullopt;
  return bundle;
}

std::optional<fs::path> app_bundle() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return app_bundle_of(exe);
}

}  // namespace tarnwell
