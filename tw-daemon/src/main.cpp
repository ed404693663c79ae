/*
 * Turns a parsed command line into one action and an exit status. Control passes from `entry`
 * through `run_command` to a subcommand, and failures travel back as exceptions that `entry`
 * prints. The daemon itself runs in `serve_daemon`, on the calling thread or, when launchd started
 * the app bundle, on a second thread while the menu loop holds the calling one. The set-password
 * path takes its store and its prompt as parameters, so the command's logic does not depend on a
 * real database or terminal.
 */
#include "tw-daemon/src/main.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string_view>
#include <thread>

#include "platform/src/grants.hpp"
#include "platform/src/menu.hpp"
#include "tw-daemon/src/auth/auth.hpp"
#include "tw-daemon/src/cli.hpp"
#include "tw-daemon/src/control.hpp"
#include "tw-daemon/src/launch.hpp"
#include "tw-daemon/src/launchd.hpp"
#include "tw-daemon/src/mcp_bridge.hpp"
#include "tw-daemon/src/memory.hpp"
#include "tw-daemon/src/update/bundle.hpp"
#include "tw-daemon/src/logging.hpp"
#include "tw-daemon/src/run.hpp"
#include "tw-daemon/src/store/store.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw-protocol/src/base/log.hpp"
#include "tw-protocol/src/base/runtime.hpp"

namespace tarnwell {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// True when XPC_SERVICE_NAME holds exactly the daemon's label; an unset variable or another job's
// label gives false.
bool launched_by_launchd() {
  const char* name = std::getenv("XPC_SERVICE_NAME");
  return name && std::string_view(name) == launchd::kLabel;
}

void print_out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The panel password in the daemon's database.
class StorePassword : public PasswordTarget {
 public:
  explicit StorePassword(store::Store store) : store_(std::move(store)) {}
  void set_password(const std::string& password) override { auth::set_password(store_, password); }

 private:
  store::Store store_;
};

std::unique_ptr<PasswordTarget> open_password_store(const Paths& paths) {
  // The folder must exist before the database is opened in it, since this command can run before
  // the daemon ever has.
  tw::ensure_private_dir(paths.home);
  return std::make_unique<StorePassword>(store::Store::open((paths.home / "tarnwell.db").string()));
}

void print_permissions(const Paths&) {
  auto reader = tw::platform::system_grants(paths::user_home());
  std::string line = tw::platform::grants_json(tw::platform::read_grants(*reader)) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void run_command(const cli::Cli& cli) {
  using cli::Command;
  // These two never need the data folder resolved first.
  if (cli.command == Command::swap_update) return update::swap_update(cli.installed, cli.staged);
  if (cli.command == Command::mcp) return mcp_bridge::command(cli.read_only, cli.approval_handle, cli.control_socket);

  Paths paths = Paths::resolve();
  switch (cli.command) {
    case Command::none:
      // Without a subcommand, launchd's job and a binary outside an app bundle both become the
      // daemon; a bundle opened any other way goes through `launch::run`.
      if (launched_by_launchd() || !app_bundle()) return serve(paths);
      return launch::run(paths.home, *app_bundle());
    case Command::serve:
      return serve(paths);
    case Command::open:
      control::request_open(paths.home, false);
      print_out("opened\n");
      return;
    case Command::set_password:
      return set_password_command(paths, cli.stdin_password, std::cin, std::cout, open_password_store, terminal_prompt);
    case Command::install:
      return print_out(launchd::install(paths.home));
    case Command::uninstall:
      return print_out(launchd::uninstall());
    case Command::permissions:
      return print_permissions(paths);
    // Both were handled above, before `Paths::resolve`; they are listed so that the switch names
    // them too.
    case Command::swap_update:
    case Command::mcp:
      break;
  }
}

}  // namespace

void serve_daemon(const Paths& paths) {
  logging::setup(paths);
  logging::log_panics();
  memory::tune_allocator();
  // Declared outside the block below because the completion handler writes it by reference and it
  // is read after the runtime is destroyed.
  std::exception_ptr failure;
  {
    tw::Runtime rt;
    // The end of `run`, normal or by exception, is what stops the runtime; `keep_released` loops
    // without end and would not let `rt.run()` return by itself.
    asio::co_spawn(rt.executor(), run(paths), [&](std::exception_ptr e) {
      failure = e;
      rt.stop();
    });
    tw::spawn(rt.executor(), memory::keep_released(), "memory");
    rt.run();
  }
  if (failure) {
    tw::Error err = tw::to_error(failure);
    tw::log::error("tarnwell", "{}", err.report());
    throw err;
  }
}

void serve(const Paths& paths) {
  if (!(launched_by_launchd() && app_bundle())) return serve_daemon(paths);
  // Both flags are written by the daemon thread and read only after `join`, so they need no lock.
  std::exception_ptr failure;
  bool panicked = false;
  std::thread daemon([&] {
    // An exception leaving a thread's body would call std::terminate, so both kinds are caught
    // here and turned into an error on the calling thread after the join.
    try {
      serve_daemon(paths);
    } catch (const tw::Error&) {
      failure = std::current_exception();
    } catch (...) {
      panicked = true;
      tw::log::error("panic", "panicked at daemon thread:\n{}", tw::to_error(std::current_exception()).message());
    }
    // Reached after success and failure alike: it ends `run_menu` below, without which the join
    // would not be reached.
    tw::platform::stop_menu();
  });
  tw::platform::run_menu();
  daemon.join();
  // The details went to the log above, so the caller gets a general message.
  if (panicked) throw tw::Error("daemon stopped unexpectedly");
  if (failure) std::rethrow_exception(failure);
}

// ---------------------------------------------------------------- set-password

std::string read_stdin_password(std::istream& in) {
  std::string line;
  std::getline(in, line);
  // Only a real read error throws; empty input sets other stream bits and gives an empty password.
  if (in.bad()) throw tw::Error("cannot read the password from standard input");
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

std::string terminal_prompt(const std::string& prompt) {
  const tw::Error no_terminal(
      "no terminal to type the password into; run this in Terminal.app, or pipe it in with `--stdin`");
  // Opening /dev/tty instead of using standard input lets the prompt work when input is
  // redirected; O_NOCTTY keeps the open from acquiring a controlling terminal.
  int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) throw no_terminal;
  struct termios saved {};
  if (::tcgetattr(fd, &saved) != 0) {
    ::close(fd);
    throw no_terminal;
  }
  struct termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // ECHONL still echoes the line feed, so the next output starts on a new line although the typed
  // characters stay hidden.
  quiet.c_lflag |= ECHONL;
  [[maybe_unused]] auto w = ::write(fd, prompt.data(), prompt.size());
  ::tcsetattr(fd, TCSAFLUSH, &quiet);
  std::string line;
  bool failed = false;
  for (;;) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    // `n` is tested first because `c` is not set when nothing was read; end of input finishes the
    // line with what was typed so far.
    if (n <= 0 || c == '\n') break;
    line += c;
  }
  ::tcsetattr(fd, TCSAFLUSH, &saved);
  ::close(fd);
  // Thrown only now, after the terminal settings were restored and the descriptor closed.
  if (failed) throw no_terminal;
  while (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

void set_password_command(const Paths& paths, bool from_stdin, std::istream& in, std::ostream& out,
                          const PasswordTargetOpener& open_target, const PasswordPrompt& prompt) {
  // Opened first, so a store that cannot be opened fails before the person types anything.
  auto target = open_target(paths);
  std::string password;
  if (from_stdin) {
    password = read_stdin_password(in);
  } else {
    password = prompt("New panel password: ");
    std::string again = prompt("Repeat: ");
    if (password != again) throw tw::Error("passwords do not match");
  }
  target->set_password(password);
  out << "Password saved. All devices were signed out.\n";
  out.flush();
}

// ---------------------------------------------------------------- entry

int entry(int argc, char** argv) {
  auto parsed = cli::parse(cli::clean_args(argc, argv), std::cout, std::cerr);
  std::cout.flush();
  if (!parsed.cli) return parsed.exit_status;
  try {
    run_command(*parsed.cli);
    return 0;
  } catch (...) {
    // Both output buffers are emptied before the report, so earlier output is not printed after
    // it.
    std::fflush(stdout);
    std::cout.flush();
    std::string report = tw::to_error(std::current_exception()).report();
    std::fwrite(report.data(), 1, report.size(), stderr);
    return 1;
  }
}

}  // namespace tarnwell
