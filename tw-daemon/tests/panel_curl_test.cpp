// The panel's HTTP face as a browser and the owner meet it: curl and a
// WebSocket client on npm `ws` against a real `tarnwell serve`, `tarnwell
// open` with a recording xdg-open on the daemon's PATH, and `tarnwell
// set-password`.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "tw-agent/tests/test_files.hpp"
#include "tw-daemon/tests/curl_client.hpp"
#include "tw-daemon/tests/served_daemon.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw-protocol/src/rpc/catalogue.hpp"
#include "tw_test_paths.hpp"

namespace TW_UNIT_ID {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

using tarnwell::testing::accepts;
using tarnwell::testing::curl;
using tarnwell::testing::free_port;
using tarnwell::testing::quote;
using tarnwell::testing::Reply;
using tarnwell::testing::spawn_serve;
using tarnwell::testing::stop_serve;

// The binary from the build tree; the daemon and the command-line calls both run this one file, so
// they match in version.
const std::string kExe = std::string(TW_BINARY_DIR) + "/bin/tarnwell";

// Gives a test its own home folder, port and running daemon. The opener script and config.toml are
// written before the daemon starts, and env_ points the command-line calls at the same data folder
// and PATH, so `tarnwell` subcommands and HTTP requests meet the same state.
class PanelCurl : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = free_port();
    fs::create_directories(dir_ / "bin");
    tw::ensure_private_dir(data());
    // The opener is given a page that forwards the browser to the panel; it
    // keeps the address the page forwards to.
    tw::write_file_atomic(dir_ / "bin" / "xdg-open",
                          "#!/bin/sh\nsed -n 's/.*content=\"0;url=\\([^\"]*\\)\".*/\\1/p' \"${1#file://}\" >> "
                          "\"$(dirname \"$0\")/opened\"\n",
                          0700);
    tw::write_file_atomic(data() / "config.toml", "listen = \"127.0.0.1:" + std::to_string(port_) + "\"\n", 0600);
    // A shell prefix that ends in a space so a command can follow it directly. The test's bin
    // folder comes first on PATH, which makes the recording xdg-open win over an installed one.
    env_ = "env HOME=" + quote(dir_.path().string()) + " TARNWELL_HOME=" + quote(data().string()) + " PATH=" +
           quote((dir_ / "bin").string() + ":" + std::getenv("PATH")) + " ";
    start_daemon();
  }
  void TearDown() override {
    // pid_ stays -1 when the daemon was not started, and then there is nothing to stop. Otherwise
    // a normal exit with code 0 is part of what a test checks, so a crash during shutdown fails
    // it.
    if (pid_ > 0) {
      const int status = stop_serve(pid_);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
  }
  fs::path data() const { return dir_ / "data"; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string origin() const { return "Origin: " + base(); }

  void start_daemon() {
    // Overwrites pid_, so a test that restarts the daemon must stop the running one first, or
    // TearDown loses track of it. The wait for the port matters because requests follow at once. A
    // failed ASSERT here returns from this helper, not from its caller.
    pid_ = spawn_serve(kExe, dir_.path(), data(), (dir_ / "bin").string() + ":" + std::getenv("PATH"));
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(accepts(port_, std::chrono::seconds(30))) << "the daemon did not start listening";
  }

  // Runs a `tarnwell` subcommand for this daemon, its standard input from `input`; its output.
  std::string tarnwell(const std::string& args, const std::string& input = "") {
    // env_ applies to `tarnwell` and not to printf, since it stands after the pipe. printf ends
    // the input with a newline, and 2>&1 lets callers compare error messages the same way as
    // normal output.
    return tw_agent_test::run_command("printf '%s\\n' " + quote(input) + " | " + env_ + quote(kExe) + " " + args + " 2>&1");
  }
  std::string set_password(const std::string& pw) { return tarnwell("set-password --stdin", pw); }
  // Signs in and returns the name=value part of the cookie, ready for a Cookie header: everything
  // before the first semicolon. The password goes into the JSON text unescaped, so it must hold no
  // double quote or backslash. EXPECT is used because a function that returns a value cannot use
  // ASSERT.
  std::string login(const std::string& pw, const std::string& extra = "") {
    auto r = curl("-X POST -H " + quote(origin()) + " -H 'Content-Type: application/json' " + extra + " --data " +
                  quote("{\"password\":\"" + pw + "\"}") + " " + base() + "/api/auth/login");
    EXPECT_EQ(r.status, 204) << r.body;
    std::string cookie = r.header("set-cookie");
    return cookie.substr(0, cookie.find(';'));
  }

  tw::TempDir dir_{"curl"};
  unsigned short port_ = 0;
  pid_t pid_ = -1;
  std::string env_;
};

// Checks that the four headers are all there or all absent. Absent is the expectation for the
// guard's 421 and 403 refusals in the table below.
void expect_security_headers(const Reply& r, bool present) {
  for (auto name : {"x-content-type-options", "x-frame-options", "referrer-policy", "content-security-policy"})
    EXPECT_EQ(r.has(name), present) << name << " on " << r.status;
}

TEST_F(PanelCurl, GuardAndSecurityHeadersOnEveryAnswer) {
  const std::string json = " -H 'Content-Type: application/json' ";
  const std::string post = "-X POST -H " + quote(origin()) + json;
  // Before a password exists.
  EXPECT_EQ(curl(post + "--data '{\"password\":\"x\"}' " + base() + "/api/auth/login").status, 409);
  // The password has to exist from here on: without one a login answers 409, and the login rows of
  // the table and the attempt limit below could not be reached.
  ASSERT_EQ(set_password("a long enough password"), "Password saved. All devices were signed out.\n");

  struct Case {
    std::string args;
    int status;
    bool headers;
  };
  const std::string big = (dir_ / "big").string();
  // One byte more than 2 MiB, made of spaces. It is no valid JSON either, so the 413 expected for
  // it shows that size is judged before content.
  tw::write_file_atomic(big, std::string(2'097'152 + 1, ' '), 0600);
  const Case cases[] = {
      {base() + "/api/health", 200, true},
      {"-H 'Host: localhost' " + base() + "/api/health", 200, true},
      {"-H 'Host: [::1]:7878' " + base() + "/api/health", 200, true},
      {"-H 'Host: LOCALHOST' " + base() + "/api/health", 421, false},
      {"-H 'Host:' " + base() + "/api/health", 421, false},
      {"-X POST " + json + "--data '{}' " + base() + "/api/auth/login", 403, false},
      {"-X POST -H 'Origin: http://localhost:" + std::to_string(port_) + "' " + base() + "/api/auth/logout", 403, false},
      {"-H 'Upgrade: websocket' -H 'Connection: Upgrade' " + base() + "/ws", 403, false},
      {"-H 'Upgrade: websocket' -H 'Connection: Upgrade' -H " + quote(origin()) + " " + base() + "/ws", 401, true},
      {"-X POST " + base() + "/api/auth/logout -H " + quote(origin()), 204, true},
      {base() + "/api/setup/status", 401, true},
      {base() + "/", TW_WEB ? 200 : 404, true},
      {"-X DELETE -H " + quote(origin()) + " " + base() + "/api/health", 405, true},
      {post + "--data-binary @" + big + " " + base() + "/api/auth/login", 413, true},
      {"-X POST -H " + quote(origin()) + " -H 'Content-Type: text/plain' --data '{}' " + base() + "/api/auth/login", 415, true},
      {post + "--data '{\"pass\":1}' " + base() + "/api/auth/login", 422, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = curl(c.args);
    EXPECT_EQ(r.status, c.status) << r.body;
    expect_security_headers(r, c.headers);
  }
  // The panel's start page for every other path, or the note of a build without the panel.
  auto other = curl(base() + "/anything/else");
  if (TW_WEB) {
    EXPECT_NE(other.body.find("<title>Tarnwell</title>"), std::string::npos);
    EXPECT_EQ(other.header("cache-control"), "no-cache");
    // The marker is 13 characters long, and the 28 after it are taken as the file name, so a
    // change in the length of that name needs a change here. Unknown paths get the start page,
    // which is why the type and first bytes are checked as well as the answer.
    auto wasm = curl(base() + "/" + other.body.substr(other.body.find("await init('/") + 13, 4 + 16 + 8));
    EXPECT_EQ(wasm.header("content-type"), "application/wasm");
    // The file may be cached for 365 days (31536000 seconds) while the page that names it is
    // revalidated, so a browser picks up a new build through the page.
    EXPECT_EQ(wasm.header("cache-control"), "public, max-age=31536000, immutable");
    // The length is given because the WebAssembly magic begins with a zero byte, which would end a
    // plain C string at once.
    EXPECT_EQ(wasm.body.substr(0, 4), std::string("\0asm", 4));
  } else {
    EXPECT_EQ(other.body, "panel not built");
  }

  // HEAD reports the length a GET would send, 2 bytes, and carries no body itself.
  auto head = curl("-I " + base() + "/api/health");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "2");
  EXPECT_EQ(head.body, "");

  // Five wrong passwords, then 429 even for the right one.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(curl(post + "--data '[\"wrong\"]' " + base() + "/api/auth/login").status, 401);
  auto blocked = curl(post + "--data '{\"password\":\"a long enough password\"}' " + base() + "/api/auth/login");
  EXPECT_EQ(blocked.status, 429);
  EXPECT_EQ(blocked.body, "too many attempts");
  const int retry = std::stoi(blocked.header("retry-after"));
  // The wait starts at 900 seconds and counts down, so values from 891 to 900 pass and leave the
  // test a few seconds to get here.
  EXPECT_TRUE(retry > 890 && retry <= 900) << retry;
  expect_security_headers(blocked, true);
}

TEST_F(PanelCurl, TicketThroughOpenLogoutAndNewPassword) {
  // Idle connections do not starve the owner.
  asio::io_context io;
  std::vector<tcp::socket> idle;
  // The connections send nothing and stay open until the test returns, so everything below is
  // answered with 300 idle peers attached.
  for (int i = 0; i < 300; ++i) {
    idle.emplace_back(io);
    idle.back().connect({asio::ip::make_address("127.0.0.1"), port_});
  }
  EXPECT_EQ(tarnwell("open"), "opened\n");
  const std::string url = tw::read_file(dir_ / "bin" / "opened");
  // The ticket travels in the fragment, which browsers do not send to a server, so the page itself
  // has to post it.
  const std::string prefix = "http://localhost:" + std::to_string(port_) + "/#ticket=";
  ASSERT_EQ(url.substr(0, prefix.size()), prefix) << url;
  // Taking exactly 43 characters drops the newline that sed wrote after the address.
  const std::string ticket = url.substr(prefix.size(), 43);

  const std::string redeem = "-X POST -H " + quote(origin()) + " -H 'Content-Type: application/json' --data " +
                             quote("{\"ticket\":\"" + ticket + "\"}") + " " + base() + "/api/auth/ticket";
  // A ticket works once: the first redemption gives a session, and the same request again gets
  // 401.
  auto first = curl(redeem);
  ASSERT_EQ(first.status, 204);
  // The cookie is `tw_session=` (11 characters) and a 43-character value, 54 in all, so the
  // attributes start at offset 54. Max-Age is 30 days, and Secure is absent because the request
  // came over plain HTTP.
  EXPECT_EQ(first.header("set-cookie").substr(54),
            "; Path=/; HttpOnly; SameSite=Strict; Max-Age=2592000");
  EXPECT_EQ(curl(redeem).status, 401);
  const std::string cookie = first.header("set-cookie").substr(0, 54);

  // Signing in by ticket needs no password, so the session is authenticated while password_set is
  // still false.
  auto session = curl("-H " + quote("Cookie: " + cookie) + " " + base() + "/api/auth/session");
  EXPECT_EQ(session.body, R"({"authenticated":true,"password_set":false,"local":true})");
  // This endpoint answers without a session instead of giving 401. A Forwarded header alone makes
  // a request count as not local, even though it arrives over loopback with Host localhost.
  EXPECT_EQ(curl("-H 'Host: localhost' -H 'Forwarded: for=192.0.2.1' " + base() + "/api/auth/session").body,
            R"({"authenticated":false,"password_set":false,"local":false})");

  // Logout clears the cookie and the session.
  auto out = curl("-X POST -H " + quote(origin()) + " -H 'X-Forwarded-Proto: https' -H " + quote("Cookie: " + cookie) +
                  " " + base() + "/api/auth/logout");
  EXPECT_EQ(out.status, 204);
  // Max-Age=0 tells the browser to drop the cookie. The old value is then sent once more to show
  // that the session has ended on the daemon's side too.
  EXPECT_EQ(out.header("set-cookie"), "tw_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
  EXPECT_EQ(curl("-H " + quote("Cookie: " + cookie) + " " + base() + "/api/setup/status").status, 401);

  // A login over HTTPS behind a proxy gets a Secure cookie; a new password signs every browser out.
  ASSERT_EQ(set_password("a long enough password"), "Password saved. All devices were signed out.\n");
  // The scheme is in capitals on purpose: it must be recognised whatever its case.
  auto secure = curl("-X POST -H " + quote(origin()) + " -H 'Content-Type: application/json' -H 'X-Forwarded-Proto: HTTPS'"
                     " --data '{\"password\":\"a long enough password\"}' " + base() + "/api/auth/login");
  ASSERT_EQ(secure.status, 204);
  EXPECT_TRUE(secure.header("set-cookie").ends_with("; Max-Age=2592000; Secure")) << secure.header("set-cookie");
  const std::string other = login("a long enough password");
  // Two sign-ins with the same password are valid side by side, so the 401s after the next
  // set-password come from that command and not from the second login.
  for (const auto& c : {secure.header("set-cookie").substr(0, 54), other})
    EXPECT_EQ(curl("-H " + quote("Cookie: " + c) + " " + base() + "/api/setup/status").status, 200);
  EXPECT_EQ(set_password("another password!"), "Password saved. All devices were signed out.\n");
  for (const auto& c : {secure.header("set-cookie").substr(0, 54), other})
    EXPECT_EQ(curl("-H " + quote("Cookie: " + c) + " " + base() + "/api/setup/status").status, 401);
  // Nine characters, one below the minimum. The newline that printf adds must not count towards
  // the length, or this password would reach ten and be saved.
  EXPECT_EQ(set_password("too short"),
            "Error: password must be at least 10 characters\n");
}

TEST_F(PanelCurl, SetupStatusAndActionsOnlyFromThisComputer) {
  ASSERT_EQ(set_password("a long enough password"), "Password saved. All devices were signed out.\n");
  // Here `cookie` is a whole curl option with a trailing space, not the bare value used in the
  // other tests.
  const std::string cookie = "-H " + quote("Cookie: " + login("a long enough password")) + " ";
  auto status = curl(cookie + base() + "/api/setup/status");
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(status.header("content-type"), "application/json");
  EXPECT_EQ(status.body.rfind("{\"accessibility\":", 0), 0u) << status.body;
  // The members are compared as text, so their order and the explicit nulls are pinned along with
  // the values.
  for (auto member : {"\"platform\":\"macos\",\"git\":null,\"update\":{\"current\":", "\"managed\":false,\"app_path\":null,",
                      "\"restarting\":false,\"restart_tried\":false}"})
    EXPECT_NE(status.body.find(member), std::string::npos) << member << " in " << status.body;

  const std::string post = "-X POST -H " + quote(origin()) + " -H 'Content-Type: application/json' ";
  // Posts one action with the session cookie. The unknown member `other` is there to show that
  // extra members are ignored, and `extra` adds headers for a single case.
  auto action = [&](const std::string& name, const std::string& extra = "") {
    return curl(post + cookie + extra + "--data " + quote("{\"action\":\"" + name + "\",\"other\":1}") + " " + base() +
                "/api/setup/action");
  };
  struct Case {
    std::string name;
    std::string extra;
    int status;
    std::string body;
  };
  // The order of refusal is the point: an unknown action gives 422 even when forwarded, a known
  // one that was forwarded gives 403, and only then does the action itself decide between 400 and
  // 204. A misspelt name must therefore not be reported as a question of location.
  std::vector<Case> cases = {
      {"restart", "-H 'X-Forwarded-For: 10.0.0.9' ", 403, "setup actions only work on this computer"},
      {"request_automation", "-H 'Forwarded: for=10.0.0.9' ", 403, "setup actions only work on this computer"},
      {"reveal_ap", "-H 'X-Forwarded-For: 10.0.0.9' ", 422, ""},  // the body is refused first
      {"open_full_disk_acess", "", 422, ""},
      {"restart", "", 400, "Tarnwell is not running as a LaunchAgent"},
      {"reveal_app", "", 400, "Tarnwell is not running from an app bundle"},
      {"request_automation", "", 204, ""},
      {"request_accessibility", "", 204, ""},
  };
  // The opener of System Settings is a build-time path; on a machine without it the system's error comes back.
  if (::access("/usr/bin/open", F_OK) != 0)
    cases.push_back({"open_automation", "", 400, "cannot run /usr/bin/open: No such file or directory (os error 2)"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.extra);
    auto r = action(c.name, c.extra);
    EXPECT_EQ(r.status, c.status) << r.body;
    // The text of a 422 is left open; for the other statuses the body must match exactly, and for
    // 204 that means empty.
    if (c.status != 422) {
      EXPECT_EQ(r.body, c.body);
    }
  }
  // Without a cookie the session check answers first; with one, the same local request gets the
  // 400 from the table.
  EXPECT_EQ(curl(post + "--data '{\"action\":\"restart\"}' " + base() + "/api/setup/action").status, 401);

  // Host LOCALHOST: refused by the guard unless allowed_hosts lists localhost, then refused as not local.
  const std::string upper = "-H 'Host: LOCALHOST:" + std::to_string(port_) + "' ";
  EXPECT_EQ(action("request_accessibility", upper).status, 421);
  // The daemon is restarted to take up the new allowed_hosts. It has to be stopped before
  // start_daemon() replaces pid_ and needs the same port. The data folder is kept, so the password
  // set above still works.
  stop_serve(pid_);
  tw::write_file_atomic(data() / "config.toml",
                        "listen = \"127.0.0.1:" + std::to_string(port_) + "\"\nallowed_hosts = [\"localhost\"]\n", 0600);
  start_daemon();
  const std::string again = "-H " + quote("Cookie: " + login("a long enough password")) + " ";
  auto r = curl("-X POST -H 'Content-Type: application/json' " + again + upper + "-H 'Origin: http://localhost:" +
                std::to_string(port_) + "' --data '{\"action\":\"request_accessibility\"}' " + base() +
                "/api/setup/action");
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(r.body, "setup actions only work on this computer");
}

// GET /ws from Node's `ws` (tests/peers/panel-ws.mjs): the guard and the
// session gate refuse the upgrade, then a session answers by `id`.
TEST_F(PanelCurl, WebSocketSessionFromNodeWs) {
  const fs::path script = fs::path(TW_SOURCE_DIR) / "tests/peers/panel-ws.mjs";
  if (!fs::exists(fs::path(TW_SOURCE_DIR) / "tests/peers/node_modules/ws/package.json"))
    GTEST_SKIP() << "npm ws is not installed (scripts/install-peers)";
  ASSERT_EQ(set_password("a long enough password"), "Password saved. All devices were signed out.\n");
  const std::string cookie = login("a long enough password");
  const std::string out = tw_agent_test::run_command("node " + quote(script.string()) + " " + std::to_string(port_) +
                                                     " " + quote(cookie) + " 2>&1");
  nlohmann::json r;
  // Error output is merged into `out`, so a crash of the script shows up as text that is not JSON
  // and is printed whole.
  try {
    r = nlohmann::json::parse(out);
  } catch (const std::exception&) {
    FAIL() << out;
  }
  // The script reports three attempts: without an Origin, without a cookie, and with both. The
  // guard comes before the session gate, hence 403 and then 401.
  EXPECT_EQ(r["no_origin"], 403);
  EXPECT_EQ(r["no_cookie"], 401);
  ASSERT_EQ(r["status"], 101) << out;
  EXPECT_EQ(r["headers"]["x-content-type-options"], "nosniff");
  EXPECT_EQ(r["headers"]["x-frame-options"], "DENY");
  EXPECT_EQ(r["headers"]["referrer-policy"], "no-referrer");
  const auto& csp = r["headers"]["content-security-policy"];
  EXPECT_TRUE(csp.is_string() && csp.get<std::string>().starts_with("default-src 'self'")) << csp;
  std::vector<nlohmann::json> frames;
  // A message is a string that itself holds JSON, so it is parsed a second time. At least three
  // are needed: hello and two answers.
  for (const auto& m : r["messages"]) frames.push_back(nlohmann::json::parse(m.get<std::string>()));
  ASSERT_GE(frames.size(), 3u) << out;
  EXPECT_EQ(frames[0]["kind"], "event");
  EXPECT_EQ(frames[0]["event"]["type"], "hello");
  // The two answers, each by its `id`, whatever events came between.
  std::map<uint64_t, nlohmann::json> answers;
  // Starts at 1 because hello must be the first frame. Keying by id makes the order of the answers
  // irrelevant.
  for (size_t i = 1; i < frames.size(); ++i)
    if (frames[i]["kind"] != "event") answers[frames[i]["id"].get<uint64_t>()] = frames[i];
  // The count is asserted before the lookup, since operator[] on a map would quietly create a null
  // entry for a missing id.
  ASSERT_EQ(answers.count(41), 1u) << out;
  EXPECT_EQ(answers[41]["kind"], "response");
  EXPECT_EQ(answers[41]["result"], frames[0]["event"]["info"]) << out;  // server.info is what hello told
  ASSERT_EQ(answers.count(0), 1u) << out;
  EXPECT_EQ(answers[0]["kind"], "error");
}

bool ws_installed() { return fs::exists(fs::path(TW_SOURCE_DIR) / "tests/peers/node_modules/ws/package.json"); }

std::string peer_script(std::string_view name) { return (fs::path(TW_SOURCE_DIR) / "tests/peers" / name).string(); }

// Panel clients that drop their socket with requests unanswered: one request
// of each method, then 5,000 pipelined without reading. Each ends its
// session with requests still running, queued or not yet started; the daemon
// goes on serving and still stops cleanly (TearDown).
TEST_F(PanelCurl, ClientsThatGoAwayWithRequestsUnansweredLeaveTheDaemonServing) {
  if (!ws_installed()) GTEST_SKIP() << "npm ws is not installed (scripts/install-peers)";
  ASSERT_EQ(set_password("a long enough password"), "Password saved. All devices were signed out.\n");
  const std::string cookie = login("a long enough password");
  // Methods that would reach beyond this computer are left out.
  const std::set<std::string_view> outside = {"update.check", "update.install", "share.join", "share.invite",
                                              "notify.test", "usage.limits"};
  nlohmann::json requests = {{"each", nlohmann::json::array()}, {"flood", nlohmann::json::array()}};
  // Going through the catalogue brings new methods into the test by themselves; one that reaches
  // beyond this computer has to be added to `outside`.
  for (const auto& m : tw_protocol::rpc::catalogue()) {
    if (outside.count(m.name)) continue;
    requests["each"].push_back({{"method", std::string(m.name)}, {"params", nlohmann::json::object()}});
  }
  // The catalogue entries go out with empty params, so this one is sent again with a real folder
  // to have work under way when the socket drops.
  requests["each"].push_back({{"method", "fs.list_dir"}, {"params", {{"path", dir_.path().string()}}}});
  for (const char* m : {"server.info", "system.snapshot"})
    requests["flood"].push_back({{"method", m}, {"params", nlohmann::json::object()}});
  tw::write_file_atomic(dir_ / "requests.json", requests.dump(), 0600);

  const std::string out = tw_agent_test::run_command("node " + quote(peer_script("panel-flood.mjs")) + " " +
                                                     std::to_string(port_) + " " + quote(cookie) + " 5000 < " +
                                                     quote((dir_ / "requests.json").string()) + " 2>&1");
  nlohmann::json r;
  try {
    r = nlohmann::json::parse(out);
  } catch (const std::exception&) {
    FAIL() << out;
  }
  // The script must report one dropped connection for each entry of both lists, so a request that
  // was skipped is noticed.
  EXPECT_EQ(r["dropped"], requests["each"].size() + requests["flood"].size());
  EXPECT_EQ(r["after"]["kind"], "response") << out;
  int status = 0;
  // With WNOHANG, 0 means the child is still running; a daemon that had died would give its pid
  // and status here.
  EXPECT_EQ(::waitpid(pid_, &status, WNOHANG), 0) << "the daemon ended: " << status;
}

// Ending a sign-in closes the WebSockets opened with it: a logout, and a new
// password that signs every browser out. The client keeps asking until the
// daemon closes with 1008.
TEST_F(PanelCurl, SigningOutClosesTheConnectionsOfThatSignIn) {
  if (!ws_installed()) GTEST_SKIP() << "npm ws is not installed (scripts/install-peers)";
  ASSERT_EQ(set_password("a long enough password"), "Password saved. All devices were signed out.\n");
  struct Case {
    std::string name;
    std::function<void(const std::string& cookie)> sign_out;
  };
  const std::vector<Case> cases = {
      {"logout",
       [&](const std::string& cookie) {
         auto r = curl("-X POST -H " + quote(origin()) + " -H " + quote("Cookie: " + cookie) + " " + base() +
                       "/api/auth/logout");
         EXPECT_EQ(r.status, 204);
       }},
      {"set-password",
       [&](const std::string&) {
         EXPECT_EQ(set_password("another long password"), "Password saved. All devices were signed out.\n");
       }},
  };
  std::string password = "a long enough password";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cookie = login(password);
    const std::string other = login(password);  // another sign-in, kept unless all are ended
    // popen is used instead of run_command because the client must stay connected while the
    // sign-out happens in this process.
    FILE* client = ::popen(("node " + quote(peer_script("panel-signout.mjs")) + " " + std::to_string(port_) + " " +
                            quote(cookie) + " 2>&1")
                               .c_str(),
                           "r");
    ASSERT_NE(client, nullptr);
    char line[4096];
    ASSERT_NE(std::fgets(line, sizeof line, client), nullptr);
    // fgets blocks until the client prints this line, so the sign-out cannot run before the
    // WebSocket is open.
    ASSERT_STREQ(line, "open\n");
    c.sign_out(cookie);
    // Reading to the end of the output waits for the client to exit, which it does after the
    // daemon has closed the socket.
    std::string rest;
    while (std::fgets(line, sizeof line, client)) rest += line;
    EXPECT_EQ(::pclose(client), 0) << rest;
    nlohmann::json r;
    try {
      r = nlohmann::json::parse(rest);
    } catch (const std::exception&) {
      FAIL() << rest;
    }
    EXPECT_EQ(r["code"], 1008) << rest;
    EXPECT_EQ(r["reason"], "signed out") << rest;
    EXPECT_EQ(curl("-H " + quote("Cookie: " + cookie) + " " + base() + "/api/setup/status").status, 401);
    // A logout ends one sign-in and leaves the other usable; a new password ends both.
    EXPECT_EQ(curl("-H " + quote("Cookie: " + other) + " " + base() + "/api/setup/status").status,
              c.name == "logout" ? 200 : 401);
    // The password has changed by now, so a case added after this one must log in with the new
    // one.
    if (c.name == "set-password") password = "another long password";
  }
}

}  // namespace

}  // namespace TW_UNIT_ID
