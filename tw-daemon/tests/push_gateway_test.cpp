// The push gateway client against the loopback gateway stand-in
// (tests/peers/push_gateway.py, Python's cryptography package): every reply
// of the table, the limits on a virtual clock, the signed headers as the
// stand-in checks them, connection reuse, and sealed payloads it opens.
#include "tw-daemon/src/push/gateway.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <future>

#include "tw-daemon/tests/push_gateway_peer.hpp"
#include "tw-daemon/tests/test_env.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/push_crypto.hpp"

namespace TW_UNIT_ID {

namespace push = tarnwell::push;
namespace gw = tw_protocol::push;
namespace crypto = tw_protocol::push::crypto;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// The clock stands 456 ms into a second, while kTs is the same moment in whole seconds:
// 1'750'000'000'456 / 1000 gives 1'750'000'000. The time-stamp header must carry the latter.
constexpr int64_t kWallMs = 1'750'000'000'456;
constexpr std::uint64_t kTs = 1'750'000'000;

// A repeated byte makes a fixed key, so different arguments give different keys and every run uses
// the same ones.
crypto::Key seed(std::uint8_t b) {
  crypto::Key k;
  k.fill(b);
  return k;
}

// A complete push for tests that look only at the reply or the headers. Its ciphertext is fixed
// text; SealedPayloadsOpenAtTheGateway puts in a real one with the matching key id.
gw::GatewayPush message(std::string handle = "h-1") {
  gw::GatewayPush m;
  m.handle = std::move(handle);
  m.fallback_key = "TW_FALLBACK";
  m.key_id = "0011223344556677";
  m.ciphertext_b64 = "AAAA";
  return m;
}

// "message: cause: cause", or "no error".
template <class T>
std::string failure_of(std::future<T>& f) {
  // get() rethrows what the task threw and can be called only once, so the future is spent
  // afterwards. Anything but a tw::Error passes through and fails the test.
  try {
    f.get();
  } catch (const tw::Error& e) {
    return e.chain();
  }
  return "no error";
}

// Names are compared with their case, and the first match wins. The entry must have its headers
// field. The marker for a missing header keeps it apart from one with an empty value.
std::string header(const json& entry, std::string_view name) {
  for (const auto& h : entry["headers"])
    if (h[0].get<std::string>() == name) return h[1].get<std::string>();
  return "<none>";
}

class PushGateway : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peer_.ready()) GTEST_SKIP() << "the push gateway stand-in needs python3 with the cryptography package";
    peer_.expect_ts(kTs);
    // The extra slashes must be dropped by the client: the journal is later expected to show plain
    // paths such as /v1/push.
    gateway_ = make(peer_.url() + "///", peer_.cert_pem());
  }
  // Runs after a skipped SetUp as well, hence the second check of the peer. Held answers are let
  // go before the gateway is dropped.
  void TearDown() override {
    if (peer_.ready()) peer_.release();
    gateway_.reset();
  }

  std::shared_ptr<push::Gateway> make(const std::string& url, std::optional<std::string> anchor) {
    push::GatewayOptions o;
    o.extra_trust_pem = std::move(anchor);
    return push::Gateway::create(url, key_, o);
  }
  // Starts `task` on the runtime; its result comes through the future.
  template <class T>
  std::future<T> start(tw::Task<T> task) {
    // The handler runs on the runtime after this function has returned, so it keeps the promise
    // alive itself.
    auto done = std::make_shared<std::promise<T>>();
    std::future<T> f = done->get_future();
    // Both arguments are there in either case; after a failure v is only a filler value, so the
    // exception is looked at first.
    boost::asio::co_spawn(rt_.executor(), std::move(task), [done](std::exception_ptr e, T v) {
      if (e) done->set_exception(e);
      else done->set_value(std::move(v));
    });
    return f;
  }
  // A void task has no value for the handler above, so it is wrapped in one that returns true. The
  // task goes in as a parameter, which the coroutine frame owns after the temporary closure is
  // gone.
  std::future<bool> start(tw::Task<void> task) {
    return start([](tw::Task<void> t) -> tw::Task<bool> {
      co_await std::move(t);
      co_return true;
    }(std::move(task)));
  }
  // The one request of the journal, with the stand-in's checks passed.
  json signed_entry() {
    // Reading the journal also empties it, so each call covers the requests since the previous
    // one, and a second call in a row would find none.
    auto entries = peer_.journal();
    EXPECT_EQ(entries.size(), 1u);
    // ASSERT macros cannot be used in a function that returns a value, so a missing entry is
    // reported above and an empty object returned.
    if (entries.empty()) return json::object();
    EXPECT_EQ(entries[0]["sig_ok"], true) << entries[0].dump();
    EXPECT_EQ(entries[0]["nonce_fresh"], true);
    EXPECT_EQ(entries[0]["ts_ok"], true) << header(entries[0], "x-tw-ts");
    return entries[0];
  }

  // Declared before the runtime, so it is built first and destroyed last; work on the runtime
  // never outlives the clock.
  tw::VirtualClock clock_{kWallMs};
  tarnwell::testing::RunningRuntime rt_;
  tarnwell::testing::PushGatewayPeer peer_;
  crypto::SigningKey key_{seed(7)};
  std::shared_ptr<push::Gateway> gateway_;
};

TEST_F(PushGateway, PushRepliesAndErrors) {
  const std::string html = "<html><body>Not Found</body></html>";
  // 22 characters come before the x's, counting the line feed, the tab and the escape as one each.
  // The message keeps 200 characters of the body and escapes them afterwards, so 200 - 22 = 178
  // x's remain and the longer escapes do not use up the limit.
  const std::string noisy = "line one\nline\ttwo\x1b[31m" + std::string(300, 'x');
  // The rows set near neighbours against each other. A 404 means unregistered with an empty body
  // or a JSON error, but not with an HTML page. An error field is shown alone, other JSON as it
  // came. A body of 300 characters is cut, while one of 70 KiB leaves no text at all.
  struct Case {
    int status;
    std::string body;
    std::string content_type;
    std::string want;  // the outcome word, or the error's message
  } cases[] = {
      {204, "", "", "sent"},
      {200, R"({"outcome":"sent","extra":[1]})", "", "sent"},
      {200, R"(["unregistered"])", "", "unregistered"},
      {200, "", "", "unexpected push gateway reply"},
      {200, R"({"outcome":"lost"})", "", "unexpected push gateway reply"},
      {200, std::string(70 * 1024, ' '), "", "unexpected push gateway reply"},
      {404, "", "", "unregistered"},
      {404, R"({"error":"unknown handle"})", "", "unregistered"},
      {404, html, "text/html", "push gateway answered 404 Not Found: " + html},
      {410, R"({"error":"gone"})", "", "push gateway answered 410 Gone: gone"},
      {500, "oops", "text/plain", "push gateway answered 500 Internal Server Error: oops"},
      {502, R"({"x":1})", "", R"(push gateway answered 502 Bad Gateway: {"x":1})"},
      {429, "", "", "push gateway answered 429 Too Many Requests: "},
      {599, "", "", "push gateway answered 599 <unknown status code>: "},
      {500, std::string(70 * 1024, 'y'), "", "push gateway answered 500 Internal Server Error: "},
      {503, noisy, "", "push gateway answered 503 Service Unavailable: line one\\nline\\ttwo\\u{1b}[31m" +
                           std::string(200 - 22, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body.substr(0, 40));
    json extra = json::object();
    if (!c.content_type.empty()) extra["content_type"] = c.content_type;
    peer_.answer("POST", "/v1/push", c.status, c.body, extra);
    auto f = start(gateway_->push(message()));
    std::string got;
    try {
      got = f.get() == gw::PushOutcome::Sent ? "sent" : "unregistered";
    } catch (const tw::Error& e) {
      // The top message alone, without the causes that chain() would add.
      got = e.message();
    }
    EXPECT_EQ(got, c.want);
    // Exactly one entry per row, so an error status such as 500 or 503 must not lead to a second
    // attempt. It also empties the journal for the next row.
    const json e = signed_entry();
    EXPECT_EQ(e["path"], "/v1/push");
  }
}

TEST_F(PushGateway, UnreachableGateways) {
  // Closed without an answer.
  peer_.answer("POST", "/v1/push", 0, "", {{"close", true}});
  auto closed = start(gateway_->push(message()));
  // rfind with position 0 matches only at the start, so this is a prefix test; the cause after it
  // is left open.
  EXPECT_EQ(failure_of(closed).rfind("push gateway unreachable: ", 0), 0u);
  // Drops the entries so far, so the empty journal expected at the end speaks only for the
  // untrusted connection.
  peer_.journal();

  // Nobody listens on the port.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so bind picks a free one and getsockname reads it back. Closing the
  // socket leaves a port number without a listener.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  auto nobody = make("https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)), std::nullopt);
  auto refused = start(nobody->push(message()));
  EXPECT_EQ(failure_of(refused).rfind("push gateway unreachable: ", 0), 0u);

  // A certificate nobody vouches for: checked, refused, nothing sent.
  peer_.answer("POST", "/v1/push", 204);
  auto plain = make(peer_.url(), std::nullopt);
  auto untrusted = start(plain->push(message()));
  // Kept in a string because the future can be read only once and the text is examined twice.
  const std::string why = failure_of(untrusted);
  EXPECT_EQ(why.rfind("push gateway unreachable: ", 0), 0u);
  EXPECT_NE(why.find("certificate"), std::string::npos) << why;
  EXPECT_TRUE(peer_.journal().empty());
}

TEST_F(PushGateway, TimeLimitsRunOnTheVirtualClock) {
  peer_.answer("POST", "/v1/push", 204, "", {{"hold", true}});
  auto held = start(gateway_->push(message()));
  ASSERT_EQ(peer_.wait_for(1), 1);
  clock_.advance(19s);
  // This wait is in real time: it gives the runtime a chance to fail too early, at 19 of the 20
  // seconds.
  EXPECT_EQ(held.wait_for(50ms), std::future_status::timeout);
  clock_.advance(1s);
  EXPECT_EQ(failure_of(held), "push gateway unreachable: no answer within 20 s");
  peer_.release();
  // wait_for counts from the last journal, so without this the push would already satisfy the wait
  // for the health request below.
  peer_.journal();

  peer_.answer("GET", "/healthz", 200, R"({"seal_v2":true})", {{"hold", true}});
  auto health = start(gateway_->supports_seal_v2());
  ASSERT_EQ(peer_.wait_for(1), 1);
  clock_.advance(2s);
  // Two seconds are enough here, and running out of time gives false instead of an error. The held
  // answer says true, so the false can only come from the limit.
  EXPECT_FALSE(health.get());
  peer_.release();
}

TEST_F(PushGateway, Health) {
  // Absent support, an empty reply and an error status all read as false; the 503 row does so
  // although its body says true. The array row shows that fields are also read by position.
  struct Case {
    int status;
    std::string body;
    bool want;
  } cases[] = {
      {200, "{}", false},
      {200, R"({"seal_v2":true})", true},
      {200, "[true]", true},
      {200, "", false},
      {503, R"({"seal_v2":true})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    peer_.answer("GET", "/healthz", c.status, c.body);
    // A thrown error would come out of get() and fail the test, so these rows also show that a bad
    // reply is not an exception.
    EXPECT_EQ(start(gateway_->supports_seal_v2()).get(), c.want);
    auto entries = peer_.journal();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["path"], "/healthz");
    EXPECT_TRUE(entries[0]["sig_ok"].is_null());  // unsigned
    EXPECT_EQ(header(entries[0], "x-tw-sig"), "<none>");
  }
}

TEST_F(PushGateway, SignedRequests) {
  // Two requests in one second: different nonces, both verified.
  peer_.answer("POST", "/v1/heartbeat", 200, R"({"fired_at":null})");
  // The missing offline message must be written as null, not left out, as the body comparison
  // below shows.
  gw::GatewayHeartbeat hb{30, 120, std::nullopt};
  for (int i = 0; i < 2; ++i) {
    auto ack = start(gateway_->request<gw::HeartbeatAck>("POST", "/v1/heartbeat", hb)).get();
    ASSERT_TRUE(ack);
    EXPECT_FALSE(ack->fired_at);
  }
  auto both = peer_.journal();
  ASSERT_EQ(both.size(), 2u);
  for (const json& e : both) {
    EXPECT_EQ(e["sig_ok"], true);
    EXPECT_EQ(e["nonce_fresh"], true);
    EXPECT_EQ(e["ts_ok"], true);
    // Compared as text, not as parsed JSON, so the order of the fields and the lack of spaces
    // count too.
    EXPECT_EQ(e["body"], R"({"interval_s":30,"grace_s":120,"offline":null})");
  }
  EXPECT_NE(header(both[0], "x-tw-nonce"), header(both[1], "x-tw-nonce"));

  // A body-less DELETE: signed over the empty body, still JSON, headers in order.
  peer_.answer("DELETE", "/v1/heartbeat", 200, "[]");
  auto disarmed = start(gateway_->disarm());
  EXPECT_EQ(failure_of(disarmed), "no error");
  const json d = signed_entry();
  EXPECT_EQ(d["body"], "");
  std::vector<std::string> names;
  for (const auto& h : d["headers"]) names.push_back(h[0].get<std::string>());
  const std::vector<std::string> ours = {"x-tw-key", "x-tw-ts", "x-tw-nonce", "x-tw-sig", "content-type"};
  // Keeps the client's own headers in the order received and skips the rest. A capitalised
  // Content-Type is let in on purpose: a second one beside the lower-case header would then break
  // the comparison.
  std::vector<std::string> seen;
  for (const auto& n : names)
    if (std::find(ours.begin(), ours.end(), n) != ours.end() || n == "Content-Type") seen.push_back(n);
  EXPECT_EQ(seen, ours);
  EXPECT_EQ(header(d, "content-type"), "application/json");
  EXPECT_EQ(header(d, "x-tw-sig").size(), 88u);
  EXPECT_EQ(header(d, "x-tw-key"), gateway_->key_text());
  EXPECT_EQ(header(d, "x-tw-ts"), std::to_string(kTs));

  // DELETE's "any JSON" still needs JSON.
  peer_.answer("DELETE", "/v1/heartbeat", 200, "");
  auto empty = start(gateway_->disarm());
  // Only the start is compared, since the chain goes on with the parser's cause.
  EXPECT_EQ(failure_of(empty).rfind("unexpected push gateway reply", 0), 0u);
  peer_.journal();

  // The handle is percent-encoded in the path, and the encoded path is signed.
  const std::string path = push::register_path("a b/c?d#e%f@g:h~");
  // An escaped slash keeps the handle in one path segment, and a bare ? or # would end the path.
  // The percent sign itself becomes %25, while @, : and ~ stay as they are.
  EXPECT_EQ(path, "/v1/register/a%20b%2Fc%3Fd%23e%25f@g:h~");
  peer_.answer("DELETE", path, 404);
  // The path is already encoded and must go out unchanged; encoding it again would turn %20 into
  // %2520.
  auto gone = start(gateway_->request<json>("DELETE", path));
  EXPECT_EQ(failure_of(gone), "the push gateway does not know this handle");
  EXPECT_EQ(signed_entry()["path"], path);

  // Registration: the record goes as written, the handle comes back (also as an array).
  peer_.answer("POST", "/v1/register", 200, R"(["h-9"])");
  gw::GatewayRegister reg{"cGs=", "ab12", gw::PushEnv::Production, "dev.tarnwell.app", 17, "c2ln"};
  auto handle = start(gateway_->request<gw::GatewayRegistered>("POST", "/v1/register", reg)).get();
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->handle, "h-9");
  EXPECT_EQ(signed_entry()["body"],
            R"({"phone_key":"cGs=","apns_token":"ab12","env":"production","topic":"dev.tarnwell.app","ts":17,"sig":"c2ln"})");
}

TEST_F(PushGateway, TenPushesShareOneConnection) {
  peer_.answer("POST", "/v1/push", 204);
  // Each push is finished before the next one starts, so the connection is free again every time.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(start(gateway_->push(message())).get(), gw::PushOutcome::Sent);
  auto entries = peer_.journal();
  ASSERT_EQ(entries.size(), 10u);
  for (const json& e : entries) EXPECT_EQ(e["conn"], entries[0]["conn"]);
}

TEST_F(PushGateway, SealedPayloadsOpenAtTheGateway) {
  const crypto::Key content = seed(0x42);
  peer_.content_key(crypto::encode_b64(crypto::bytes(content)));
  const crypto::Digest id = crypto::sha256(crypto::bytes(content));
  // The key id is the first 8 bytes of the key's SHA-256 digest, written as 16 hexadecimal digits.
  const std::string key_id = crypto::hex(std::string_view(reinterpret_cast<const char*>(id.data()), 8));
  const std::string text = R"({"v":1,"kind":"turn_done","title":"Bitti"})";

  gw::GatewayPush v1 = message();
  v1.key_id = key_id;
  v1.ciphertext_b64 = crypto::encode_b64(crypto::seal_aad(content, crypto::random<12>(), "tarnwell-push-v1", text));
  gw::GatewayPush v2 = message();
  v2.key_id = key_id;
  // Set before sealing, because the same record goes into the seal and travels in the message.
  v2.seal_v2 = gw::SealV2{"turn_done", "computer-1", 5};
  v2.ciphertext_b64 = crypto::encode_b64(crypto::seal_v2_with_nonce(content, *v2.seal_v2, crypto::random<12>(), text));
  peer_.answer("POST", "/v1/push", 204);
  for (const auto& m : {v1, v2}) EXPECT_EQ(start(gateway_->push(m)).get(), gw::PushOutcome::Sent);
  auto entries = peer_.journal();
  ASSERT_EQ(entries.size(), 2u);
  // Both forms must open to the one original text, with nothing else in the list.
  for (const json& e : entries) EXPECT_EQ(e["opened"], json::array({text}));
}

TEST(PushGatewayUrl, OnlyHttpsOrLoopbackHttp) {
  // Plain http passes for the whole 127.x.x.x range, the IPv6 loopback and localhost in any case
  // of letters.
  for (const char* ok : {"https://push.example", "https://push.example/", "http://127.0.0.1:8080", "http://127.9.9.9",
                         "http://[::1]:1/", "http://LocalHost:9"})
    EXPECT_NO_THROW(push::check_gateway_url(ok)) << ok;
  // A private address is not loopback, and a host that merely begins with localhost is not
  // localhost. Malformed texts such as the last three must give the same message as a refused
  // scheme, not a parser's error.
  for (const char* bad : {"http://push.example", "http://10.0.0.1", "ftp://push.example", "push.example", "///",
                          "http://localhost.example.com", "ws://127.0.0.1", "https:|", "a: ", "https:?"})
    EXPECT_EQ(tarnwell::testing::error_of([&] { push::check_gateway_url(bad); }),
              "push_gateway_url must be an https address")
        << bad;
}

}  // namespace

}  // namespace TW_UNIT_ID
