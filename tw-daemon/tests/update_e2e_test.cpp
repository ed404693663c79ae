// Self-update end to end with real processes: the release server, the launchd
// stand-in supervising `tarnwell-e2e-1.0.0` as the LaunchAgent of a temporary
// home, and `tarnwell-e2e-1.0.1` in the signed disk image. The panel asks for
// the check; the daemon downloads, stages and submits the self-update job,
// which swaps the bundles with `swap-update`, restarts the agent and waits
// for its health answer, or rolls back.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "tw-daemon/tests/curl_client.hpp"
#include "tw-daemon/tests/launchd_standin_peer.hpp"
#include "tw-daemon/tests/release_server_peer.hpp"
#include "tw-daemon/tests/served_daemon.hpp"
#include "tw-daemon/tests/test_env.hpp"
#include "tw-daemon/tests/update_standins.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw-protocol/src/push_crypto.hpp"

namespace TW_UNIT_ID {

namespace {

namespace fs = std::filesystem;
namespace crypto = tw_protocol::push::crypto;
using nlohmann::json;
using tarnwell::testing::quote;
using tarnwell::testing::ScopedEnv;
using namespace std::chrono_literals;

const fs::path kBin = fs::path(TW_BINARY_DIR) / "bin";
const fs::path kGenerated = fs::path(TW_BINARY_DIR) / "generated";
const char kJob[] = "ai.kelvane.tarnwell.selfupdate";
const char kPassword[] = "an update test password";

crypto::Key seed(std::uint8_t b) {
  crypto::Key k{};
  k.fill(b);
  return k;
}

bool same_file(const fs::path& a, const fs::path& b) {
  try {
    return tw::read_file(a) == tw::read_file(b);
  } catch (const std::exception&) {
    return false;
  }
}

// How one run is set up.
struct Options {
  std::string host = "127.0.0.1";  // of `listen`
  std::string new_exe;             // the image's executable text; the real 1.0.1 when empty
  std::string job_curl;            // a curl for the self-update job's PATH (with a quick sleep)
};

// A temporary home with the installed app in Applications and its
// LaunchAgent, the release server, and the launchd stand-in running the app.
struct World {
  tw::TempDir root{"tw-e2e"};
  fs::path home = root / "h";
  fs::path data = home / ".tarnwell";
  fs::path app = home / "Applications/Tarnwell.app";
  fs::path exe = app / "Contents/MacOS/tarnwell";
  fs::path staged = home / "Applications/.Tarnwell.app.new";
  fs::path bad = home / "Applications/Tarnwell.app.bad";
  fs::path image = root / "Tarnwell-1.0.1.dmg";
  tarnwell::testing::ReleaseServer server{
      {"--cert", (kGenerated / "release-cert.pem").string(), "--key", (kGenerated / "release-key.pem").string()}};
  crypto::SigningKey signer{seed(7)};
  unsigned short port = tarnwell::testing::free_port();
  Options opts;
  std::unique_ptr<ScopedEnv> env_home, env_data, env_socket;
  std::unique_ptr<tarnwell::testing::LaunchdStandin> launchd;

  explicit World(Options o) : opts(std::move(o)) {
    fs::create_directories(data);
    fs::create_directories(home / "Library/LaunchAgents");
    tarnwell::testing::make_bundle(app, {.exe_from = kBin / "tarnwell-e2e-1.0.0"});
    tw::write_file_atomic(home / "Library/LaunchAgents/com.tarnwell.daemon.plist",
                          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                          "<key>Label</key><string>com.tarnwell.daemon</string>"
                          "<key>ProgramArguments</key><array><string>" + exe.string() +
                              "</string><string>serve</string></array></dict></plist>\n");
    const std::string listen = opts.host == "127.0.0.1" ? "127.0.0.1:" + std::to_string(port)
                                                          : "[" + opts.host + "]:" + std::to_string(port);
    tw::write_file_atomic(data / "config.toml",
                          "listen = \"" + listen + "\"\nupdate_url = \"" + server.url("/m.json") +
                              "\"\nupdate_key = \"" + crypto::encode_b64(crypto::bytes(signer.public_key())) + "\"\n",
                          0600);
    // The disk image: the new app, signed by the same team.
    const fs::path content = root / "image";
    if (opts.new_exe.empty())
      tarnwell::testing::make_bundle(content / "Tarnwell.app", {.version = "1.0.1", .exe_from = kBin / "tarnwell-e2e-1.0.1"});
    else
      tarnwell::testing::make_bundle(content / "Tarnwell.app", {.version = "1.0.1", .exe_text = opts.new_exe});
    tarnwell::testing::make_image(content, image);

    // The job's (and the daemon's) PATH: the stand-ins, and for the failure
    // cases a quick `sleep` and the given curl in front.
    std::string path = tarnwell::testing::standins_dir().string() + ":" + std::getenv("PATH");
    if (!opts.job_curl.empty()) {
      const fs::path quick = root / "quick";
      fs::create_directories(quick);
      fs::create_symlink("/bin/true", quick / "sleep");
      tw::write_file_atomic(quick / "curl", "#!/bin/sh\n" + opts.job_curl, 0755);
      path = quick.string() + ":" + path;
    }
    env_home = std::make_unique<ScopedEnv>("HOME", home.string());
    env_data = std::make_unique<ScopedEnv>("TARNWELL_HOME", std::nullopt);
    env_socket = std::make_unique<ScopedEnv>("TW_LAUNCHD_SOCKET", (root / "launchd.sock").string());
    const std::string set = tw_agent_test::run_command("printf '%s\\n' " + quote(kPassword) + " | " +
                                                       quote(exe.string()) + " set-password --stdin 2>&1");
    EXPECT_NE(set.find("Password saved"), std::string::npos) << set;
    {
      // Only launchd's children see this PATH; the test's own curl stays the real one.
      ScopedEnv env_path("PATH", path);
      launchd = std::make_unique<tarnwell::testing::LaunchdStandin>((root / "launchd.sock").string(),
                                                                   std::vector<std::string>{exe.string(), "serve"});
    }
    EXPECT_TRUE(launchd->up());
    EXPECT_TRUE(healthy(30s)) << "the installed daemon did not start";
  }
  ~World() {
    launchd.reset();
    env_socket.reset();
    env_data.reset();
    env_home.reset();
  }

  std::string base() const {
    return opts.host == "127.0.0.1" ? "http://127.0.0.1:" + std::to_string(port)
                                    : "http://[" + opts.host + "]:" + std::to_string(port);
  }
  bool healthy(std::chrono::seconds patience) {
    const auto until = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < until) {
      const std::string got =
          tw_agent_test::run_command("curl -gfsS -m 1 " + quote(base() + "/api/health") + " 2>/dev/null");
      if (got == "ok" || got == "ok\n") return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  // The manifest of `version` with the image as its installer, signed (or
  // signed and then altered when `tamper`).
  void publish(const std::string& version, bool installer = true, bool tamper = false) {
    json m = {{"version", version}, {"released_at", "today"}};
    if (installer) {
      server.command({{"op", "serve"}, {"path", "/Tarnwell.dmg"}, {"file", image.string()}});
      const std::string bytes = tw::read_file(image);
      m["mac"] = {{"url", server.url("/Tarnwell.dmg")},
                  {"sha256", crypto::hex(crypto::bytes(crypto::sha256(bytes)))},
                  {"size", bytes.size()}};
    }
    const std::string body = m.dump();
    const std::string signature = crypto::encode_b64(crypto::bytes(signer.sign("tarnwell-update-v1\n" + body)));
    std::string served = body;
    if (tamper) served.replace(served.find("today"), 5, "later");
    server.serve("/m.json", served);
    server.serve("/m.json.sig", signature);
  }
  std::string login() {
    auto r = tarnwell::testing::curl("-g -X POST -H " + quote("Origin: " + base()) +
                                     " -H 'Content-Type: application/json' --data " +
                                     quote(std::string("{\"password\":\"") + kPassword + "\"}") + " " +
                                     quote(base() + "/api/auth/login"));
    EXPECT_EQ(r.status, 204) << r.body;
    const std::string cookie = r.header("set-cookie");
    return cookie.substr(0, cookie.find(';'));
  }
  // POST /api/update/check: the updater's state it answers.
  json check() {
    const std::string cookie = login();
    auto r = tarnwell::testing::curl("-g -X POST -H " + quote("Origin: " + base()) + " -H " +
                                     quote("Cookie: " + cookie) + " -H 'Content-Type: application/json' --data '{}' " +
                                     quote(base() + "/api/update/check"));
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  // The running daemon's update state, from the setup status.
  json state() {
    const std::string cookie = login();
    auto r = tarnwell::testing::curl("-g -H " + quote("Cookie: " + cookie) + " " + quote(base() + "/api/setup/status"));
    EXPECT_EQ(r.status, 200) << r.body;
    const json s = json::parse(r.body, nullptr, false);
    return s.is_object() ? s.value("update", json()) : json();
  }
  bool job_submitted() { return launchd->status()["jobs"].contains(kJob); }
  std::string update_log() {
    try {
      return tw::read_file(data / "update.log");
    } catch (const std::exception&) {
      return "<no log>";
    }
  }
};

// A sanitizer build's daemon is larger than the largest installer the
// updater accepts, so the cases that ship the real 1.0.1 cannot run there.
#if defined(__SANITIZE_ADDRESS__)
#define SKIP_IN_A_SANITIZER_BUILD() \
  GTEST_SKIP() << "a sanitizer build's daemon is larger than the largest installer the updater accepts"
#else
#define SKIP_IN_A_SANITIZER_BUILD() (void)0
#endif

}  // namespace

TEST(UpdateEndToEnd, RefusedManifestsThenAnUpdateThatTakesOver) {
  SKIP_IN_A_SANITIZER_BUILD();
  World w({});
  // A tampered manifest and an older one are refused; nothing is staged.
  w.publish("1.0.1", true, true);
  json got = w.check();
  EXPECT_EQ(got.value("status", ""), "error") << got;
  EXPECT_EQ(got.value("message", "").rfind("release manifest rejected", 0), 0u) << got;
  w.publish("1.0.1", false);  // seen, no installer for this platform
  EXPECT_EQ(w.check().value("status", ""), "up_to_date");
  w.publish("0.9.0");
  got = w.check();
  EXPECT_EQ(got.value("message", ""), "release is older than the highest version seen") << got;
  EXPECT_FALSE(fs::exists(w.staged));
  EXPECT_FALSE(w.job_submitted());

  // The real release: installed, swapped, restarted, healthy.
  w.publish("1.0.1");
  got = w.check();
  EXPECT_EQ(got.value("status", ""), "installing") << got;
  EXPECT_EQ(got.value("stage", ""), "restarting") << got;
  ASSERT_TRUE(w.launchd->job_done(kJob)) << w.update_log();
  EXPECT_TRUE(same_file(w.exe, kBin / "tarnwell-e2e-1.0.1")) << w.update_log();
  EXPECT_FALSE(fs::exists(w.staged)) << "the old version is deleted";
  EXPECT_FALSE(fs::exists(w.bad));
  ASSERT_TRUE(w.healthy(10s));
  const json s = w.state();
  EXPECT_EQ(s.value("current", ""), "1.0.1") << s;
  EXPECT_EQ(s.value("status", ""), "up_to_date") << s;
  ASSERT_TRUE(s.contains("last")) << s;
  EXPECT_EQ(s["last"].value("result", ""), "updated");
  EXPECT_EQ(s["last"].value("from", ""), "1.0.0");
  EXPECT_EQ(s["last"].value("to", ""), "1.0.1");
  EXPECT_NE(w.update_log().find("updated"), std::string::npos) << w.update_log();
}

TEST(UpdateEndToEnd, ANewVersionThatExitsAtStartIsRolledBack) {
  World w({.new_exe = "#!/bin/sh\nexit 3\n", .job_curl = "exec /usr/bin/curl \"$@\"\n"});
  w.publish("1.0.1");
  EXPECT_EQ(w.check().value("status", ""), "installing");
  ASSERT_TRUE(w.launchd->job_done(kJob)) << w.update_log();
  EXPECT_TRUE(same_file(w.exe, kBin / "tarnwell-e2e-1.0.0"));
  EXPECT_EQ(tw::read_file(w.bad / "Contents/MacOS/tarnwell"), "#!/bin/sh\nexit 3\n");
  EXPECT_FALSE(fs::exists(w.staged));
  ASSERT_TRUE(w.healthy(30s));
  const json s = w.state();
  EXPECT_EQ(s.value("current", ""), "1.0.0") << s;
  EXPECT_EQ(s.value("status", ""), "error") << s;
  EXPECT_EQ(s.value("message", ""), "1.0.1 did not start; 1.0.0 is running again") << s;
  EXPECT_EQ(s["last"].value("result", ""), "rolled_back") << s;
}

TEST(UpdateEndToEnd, ListeningOnIpv6LoopbackTheHealthCheckFindsTheNewVersion) {
  SKIP_IN_A_SANITIZER_BUILD();
  World w({.host = "::1"});
  w.publish("1.0.1");
  EXPECT_EQ(w.check().value("status", ""), "installing");
  ASSERT_TRUE(w.launchd->job_done(kJob)) << w.update_log();
  EXPECT_TRUE(same_file(w.exe, kBin / "tarnwell-e2e-1.0.1")) << w.update_log();
  ASSERT_TRUE(w.healthy(10s));
  const json s = w.state();
  EXPECT_EQ(s.value("current", ""), "1.0.1") << s;
  EXPECT_EQ(s["last"].value("result", ""), "updated") << s;
}

TEST(UpdateEndToEnd, AFailingHealthCheckRollsBackAndTheOldVersionSaysSo) {
  SKIP_IN_A_SANITIZER_BUILD();
  World w({.job_curl = "exit 22\n"});
  w.publish("1.0.1");
  EXPECT_EQ(w.check().value("status", ""), "installing");
  ASSERT_TRUE(w.launchd->job_done(kJob)) << w.update_log();
  EXPECT_TRUE(same_file(w.exe, kBin / "tarnwell-e2e-1.0.0"));
  EXPECT_TRUE(same_file(w.bad / "Contents/MacOS/tarnwell", kBin / "tarnwell-e2e-1.0.1"));
  ASSERT_TRUE(w.healthy(30s));
  const json s = w.state();
  EXPECT_EQ(s.value("current", ""), "1.0.0") << s;
  EXPECT_EQ(s["last"].value("result", ""), "rolled_back") << s;
  EXPECT_EQ(s.value("message", ""), "1.0.1 did not start; 1.0.0 is running again") << s;
}

}  // namespace TW_UNIT_ID
