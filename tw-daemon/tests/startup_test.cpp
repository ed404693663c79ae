/*
 * Runs the daemon inside the test process on a temporary home, waits until it serves, stops it
 * with a real signal, and judges it by what it leaves behind: log lines, files and their modes,
 * database settings, and the text from result(). An empty result means a normal stop; a refused
 * start gives its error text there. The fixture points the process-wide keychain root, browser
 * opener and log backend at test doubles before each test and puts them back afterwards. Control
 * state is process-wide too, so tests that start one daemon after another reset it in between.
 */
#include "tw-daemon/src/startup.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <future>
#include <mutex>
#include <thread>

#include "platform/src/keychain.hpp"
#include "tw-daemon/src/app.hpp"
#include "tw-daemon/src/control.hpp"
#include "tw-daemon/src/store/store.hpp"
#include "tw-daemon/tests/daemon_fixture.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw-protocol/src/base/log.hpp"
#include "tw-protocol/src/base/runtime.hpp"

namespace TW_UNIT_ID {

namespace fs = std::filesystem;
namespace startup = tarnwell::startup;
namespace control = tarnwell::control;

namespace {

// Keeps the text of each message and drops the level and fields. The mutex is needed because the
// daemon may log from its own threads while a test is searching.
struct Lines : tw::log::Backend {
  std::mutex mu;
  std::vector<std::string> lines;
  bool enabled(tw::log::Level, std::string_view) const override { return true; }
  void write(tw::log::Level, std::string_view, std::string_view message, const tw::log::Fields&) override {
    std::lock_guard l(mu);
    lines.emplace_back(message);
  }
  // Compares whole messages, not parts of them. Lines pile up for the length of a test, so a line
  // logged by an earlier daemon still counts; a check that something was not logged has to come
  // before the start that logs it.
  bool has(std::string_view line) {
    std::lock_guard l(mu);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
};

using tarnwell_test::Daemon;

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    control::reset_for_testing();
    tw::platform::keychain::set_root_for_testing(dir_ / "keychain");
    // The opener is given a page that forwards the browser to the panel; it
    // keeps the address the page forwards to.
    tw::write_file_atomic(dir_ / "opener",
                          "#!/bin/sh\nsed -n 's/.*content=\"0;url=\\([^\"]*\\)\".*/\\1/p' \"${1#file://}\" | tr -d '\\n' > "
                          "\"$(dirname \"$0\")/opened\"\n",
                          0700);
    // The script strips the newline, so the file holds the forwarded address and nothing else,
    // which the length check on the ticket relies on.
    control::set_opener_for_testing(dir_ / "opener");
    tw::ensure_private_dir(home());
    tw::log::set_backend(&log_);
  }
  void TearDown() override {
    // Comes before log_ is destroyed, otherwise the logger would keep a dangling pointer to it.
    tw::log::set_backend(nullptr);
    control::reset_for_testing();
    control::set_opener_for_testing(std::nullopt);
    tw::platform::keychain::set_root_for_testing(std::nullopt);
  }
  fs::path home() const { return dir_ / "data"; }
  std::string setting(const std::string& key) {
    return tarnwell::store::Store::open((home() / "tarnwell.db").string()).setting(key).value_or("<none>");
  }

  tw::TempDir dir_{"start"};
  Lines log_;
};

TEST_F(StartupTest, ServesOpensThePanelAndStopsOnSigterm) {
  std::string first_start;
  {
    Daemon d(home(), "127.0.0.1:0");
    // Port 0 lets the system choose, so the real port has to be asked for; 0 here would mean that
    // the daemon did not get to serving.
    unsigned short port = d.serving();
    ASSERT_NE(port, 0);
    // The logged address is the configured one, still with port 0, while the panel address below
    // carries the port actually bound.
    EXPECT_TRUE(log_.has("tarnwell 1.0.0 listening on http://127.0.0.1:0"));
    EXPECT_TRUE(log_.has("no panel password set; run `tarnwell set-password` before signing in"));
    EXPECT_EQ(tw::file_mode(home() / "control.sock"), 0600u);

    control::request_open(home(), false);
    // Read straight after the request, so request_open() has to return only once the opener has
    // finished writing.
    std::string url = tw::read_file(dir_ / "opened");
    std::string prefix = fmt::format("http://localhost:{}/#ticket=", port);
    ASSERT_EQ(url.substr(0, prefix.size()), prefix);
    EXPECT_EQ(url.size() - prefix.size(), 43u);

    // A second daemon on the same folder stops before it touches the database.
    auto db_before = tw::read_file(home() / "tarnwell.db");
    // In WAL mode SQLite puts new writes in this side file first, so an unchanged main file alone
    // would not prove that the second daemon wrote nothing. An absent file compares as empty.
    auto wal_before = fs::exists(home() / "tarnwell.db-wal") ? tw::read_file(home() / "tarnwell.db-wal") : "";
    {
      Daemon second(home(), "127.0.0.1:0");
      EXPECT_EQ(second.result(), "control directory is busy");
    }
    EXPECT_EQ(tw::read_file(home() / "tarnwell.db"), db_before);
    EXPECT_EQ(fs::exists(home() / "tarnwell.db-wal") ? tw::read_file(home() / "tarnwell.db-wal") : "", wal_before);

    ::raise(SIGTERM);
    EXPECT_EQ(d.result(), "");
    EXPECT_TRUE(log_.has("stopping provider processes"));
  }
  first_start = setting("devices.keys_required_after");
  EXPECT_NE(first_start, "<none>");

  // A later start keeps the first device-key start time and rebinds the leftover socket.
  control::reset_for_testing();
  {
    Daemon d(home(), "127.0.0.1:0");
    ASSERT_NE(d.serving(), 0);
    ::raise(SIGINT);
    EXPECT_EQ(d.result(), "");
  }
  EXPECT_EQ(setting("devices.keys_required_after"), first_start);
}

TEST_F(StartupTest, ListenAddressRules) {
  struct Case {
    std::string listen;
    std::string error;  // empty: serves
    bool warned;
  };
  const Case cases[] = {
      {"0.0.0.0:0", "", true},
      {"127.0.0.2:0", "", false},
      {"localhost:7878", "invalid listen address localhost:7878", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen);
    control::reset_for_testing();
    {
      Daemon d(home(), c.listen);
      if (c.error.empty()) {
        // The signal is raised only for a daemon that serves. A refused one has already ended with
        // its error, and a SIGTERM that nobody handles would end the test process.
        ASSERT_NE(d.serving(), 0);
        ::raise(SIGTERM);
      }
      EXPECT_EQ(d.result(), c.error);
    }
    // The log is shared by all cases, but the message names the address, so a warning from one
    // case cannot satisfy another.
    EXPECT_EQ(log_.has(fmt::format("listening on {}, which is not loopback; prefer a tunnel in front of 127.0.0.1",
                                   c.listen)),
              c.warned);
  }
}

TEST_F(StartupTest, PushGatewayOnlyForAConfiguredAddress) {
  const std::vector<std::string> push_words = {"push", "live_activity", "live_computer", "live_sealed", "seal_v2"};
  // std::search wants the five words next to each other and in this order; a word put between them
  // makes this false.
  auto has_push_words = [&](const tarnwell::ServerInfo& info) {
    return std::search(info.features.begin(), info.features.end(), push_words.begin(), push_words.end()) !=
           info.features.end();
  };

  // Blank: no key, no push words, no sender key.
  {
    Daemon d(home(), "127.0.0.1:0", " \t ");
    ASSERT_NE(d.serving(), 0);
    EXPECT_FALSE(has_push_words(d.info()));
    EXPECT_FALSE(d.info().push_sender_key);
    ::raise(SIGTERM);
    EXPECT_EQ(d.result(), "");
  }
  EXPECT_FALSE(fs::exists(home() / "push_key"));
  EXPECT_FALSE(log_.has("push notifications enabled"));

  // Not https: start-up stops before any key is made.
  control::reset_for_testing();
  {
    Daemon d(home(), "127.0.0.1:0", "http://push.example");
    EXPECT_EQ(d.result(), "push_gateway_url must be an https address");
  }
  EXPECT_FALSE(fs::exists(home() / "push_key"));

  // Configured: the key is made and kept, the line logged, the words offered.
  control::reset_for_testing();
  {
    // The spaces around the address and the slash at its end are accepted.
    Daemon d(home(), "127.0.0.1:0", "  https://push.example/  ");
    ASSERT_NE(d.serving(), 0);
    EXPECT_TRUE(log_.has("push notifications enabled"));
    const tarnwell::ServerInfo info = d.info();
    EXPECT_TRUE(has_push_words(info));
    ASSERT_TRUE(info.push_sender_key);
    EXPECT_EQ(info.push_sender_key->size(), 44u);
    ::raise(SIGTERM);
    EXPECT_EQ(d.result(), "");
  }
  // Read after the daemon has stopped, which shows that the key outlives the run.
  const std::string seed = tw::read_file(home() / "push_key");
  EXPECT_EQ(seed.size(), 64u);
  EXPECT_EQ(tw::file_mode(home() / "push_key"), 0600u);
}

}  // namespace

}  // namespace TW_UNIT_ID
