/*
 * Replaces an installed app bundle with a staged one by exchanging their two paths. swap_update
 * first checks the shape of the paths and that both are real directories, then finds which bundle
 * the running executable belongs to. That bundle's signature supplies the identity requirement,
 * and both bundles must satisfy it before the exchange, the only step that changes the disk. Every
 * failure is thrown before or by that step, so an error leaves both bundles where they were.
 */
#include "tw-daemon/src/update/bundle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "platform/src/run_tool.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/text.hpp"

namespace tarnwell::update {

using tw::platform::MacTools;
using tw::platform::run_tool;

// A failed tool run and a missing key both give nullopt, which swap_update's comparison treats as
// a wrong identifier. Trimming removes the line break that ends the tool's output.
std::optional<std::string> bundle_id(const fs::path& app, const MacTools& tools) {
  try {
    auto r = run_tool(tools.plutil, {"-extract", "CFBundleIdentifier", "raw", "-o", "-", (app / "Contents/Info.plist").string()});
    if (!r.ok()) return std::nullopt;
    return std::string(tw::trim_ascii(tw::platform::lossy_utf8(r.out)));
  } catch (const tw::Error&) {
    return std::nullopt;
  }
}

// Takes the first line of each kind from the signature report. Matching at the start of the line
// keeps "TeamIdentifier=" from being read as "Identifier="; 15 and 11 are the lengths of those
// prefixes.
std::string developer_requirement(std::string_view report) {
  std::optional<std::string> team, ident;
  std::istringstream in{std::string(report)};
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!team && line.starts_with("TeamIdentifier=")) team = line.substr(15);
    if (!ident && line.starts_with("Identifier=")) ident = line.substr(11);
  }
  if (!team) throw tw::Error("missing signing team");
  if (!ident) throw tw::Error("missing signed bundle identifier");
  // Both values are placed between quotes in the requirement text, so a quote or space in them
  // must not get through. An unsigned team, reported as "not set", fails here because of its
  // space.
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (team->empty()) throw tw::Error("invalid signing team");
  for (char c : *team)
    if (!alnum(c)) throw tw::Error("invalid signing team");
  if (ident->empty()) throw tw::Error("invalid signed bundle identifier");
  for (char c : *ident)
    if (!alnum(c) && c != '.' && c != '-') throw tw::Error("invalid signed bundle identifier");
  // The leading "=" makes codesign read the argument as the requirement itself and not as the name
  // of a file.
  return fmt::format(
      "=anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] exists and certificate "
      "leaf[field.1.2.840.113635.100.6.1.13] exists and certificate leaf[subject.OU] = \"{}\" and identifier \"{}\"",
      *team, *ident);
}

std::string mac_requirement(const fs::path& app, const MacTools& tools) {
  // codesign writes this description to standard error, which is why `err` is parsed and not
  // `out`.
  auto r = run_tool(tools.codesign_abs, {"-dvv", app.string()});
  if (!r.ok()) throw tw::Error("cannot read the running app's signature");
  // The conversion changes the text only if it holds invalid UTF-8, so a difference means the
  // report cannot be read exactly and is refused.
  if (tw::platform::lossy_utf8(r.err) != r.err) throw tw::Error("cannot read the running app's signature");
  return developer_requirement(r.err);
}

void verify_mac_signature(const fs::path& app, const std::string& requirement, const MacTools& tools) {
  auto r = run_tool(tools.codesign_abs, {"--verify", "--strict", "--deep", "-R", requirement, app.string()});
  if (!r.ok()) throw tw::Error("the app does not match the running app's Developer ID identity");
}

void exchange_mac_paths(const fs::path& a, const fs::path& b) {
  // c_str() would end at the NUL, and the system call would then act on a shorter, different path.
  if (a.native().find('\0') != std::string::npos || b.native().find('\0') != std::string::npos)
    throw tw::Error("path contains a NUL byte").context("cannot exchange the macOS app bundles");
#ifdef SYS_renameat2
  // Both names change places in one step, so the installed path is not missing at any moment; both
  // must already exist.
  if (::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), 2 /* RENAME_EXCHANGE */) != 0)
    throw tw::sys_error(errno).context("cannot exchange the macOS app bundles");
#else
  throw tw::Error("atomic exchange is not supported here").context("cannot exchange the macOS app bundles");
#endif
}

namespace {

// Looks only at the text of the paths. The staging bundle must sit beside the installed app under
// one fixed name.
bool shape_ok(const fs::path& installed, const fs::path& staged) {
  const std::string& in = installed.native();
  if (in.empty() || in[0] != '/') return false;
  fs::path name = installed.filename();
  const std::string& n = name.native();
  if (n.empty() || n == "." || n == "..") return false;
  // "x.app" has the extension "app"; ".app" alone has none.
  auto dot = n.rfind('.');
  if (dot == std::string::npos || dot == 0 || n.substr(dot + 1) != "app") return false;
  // Same parent, compared component by component as received.
  auto pa = installed.parent_path(), pb = staged.parent_path();
  if (!std::equal(pa.begin(), pa.end(), pb.begin(), pb.end())) return false;
  return staged.filename().native() == ".Tarnwell.app.new";
}

void require_dir(const fs::path& p) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link to a bundle is refused as well.
  if (::lstat(p.c_str(), &st) != 0) throw tw::sys_error(errno, p.string());
  if (!S_ISDIR(st.st_mode)) throw tw::Error("the update bundles must be directories");
}

}  // namespace

void swap_update(const fs::path& installed, const fs::path& staged, const MacTools& tools, fs::path running) {
  if (!shape_ok(installed, staged)) throw tw::Error("an update must exchange the installed app and its staging bundle");
  require_dir(installed);
  require_dir(staged);

  std::error_code ec;
  if (running.empty()) running = "/proc/self/exe";
  fs::path exe = fs::canonical(running, ec);
  if (ec) throw tw::Error(ec.message()).context("cannot resolve the running executable");
  std::optional<fs::path> reference;
  for (const fs::path& b : {installed, staged}) {
    // `exe` is canonical, so each bundle is resolved before comparing; one that cannot be resolved
    // is passed over.
    fs::path c = fs::canonical(b, ec);
    if (!ec && c / "Contents/MacOS/tarnwell" == exe) {
      reference = b;
      break;
    }
  }
  if (!reference) throw tw::Error("the helper must belong to the installed app or its staging bundle");
  if (bundle_id(*reference, tools) != std::optional<std::string>(std::string(kDistributedBundleId)))
    throw tw::Error("not a distributed Tarnwell app");
  // Reading the signature does not verify it, so the reference bundle is also checked below,
  // against the requirement built from its own report.
  std::string requirement = mac_requirement(*reference, tools);
  verify_mac_signature(installed, requirement, tools);
  verify_mac_signature(staged, requirement, tools);
  exchange_mac_paths(installed, staged);
}

}  // namespace tarnwell::update
