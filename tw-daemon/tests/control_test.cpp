/*
 * Exercises the daemon's control socket end to end: a fixture runs the real listener on a
 * background runtime in the test process, and the tests reach it through the client functions, raw
 * descriptors or a re-executed copy of the test binary. A shell script stands in for the browser
 * and leaves files that show what it was given. The control module keeps process-wide state
 * (started flag, opener, peer uid), so the fixture resets it before and after each test. Tests
 * about timing move a virtual clock, while socket and file effects still arrive in real time on
 * the runtime's threads and have to be waited for.
 */
#include "tw-daemon/src/control.hpp"
#include "tw-daemon/src/mcp_bridge.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "tw-protocol/src/base/log.hpp"

#include "tw-daemon/src/app.hpp"
#include "tw-daemon/src/auth/auth.hpp"
#include "tw-daemon/src/store/store.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw-protocol/src/base/runtime.hpp"

namespace TW_UNIT_ID {

namespace fs = std::filesystem;
namespace control = tarnwell::control;

namespace {

// Returns a connected descriptor that the caller must close, or -1. It makes none of the peer
// checks the library's client makes, so tests can see how the daemon's end behaves alone.
int raw_connect(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The copy stops one byte short of the array and `addr` starts zeroed, so the path stays
  // NUL-terminated; a longer path would be cut.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads what the daemon sends until it closes (at most `max` bytes).
std::string read_until_closed(int fd, size_t max = 64) {
  std::string out;
  char buf[64];
  while (out.size() < max) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // An error ends the loop just like an orderly close, so callers comparing with "" only learn
    // that no bytes came before the end.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Run as a copy of this program: send operation byte "O" raw and exit 0 on
// "+", 2 when the daemon closed without a reply.
[[maybe_unused]] const bool helper_ran = [] {
  const char* path = std::getenv("TW_CONTROL_TEST_SOCKET");
  // This initialiser runs before main. Without the variable it returns false and the tests run as
  // usual; with it the process leaves through _exit and no test starts. Exit codes 3 and 4 mean
  // that connecting or writing failed, which keeps them apart from a refusal (2).
  if (!path) return false;
  int fd = raw_connect(path);
  if (fd < 0) ::_exit(3);
  if (::write(fd, "O", 1) != 1) ::_exit(4);
  ::_exit(read_until_closed(fd) == "+" ? 0 : 2);
}();

class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    control::reset_for_testing();
    // nullopt removes the override, so peers are judged by their real uid.
    control::set_peer_uid_for_testing(std::nullopt);
    // The opener keeps what a browser would see: its arguments, the page it
    // was given (and that page's mode), and the descriptors it inherited.
    tw::write_file_atomic(dir_ / "opener",
                          "#!/bin/sh\n"
                          "d=$(dirname \"$0\")\n"
                          "printf '%s' \"$*\" > \"$d/args\"\n"
                          "f=${1#file://}\n"
                          "stat -c %a \"$f\" > \"$d/mode\"\n"
                          "cp \"$f\" \"$d/page\"\n"
                          "ls /proc/self/fd > \"$d/fds\"\n"
                          "printf '%s' \"$f\" > \"$d/opened\"\n",
                          0700);
    // Its non-zero status is what makes an open request fail; it writes no files.
    tw::write_file_atomic(dir_ / "failing-opener", "#!/bin/sh\nexit 3\n", 0700);
    control::set_opener_for_testing(dir_ / "opener");
    tw::ensure_private_dir(data());
    app_ = std::make_shared<tarnwell::App>();
    app_->auth = std::make_shared<tarnwell::auth::Auth>(
        tarnwell::store::Store::open((dir_ / "tarnwell.db").string()), std::chrono::seconds(86400));
  }
  void TearDown() override {
    // The runtime thread is joined before the globals are reset, so no handler is still running on
    // it while they change.
    stop();
    control::reset_for_testing();
    control::set_opener_for_testing(std::nullopt);
    control::set_peer_uid_for_testing(std::nullopt);
  }
  fs::path data() const { return dir_ / "data"; }
  fs::path sock() const { return data() / "control.sock"; }
  fs::path opened() const { return dir_ / "opened"; }

  // Takes the folder lock and hands it to the listener, then runs the executor on its own thread.
  // It needs a live `rt_`, so after stop() a test must create a new runtime first.
  void start(uint16_t port = 7878) {
    control::start(app_, port, data(), control::lock_data_folder(data()), rt_->executor());
    thread_ = std::thread([this] { rt_->run(); });
  }
  // May be called when nothing was started, and more than once: the joinable() test skips the join
  // and resetting an empty pointer does nothing. TearDown relies on this after tests that stopped
  // early.
  void stop() {
    if (thread_.joinable()) {
      rt_->stop();
      thread_.join();
    }
    rt_.reset();
  }

  // Declared first and so destroyed last: the folder outlives the App, whose database file lies in
  // it, and the runtime.
  tw::TempDir dir_{"ctl"};
  std::shared_ptr<tarnwell::App> app_;
  std::unique_ptr<tw::Runtime> rt_ = std::make_unique<tw::Runtime>(2, 2);
  std::thread thread_;
};

// The address a forwarding page sends the browser to.
std::string forwarded_to(const std::string& page) {
  const std::string mark = "content=\"0;url=";
  const auto at = page.find(mark);
  if (at == std::string::npos) return {};
  const auto from = at + mark.size();
  return page.substr(from, page.find('"', from) - from);
}

TEST_F(ControlTest, OpensThePanelWithAOneTimeTicket) {
  start(4321);
  EXPECT_EQ(control::socket_path(), fs::absolute(sock()));
  EXPECT_EQ(tw::file_mode(sock()), 0600u);
  struct Case {
    bool setup;
    std::string prefix;
  };
  std::string first_ticket;
  for (const Case& c : {Case{false, "http://localhost:4321/#ticket="}, Case{true, "http://localhost:4321/setup#ticket="}}) {
    SCOPED_TRACE(c.prefix);
    // Removes the previous round's marker, so the read below can only succeed if the opener ran
    // again.
    fs::remove(opened());
    control::request_open(data(), c.setup);
    // The opener is given an owner-only page in a private folder of the data
    // folder; the ticket is only inside that page, never on a command line.
    const std::string args = tw::read_file(dir_ / "args");
    const fs::path page = tw::read_file(opened());
    EXPECT_EQ(args, "file://" + page.string());
    EXPECT_EQ(page.parent_path(), fs::absolute(data() / "open"));
    EXPECT_EQ(tw::file_mode(page.parent_path()), 0700u);
    EXPECT_EQ(tw::read_file(dir_ / "mode"), "600\n");
    std::string url = forwarded_to(tw::read_file(dir_ / "page"));
    ASSERT_EQ(url.substr(0, c.prefix.size()), c.prefix);
    std::string ticket = url.substr(c.prefix.size());
    EXPECT_EQ(ticket.size(), 43u);
    EXPECT_EQ(ticket.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
    // In the first round this compares with an empty string; in the second it proves that two
    // requests get different tickets.
    EXPECT_NE(ticket, first_ticket);
    EXPECT_EQ(args.find(ticket), std::string::npos);
    first_ticket = ticket;
    // The opener got the standard streams and nothing else of the daemon
    // (its listening sockets, database, lock); `ls` adds the folder it reads.
    std::istringstream fds(tw::read_file(dir_ / "fds"));
    std::vector<std::string> open;
    for (std::string fd; fds >> fd;) open.push_back(fd);
    EXPECT_LE(open.size(), 4u) << tw::read_file(dir_ / "fds");
    // The count alone could miss a leak: with standard input closed and 7 leaked, `ls` would list
    // 0, 1, 2 and 7, still four entries. Limiting the numbers to 3 catches that.
    for (const auto& fd : open) EXPECT_LE(std::stoi(fd), 3) << tw::read_file(dir_ / "fds");
  }
}

// The page is removed once its ticket is used, and when the ticket's minute
// is over at the latest.
TEST_F(ControlTest, ForwardingPageGoesWithItsTicket) {
  tw::VirtualClock clock;
  start(4321);
  // Removal happens on the runtime's threads after the clock has moved, so this polls in real
  // time, for 5000 steps of 1 ms, before giving up.
  auto gone = [](const fs::path& page) {
    for (int i = 0; i < 5000 && fs::exists(page); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return !fs::exists(page);
  };
  struct Case {
    const char* what;
    bool redeem;
    std::chrono::seconds first, second;
  };
  // The unused page must survive 59 s and be gone at 60 s. The used one is still there right after
  // redeeming, with the clock unmoved, and goes within the next virtual second.
  for (const Case& c : {Case{"unused", false, std::chrono::seconds(59), std::chrono::seconds(1)},
                        Case{"used", true, std::chrono::seconds(0), std::chrono::seconds(1)}}) {
    SCOPED_TRACE(c.what);
    control::request_open(data(), false);
    const fs::path page = tw::read_file(opened());
    ASSERT_TRUE(fs::exists(page));
    const std::string url = forwarded_to(tw::read_file(page));
    // 8 is the length of `#ticket=`, so the rest of the address is the bare ticket.
    const std::string ticket = url.substr(url.find("#ticket=") + 8);
    if (c.redeem) {
      auto* auth = dynamic_cast<tarnwell::auth::Auth*>(app_->auth.get());
      ASSERT_TRUE(auth->redeem(ticket, boost::asio::ip::make_address("127.0.0.1"), std::nullopt).found);
    }
    clock.advance(c.first);
    // Gives the runtime real time to remove the page too early; without the pause the next check
    // could pass before a wrong removal took place.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(fs::exists(page));
    clock.advance(c.second);
    EXPECT_TRUE(gone(page));
  }
}

TEST_F(ControlTest, FailingBrowserClosesWithoutAReply) {
  control::set_opener_for_testing(dir_ / "failing-opener");
  start();
  try {
    control::request_open(data(), false);
    ADD_FAILURE() << "opened";
  } catch (const tw::Error& e) {
    // The client waits for a reply byte, so the daemon closing without one surfaces as a read
    // error and not as the opener's status.
    EXPECT_EQ(e.message(), "unexpected end of file");
  }
}

TEST_F(ControlTest, OpenPanelNeedsARunningApp) {
  try {
    control::open_panel(false);
    ADD_FAILURE();
  } catch (const tw::Error& e) {
    EXPECT_EQ(e.message(), "panel is starting");
  }
  start();
  // Drops the fixture's reference. The listener must not keep the App alive, so the panel now
  // counts as stopped, a different answer from not yet started.
  app_.reset();
  try {
    control::open_panel(false);
    ADD_FAILURE();
  } catch (const tw::Error& e) {
    EXPECT_EQ(e.message(), "panel stopped");
  }
}

TEST_F(ControlTest, MenuActionWarnsWhileStarting) {
  // Accepts each level but stores only warnings, under the mutex because the message is written
  // from a background thread.
  struct Warnings : tw::log::Backend {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> lines;
    bool enabled(tw::log::Level, std::string_view) const override { return true; }
    void write(tw::log::Level level, std::string_view, std::string_view message, const tw::log::Fields&) override {
      std::lock_guard l(mu);
      if (level == tw::log::Level::warn) lines.emplace_back(message);
      cv.notify_all();
    }
  } log;
  tw::log::set_backend(&log);
  control::open_panel_in_background();
  {
    std::unique_lock l(log.mu);
    log.cv.wait(l, [&] { return !log.lines.empty(); });
    EXPECT_EQ(log.lines, std::vector<std::string>{"panel is starting"});
  }
  // `log` is a local, so it must be detached before it goes out of scope or later messages would
  // reach a dead object.
  tw::log::set_backend(nullptr);
  EXPECT_FALSE(fs::exists(opened()));
}

TEST_F(ControlTest, OneDaemonPerDataFolder) {
  start();
  try {
    control::lock_data_folder(data());
    ADD_FAILURE();
  } catch (const tw::Error& e) {
    EXPECT_EQ(e.message(), "control directory is busy");
  }
  try {
    control::start(app_, 1, data(), {}, rt_->executor());
    ADD_FAILURE();
  } catch (const tw::Error& e) {
    EXPECT_EQ(e.message(), "panel already started");
  }
  // Clears the started flag but leaves the first listener running, so the next refusal comes from
  // the folder lock it still holds and not from the flag.
  control::reset_for_testing();
  try {
    control::start(app_, 1, data(), {}, rt_->executor());
    ADD_FAILURE();
  } catch (const tw::Error& e) {
    EXPECT_EQ(e.message(), "control directory is busy");
  }
}

TEST_F(ControlTest, WhatLiesAtTheSocketPath) {
  struct Case {
    const char* what;
    void (*make)(const fs::path& path);
    std::string error;  // empty: starts
  };
  const Case cases[] = {
      {"nothing", [](const fs::path&) {}, ""},
      {"a stale socket",
       [](const fs::path& p) {
         // Binding creates the file and closing the descriptor leaves it behind with nobody
         // listening, as after a crash. Starting must replace such a leftover.
         int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         std::strncpy(addr.sun_path, p.c_str(), sizeof addr.sun_path - 1);
         ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
         ::close(fd);
       },
       ""},
      {"a regular file", [](const fs::path& p) { tw::write_file_atomic(p, "x"); }, "unexpected control.sock file"},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, "unexpected control.sock file"},
      {"a link", [](const fs::path& p) { fs::create_symlink("/nonexistent", p); }, "unexpected control.sock file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a fresh start: the old runtime ends before its folder is wiped, and the
    // control state is reset so that "panel already started" does not hide the error under test.
    stop();
    rt_ = std::make_unique<tw::Runtime>(2, 2);
    control::reset_for_testing();
    fs::remove_all(data());
    tw::ensure_private_dir(data());
    c.make(sock());
    if (c.error.empty()) {
      start();
      control::request_open(data(), false);
      EXPECT_TRUE(fs::exists(opened()));
      fs::remove(opened());
    } else {
      try {
        control::start(app_, 1, data(), {}, rt_->executor());
        ADD_FAILURE();
      } catch (const tw::Error& e) {
        EXPECT_EQ(e.message(), c.error);
      }
    }
  }
}

TEST_F(ControlTest, LiveSocketOfAnotherProcessIsNotTaken) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock().c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening is what separates this from the stale socket: a connection attempt succeeds here, so
  // the path must be left to its owner.
  ASSERT_EQ(::listen(fd, 1), 0);
  try {
    control::start(app_, 1, data(), {}, rt_->executor());
    ADD_FAILURE();
  } catch (const tw::Error& e) {
    EXPECT_EQ(e.message(), "control socket already in use");
  }
  ::close(fd);
}

TEST_F(ControlTest, SilentClientIsDroppedAfterThreeSeconds) {
  tw::VirtualClock clock;
  start();
  // The loop below waits until this count changes, meaning the daemon has armed the connection's
  // deadline. Advancing the clock earlier would move time before the three seconds began.
  int before = control::armed_connections_for_testing();
  int fd = raw_connect(sock());
  ASSERT_GE(fd, 0);
  while (control::armed_connections_for_testing() == before) std::this_thread::yield();
  pollfd p{fd, POLLIN, 0};
  clock.advance(std::chrono::milliseconds(2900));
  EXPECT_EQ(::poll(&p, 1, 50), 0);  // still open
  // 2900 + 200 = 3100 ms passes the 3000 ms limit. The close makes the descriptor readable, so
  // poll returns 1 and the read then finds no bytes.
  clock.advance(std::chrono::milliseconds(200));
  EXPECT_EQ(::poll(&p, 1, 5000), 1);
  EXPECT_EQ(read_until_closed(fd), "");
  ::close(fd);
}

TEST_F(ControlTest, RefusesPeersOfAnotherUserOrProgram) {
  start();
  // Another user: both ends refuse.
  control::set_peer_uid_for_testing(::geteuid() + 1);
  try {
    control::request_open(data(), false);
    ADD_FAILURE();
  } catch (const tw::Error& e) {
    EXPECT_EQ(e.message(), "untrusted control peer");
  }
  // The raw client checks nothing itself, so an empty answer here shows the daemon's own refusal.
  int fd = raw_connect(sock());
  ASSERT_EQ(::write(fd, "O", 1), 1);
  EXPECT_EQ(read_until_closed(fd), "");
  ::close(fd);
  EXPECT_FALSE(fs::exists(opened()));
  control::set_peer_uid_for_testing(std::nullopt);

  // Other programs: a copy of this program with another build identity is refused;
  // an identical copy is served.
  std::string self = tw::read_file("/proc/self/exe");
  // Same bytes under another path, so being served shows that the location of the program does not
  // matter.
  tw::write_file_atomic(dir_ / "same", self, 0700);
  std::string marker = "\x7fTW-BUILD-IDENTITY:";
  // Flips the lowest bit of the byte after each marker found, for example 0x61 to 0x60. The file
  // keeps its length and still runs, but its identity differs.
  for (size_t at = 0; (at = self.find(marker, at)) != std::string::npos; ++at) self[at + marker.size()] ^= 1;
  tw::write_file_atomic(dir_ / "other", self, 0700);
  struct Case {
    const char* exe;
    int status;
  };
  // The refused copy goes first: `opened` is not removed between rounds, so the served copy's file
  // would spoil the check that a refusal opens nothing.
  for (const Case& c : {Case{"other", 2}, Case{"same", 0}}) {
    SCOPED_TRACE(c.exe);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("TW_CONTROL_TEST_SOCKET", sock().c_str(), 1);
      fs::path exe = dir_ / c.exe;
      ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
      ::_exit(5);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.status);
    EXPECT_EQ(fs::exists(opened()), c.status == 0);
  }
}

TEST_F(ControlTest, CredentialExchange) {
  start();
  auto mcp = control::Mcp::connect(sock());
  struct Case {
    std::string method;
    bool allowed;
  };
  const Case cases[] = {
      {"initialize", true}, {"tools/call", true}, {"tools/list", true}, {"ping", true},
      {"agent.list", false}, {"resources/list", false}, {"", false}, {std::string(255, 'a'), false},
      {std::string(256, 'a'), false},  // never sent
      {"tools/call", true},
  };
  // All names go over one connection. A length travels in a single byte, so 255 is the longest
  // that fits and 256 is answered false locally; the last tools/call shows the connection is still
  // in step afterwards.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method.size() > 20 ? std::to_string(c.method.size()) : c.method);
    EXPECT_EQ(mcp.allows(c.method), c.allowed);
  }

  struct Bad {
    const char* what;
    bool wrong_token;
    std::string name;
  };
  for (const Bad& b : {Bad{"wrong token", true, "ping"}, Bad{"invalid UTF-8", false, "\xff\xfe"}}) {
    SCOPED_TRACE(b.what);
    int fd = raw_connect(sock());
    ASSERT_EQ(::write(fd, "M", 1), 1);
    char token[43];
    // A stream may deliver the token in pieces; MSG_WAITALL waits for all 43 bytes.
    ASSERT_EQ(::recv(fd, token, 43, MSG_WAITALL), 43);
    if (b.wrong_token) token[0] ^= 1;
    // A request is one length byte, the 43-byte token and the name, so "ping" takes 1 + 43 + 4 =
    // 48 bytes.
    std::string q(1, static_cast<char>(b.name.size()));
    q += std::string(token, 43) + b.name;
    ASSERT_EQ(::write(fd, q.data(), q.size()), static_cast<ssize_t>(q.size()));
    EXPECT_EQ(read_until_closed(fd), "");
    ::close(fd);
  }
  EXPECT_TRUE(mcp.allows("ping"));  // other connections are unaffected
}

TEST_F(ControlTest, McpBridgeEndsOnItsConfigurationError) {
  start();
  // The bridge is given only the socket path, and reports on the configuration file lying beside
  // that socket.
  tw::write_file_atomic(data() / "config.toml", "session_days = -1\n", 0600);
  try {
    tarnwell::mcp_bridge::command(false, std::nullopt, sock());
    FAIL() << "the bridge ran";
  } catch (const tw::Error& e) {
    EXPECT_EQ(e.message(), "invalid " + (data() / "config.toml").string());
    ASSERT_FALSE(e.causes().empty());
    // Column 16 is where the value starts: `session_days` fills 12 columns, then come a space, the
    // equals sign and another space.
    EXPECT_EQ(e.causes()[0], "invalid value: integer `-1`, expected u32 for key `session_days` at line 1 column 16");
  }
}

// The client gets no error text for a byte the daemon does not know, just the end of the stream.
TEST_F(ControlTest, UnknownOperationIsClosed) {
  start();
  int fd = raw_connect(sock());
  ASSERT_EQ(::write(fd, "X", 1), 1);
  EXPECT_EQ(read_until_closed(fd), "");
  ::close(fd);
}

// Uses no fixture, so nothing listens in the folder. The reason for the failed connection is kept
// as the single cause under the general message.
TEST(ControlClient, NoDaemon) {
  tw::TempDir dir("nod");
  try {
    control::request_open(dir.path(), false);
    ADD_FAILURE();
  } catch (const tw::Error& e) {
    EXPECT_EQ(e.message(), "cannot reach Tarnwell");
    EXPECT_EQ(e.causes().size(), 1u);
  }
}

}  // namespace

}  // namespace TW_UNIT_ID
