// The phone connection service on the in-process fabric, on virtual time:
// admission pools, the hello's refusals and answers, the stream proof, the
// registry and the device list, disconnecting, path logging, teardown.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "tw-agent/tests/harness.hpp"
#include "tw-daemon/src/app.hpp"
#include "tw-daemon/src/p2p/p2p.hpp"
#include "tw-daemon/src/store/sqlite.hpp"
#include "tw-p2p/src/fabric.hpp"
#include "tw-p2p/src/hello.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/log.hpp"
#include "tw-protocol/src/base/race.hpp"
#include "tw-protocol/src/json/json.hpp"
#include "tw-protocol/src/rpc/events.hpp"

namespace TW_UNIT_ID {

namespace {

using namespace std::chrono_literals;
namespace json = tw_protocol::json;
namespace p2p = tarnwell::p2p;
using tw_p2p::BiStream;
using tw_p2p::CloseInfo;
using tw_p2p::Connection;
using tw_p2p::Endpoint;
using tw_p2p::EndpointConfig;
using tw_p2p::Fabric;
using Pool = p2p::PendingHellos::Pool;

// Every log line with its fields.
struct Lines : tw::log::Backend {
  struct Line {
    std::string message;
    std::map<std::string, std::string> fields;
  };
  // Held while a line is added and while lines are searched. The search returns copies, so a
  // result stays valid when more lines arrive.
  std::mutex mu;
  std::vector<Line> lines;
  // Accepts every level, so a test can look for a line without knowing how it was ranked.
  bool enabled(tw::log::Level, std::string_view) const override { return true; }
  void write(tw::log::Level, std::string_view, std::string_view message, const tw::log::Fields& f) override {
    std::lock_guard l(mu);
    Line line{std::string(message), {}};
    for (const auto& [k, v] : f) line.fields[k] = v;
    lines.push_back(std::move(line));
  }
  std::vector<Line> with(std::string_view message) {
    std::lock_guard l(mu);
    std::vector<Line> out;
    for (const auto& line : lines)
      if (line.message == message) out.push_back(line);
    return out;
  }
};

// Each phone starts with its own new key, so the daemon does not know it until pair() records that
// key or a pairing is approved.
struct Phone {
  tw_p2p::SecretKey key = tw_p2p::SecretKey::generate();
  std::shared_ptr<Endpoint> ep;
  std::shared_ptr<Connection> conn;
  BiStream control;
  std::string id() const { return tw_p2p::key_text(key.public_key()); }
};

// The doubled braces are fmt's escape for single ones. The name carries outer spaces and an
// escaped control character on purpose: the daemon must store it as "Ada's phone".
std::string connect_hello(bool proof, int protocol = 1) {
  return fmt::format(R"({{"type":"connect","protocol":{},"device_name":"  Ada's\u0007 phone ","proof":{}}})", protocol,
                     proof ? "true" : "false");
}

class P2pLink : public ::testing::Test {
 protected:
  // The log backend is set before anything is bound, so the lines of the start are captured too.
  // The store and the host name are in place before start() hands the application state to the
  // service.
  void SetUp() override {
    ::setenv("TW_RELAY_URL", "pr", 1);  // the public relays, no watcher
    tw::log::set_backend(&log_);
    app_ = std::make_shared<tarnwell::App>();
    app_->store = store_;
    app_->hostname = "mac.local";
    p2p_ = p2p::P2p::bind(h_.rt.executor(), store_, "Ada's Mac",
                          [this](EndpointConfig c) { return fabric_.bind(std::move(c)); });
    p2p_->start(app_);
  }
  void TearDown() override {
    // The shutdown is a task, so it has to run on the harness while the runtime, the fabric and
    // the store still exist.
    run([this]() -> tw::Task<void> { co_await p2p_->shutdown(); });
    // log_ is the last member and so the first one destroyed. Taking the backend away here keeps
    // later destructors from logging into a dead object.
    tw::log::set_backend(nullptr);
    ::unsetenv("TW_RELAY_URL");
  }
  // Runs a test body to its end on virtual time. The step sets the pace: 0ms holds the clock
  // still, and 1s gets through a wait of 120 s in few rounds. The body's captures live in its
  // closure, which stays alive here as the parameter until the task has finished.
  void run(std::function<tw::Task<void>()> body, std::chrono::nanoseconds step = 50ms) {
    h_.run<bool>(
        [&]() -> tw::Task<bool> {
          co_await body();
          co_return true;
        },
        step);
  }
  // Binds an endpoint under the phone's own key, so the identity the daemon sees on a connection
  // equals p.id().
  Phone phone() {
    Phone p;
    EndpointConfig c;
    c.secret = p.key;
    p.ep = fabric_.bind(std::move(c));
    return p;
  }
  // Writes the pairing straight into the store without an offer or a code. The name "old name" is
  // there to be replaced by the one in the next accepted hello.
  void pair(const Phone& p, bool proof_required = false) {
    store_.record_device_pairing(p.id(), "old name", "ios", proof_required);
  }
  // Connects only. The daemon's time limit for the hello already runs from here, even if no stream
  // is ever opened.
  tw::Task<void> dial(Phone& p) {
    p.conn = co_await p.ep->connect(p2p_->endpoint()->addr(), std::string(p2p::kLabel));
  }
  tw::Task<void> open(Phone& p) { p.control = co_await p.conn->open_bi(); }
  // Sends the hello and reads the answer frame (none when the stream or
  // the connection ended first).
  static tw::Task<std::optional<std::string>> hello(Phone& p, std::string_view text) {
    // The text is a view, so the caller must await this task in the same expression that builds a
    // temporary string, as the tests do.
    co_await tw_p2p::write_frame(*p.control.send, text);
    auto answer = co_await next_frame(*p.control.recv);
    co_return answer;
  }
  static tw::Task<std::optional<std::string>> next_frame(tw_p2p::RecvStream& rx) {
    // A broken stream and a clean end both become "no frame", which lets a test state that no
    // answer came. Tests that should fail loudly on a broken stream call read_frame directly.
    try {
      auto f = co_await tw_p2p::read_frame(rx);
      co_return f;
    } catch (const std::exception&) {
      co_return std::nullopt;
    }
  }
  // The phone's 96-byte proof for an accepted answer (its nonce, then the
  // signature by `signer`), with the transcript both sides sign.
  struct Proof {
    // Kept beside the frame because the daemon's reply is checked against the same hello, answer
    // and nonces.
    tw_p2p::proof::HelloProof transcript;
    tw_p2p::Challenge mine{};
    std::string frame;
  };
  Proof proof_for(const Phone& p, const tw_p2p::SecretKey& signer, const std::string& hello_text,
                  const std::string& answer) {
    // The accepted answer carries the daemon's nonce as a JSON array of 32 numbers. The loop is
    // bounded by both lengths, so an array of the wrong size fails the expectation without reading
    // or writing past an end.
    auto v = json::parse(answer);
    tw_p2p::Challenge nonce{};
    EXPECT_EQ(v["proof"].size(), 32u);
    for (std::size_t i = 0; i < nonce.size() && i < v["proof"].size(); ++i)
      nonce[i] = v["proof"][i].get<std::uint8_t>();
    // The hello and the answer go in exactly as they were sent. Parsing and rewriting either one
    // could change a byte and with it the signature. The phone then adds a fresh nonce of its own.
    Proof out{{hello_text, answer, nonce}, tw_p2p::proof::nonce(), {}};
    // The 1 marks the phone's signature; the daemon's reply is checked with 2. The phone's public
    // key is always named in the transcript, whichever key signs, and that is how a wrong signer
    // is produced.
    const auto sig = tw_p2p::proof::sign(
        signer.seed(), out.transcript.transcript(1, p.key.public_key(), p2p_->endpoint()->id(), out.mine));
    // The nonce comes first and the signature second: 32 + 64 = 96 bytes in one frame.
    out.frame.assign(reinterpret_cast<const char*>(out.mine.data()), out.mine.size());
    out.frame.append(reinterpret_cast<const char*>(sig.data()), sig.size());
    return out;
  }
  // Another connection of a paired phone: its control stream and the answer to a connect hello.
  struct Again {
    std::shared_ptr<Connection> conn;
    BiStream control;
    std::optional<std::string> answer;
  };
  // Uses the phone's endpoint again but leaves p.conn and p.control alone, so the earlier
  // connection stays open and both belong to the same device id.
  tw::Task<Again> connect_again(Phone& p) {
    Again a;
    a.conn = co_await p.ep->connect(p2p_->endpoint()->addr(), std::string(p2p::kLabel));
    a.control = co_await a.conn->open_bi();
    co_await tw_p2p::write_frame(*a.control.send, connect_hello(false));
    a.answer = co_await next_frame(*a.control.recv);
    co_return a;
  }
  // Ordered by rowid, so the last element is the newest row and a test can compare it directly
  // with what it has just caused.
  std::vector<std::pair<std::string, std::string>> security() {
    return store_.with([](tarnwell::store::sql::Connection& c) {
      std::vector<std::pair<std::string, std::string>> out;
      auto st = c.prepare("SELECT actor, action FROM security_log ORDER BY rowid");
      while (st.step()) out.emplace_back(st.text(0), st.text(1));
      return out;
    });
  }

  // Members are destroyed in reverse order. The runtime comes first here, so it outlives the
  // service, the application state and the store that work on it.
  tw_agent_test::Harness h_;
  Fabric fabric_;
  tarnwell::store::Store store_ = tarnwell::store::Store::open(":memory:");
  std::shared_ptr<tarnwell::App> app_;
  std::shared_ptr<p2p::P2p> p2p_;
  Lines log_;
};

// ---- Refusals and answers of the hello, one table ---------------------------------------------

TEST_F(P2pLink, HelloOutcomes) {
  // One row describes what the phone sends and all that must follow: the answer, the row in the
  // security log, the close code and reason, and the time taken when a limit is what ends it.
  struct Case {
    const char* what;
    bool paired;
    bool proof_required;
    std::optional<std::string> frame;  // none: no stream opened; "": finish without a frame
    std::optional<std::string> answer_type;
    std::optional<std::string> reason;
    // None means that no row may be written. That holds for phones that send no frame at all,
    // while a malformed or refused hello leaves one.
    std::optional<std::string> security;
    std::uint64_t code;
    std::string close;
    std::optional<std::chrono::seconds> after;  // the close comes after this long
  };
  // One more than 16384. The oversized case swaps the first space for a brace, and 1 + 16384 keeps
  // it at 16385 bytes.
  const std::string big(16385, ' ');
  const Case cases[] = {
      {"unknown key, no stream", false, false, std::nullopt, {}, {}, {}, 1, "hello refused", 5s},
      {"paired key, no stream", true, false, std::nullopt, {}, {}, {}, 1, "hello refused", 20s},
      {"stream finished before a frame", false, false, "", {}, {}, {}, 1, "hello refused", {}},
      {"16385-byte hello", false, false, "{" + big.substr(1), {}, {}, "frame.refused", 1, "hello refused", {}},
      {"array", false, false, "[]", {}, {}, "frame.refused", 1, "hello refused", {}},
      {"only spaces", false, false, "    ", {}, {}, "frame.refused", 1, "hello refused", {}},
      {"connect from an unknown key", false, false, connect_hello(false), "rejected", "not_paired",
       "device.unknown_key", 1, "hello rejected", {}},
      {"proof required, none offered", true, true, connect_hello(false), "rejected", "incompatible", "frame.refused",
       1, "hello rejected", {}},
      {"protocol 2", true, false, connect_hello(false, 2), "rejected", "incompatible", "frame.refused", 1,
       "hello rejected", {}},
      {"pair hello", false, false,
       R"({"type":"pair","protocol":1,"device_name":"x","platform":"ios","code":"ABCD-EFGH","confirm":true})",
       "rejected", "bad_code", "device.pair_failed", 1, "hello rejected", {}},
  };
  // All cases run against one daemon, but each with a new phone, so a pairing or a refusal from
  // one case cannot affect the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Phone p = phone();
    if (c.paired) pair(p, c.proof_required);
    const auto before = security().size();
    run([&]() -> tw::Task<void> {
      co_await dial(p);
      const auto start = tw::SteadyClock::now();
      if (c.frame) {
        co_await open(p);
        if (c.frame->empty()) {
          // Ends the stream with nothing on it. The daemon must treat that as a refused hello at
          // once and not wait for the 5 s limit.
          p.control.send->finish();
        } else {
          auto answer = co_await hello(p, *c.frame);
          if (c.answer_type) {
            // Inside a coroutine only EXPECT can be used: the ASSERT macros leave with a plain
            // return, which a coroutine may not contain. The inner check therefore guards the
            // parsing by hand.
            EXPECT_TRUE(answer);
            if (answer) {
              auto v = json::parse(*answer);
              EXPECT_EQ(v.value("type", ""), *c.answer_type);
              EXPECT_EQ(v.value("reason", ""), c.reason.value_or(""));
            }
            p.control.send->finish();
          } else {
            EXPECT_FALSE(answer);
          }
        }
      }
      CloseInfo info = co_await p.conn->closed();
      // Peer shows that the daemon closed the connection, and not the phone's own side.
      EXPECT_EQ(info.side, CloseInfo::Side::Peer);
      EXPECT_EQ(info.code, c.code);
      EXPECT_EQ(info.reason, c.close);
      // A timed close must fall between 100 ms before and 1 s after the limit. For an unknown key
      // that is 4.9 s to under 6 s; for a paired one, 19.9 s to under 21 s.
      if (c.after) {
        const auto took = tw::SteadyClock::now() - start;
        EXPECT_GE(took, *c.after - 100ms);  // the limit started as the daemon took the connection
        EXPECT_LT(took, *c.after + 1s);
      }
    });
    const auto rows = security();
    if (c.security) {
      ASSERT_EQ(rows.size(), before + 1);
      EXPECT_EQ(rows.back(), std::make_pair(p.id(), *c.security));
    } else {
      EXPECT_EQ(rows.size(), before);
    }
    // However the hello ended, its permit must be back and nothing registered. A leaked permit
    // would slowly fill the pool and shut out later phones.
    EXPECT_EQ(p2p_->pending_hellos().in_use(Pool::NewPhone), 0u);
    EXPECT_EQ(p2p_->pending_hellos().in_use(Pool::Paired), 0u);
    EXPECT_EQ(p2p_->live_connections(p.id()), 0u);
  }
  // Only the four cases answered with "rejected" log this line, in table order: NotPaired,
  // Incompatible twice, then BadCode. That is why the last one is at index 3.
  const auto refused = log_.with("P2P connection refused");
  ASSERT_EQ(refused.size(), 4u);
  EXPECT_EQ(refused[0].fields.at("reason"), "NotPaired");
  EXPECT_EQ(refused[1].fields.at("reason"), "Incompatible");
  EXPECT_EQ(refused[3].fields.at("reason"), "BadCode");
}

TEST_F(P2pLink, TheHelloPoolsAreSeparateAndReturnTheirPermits) {
  // These phones fill the new-phone pool exactly. Each slot is then replaced by a phone with a
  // bound endpoint.
  std::vector<Phone> waiting(32);
  for (auto& p : waiting) p = phone();
  Phone extra = phone(), paired = phone();
  pair(paired);
  run([&]() -> tw::Task<void> {
    // Time stands still until every phone is in its hello phase.
    for (auto& p : waiting) {
      co_await dial(p);
      co_await open(p);
    }
    // 32 unknown phones hold the new-phone pool (they send nothing).
    while (p2p_->pending_hellos().in_use(Pool::NewPhone) < 32) co_await tw::sleep(0ms);
    // The 33rd unknown phone finds no permit and is closed at once, with a reason of its own,
    // instead of being queued.
    co_await dial(extra);
    CloseInfo info = co_await extra.conn->closed();
    EXPECT_EQ(info.code, 1u);
    EXPECT_EQ(info.reason, "too many pending hellos");
    // A paired device still gets in.
    co_await dial(paired);
    co_await open(paired);
    // Admission with the other pool full shows that strangers cannot lock out a paired device. The
    // permit is back once the answer has arrived, so a running session does not occupy the pool.
    auto answer = co_await hello(paired, connect_hello(false));
    EXPECT_TRUE(answer && json::parse(*answer).value("type", "") == "accepted");
    EXPECT_EQ(p2p_->pending_hellos().in_use(Pool::Paired), 0u);
    EXPECT_EQ(p2p_->live_connections(paired.id()), 1u);
    paired.conn->close(0, "done");
    // With a step of 0 the 5 s limit could never pass. The clock is let go only now that the
    // checks needing a full pool are done.
    h_.set_step(100ms);
    for (auto& p : waiting) co_await p.conn->closed();  // refused after 5 s
  }, 0ms);
  EXPECT_EQ(p2p_->pending_hellos().in_use(Pool::NewPhone), 0u);
}

// ---- An admitted phone: the answer, the session, the teardown -----------------------------------

TEST_F(P2pLink, APairedPhoneRunsASessionAndIsTornDown) {
  Phone p = phone();
  pair(p);
  // Subscribed before the phone dials, or the announcement that it came online could be missed.
  auto rx = app_->hub.subscribe();
  run([&]() -> tw::Task<void> {
    co_await dial(p);
    co_await open(p);
    auto answer = co_await hello(p, connect_hello(false));
    EXPECT_TRUE(answer);
    // The empty object stands in for a missing answer, so a failure shows up as wrong fields and
    // not as a parse exception.
    auto v = json::parse(answer.value_or("{}"));
    EXPECT_EQ(v.value("type", ""), "accepted");
    EXPECT_EQ(v.value("computer_name", ""), "Ada's Mac");
    EXPECT_EQ(v.value("hostname", ""), "mac.local");
    EXPECT_EQ(v.value("version", ""), TW_VERSION);
    // The hello offered no proof, so the answer must carry no nonce, and the session starts
    // without the signature exchange.
    EXPECT_FALSE(v.contains("proof"));
    // Both sides are compared as parsed JSON, so the order of keys and the spacing do not matter.
    EXPECT_EQ(v["current_addr"], json::parse(json::write_text(p2p_->endpoint()->addr())));
    // The session greets with the hello event, then answers requests.
    auto greeting = co_await tw_p2p::read_frame(*p.control.recv);
    EXPECT_NE(greeting.value_or("").find(R"("type":"hello")"), std::string::npos) << greeting.value_or("");
    // The id is chosen by the phone and must come back in the reply, which is how the reply is
    // matched to its request.
    co_await tw_p2p::write_frame(*p.control.send, R"({"id":7,"method":"server.info","params":{}})");
    auto info = co_await tw_p2p::read_frame(*p.control.recv);
    EXPECT_NE(info.value_or("").find(R"("id":7)"), std::string::npos) << info.value_or("");
    EXPECT_EQ(p2p_->live_connections(p.id()), 1u);
    auto list = p2p_->devices();
    EXPECT_EQ(list.size(), 1u);
    if (!list.empty()) {
      EXPECT_TRUE(list[0].online);
      // The name recorded at pairing was "old name". The hello's name has replaced it, with the
      // control character and outer spaces gone.
      EXPECT_EQ(list[0].name, "Ada's phone");
    }
    // A frame that is not UTF-8 ends the session: 0 "bye".
    co_await tw_p2p::write_frame(*p.control.send, "\xff\xfe");
    CloseInfo closed = co_await p.conn->closed();
    EXPECT_EQ(closed.code, 0u);
    EXPECT_EQ(closed.reason, "bye");
    while (p2p_->live_connections(p.id()) != 0 || log_.with("phone disconnected").empty()) co_await tw::sleep(1ms);
  });
  const auto rows = store_.list_devices();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "Ada's phone");
  EXPECT_TRUE(rows[0].last_seen_at.has_value());
  EXPECT_EQ(log_.with("phone connected").at(0).fields.at("name"), "Ada's phone");
  // Online, then offline again.
  std::vector<bool> online;
  // Empties the queue without waiting and keeps only the online flag of each device announcement.
  // An empty device list counts as offline.
  while (auto r = rx.try_recv()) {
    if (!r->is_event()) break;
    if (auto* d = std::get_if<tw_protocol::rpc::event::DevicesChanged>(&r->event->event.kind))
      online.push_back(!d->devices.empty() && d->devices[0].online);
  }
  // Exactly two announcements are expected, so a repeated or missing one fails as well.
  EXPECT_EQ(online, (std::vector<bool>{true, false}));
}

// The phone's writer sends queued frames together: a burst of events, some
// larger than one joined write, still arrives as the same frames in order.
TEST_F(P2pLink, ABurstOfEventsReachesThePhoneAsTheSameFramesInOrder) {
  namespace rpc = tw_protocol::rpc;
  Phone p = phone();
  pair(p);
  run([&]() -> tw::Task<void> {
    co_await dial(p);
    co_await open(p);
    auto answer = co_await hello(p, connect_hello(false));
    EXPECT_TRUE(answer);
    // The hello event: the session is subscribed to the hub from here on.
    auto greeting = co_await tw_p2p::read_frame(*p.control.recv);
    EXPECT_NE(greeting.value_or("").find(R"("type":"hello")"), std::string::npos);
    // A hundred small frames queue up first, then sizes that alternate between very large and
    // tiny, with 65,470 and 65,471 one byte apart. Joined writes thus have to end at many
    // different places.
    std::vector<std::size_t> sizes(100, 1000);
    for (std::size_t n : {70'000, 5, 65'000, 7, 200'000, 65'470, 65'471, 3}) sizes.push_back(n);
    std::vector<std::string> want;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      // The letter changes with the index, so neighbours of equal size still differ: frame 0 is
      // all "a", frame 1 all "b", and "a" returns at frame 26. Swapped frames are therefore
      // noticed.
      const rpc::Event e{rpc::event::AgentRemoved{std::string(sizes[i], static_cast<char>('a' + i % 26))}};
      want.push_back(rpc::event_frame(e));
      // Nothing is awaited in this loop, so all 108 events are published before the phone reads
      // the first of them.
      app_->hub.global(e);
    }
    for (std::size_t i = 0; i < want.size(); ++i) {
      // The comparison is byte for byte with the frame built above. Splitting, merging, losing or
      // reordering shows up at the index where it happened.
      auto f = co_await next_frame(*p.control.recv);
      EXPECT_TRUE(f && *f == want[i]) << "frame " << i << " of " << want[i].size() << " bytes";
    }
    co_await tw_p2p::write_frame(*p.control.send, "\xff\xfe");
    CloseInfo closed = co_await p.conn->closed();
    EXPECT_EQ(closed.reason, "bye");
  });
}

// ---- The stream proof -------------------------------------------------------------------------------

TEST_F(P2pLink, StreamProof) {
  // Each value spoils one thing at most: the length, the signing key, or the sending itself. The
  // rest of the exchange stays the same as in the good case.
  enum class Send { Good, Short, WrongSigner, Nothing };
  struct Case {
    const char* what;
    Send send;
    bool admitted;
    std::string error_log;
  };
  const Case cases[] = {
      {"a good proof", Send::Good, true, ""},
      {"95 bytes", Send::Short, false, "invalid phone proof length"},
      {"signed by another key", Send::WrongSigner, false, "invalid phone proof: signature error"},
      {"nothing within 5 s", Send::Nothing, false, "stream proof timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Phone p = phone();
    pair(p);
    const auto before = security().size();
    run([&]() -> tw::Task<void> {
      co_await dial(p);
      co_await open(p);
      // Kept in a variable because the signature covers these exact bytes after they have been
      // sent.
      const std::string hello_text = connect_hello(true);
      auto answer = co_await hello(p, hello_text);
      EXPECT_TRUE(answer);
      if (!answer) co_return;
      const auto daemon = p2p_->endpoint()->id();
      // The transcript still names the phone's key while a stranger's key signs it, so the frame
      // is well formed and only the signature check can refuse it.
      const auto signer = c.send == Send::WrongSigner ? tw_p2p::SecretKey::generate() : p.key;
      const Proof mine_proof = proof_for(p, signer, hello_text, *answer);
      const auto& transcript = mine_proof.transcript;
      const auto& mine = mine_proof.mine;
      std::string proof = mine_proof.frame;
      // Cuts the 96-byte frame to 95, which must be refused for its length.
      if (c.send == Send::Short) proof.pop_back();
      if (c.send != Send::Nothing) co_await tw_p2p::write_frame(*p.control.send, proof);
      if (c.admitted) {
        auto reply = co_await tw_p2p::read_frame(*p.control.recv);
        EXPECT_EQ(reply.value_or("").size(), 64u);
        tw_p2p::proof::Signature theirs{};
        std::copy_n(reply.value_or(std::string(64, '\0')).begin(), 64, theirs.begin());
        // The daemon proves itself in turn over the same transcript, with 2 in place of the
        // phone's 1, so neither signature can stand in for the other.
        EXPECT_TRUE(tw_p2p::proof::verify(daemon, transcript.transcript(2, p.key.public_key(), daemon, mine), theirs));
        auto greeting = co_await tw_p2p::read_frame(*p.control.recv);
        EXPECT_NE(greeting.value_or("").find(R"("type":"hello")"), std::string::npos);
        // The greeting shows that the session runs, and by then the hello permit must have been
        // returned.
        EXPECT_EQ(p2p_->pending_hellos().in_use(Pool::Paired), 0u);
        p.conn->close(0, "done");
      } else {
        const auto start = tw::SteadyClock::now();
        CloseInfo info = co_await p.conn->closed();
        EXPECT_EQ(info.code, 1u);
        EXPECT_EQ(info.reason, "stream proof refused");
        if (c.send == Send::Nothing) {
          EXPECT_GE(tw::SteadyClock::now() - start, 4900ms);  // the limit started as the answer left
        }
      }
      while (p2p_->live_connections(p.id()) != 0) co_await tw::sleep(1ms);
    });
    if (!c.error_log.empty()) {
      // The log is shared by all cases, but each error text belongs to one case only, so a count
      // of 1 needs no difference.
      EXPECT_EQ(log_.with("P2P session ended: " + c.error_log).size(), 1u);
    }
    const auto rows = security();
    if (c.admitted) {
      EXPECT_EQ(rows.size(), before);
      // pair() recorded this phone without requiring a proof. After one good proof the flag reads
      // true, so a later hello without a proof can be refused.
      EXPECT_EQ(store_.paired_device_key(p.id()), std::make_optional(std::make_pair(p.id(), true)));
    } else {
      ASSERT_EQ(rows.size(), before + 1);
      EXPECT_EQ(rows.back(), std::make_pair(p.id(), std::string("device.proof_refused")));
    }
    EXPECT_EQ(p2p_->pending_hellos().in_use(Pool::Paired), 0u);
  }
}

// ---- The registry, the device list and disconnecting ---------------------------------------------

TEST_F(P2pLink, TwoConnectionsOfOneDeviceAndDisconnect) {
  // One phone, three connections. The registry counts connections per device, and the device is
  // online as long as at least one is left.
  Phone b = phone();
  pair(b);
  run([&]() -> tw::Task<void> {
    co_await dial(b);
    co_await open(b);
    co_await hello(b, connect_hello(false));
    Again second = co_await connect_again(b);
    while (p2p_->live_connections(b.id()) < 2) co_await tw::sleep(1ms);
    // Ending one leaves the device online.
    second.conn->close(0, "done");
    while (p2p_->live_connections(b.id()) != 1) co_await tw::sleep(1ms);
    // The count went from 2 to 1. Marking the device offline at the first close would be wrong
    // while the other session still runs.
    EXPECT_TRUE(p2p_->devices().at(0).online);
    Again third = co_await connect_again(b);
    while (p2p_->live_connections(b.id()) < 2) co_await tw::sleep(1ms);
    // Revocation: both closed with "device access changed".
    EXPECT_TRUE(store_.revoke_device(b.id()));
    // The store is changed first and the connections are closed second. In the opposite order, the
    // phone could reconnect in between and be admitted again.
    p2p_->disconnect_device(b.id());
    CloseInfo one = co_await b.conn->closed();
    CloseInfo two = co_await third.conn->closed();
    EXPECT_EQ(one.code, 1u);
    EXPECT_EQ(one.reason, "device access changed");
    EXPECT_EQ(two.reason, "device access changed");
    // The registry is already empty when the phone learns of the close; here the test does not
    // have to wait for it.
    EXPECT_EQ(p2p_->live_connections(b.id()), 0u);
    // It cannot come back.
    Again again = co_await connect_again(b);
    // A revoked key gets the same answer as one that was never paired.
    EXPECT_EQ(json::parse(again.answer.value_or("{}")).value("reason", ""), "not_paired");
  });
  for (const auto& d : p2p_->devices()) EXPECT_NE(d.id, b.id());
}

TEST_F(P2pLink, ARevokedDeviceBetweenAnswerAndRegistrationIsNotRegistered) {
  Phone p = phone();
  pair(p);
  run([&]() -> tw::Task<void> {
    co_await dial(p);
    co_await open(p);
    // Offering a proof adds a round trip between the accepted answer and the registration. That
    // gap is where the revocation is placed.
    const std::string text = connect_hello(true);
    auto answer = co_await hello(p, text);
    // Revoked while the proof is under way.
    store_.revoke_device(p.id());
    // The proof is valid in itself, signed by the right key over the right answer. The changed
    // pairing alone must stop the phone, so the store has to be consulted again after the answer.
    co_await tw_p2p::write_frame(*p.control.send, proof_for(p, p.key, text, answer.value_or("{}")).frame);
    auto reply = co_await next_frame(*p.control.recv);
    EXPECT_FALSE(reply);  // no signature: refused before it
    co_await p.conn->closed();
  });
  EXPECT_EQ(p2p_->live_connections(p.id()), 0u);
  // The log must not claim a connection either, since the phone never became a session.
  EXPECT_TRUE(log_.with("phone connected").empty());
}

TEST(P2pDevices, StaleOnlineOrderAndKeys) {
  tw_agent_test::Harness h;  // its virtual clock gives the device rows their times
  auto& clock = h.clock;
  auto store = tarnwell::store::Store::open(":memory:");
  ::setenv("TW_RELAY_URL", "pr", 1);
  Fabric fabric;
  auto p2p = p2p::P2p::bind(h.rt.executor(), store, "Mac", [&](EndpointConfig c) { return fabric.bind(std::move(c)); });
  store.record_device_pairing("old", "Old", "ios", false);
  // Separates the two pairing times by 1000 ms, so their order in the list is fixed.
  clock.advance(1000ms);
  store.record_device_pairing("new", "New", "android", false);
  EXPECT_TRUE(store.set_device_approval_key("new", std::nullopt, "key", true));
  struct Case {
    // Added to the clock on top of the previous case. "old" is first 1000 + 7,775,999,999 - 1000 =
    // 7,775,999,999 ms old and not stale; one more millisecond makes 7,776,000,000, exactly 90
    // days, and it is.
    std::chrono::milliseconds after;
    bool stale;
  };
  // "old" was paired 1000 ms before "new", and neither was ever seen.
  const Case cases[] = {
      {std::chrono::milliseconds(7'775'999'999 - 1000), false},
      {std::chrono::milliseconds(1), true},  // exactly 7,776,000,000 ms
  };
  for (const Case& c : cases) {
    clock.advance(c.after);
    auto list = p2p->devices();
    ASSERT_EQ(list.size(), 2u);
    // The device paired later comes first, though it was recorded second.
    EXPECT_EQ(list[0].id, "new");
    EXPECT_EQ(list[1].id, "old");
    EXPECT_EQ(list[1].stale, c.stale);
    // "old" has no approval key, so there is nothing to call weak: the field is empty, which is
    // not the same as false.
    EXPECT_FALSE(list[1].approval_key_weak.has_value());
    EXPECT_EQ(list[0].approval_key_weak, std::optional<bool>(true));
    const std::string text = json::write_text(list[1]);
    // A false stale flag and an empty approval_key_weak are left out of the JSON altogether, so a
    // reader has to take a missing field as the default.
    EXPECT_EQ(text.find("\"stale\"") != std::string::npos, c.stale) << text;
    EXPECT_EQ(text.find("approval_key_weak"), std::string::npos);
  }
  // Announcing without an application state publishes nothing and fails nothing.
  p2p->announce();
  // The device has no connection, so this must pass without effect.
  p2p->disconnect_device("new");
  h.run<bool>([&]() -> tw::Task<bool> {
    co_await p2p->shutdown();
    co_return true;
  });
  ::unsetenv("TW_RELAY_URL");
}

// ---- Path logging ------------------------------------------------------------------------------------

TEST(P2pPathLog, SnapshotRulesKindsAndRepeats) {
  Lines lines;
  tw::log::set_backend(&lines);
  // One address of each kind, because the kind decides the logged "via" as well as the form of the
  // logged address.
  const tw_p2p::TransportAddr relay = tw_p2p::RelayAddr{"https://relay.example/"};
  const tw_p2p::TransportAddr direct = tw_p2p::IpAddr{boost::asio::ip::make_address("10.0.0.2"), 7000};
  const tw_p2p::TransportAddr other = tw_p2p::CustomAddr{json::parse(R"({"k":1})")};
  struct Case {
    const char* what;
    std::vector<tw_p2p::PathInfo> paths;
    // None means that no line is expected. With several paths and none selected, it is not known
    // which one carries the traffic, so nothing is logged.
    std::optional<std::string> via;
    std::string addr;
  };
  const Case cases[] = {
      {"the selected path", {{1, relay, false}, {2, direct, true}}, "direct", "Ip(10.0.0.2:7000)"},
      {"the only path", {{4, relay, false}}, "relay", "Relay(https://relay.example/)"},
      {"several, none selected", {{1, relay, false}, {2, direct, false}}, std::nullopt, ""},
      {"none", {}, std::nullopt, ""},
      {"another kind", {{9, other, true}}, "unknown", R"(Custom({"k":1}))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lines.lines.clear();
    // A new log for each case, since it remembers the last address and would otherwise skip one
    // that the previous case had logged.
    p2p::PathLog log("dev");
    log.snapshot(c.paths);
    auto got = lines.with("phone link path");
    ASSERT_EQ(got.size(), c.via ? 1u : 0u);
    if (c.via) {
      EXPECT_EQ(got[0].fields.at("via"), *c.via);
      EXPECT_EQ(got[0].fields.at("remote_addr"), c.addr);
      EXPECT_EQ(got[0].fields.at("device"), "dev");
    }
  }
  // The same address is logged once, whatever its path number; a change is logged.
  lines.lines.clear();
  p2p::PathLog log("dev");
  // Traced: direct is logged; paths 1 and 2 with the same address are skipped; relay on path 3 is
  // logged and its repeat skipped; direct on path 4 is logged again. That makes 3 lines, because
  // only the last address is compared and not all earlier ones.
  log.snapshot({{1, direct, true}});
  log.log(1, direct);
  log.log(2, direct);
  log.log(3, relay);
  log.log(3, relay);
  log.log(4, direct);
  auto got = lines.with("phone link path");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].fields.at("path_id"), "3");
  EXPECT_EQ(got[2].fields.at("via"), "direct");
  // The backend is a local variable here, so it has to be detached before it goes out of scope.
  tw::log::set_backend(nullptr);
}

TEST(P2pNames, Sanitize) {
  struct Case {
    std::string in, out;
  };
  // The limit is 60 characters, not bytes: 59 "x" and a two-byte letter make 61 bytes and are kept
  // whole, while the "z" after them is cut. A name with nothing left becomes "Phone". The split
  // literal keeps the "b" from being read as part of the hex escape before it.
  const Case cases[] = {
      {"  Ada's\x07 phone ", "Ada's phone"},
      {"", "Phone"},
      {"\t\n \x7f", "Phone"},
      {"a\xc2\x85" "b", "ab"},                 // U+0085 dropped
      {std::string(70, 'x'), std::string(60, 'x')},
      {std::string(59, 'x') + "\xc3\xa9z", std::string(59, 'x') + "\xc3\xa9"},
      {"\xe3\x80\x80name\xe3\x80\x80", "name"},  // ideographic spaces trimmed
  };
  for (const Case& c : cases) EXPECT_EQ(p2p::sanitize_name(c.in), c.out) << c.in;
}


// ---- Pairing through the connection service ----------------------------------------------------------

TEST_F(P2pLink, APairHelloWaitsForTheOwner) {
  // What ends the wait. Approve alone leads to a pairing; the other three must leave no pairing,
  // no waiting row and one security entry.
  enum class Owner { Approve, Refuse, PhoneLeaves, Silence };
  struct Case {
    const char* what;
    // With confirm set, the phone first gets a "pending" frame with a number to compare. Without
    // it, the first frame it receives is the final answer.
    bool confirm;
    Owner owner;
    std::optional<std::string> answer;  // the final answer's type; none when the phone left
  };
  const Case cases[] = {
      {"approved with a number", true, Owner::Approve, "accepted"},
      {"approved without a number", false, Owner::Approve, "accepted"},
      {"refused", true, Owner::Refuse, "rejected"},
      {"the phone leaves", true, Owner::PhoneLeaves, std::nullopt},
      {"nobody answers for 120 s", false, Owner::Silence, "rejected"},
  };
  // One subscription for the whole table, so the last announcement seen at the end belongs to the
  // last case.
  auto rx = app_->hub.subscribe();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Phone p = phone();
    std::string code;
    run([&]() -> tw::Task<void> {
      // Each case takes a new offer, and the phone's hello carries the code that the offer
      // returned.
      auto op = p2p_->offer(true, false);
      const tw_protocol::system::PairingOfferInfo info = co_await std::move(op);
      code = info.code;
    });
    const std::string hello_text =
        fmt::format(R"({{"type":"pair","protocol":1,"device_name":"Sim","platform":"ios","code":"{}","confirm":{}}})",
                    code, c.confirm ? "true" : "false");
    const auto security_before = security().size();
    run(
        [&]() -> tw::Task<void> {
          co_await dial(p);
          co_await open(p);
          // The hello is written without reading an answer. Without confirm no frame comes until
          // the owner has decided, and that happens further down, so waiting here would block the
          // test.
          co_await tw_p2p::write_frame(*p.control.send, hello_text);
          if (c.confirm) {
            const std::optional<std::string> frame = co_await next_frame(*p.control.recv);
            auto pending = json::parse(frame.value_or("{}"));
            EXPECT_EQ(pending.value("type", ""), "pending");
            auto record = p2p_->pending_device();
            // The owner's record and the phone's frame must show the same number, or comparing
            // them would tell the owner nothing.
            EXPECT_TRUE(record && record->number);
            if (record && record->number) {
              EXPECT_EQ(pending.value("number", ""), *record->number);
            }
          }
          while (!p2p_->pending_device()) co_await tw::sleep(1ms);
          // A decision names the waiting phone by its id, so it can be made only once the record
          // exists.
          const std::string id = p2p_->pending_device()->id;
          if (c.owner == Owner::Approve) p2p_->decide_pairing(id, true);
          if (c.owner == Owner::Refuse) p2p_->decide_pairing(id, false);
          if (c.owner == Owner::PhoneLeaves) p.conn->close(0, "gone");
          if (c.answer) {
            const std::optional<std::string> frame = co_await next_frame(*p.control.recv);
            auto answer = json::parse(frame.value_or("{}"));
            EXPECT_EQ(answer.value("type", ""), *c.answer);
            if (*c.answer == "rejected") {
              // Refusal and silence use the same reason as a wrong code, so the phone cannot tell
              // them apart.
              EXPECT_EQ(answer.value("reason", ""), "bad_code");
            }
          }
          p.conn->close(0, "done");
          while (p2p_->pending_device() || p2p_->live_connections(p.id()) != 0) co_await tw::sleep(1ms);
        },
        c.owner == Owner::Silence ? std::chrono::nanoseconds(1s) : std::chrono::nanoseconds(50ms));
    // The waiting phone is kept as a database row as well as in memory. Every ending must remove
    // it, approval included.
    EXPECT_TRUE(store_.with([](tarnwell::store::sql::Connection& db) {
      auto st = db.prepare("SELECT count(*) FROM pending_devices");
      st.step();
      return st.int64(0) == 0;
    }));
    const bool paired = c.owner == Owner::Approve;
    // Asked by the phone's own key, so this shows that the approval reached the phone that was
    // waiting.
    EXPECT_EQ(store_.paired_device_key(p.id()).has_value(), paired);
    const auto rows = security();
    // An approval adds nothing to this log. Each of the other endings adds exactly one row under
    // the phone's id.
    if (paired) {
      EXPECT_EQ(rows.size(), security_before);
    } else {
      ASSERT_EQ(rows.size(), security_before + 1);
      EXPECT_EQ(rows.back(), std::make_pair(p.id(), std::string("device.pair_failed")));
    }
  }
  // Every change of the waiting phone was announced, the last one as none.
  std::optional<tw_protocol::rpc::Event> last;
  // Entries that are not events are passed over and do not end the loop, because only the last
  // pairing change matters here.
  while (auto got = rx.try_recv()) {
    if (!got->is_event()) continue;
    if (std::holds_alternative<tw_protocol::rpc::event::PairingChanged>(got->event->event.kind)) last = got->event->event;
  }
  ASSERT_TRUE(last);
  // An empty value tells the owner's screens that no phone is waiting any more.
  EXPECT_FALSE(std::get<tw_protocol::rpc::event::PairingChanged>(last->kind).pending);
}

}  // namespace

}  // namespace TW_UNIT_ID
