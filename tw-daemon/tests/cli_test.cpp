/*
 * Checks the command line from raw arguments to the effects of `set-password`, together with a few
 * small helpers for the app bundle, permissions and the X11 socket. Most tests are tables whose
 * rows pair an input with the exact result. Parsing writes to string streams, and the password
 * command gets its input, store and prompt passed in, so no terminal or real database is needed. A
 * fake store writes through a pointer into the record of the run, where the tests see whether the
 * old password was kept.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "platform/src/grants.hpp"
#include "tw-daemon/src/cli.hpp"
#include "tw-daemon/src/launchd.hpp"
#include "tw-daemon/src/main.hpp"
#include "tw-protocol/src/base/error.hpp"

namespace TW_UNIT_ID {

namespace cli = tarnwell::cli;
using cli::Command;

namespace {
// Parses with two separate streams and hands back their text if asked. The strings are assigned,
// not appended to, so a test can use the same one for several calls.
cli::Parsed parse(std::vector<std::string> args, std::string* out = nullptr, std::string* err = nullptr) {
  std::ostringstream o, e;
  auto p = cli::parse(args, o, e);
  if (out) *out = o.str();
  if (err) *err = e.str();
  return p;
}
}  // namespace

// The program name is dropped as well, so the result holds only what the parser should see. The
// underscore is part of the match: "-psn_" goes even with nothing after it, while "-psn" stays and
// is left for the parser to judge.
TEST(CommandLine, ArgumentCleaningDropsEveryPsnArgument) {
  struct Case {
    std::vector<const char*> argv;
    std::vector<std::string> want;
  } cases[] = {
      {{"tarnwell", "-psn_0_1"}, {}},
      {{"tarnwell", "-psn_0_1", "serve"}, {"serve"}},
      {{"tarnwell", "serve", "-psn_0_1"}, {"serve"}},
      {{"tarnwell", "set-password", "-psn_", "--stdin"}, {"set-password", "--stdin"}},
      {{"tarnwell", "-psn"}, {"-psn"}},
  };
  for (auto& c : cases) {
    // The vector has no null pointer after its last entry, unlike the `argv` of `main`, so the
    // count is what limits the reading.
    EXPECT_EQ(cli::clean_args(static_cast<int>(c.argv.size()), const_cast<char**>(c.argv.data())), c.want);
  }
}

// A parse either yields a command or ends at once with an exit status: 0 when help or the version
// was asked for, 2 for a usage error. No arguments at all is not an error but `Command::none`. Too
// few values, extra words and bytes that are not valid UTF-8 are refused.
TEST(CommandLine, ParseTable) {
  struct Case {
    std::vector<std::string> args;
    std::optional<Command> command;  // nullopt: ends at once with `status`
    int status = 0;
  } cases[] = {
      {{}, Command::none},
      {{"serve"}, Command::serve},
      {{"open"}, Command::open},
      {{"set-password"}, Command::set_password},
      {{"install"}, Command::install},
      {{"uninstall"}, Command::uninstall},
      {{"permissions"}, Command::permissions},
      {{"swap-update", "/Applications/Tarnwell.app", "/Applications/.Tarnwell.app.new"}, Command::swap_update},
      {{"mcp"}, Command::mcp},
      {{"--version"}, std::nullopt, 0},
      {{"-V"}, std::nullopt, 0},
      {{"--help"}, std::nullopt, 0},
      {{"help"}, std::nullopt, 0},
      {{"help", "set-password"}, std::nullopt, 0},
      {{"serve", "--help"}, std::nullopt, 0},
      {{"bogus"}, std::nullopt, 2},
      {{"help", "bogus"}, std::nullopt, 2},
      {{"serve", "extra"}, std::nullopt, 2},
      {{"serve", "open"}, std::nullopt, 2},
      {{"--nope"}, std::nullopt, 2},
      {{"swap-update", "/a.app"}, std::nullopt, 2},
      {{"set-password", "--stdin", "extra"}, std::nullopt, 2},
      {{"mcp", "--approval-handle"}, std::nullopt, 2},
      {{"serve\xff"}, std::nullopt, 2},
  };
  for (const auto& c : cases) {
    auto p = parse(c.args);
    std::string shown = c.args.empty() ? "(none)" : c.args[0];
    if (c.command) {
      // This has to be an assertion that stops the test, since the next line reads through
      // `p.cli`.
      ASSERT_TRUE(p.cli) << shown;
      EXPECT_EQ(p.cli->command, *c.command) << shown;
    } else {
      EXPECT_FALSE(p.cli) << shown;
      EXPECT_EQ(p.exit_status, c.status) << shown;
    }
  }
}

TEST(CommandLine, OptionsAndPositionals) {
  auto p = parse({"mcp", "--read-only", "--approval-handle", "h1", "--control-socket", "/tmp/c.sock"});
  ASSERT_TRUE(p.cli);
  EXPECT_TRUE(p.cli->read_only);
  EXPECT_EQ(p.cli->approval_handle, "h1");
  EXPECT_EQ(p.cli->control_socket, std::filesystem::path("/tmp/c.sock"));
  // Options that were not given stay unset instead of holding an empty text, so "not given" can be
  // told from "given as empty".
  p = parse({"mcp"});
  EXPECT_FALSE(p.cli->read_only);
  EXPECT_FALSE(p.cli->approval_handle);
  EXPECT_FALSE(p.cli->control_socket);
  p = parse({"swap-update", "/A/Tarnwell.app", "/A/.Tarnwell.app.new"});
  EXPECT_EQ(p.cli->installed, "/A/Tarnwell.app");
  EXPECT_EQ(p.cli->staged, "/A/.Tarnwell.app.new");
  EXPECT_TRUE(parse({"set-password", "--stdin"}).cli->stdin_password);
  EXPECT_FALSE(parse({"set-password"}).cli->stdin_password);
}

TEST(CommandLine, HelpListsVisibleSubcommandsInOrderAndHidesTheRest) {
  std::string out;
  parse({"--help"}, &out);
  EXPECT_NE(out.find("Hand this Mac to Claude Code and Codex, driven from a web panel"), std::string::npos);
  // Each name must be found further on than the one before, which checks the order. The two spaces
  // in front and the one behind keep a name from matching inside a longer word.
  size_t last = 0;
  for (const char* name : {"serve", "open", "set-password", "install", "uninstall"}) {
    size_t at = out.find(std::string("  ") + name + " ");
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_GT(at, last) << name;
    last = at;
  }
  // The search covers the whole help text, so using one of these words in another command's
  // description would fail here too.
  for (const char* hidden : {"permissions", "swap-update", "mcp"}) EXPECT_EQ(out.find(hidden), std::string::npos);
  parse({"--version"}, &out);
  EXPECT_EQ(out, "tarnwell 1.0.0\n");
}

// ---------------------------------------------------------------- set-password

namespace {
// The command owns the store through a `unique_ptr`, so the store is gone by the time a test
// looks. Writing through the pointer keeps the result in the caller's record, which must outlive
// the store.
struct FakeStore final : tarnwell::PasswordTarget {
  std::string* stored;
  explicit FakeStore(std::string* s) : stored(s) {}
  // Stands in for the panel's password rule: at least 10 characters.
  void set_password(const std::string& password) override {
    // Thrown before the assignment, so a refused password leaves the old one in place.
    if (password.size() < 10) throw tw::Error("password must be at least 10 characters");
    *stored = password;
  }
};

struct SetPasswordRun {
  std::string stored = "old password";
  std::string out;
  std::optional<std::string> error;
  int prompts = 0;
};

// Runs the command once and records what was stored, printed, asked and reported. `answers` are
// the replies to the prompts in order; asking beyond them fails like a missing terminal. Only
// `tw::Error` is caught, so an exception of another type fails the test.
SetPasswordRun run_set_password(bool from_stdin, const std::string& input, std::vector<std::string> answers = {},
                                bool store_fails = false) {
  SetPasswordRun run;
  std::istringstream in(input);
  std::ostringstream out;
  auto opener = [&](const tarnwell::Paths&) -> std::unique_ptr<tarnwell::PasswordTarget> {
    if (store_fails) throw tw::Error("cannot open /x/tarnwell.db");
    return std::make_unique<FakeStore>(&run.stored);
  };
  auto prompt = [&](const std::string&) -> std::string {
    // Checked before counting, so `prompts` holds the number of answered prompts and stays 0 when
    // there are no answers.
    if (run.prompts >= static_cast<int>(answers.size()))
      throw tw::Error("no terminal to type the password into; run this in Terminal.app, or pipe it in with `--stdin`");
    return answers[run.prompts++];
  };
  try {
    tarnwell::set_password_command(tarnwell::Paths{"/x"}, from_stdin, in, out, opener, prompt);
  } catch (const tw::Error& e) {
    run.error = e.message();
  }
  run.out = out.str();
  return run;
}
}  // namespace

// Only the first line counts. Its line end goes, along with all carriage returns before it, but
// spaces stay: "trailing crs\r\r\n" becomes "trailing crs", while "  spaced out  " keeps its
// blanks. Empty input is not a special case; it reaches the store as an empty password and is
// refused there by the length rule.
TEST(SetPassword, StdinLineRules) {
  struct Case {
    std::string input;
    std::optional<std::string> stored;  // nullopt: refused, the old one kept
  } cases[] = {
      {"correct horse\r\n", "correct horse"},
      {"  spaced out  \n", "  spaced out  "},
      {"no newline at all", "no newline at all"},
      {"first line here\nsecond line\n", "first line here"},
      {"trailing crs\r\r\n", "trailing crs"},
      {"\n", std::nullopt},
      {"", std::nullopt},
      {"short\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto run = run_set_password(true, c.input);
    if (c.stored) {
      // The message after `<<` is evaluated only if the check fails, that is, when `run.error`
      // holds a value, so reading it there is valid.
      EXPECT_FALSE(run.error) << c.input << ": " << *run.error;
      EXPECT_EQ(run.stored, *c.stored);
      EXPECT_EQ(run.out, "Password saved. All devices were signed out.\n");
    } else {
      EXPECT_EQ(run.error, "password must be at least 10 characters") << c.input;
      EXPECT_EQ(run.stored, "old password");
      EXPECT_EQ(run.out, "");
    }
  }
}

TEST(SetPassword, PromptsTwiceAndStopsEarlyOnFailures) {
  auto ok = run_set_password(false, "", {"a long password", "a long password"});
  EXPECT_EQ(ok.stored, "a long password");
  EXPECT_EQ(ok.prompts, 2);

  // The two answers differ in the last letter only and are both long enough, so it is the
  // comparison that stops the command and not the length rule.
  auto differ = run_set_password(false, "", {"a long password", "a long passwore"});
  EXPECT_EQ(differ.error, "passwords do not match");
  EXPECT_EQ(differ.stored, "old password");

  auto no_tty = run_set_password(false, "");
  EXPECT_EQ(no_tty.error,
            "no terminal to type the password into; run this in Terminal.app, or pipe it in with `--stdin`");
  EXPECT_EQ(no_tty.stored, "old password");

  // The store is opened before anything is read or asked.
  auto bad_store = run_set_password(false, "", {"a long password", "a long password"}, true);
  EXPECT_EQ(bad_store.error, "cannot open /x/tarnwell.db");
  EXPECT_EQ(bad_store.prompts, 0);
}

// ---------------------------------------------------------------- small pieces

TEST(AppBundle, RecognisesOnlyTheBundleLayout) {
  // The folder above Contents/MacOS must end in exactly ".app", in lower case, with a name in
  // front of it. So "Tarnwell.App", a bare ".app" and the staged "Tarnwell.app.new" form are no
  // bundles, and neither is a program under Contents/Resources.
  struct Case {
    const char* exe;
    std::optional<std::string> want;
  } cases[] = {
      {"/Applications/Tarnwell.app/Contents/MacOS/tarnwell", "/Applications/Tarnwell.app"},
      {"/x/.Tarnwell.app.new/Contents/MacOS/tarnwell", std::nullopt},
      {"/x/Tarnwell.App/Contents/MacOS/tarnwell", std::nullopt},
      {"/x/.app/Contents/MacOS/tarnwell", std::nullopt},
      {"/usr/local/bin/tarnwell", std::nullopt},
      {"/x/T.app/Contents/Resources/tarnwell", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = tarnwell::app_bundle_of(c.exe);
    EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, c.want) << c.exe;
  }
}

TEST(Permissions, CompactJsonWithTheThreeKeysInOrder) {
  EXPECT_EQ(tw::platform::grants_json({true, false, true}),
            R"({"accessibility":true,"screen_recording":false,"full_disk_access":true})");
  // Gives fixed answers in place of the system's. They are the reverse of the values above, so the
  // two checks together see each key once as true and once as false.
  struct Fixed final : tw::platform::GrantReader {
    bool accessibility() const override { return false; }
    bool screen_recording() const override { return true; }
    bool full_disk_access() const override { return false; }
  };
  auto g = tw::platform::read_grants(Fixed{});
  EXPECT_EQ(tw::platform::grants_json(g),
            R"({"accessibility":false,"screen_recording":true,"full_disk_access":false})");
}

// The socket number is the digits after the colon, and a screen part such as ".1" is dropped:
// ":12.1" gives X12. An empty path means that there is no local socket, because the display names
// another host, has no number or has other characters after it.
TEST(Permissions, X11SocketForLocalDisplaysOnly) {
  struct Case {
    const char* display;
    const char* want;
  } cases[] = {
      {":0", "/tmp/.X11-unix/X0"}, {":12.1", "/tmp/.X11-unix/X12"}, {"unix:3", "/tmp/.X11-unix/X3"},
      {"host:0", ""},              {":", ""},                       {":0x", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(tw::platform::x11_socket(c.display).string(), c.want) << c.display;
}

}  // namespace TW_UNIT_ID
