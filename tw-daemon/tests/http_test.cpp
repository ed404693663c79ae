/*
 * Tests the panel's HTTP layer in two ways. The PanelRoutes tests hand a request straight to
 * http::handle, with no socket, and check the host and origin guard, the route table, sessions and
 * assets. The PanelPolicy test compares the generated content security policy with hashes computed
 * by the openssl command. The PanelServer tests run http::serve on a loopback port in a background
 * thread and drive it with blocking client sockets, which covers framing, body limits, deadlines
 * and connection caps. Both fixtures serve the same small asset table and keep their store in a
 * temporary directory of their own.
 */
#include "tw-daemon/src/http/http.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <future>
#include <thread>

#include "tw-agent/tests/test_files.hpp"
#include "tw-daemon/src/listener.hpp"
#include "tw-daemon/tests/test_env.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw-protocol/src/base/runtime.hpp"

namespace TW_UNIT_ID {

namespace http = tarnwell::http;
namespace auth = tarnwell::auth;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

namespace {

// The policy expected when the start page has no inline script to hash. PanelPolicy splices hashes
// into it at a fixed offset, so a change before the end of the script-src list must also move that
// offset.
constexpr std::string_view kBasePolicy =
    "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; img-src 'self' data: "
    "blob:; font-src 'self' data:; connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; "
    "form-action 'self'";

// Two inline scripts with an external one between them. Only the inline ones should get a hash, so
// the src script in the middle shows that it is skipped without disturbing the order.
constexpr std::string_view kIndex =
    "<!doctype html><html lang=\"tr\"><head><script type=\"module\">import init from '/web.js';</script>"
    "<script src=\"/x.js\"></script><script>window.a = 1;</script></head><body></body></html>";

// A small front end, sorted by path.
const http::Asset kFixture[] = {
    {".keep", std::nullopt, std::nullopt, "", ""},
    {"assets/favicon.png", 1, 2, "", "PNG"},
    {"index.html", std::nullopt, std::nullopt, "", kIndex},
    {"web-0123456789abcdef.js", std::nullopt, std::nullopt, "", "export default 1;"},
    {"web-0123456789abcdef_bg.wasm", std::nullopt, std::nullopt, "", "\0asm"},
};
// A table with assets but no index.html, used to reach the "panel not built" answer.
const http::Asset kNoIndex[] = {
    {"assets/favicon.png", 1, 2, "", "PNG"},
};

// What a shell command prints, trailing newline removed.
std::string shell(const std::string& cmd) {
  // base64 ends its output with a newline, which would otherwise end up inside the quoted hash of
  // the expected policy.
  std::string out = tw_agent_test::run_command(cmd);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Calls the handler directly, so a test can set any header combination and the too-large flag
// without sending bytes. Member order matters: dir_ must exist before store_ opens its database
// there, and destruction runs in reverse, so the store goes before its directory.
class PanelRoutes : public ::testing::Test {
 protected:
  PanelRoutes() {
    // The 86400 s session lifetime returns as Max-Age=86400 in the cookie that the ticket test
    // checks.
    panel_.auth = std::make_shared<auth::Auth>(store_, 86400s);
    // A configured name is matched on any port and in any letter case: panel.example:8443 and
    // PANEL.example both pass. The built-in localhost is stricter, and LOCALHOST gets 421.
    panel_.config.allowed_hosts = {"panel.example"};
    panel_.assets = http::Assets(kFixture);
    // The policy is computed from the assets, so this has to follow the assignment above.
    panel_.csp = http::content_security_policy(panel_.assets);
  }
  // Builds one request, runs the handler's coroutine to its end on rt_ and returns the response.
  // Calls share panel_ and store_, so a session made by one call is visible to the next.
  http::Response call(std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers,
                      std::string body = {}, bool too_large = false) {
    http::Request req;
    req.method = std::move(method);
    req.target = std::move(target);
    // Headers are added one by one and duplicates are kept, which the cases with two host headers
    // rely on.
    for (auto& [n, v] : headers) req.headers.add(n, v);
    req.body = std::move(body);
    // The handler takes this flag as given and does not need a large body: a case with an empty
    // body and the flag set still gets 413.
    req.body_too_large = too_large;
    // The peer is loopback for every call, so differences in the reported "local" value come from
    // the request and not from the address.
    req.peer = tcp::endpoint(asio::ip::make_address("127.0.0.1"), 40000);
    return rt_.run(http::handle(panel_, std::move(req)));
  }

  tw::TempDir dir_{"routes"};
  tarnwell::store::Store store_ = tarnwell::store::Store::open((dir_.path() / "tarnwell.db").string());
  http::Panel panel_;
  tarnwell::testing::RunningRuntime rt_;
};

using H = std::vector<std::pair<std::string, std::string>>;
const std::pair<std::string, std::string> kHost{"host", "127.0.0.1:7878"};
// Matches kHost exactly, port included. Paired with localhost:7878 it is refused, although both
// names mean this machine.
const std::pair<std::string, std::string> kOrigin{"origin", "http://127.0.0.1:7878"};
const std::pair<std::string, std::string> kJson{"content-type", "application/json"};

TEST_F(PanelRoutes, GuardRouteTableAndSecurityHeaders) {
  struct Case {
    std::string method, target;
    H headers;
    std::string body;
    unsigned status;
    std::string text;  // expected body, "*" for any
    bool too_large = false;
  };
  // The rows also fix the order of the checks. A login without Origin is 403 before its missing
  // content type could give 415. With the guard passed, a JSON route answers 415 for the content
  // type, 400 for broken syntax, 422 for the wrong shape, and only then 409 because no password is
  // set. An oversized body gives 413 even where the content type is missing. A GET needs an Origin
  // only when it asks for a WebSocket upgrade: /ws without one goes on to the session check and
  // gets 401.
  const Case cases[] = {
      // Host.
      {"GET", "/api/health", {kHost}, "", 200, "ok"},
      {"GET", "/api/health", {{"host", "localhost"}}, "", 200, "ok"},
      {"GET", "/api/health", {{"host", "[::1]:7878"}}, "", 200, "ok"},
      {"GET", "/api/health", {{"host", "LOCALHOST"}}, "", 421, "unknown host"},
      {"GET", "/api/health", {}, "", 421, "unknown host"},
      {"GET", "/api/health", {{"host", "127.0.0.1\x01"}}, "", 421, "unknown host"},
      {"GET", "/api/health", {{"host", "panel.example:8443"}}, "", 200, "ok"},
      {"GET", "/api/health", {{"host", "PANEL.example"}}, "", 200, "ok"},
      {"GET", "/api/health", {kHost, {"host", "evil.example"}}, "", 400, "more than one host header"},
      {"GET", "/api/health", {kHost, kHost}, "", 400, "more than one host header"},
      {"GET", "/api/health", {{"host", "evil.example"}, kHost}, "", 400, "more than one host header"},
      // Origin.
      {"GET", "/api/auth/session", {kHost}, "", 200, "*"},
      {"POST", "/api/auth/login", {kHost}, "", 403, "cross-origin request refused"},
      {"POST", "/api/auth/logout", {kHost, kOrigin}, "", 204, ""},
      {"POST", "/api/auth/logout", {{"host", "localhost:7878"}, kOrigin}, "", 403, "cross-origin request refused"},
      {"POST", "/api/auth/logout", {{"host", "panel.example"}, {"origin", "https://panel.example:443"}}, "", 204, ""},
      {"POST", "/api/auth/logout", {kHost, {"origin", "HTTP://127.0.0.1:7878"}}, "", 403, "*"},
      {"POST", "/api/auth/logout", {kHost, {"origin", "null"}}, "", 403, "*"},
      {"GET", "/ws", {kHost, {"upgrade", "WebSocket"}}, "", 403, "*"},
      {"GET", "/ws", {kHost, {"upgrade", "WEBSOCKET"}, kOrigin}, "", 401, ""},
      {"GET", "/ws", {kHost}, "", 401, ""},
      {"POST", "/internal/computer-consent", {kHost, {"upgrade", "websocket"}}, "", 415, ""},
      {"GET", "/internal/computer-consent", {kHost}, "", 405, ""},
      {"POST", "/internal/computer-consent", {kHost}, "", 413, "*", true},
      // Methods and paths.
      {"POST", "/api/missing", {kHost, kOrigin}, "", 405, ""},
      {"DELETE", "/api/health", {kHost, kOrigin}, "", 405, ""},
      {"OPTIONS", "/api/health", {kHost}, "", 405, ""},
      {"HEAD", "/api/health", {kHost}, "", 200, "ok"},
      {"GET", "/api/health/", {kHost}, "", 200, "*"},  // no trailing-slash variant: the start page
      {"GET", "/api/health?x=1", {kHost}, "", 200, "ok"},
      {"GET", "/api/setup/status", {kHost}, "", 401, ""},
      {"POST", "/api/pair/confirm", {kHost, kOrigin}, "", 401, ""},
      {"GET", "/api/setup/status", {kHost, {"cookie", "tw_session=forged"}}, "", 401, ""},
      // JSON bodies.
      {"POST", "/api/auth/login", {kHost, kOrigin}, "{\"password\":\"x\"}", 415, "*"},
      {"POST", "/api/auth/login", {kHost, kOrigin, {"content-type", "text/plain"}}, "{}", 415, "*"},
      {"POST", "/api/auth/login", {kHost, kOrigin, kJson}, "{", 400, "*"},
      {"POST", "/api/auth/login", {kHost, kOrigin, kJson}, "", 400, "*"},
      {"POST", "/api/auth/login", {kHost, kOrigin, kJson}, "{}", 422, "*"},
      {"POST", "/api/auth/login", {kHost, kOrigin, kJson}, "{\"password\":1}", 422, "*"},
      {"POST", "/api/auth/login", {kHost, kOrigin, {"content-type", "application/vnd.x+json; charset=utf-8"}},
       "[\"a password\"]", 409, "no password set; run `tarnwell set-password` on the machine"},
      {"POST", "/api/auth/login", {kHost, kOrigin, kJson}, "{\"password\":\"x\",\"other\":[1]}", 409, "*"},
      {"POST", "/api/auth/login", {kHost, kOrigin, kJson}, "{}", 413, "*", true},
      {"POST", "/api/auth/ticket", {kHost, kOrigin, kJson}, "[\"nope\"]", 401, ""},
      {"POST", "/api/auth/ticket", {kHost, kOrigin, kJson}, "{\"tickets\":\"nope\"}", 422, "*"},
  };
  for (const Case& c : cases) {
    // Many rows share a method and path, so the last header value helps tell them apart in a
    // failure. The empty check is needed because back() on an empty vector is undefined.
    SCOPED_TRACE(c.method + " " + c.target + " " + (c.headers.empty() ? "" : c.headers.back().second));
    auto res = call(c.method, c.target, c.headers, c.body, c.too_large);
    EXPECT_EQ(res.status, c.status);
    if (c.text != "*") {
      EXPECT_EQ(res.body, c.text);
    }
    // Status 400 alone is ambiguous: the guard uses it for duplicate hosts and the JSON routes use
    // it for syntax errors. The body text separates them.
    const bool refused_by_guard = c.status == 421 || c.status == 403 || c.text == "more than one host header";
    // Checked in both directions: a guard refusal must carry none of these headers, and any other
    // answer, errors included, must carry all four.
    for (auto name : {"x-content-type-options", "x-frame-options", "referrer-policy", "content-security-policy"})
      EXPECT_EQ(res.header(name).has_value(), !refused_by_guard) << name;
    if (!refused_by_guard) {
      EXPECT_EQ(res.header("x-content-type-options"), "nosniff");
      EXPECT_EQ(res.header("x-frame-options"), "DENY");
      EXPECT_EQ(res.header("referrer-policy"), "no-referrer");
      EXPECT_EQ(res.header("content-security-policy"), panel_.csp);
    }
  }
}

// Follows one login from start to end: a ticket is minted, exchanged for a cookie, used on
// protected routes, refused on second use, and the session is then ended by logout.
TEST_F(PanelRoutes, SessionTicketAndLogout) {
  auto info = call("GET", "/api/auth/session", {{"host", "localhost:7878"}});
  EXPECT_EQ(info.body, R"({"authenticated":false,"password_set":false,"local":true})");
  EXPECT_EQ(info.header("content-type"), "application/json");

  const std::string ticket = panel_.auth->mint_local_ticket();
  // The upper-case HTTPS shows that the forwarded scheme is compared without regard to case; it is
  // what puts Secure at the end of the cookie.
  auto redeemed = call("POST", "/api/auth/ticket", {kHost, kOrigin, kJson, {"x-forwarded-proto", "HTTPS"}},
                       "{\"ticket\":\"" + ticket + "\"}");
  ASSERT_EQ(redeemed.status, 204u);
  const std::string cookie = std::string(*redeemed.header("set-cookie"));
  EXPECT_TRUE(cookie.ends_with("; Path=/; HttpOnly; SameSite=Strict; Max-Age=86400; Secure")) << cookie;
  // "tw_session=" is 11 characters long, so the token starts at offset 11. The 43 is the token's
  // length; if that changes, this cut yields a wrong token and the session checks below fail.
  const std::string token = cookie.substr(11, 43);
  // A foreign cookie comes first, so the session has to be found among several and not just at the
  // start of the header.
  const std::pair<std::string, std::string> session{"cookie", "a=1; tw_session=" + token};

  // An x-real-ip header, even an empty one, makes the request count as not local although the peer
  // is still loopback.
  EXPECT_EQ(call("GET", "/api/auth/session", {kHost, session, {"x-real-ip", ""}}).body,
            R"({"authenticated":true,"password_set":false,"local":false})");
  // Here 503 is the sign of success for the session check: without a valid cookie the same route
  // answers 401. The fixture fills in only auth, config, assets and csp, so the request gets no
  // further.
  EXPECT_EQ(call("GET", "/api/setup/status", {kHost, session}).status, 503u);
  EXPECT_EQ(call("GET", "/ws", {kHost, session, {"upgrade", "websocket"}, kOrigin}).status, 503u);
  // The ticket that gave 204 above now gives 401, so a ticket works once.
  EXPECT_EQ(call("POST", "/api/auth/ticket", {kHost, kOrigin, kJson}, "{\"ticket\":\"" + ticket + "\"}").status, 401u);

  auto out = call("POST", "/api/auth/logout", {kHost, kOrigin, session, {"x-forwarded-proto", "https"}});
  EXPECT_EQ(out.status, 204u);
  // Max-Age=0 with an empty value makes the browser drop its cookie.
  EXPECT_EQ(out.header("set-cookie"), "tw_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
  // Sends the old cookie again on purpose. The 401 proves that logout ended the session on the
  // server and did not merely ask the browser to forget it.
  EXPECT_EQ(call("GET", "/api/setup/status", {kHost, session}).status, 401u);
}

// An exact match is served as immutable for a year, while index.html, asked for by name or used as
// the fallback for an unknown path, is no-cache so that a new build is picked up. Lookup is
// case-sensitive: /Assets/favicon.png falls back to the start page. Doubled slashes and
// backslashes are normalised first, so those spellings still find the file.
TEST_F(PanelRoutes, AssetsFromASortedTable) {
  struct Case {
    std::string target;
    unsigned status;
    std::string type, cache, body;
  };
  const std::string index(kIndex);
  const Case cases[] = {
      {"/", 200, "text/html", "no-cache", index},
      {"/chat/abc", 200, "text/html", "no-cache", index},
      {"/index.html", 200, "text/html", "no-cache", index},
      {"/api/missing", 200, "text/html", "no-cache", index},
      {"/Assets/favicon.png", 200, "text/html", "no-cache", index},
      {"/assets/favicon.png", 200, "image/png", "public, max-age=31536000, immutable", "PNG"},
      {"//assets/favicon.png", 200, "image/png", "public, max-age=31536000, immutable", "PNG"},
      {"/assets\\favicon.png", 200, "image/png", "public, max-age=31536000, immutable", "PNG"},
      {"/web-0123456789abcdef.js", 200, "text/javascript", "public, max-age=31536000, immutable", "export default 1;"},
      {"/web-0123456789abcdef_bg.wasm", 200, "application/wasm", "public, max-age=31536000, immutable", ""},
      {"/.keep", 200, "application/octet-stream", "public, max-age=31536000, immutable", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = call("GET", c.target, {kHost});
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.header("content-type"), c.type);
    EXPECT_EQ(res.header("cache-control"), c.cache);
    // For the wasm target only the status and headers are compared.
    if (c.target.find("wasm") == std::string::npos) {
      EXPECT_EQ(res.body, c.body);
    }
  }

  // Swapping the table on the live panel works because each call reads panel_ afresh. Without an
  // index the fallback becomes 404, while a file that is in the table is still served.
  panel_.assets = http::Assets(kNoIndex);
  auto missing = call("GET", "/jobs", {kHost});
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, "panel not built");
  EXPECT_EQ(call("GET", "/assets/favicon.png", {kHost}).status, 200u);
  // This build carries no front end yet.
  EXPECT_EQ(http::asset(http::Assets::embedded(), "/").body, "panel not built");

  // The type comes from the extension of the last path component. "dir.d/file" has a dot only in
  // its directory, so it gets the default type like a name with no dot at all. Spelling out
  // std::pair once gives the braced list its element type.
  for (auto [name, type] : {std::pair{"a/b.css", "text/css"}, {"x.mjs", "application/javascript"},
                            {"x.svg", "image/svg+xml"}, {"noext", "application/octet-stream"},
                            {"x.unknown", "application/octet-stream"}, {"dir.d/file", "application/octet-stream"}})
    EXPECT_EQ(http::content_type(name), type) << name;
}

TEST(PanelPolicy, HashesEveryInlineScriptInOrder) {
  // Computes the expected hash with an outside tool, so the test does not repeat the code it
  // checks. The digest is raw (-binary) because a policy hash is the base64 of the bytes, not of
  // hex text. The directory lives until the lambda returns, after the command has read the file.
  auto hash = [](std::string_view body) {
    tw::TempDir d("csp");
    tw::write_file_atomic(d / "body", body, 0600);
    return shell("openssl dgst -sha256 -binary " + (d / "body").string() + " | base64");
  };
  const std::string first = "import init from '/web.js';";
  const std::string second = "window.a = 1;";
  // Offset 56 lies just after 'wasm-unsafe-eval' and before the semicolon: "default-src 'self'; "
  // takes 20 characters, "script-src 'self' " 18 more, and the quoted keyword another 18. The
  // hashes therefore extend script-src and no other directive.
  const std::string want = std::string(kBasePolicy).insert(56, " 'sha256-" + hash(first) + "' 'sha256-" + hash(second) + "'");
  EXPECT_EQ(http::content_security_policy(http::Assets(kFixture)), want);

  const http::Asset plain[] = {{"index.html", std::nullopt, std::nullopt, "", "<html><body>no scripts</body></html>"}};
  EXPECT_EQ(http::content_security_policy(http::Assets(plain)), kBasePolicy);
  // A script with no closing tag has no definite body to hash, so it adds nothing to the policy.
  const http::Asset unclosed[] = {{"index.html", std::nullopt, std::nullopt, "", "<script>never closed"}};
  EXPECT_EQ(http::content_security_policy(http::Assets(unclosed)), kBasePolicy);
  EXPECT_EQ(http::content_security_policy(), kBasePolicy);
}

// --- Over real sockets

class PanelServer : public ::testing::Test {
 protected:
  // Everything is set up before the thread starts, so port_ and strand_ are written without a
  // race. Port 0 lets the system choose a free port, which is then read back. Call it at most once
  // per test: served_ can be set only once, and assigning over a joinable thread_ would terminate
  // the process.
  void start(http::Limits limits = {}) {
    auto panel = std::make_shared<http::Panel>();
    panel->auth = std::make_shared<auth::Auth>(store_, 86400s);
    panel->assets = http::Assets(kFixture);
    panel->csp = http::content_security_policy(panel->assets);
    strand_.emplace(asio::make_strand(rt_.executor()));
    acceptor_ = tarnwell::listener::bind(tarnwell::listener::parse("127.0.0.1:0"), *strand_);
    port_ = acceptor_->local_endpoint().port();
    asio::co_spawn(*strand_, http::serve(acceptor_, panel, limits), [this](std::exception_ptr) { served_.set_value(); });
    thread_ = std::thread([this] { rt_.run(); });
  }
  void TearDown() override {
    // A null acceptor means start() never ran, so there is no thread to join.
    if (!acceptor_) return;
    // The close is posted to the strand that the accept loop runs on, because an acceptor must not
    // be used from two threads at once. The captured copy keeps it alive until then.
    asio::post(*strand_, [a = acceptor_] { a->close(); });
    idle_.clear();
    // Waits for serve to finish while the runtime is still running. Stopping the runtime first
    // could leave the promise unset and this wait without an end. The join comes last, once stop()
    // has told run() to return.
    served_.get_future().get();
    rt_.stop();
    thread_.join();
  }
  // Uses blocking calls only, so client_ needs no thread and is never run.
  tcp::socket connect() {
    tcp::socket s(client_);
    s.connect({asio::ip::make_address("127.0.0.1"), port_});
    return s;
  }
  // Sends `request` and reads until the server closes.
  std::string exchange(std::string_view request) {
    auto s = connect();
    asio::write(s, asio::buffer(request));
    std::string reply;
    boost::system::error_code ec;
    // The read is meant to end with an end-of-file error when the server closes. Taking the error
    // code keeps that from throwing. A well-formed request should send Connection: close, or this
    // waits until the server gives up on the idle connection.
    asio::read(s, asio::dynamic_buffer(reply), ec);
    return reply;
  }
  // A result of 0 is an orderly close and a negative one an error such as a reset; both count as
  // closed. The call blocks when nothing is pending and consumes a byte when there is data, so
  // poll with readable first.
  static bool closed_by_peer(tcp::socket& s) {
    char c;
    return ::recv(s.native_handle(), &c, 1, 0) <= 0;
  }
  // True for waiting data and also for a close, since poll reports both. Follow it with
  // closed_by_peer to tell them apart. A timeout of 0 only looks at the present state.
  static bool readable(tcp::socket& s, int ms) {
    pollfd p{s.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
  }

  tw::TempDir dir_{"server"};
  tarnwell::store::Store store_ = tarnwell::store::Store::open((dir_.path() / "tarnwell.db").string());
  tw::Runtime rt_{2, 2};
  std::optional<asio::strand<asio::any_io_executor>> strand_;
  std::shared_ptr<tcp::acceptor> acceptor_;
  std::promise<void> served_;
  std::thread thread_;
  unsigned short port_ = 0;
  asio::io_context client_;
  // Client sockets held open without sending anything. Declared after client_, so they are
  // destroyed before the context they belong to.
  std::vector<tcp::socket> idle_;
};

TEST_F(PanelServer, HeadKeepAliveAndBodyLimits) {
  start();
  auto head = exchange("HEAD /api/health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  // The length is that of the "ok" a GET would return, while the reply must stop at the blank line
  // after the headers.
  EXPECT_NE(head.find("Content-Length: 2\r\n"), std::string::npos) << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;

  // Both requests are written at once on one connection. The first lacks Connection: close, so the
  // server must keep going and answer the second.
  auto two = exchange(
      "GET /api/health HTTP/1.1\r\nHost: localhost\r\n\r\n"
      "GET /nowhere HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(two.find("HTTP/1.1 200 OK"), 0u);
  // Comes from the start page served for /nowhere, so it shows that the second request was
  // answered.
  EXPECT_NE(two.find("no-cache"), std::string::npos);

  struct Case {
    std::string target;
    size_t bytes;
    std::string status;
  };
  // Pairs on either side of each limit show that the limit itself is still allowed: 2048 bytes get
  // past the size check and 2049 do not. The 403 comes from the consent route refusing an Origin
  // even when it matches the host, and the size is judged before that.
  const Case cases[] = {
      {"/api/auth/login", http::kBodyLimit + 1, "413"},
      {"/api/auth/login", http::kBodyLimit, "400"},  // all spaces: not JSON
      {"/internal/computer-consent", 2049, "413"},
      {"/internal/computer-consent", 2048, "403"},  // a browser's Origin
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + std::to_string(c.bytes));
    auto reply = exchange(fmt::format(
        "POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
        c.target, c.bytes, std::string(c.bytes, ' ')));
    // "HTTP/1.1 " and a three-digit status make exactly 12 characters.
    EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 " + c.status) << reply.substr(0, 200);
    // A body refused for its size still gets the security headers, unlike a refusal by the guard.
    if (c.status == "413") {
      EXPECT_NE(reply.find("x-frame-options: DENY"), std::string::npos);
    }
  }
  // A chunked body over the limit is cut off too.
  std::string chunked =
      "POST /internal/computer-consent HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
      "Connection: close\r\n\r\n";
  // Chunk sizes are hexadecimal, so 400 is 1024 bytes. Two chunks reach 2048, which is still
  // allowed, and the third passes it. With no Content-Length the excess can only be noticed while
  // reading.
  for (int i = 0; i < 3; ++i) chunked += "400\r\n" + std::string(1024, 'x') + "\r\n";
  chunked += "0\r\n\r\n";
  EXPECT_EQ(exchange(chunked).substr(0, 12), "HTTP/1.1 413");
  EXPECT_EQ(exchange("NONSENSE\r\n\r\n").substr(0, 12), "HTTP/1.1 400");
}

// Time moves only when the test advances the clock, so the deadline is tested without real
// waiting. The clock is created before the server starts.
TEST_F(PanelServer, RequestHeadHasADeadline) {
  tw::VirtualClock clock;
  start();
  auto s = connect();
  // The head breaks off inside the Host value, so the server has to keep waiting for the rest.
  asio::write(s, asio::buffer(std::string_view("GET /api/health HTTP/1.1\r\nHost: loc")));
  clock.advance(9s);
  EXPECT_FALSE(readable(s, 50));  // still waiting for the rest of the head
  int steps = 0;
  // Steps one virtual second at a time and gives the server 20 real milliseconds to react to each.
  // The bound of 60 steps keeps a missing deadline from looping forever.
  while (!readable(s, 20) && steps < 60) {
    clock.advance(1s);
    ++steps;
  }
  EXPECT_LT(steps, 60);
  EXPECT_TRUE(closed_by_peer(s));

  // A keep-alive connection waiting for its next head is held as long.
  auto k = connect();
  asio::write(k, asio::buffer(std::string_view("GET /api/health HTTP/1.1\r\nHost: localhost\r\n\r\n")));
  std::string reply;
  // Reads up to the last byte of the body. Anything left unread would make the socket readable and
  // look like a close later on.
  asio::read_until(k, asio::dynamic_buffer(reply), "\r\n\r\nok");
  EXPECT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK");
  clock.advance(9s);
  EXPECT_FALSE(readable(k, 50));
  steps = 0;
  while (!readable(k, 20) && steps < 60) {
    clock.advance(1s);
    ++steps;
  }
  EXPECT_TRUE(closed_by_peer(k));
}

TEST_F(PanelServer, IdleConnectionsAreCappedPerAddressAndInTotal) {
  start();
  // Far more silent connections than one address may hold. They stay in idle_, so any that close
  // were closed by the server.
  for (int i = 0; i < 300; ++i) idle_.push_back(connect());
  // A browser on the same address is still served.
  auto reply = exchange("GET /api/health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK", 0), 0u);
  // The oldest idle connections of the address were closed; the newest 32 are held at most.
  for (size_t i = 0; i + 32 < idle_.size() - 1; ++i) ASSERT_TRUE(readable(idle_[i], 5000) && closed_by_peer(idle_[i])) << i;
  // The loop above covers indexes 0 to 266, since i + 32 must be below 299, and waits up to 5 s
  // for each because the closing happens in the background. The newest, 299, must still be open;
  // those between are not checked.
  EXPECT_FALSE(readable(idle_.back(), 0));
}

TEST_F(PanelServer, TotalCapMakesRoomByClosingTheOldestIdle) {
  http::Limits limits;
  // With a total of 3 the idle sockets fill the server exactly, and the fourth connection forces
  // an eviction.
  limits.max_connections = 3;
  start(limits);
  for (int i = 0; i < 3; ++i) idle_.push_back(connect());
  // A newcomer past the cap takes the place of the oldest connection still
  // waiting for its first head (which a browser sends at once).
  auto extra = connect();
  EXPECT_TRUE(readable(idle_[0], 5000) && closed_by_peer(idle_[0]));
  // Sent only after the eviction was seen, so the newcomer was itself silent at that time and was
  // still not the one chosen.
  asio::write(extra, asio::buffer(std::string_view("GET /api/health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")));
  std::string reply;
  boost::system::error_code ec;
  asio::read(extra, asio::dynamic_buffer(reply), ec);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK", 0), 0u);
  // Just one connection had to go: the two younger idle ones must be untouched.
  for (size_t i = 1; i < idle_.size(); ++i) EXPECT_FALSE(readable(idle_[i], 0)) << i;
}

}  // namespace

}  // namespace TW_UNIT_ID
