/*
 * Turns the program's arguments into a plain `Cli` value or an exit status, without carrying out
 * the command itself. `clean_args` is meant to run first, on the raw argument vector, and its
 * result goes to `parse`. There the text is checked, the subcommands are declared, and the library
 * fills local variables and flags that are copied into the result. Help, version and errors end
 * early with no `Cli` and a status of 0 or 2.
 */
#include "tw-daemon/src/cli.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <ostream>

#include "tw-daemon/src/paths.hpp"

namespace tarnwell::cli {

std::vector<std::string> clean_args(int argc, char** argv) {
  std::vector<std::string> out;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // `substr` shortens itself for arguments under five characters, so they are compared whole and
    // kept.
    if (a.substr(0, 5) == "-psn_") continue;
    out.emplace_back(a);
  }
  return out;
}

Parsed parse(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  for (const auto& a : args) {
    // The lossy conversion changes only text that is not valid UTF-8, so any difference marks a
    // bad argument. The converted form is printed to keep the message itself valid.
    if (paths::utf8_lossy(a) != a) {
      err << "error: argument is not valid UTF-8: " << paths::utf8_lossy(a) << "\n";
      return {std::nullopt, 2};
    }
  }

  Cli cli;
  CLI::App app("Hand this Mac to Claude Code and Codex, driven from a web panel", "tarnwell");
  app.set_version_flag("-V,--version", std::string("tarnwell ") + TW_VERSION, "Print version");
  // With no subcommand parsing succeeds and `command` stays `none`; the caller has to handle that
  // case.
  app.require_subcommand(0, 1);

  auto* serve = app.add_subcommand("serve", "Run the daemon in the foreground (what launchd runs)");
  auto* open = app.add_subcommand("open", "Open the panel in the default browser");
  auto* set_password = app.add_subcommand("set-password", "Set the panel password (signs every device out)");
  set_password->add_flag("--stdin", cli.stdin_password, "Read the password from stdin instead of prompting");
  auto* install =
      app.add_subcommand("install", "Start at sign-in (macOS: LaunchAgent; Windows: startup entry) and start now");
  auto* uninstall = app.add_subcommand("uninstall", "No longer start at sign-in, and stop the daemon");
  auto* permissions = app.add_subcommand(
      "permissions",
      "Print the macOS privacy grants as a fresh process sees them (JSON). The daemon asks this way: macOS applies "
      "some grants to a running process only after a restart");
  // An empty group name hides the subcommand from the help listing while it still parses.
  permissions->group("");
  auto* swap = app.add_subcommand("swap-update");
  swap->group("");
  std::string installed, staged;
  swap->add_option("INSTALLED", installed)->required();
  swap->add_option("STAGED", staged)->required();
  auto* mcp = app.add_subcommand("mcp",
                                 "Serve the computer tools (apps through the accessibility tree) to an agent over MCP "
                                 "on stdio. The daemon starts this for its agents");
  mcp->group("");
  mcp->add_flag("--read-only", cli.read_only, "Offer only the tools that look (for an agent in read-only mode)");
  std::string approval, socket;
  // The option pointers are kept so that, after parsing, an option that was given can be told from
  // one left out.
  auto* approval_opt = mcp->add_option("--approval-handle", approval, "Credential inherited from the chat that started this bridge");
  auto* socket_opt =
      mcp->add_option("--control-socket", socket, "Explicit daemon socket for CLIs that sanitize the bridge environment");
  auto* help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  std::vector<std::string> help_topics;
  help->add_option("SUBCOMMAND", help_topics);

  // The library's vector overload takes arguments from the back, so they are handed over in
  // reverse; in normal order "mcp --read-only" would be read backwards.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp& e) {
    app.exit(e, out, err);
    return {std::nullopt, 0};
  } catch (const CLI::CallForAllHelp& e) {
    app.exit(e, out, err);
    return {std::nullopt, 0};
  } catch (const CLI::CallForVersion& e) {
    app.exit(e, out, err);
    return {std::nullopt, 0};
  } catch (const CLI::ParseError& e) {
    // The help and version exceptions derive from `ParseError`, so this handler has to stay last
    // or they would end with 2. The library's own exit code is dropped in favour of the fixed one.
    app.exit(e, out, err);
    return {std::nullopt, 2};
  }

  if (help->parsed()) {
    // Each name is looked up inside the one before it, so "help mcp" prints the help of `mcp`, and
    // "help mcp serve" fails because `mcp` has no such subcommand. Without names the program's own
    // help is printed.
    CLI::App* topic = &app;
    for (const auto& name : help_topics) {
      CLI::App* sub = nullptr;
      try {
        sub = topic->get_subcommand(name);
      } catch (const CLI::OptionNotFound&) {
      }
      if (!sub || sub == help) {
        err << "error: unrecognized subcommand '" << name << "'\n";
        return {std::nullopt, 2};
      }
      topic = sub;
    }
    out << topic->help();
    return {std::nullopt, 0};
  }

  // At most one of these holds, as the parser refuses a second subcommand, so their order does not
  // matter.
  if (serve->parsed()) cli.command = Command::serve;
  if (open->parsed()) cli.command = Command::open;
  if (set_password->parsed()) cli.command = Command::set_password;
  if (install->parsed()) cli.command = Command::install;
  if (uninstall->parsed()) cli.command = Command::uninstall;
  if (permissions->parsed()) cli.command = Command::permissions;
  if (swap->parsed()) {
    cli.command = Command::swap_update;
    cli.installed = installed;
    cli.staged = staged;
  }
  if (mcp->parsed()) {
    cli.command = Command::mcp;
    // The value is set only when the option was given, so an absent handle stays none instead of
    // becoming an empty string.
    if (*approval_opt) cli.approval_handle = approval;
    if (*socket_opt) cli.control_socket = socket;
  }
  return {cli, 0};
}

}  // namespace tarnwell::cli
