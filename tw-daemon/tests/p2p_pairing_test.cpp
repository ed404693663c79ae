// Pairing a new phone on the in-process fabric: the code's life and the
// failure limits as scripts on virtual time, the offer and its closed form,
// the owner's decision, the confirmation number against @noble/hashes, the
// QR picture read back by zbarimg, races of the decision on a threaded
// runtime, and whole pair hellos through the connection service.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <future>
#include <regex>
#include <thread>

#include <boost/asio/co_spawn.hpp>

#include "tw-agent/tests/harness.hpp"
#include "tw-daemon/src/app.hpp"
#include "tw-daemon/src/auth/auth.hpp"
#include "tw-daemon/src/http/http.hpp"
#include "tw-daemon/src/p2p/p2p.hpp"
#include "tw-daemon/src/session/handlers.hpp"
#include "tw-daemon/src/session/session.hpp"
#include "tw-daemon/src/store/sqlite.hpp"
#include "tw-daemon/tests/p256_phone.hpp"
#include "tw-daemon/tests/test_env.hpp"
#include "tw-p2p/src/fabric.hpp"
#include "tw-p2p/src/hello.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw-protocol/src/base/random.hpp"
#include "tw-protocol/src/json/json.hpp"
#include "tw-protocol/src/push_crypto.hpp"
#include "tw-protocol/src/rpc/records.hpp"
#include "tw-protocol/src/rpc/events.hpp"
#include "tw_test_paths.hpp"

namespace TW_UNIT_ID {

namespace {

using namespace std::chrono_literals;
namespace json = tw_protocol::json;
namespace p2p = tarnwell::p2p;
using tw_p2p::RejectReason;
using tw_protocol::system::PairingOfferInfo;
using tw_protocol::system::PendingDevice;

// Puts the index into 64 hex digits, so key_of(1) is 59 zeros followed by a0001. Different indexes
// give different phone keys, which matters because failures are counted per key.
std::string key_of(int i) { return fmt::format("{:064x}", 0xA0000 + i); }

// Counts the waiting-phone notices.
struct CountingNotifier : tarnwell::service::Notifier {
  // Atomic because the race tests call the link from several threads at once.
  std::atomic<int> waiting{0};
  std::atomic<int> revoked{0};
  std::shared_ptr<tarnwell::push::Gateway> gateway() const override { return nullptr; }
  void device_waiting(const PendingDevice&) override { ++waiting; }
  void device_revoked(std::string_view) override { ++revoked; }
};

// The link on the fabric with a store in memory; `Exec` runs its tasks.
struct LinkRig {
  // The bind callback below reaches this member through the rig's own address. It is declared
  // first and so destroyed last, after the rig has let go of its link. For the same reason a rig
  // must not be moved or copied once it is built.
  tw_p2p::Fabric fabric;
  tarnwell::store::Store store = tarnwell::store::Store::open(":memory:");
  std::shared_ptr<tarnwell::App> app = std::make_shared<tarnwell::App>();
  std::shared_ptr<CountingNotifier> notifier = std::make_shared<CountingNotifier>();
  std::shared_ptr<p2p::P2p> link;

  // The relay variable is set before bind and stays set until the rig is destroyed. It belongs to
  // the whole process, so two rigs alive at once would share it, and the first to go would unset
  // it for the other.
  explicit LinkRig(boost::asio::any_io_executor ex) {
    ::setenv("TW_RELAY_URL", "pr", 1);
    // The app gets its store, its notifier and the link itself before start hands it over, so the
    // link does not begin work with a half-filled app.
    app->store = store;
    app->notifier = notifier;
    // The endpoint is made by the callback, which binds it on the in-process fabric, so the
    // pairing tests need no network socket.
    link = p2p::P2p::bind(ex, store, "Ada's Mac",
                          [this](tw_p2p::EndpointConfig c) { return fabric.bind(std::move(c)); });
    app->p2p = link;
    link->start(app);
  }
  ~LinkRig() { ::unsetenv("TW_RELAY_URL"); }

  // Presents a code as a phone would and returns either the reason for refusal or the accepted
  // request, which carries the pending record and the receiver for the owner's decision. The
  // confirm flag asks for a confirmation number; most tests leave it off.
  std::variant<RejectReason, p2p::PairRequest> request(int key, std::string_view code, bool confirm = false) {
    return link->request_pairing(key_of(key), "Ada's phone", "ios", code, confirm);
  }
  // Reads the table directly rather than asking the link, so a test can check that the stored rows
  // and the link's own idea of the waiting phone agree.
  std::vector<std::string> pending_rows() {
    return store.with([](tarnwell::store::sql::Connection& c) {
      std::vector<std::string> out;
      auto st = c.prepare("SELECT id FROM pending_devices");
      while (st.step()) out.push_back(st.text(0));
      return out;
    });
  }
};

// ---- Virtual time -----------------------------------------------------------------------------------

class Pairing : public ::testing::Test {
 protected:
  // Shutdown is a coroutine and needs a running executor, so it runs here, while the harness and
  // the rig are both still alive, and not in a destructor.
  void TearDown() override {
    h_.run<bool>([this]() -> tw::Task<bool> {
      co_await rig_.link->shutdown();
      co_return true;
    });
  }
  PairingOfferInfo offer(bool refresh, bool setup = false) {
    // Time stands still meanwhile: the fabric's relays are up at once.
    return h_.run<PairingOfferInfo>(
        [&]() -> tw::Task<PairingOfferInfo> {
          auto op = rig_.link->offer(refresh, setup);
          co_return co_await std::move(op);
        },
        0ns);
  }
  // Copies the code out of the link's pairing state. It gives the string as drawn, without the
  // hyphen, and still gives the last code after that code has been used or has expired.
  std::string code() {
    std::string c;
    rig_.link->with_pairing_for_testing([&](p2p::Pairing& p) { c = p.code; });
    return c;
  }

  // The harness must stay above the rig: members are built in the order of their declaration, and
  // the rig's initializer already takes the harness's executor.
  tw_agent_test::Harness h_;
  LinkRig rig_{h_.rt.executor()};
};

// One step of a pairing script.
struct Step {
  // A tagged record, where the kind decides which fields count. Try reads key, code, expect and
  // keep; Advance reads ms; Rotate and End read none of the others.
  enum Kind { Try, Rotate, Advance, End } kind = Try;
  int key = 0;
  enum Code { Right, Wrong, Typed } code = Right;  // Typed: lower case with the hyphen
  std::int64_t ms = 0;
  std::optional<RejectReason> expect;  // none: pending
  bool keep = false;                   // keep the pending phone waiting
};
// An empty expectation means the phone must be accepted and become pending. Unless keep is set,
// the runner ends that pairing at once, so that the next try does not run into a waiting phone.
Step attempt(int key, Step::Code code, std::optional<RejectReason> expect, bool keep = false) {
  return {Step::Try, key, code, 0, expect, keep};
}
Step rotate() { return {Step::Rotate}; }
Step advance(std::int64_t ms) { return {Step::Advance, 0, Step::Right, ms}; }
Step end() { return {Step::End}; }

// Runs each script against a new pairing state. The virtual clock is not set back between cases,
// so scripts use spans and not absolute times. Failures are part of the state that is replaced, so
// one case cannot use up the limits of the next.
TEST_F(Pairing, CodeLifeAndFailureLimits) {
  constexpr auto bad = RejectReason::BadCode;
  constexpr auto limited = RejectReason::RateLimited;
  constexpr std::optional<RejectReason> pending;
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  // The limits are probed on both sides of the edge: a code still works at 299,999 ms and is dead
  // at 300,000. In the per-key case, four failures at 0 s and one at 10 s lock key 0 until 40 s.
  // The rotate between them keeps the code itself from being voided, as key 1's success shows. The
  // refused try at 39.999 s does not restart the wait, since the one a millisecond later is
  // accepted.
  std::vector<Case> cases = {
      {"no code drawn yet", {attempt(0, Step::Right, bad)}},
      {"abcd-efgh matches ABCDEFGH", {rotate(), attempt(0, Step::Typed, pending)}},
      {"the code lives five minutes",
       {rotate(), advance(299'999), attempt(0, Step::Wrong, bad), attempt(0, Step::Right, pending), rotate(),
        advance(300'000), attempt(0, Step::Right, bad)}},
      {"the right code twice: the second phone is refused",
       {rotate(), attempt(0, Step::Right, pending), attempt(1, Step::Right, bad)}},
      {"a second phone while one waits, with an open right code",
       {rotate(), attempt(0, Step::Right, pending, true), rotate(), attempt(1, Step::Right, bad), end(),
        attempt(1, Step::Right, pending)}},
      {"the fifth wrong code voids the code",
       {rotate(), attempt(0, Step::Wrong, bad), attempt(1, Step::Wrong, bad), attempt(2, Step::Wrong, bad),
        attempt(3, Step::Wrong, bad), attempt(4, Step::Wrong, bad), attempt(5, Step::Right, bad), rotate(),
        attempt(5, Step::Right, pending)}},
      {"five failures of one key: refused until 30 s after the last",
       {rotate(), attempt(0, Step::Wrong, bad), attempt(0, Step::Wrong, bad), attempt(0, Step::Wrong, bad),
        attempt(0, Step::Wrong, bad), rotate(), advance(10'000), attempt(0, Step::Wrong, bad),
        attempt(0, Step::Right, limited), attempt(1, Step::Right, pending), rotate(), advance(29'999),
        attempt(0, Step::Right, limited), advance(1), attempt(0, Step::Right, pending)}},
  };
  // 32 failures of 32 keys refuse every key until they are forgotten.
  Case all{"32 failures of all keys together", {}};
  // Each key fails once and each code sees four failures, one short of the five that would void it
  // or lock a key. Eight codes times four tries make 32, so the limit over all keys is the one
  // left to trigger.
  for (int k = 0; k < 32; ++k) {
    if (k % 4 == 0) all.steps.push_back(rotate());
    all.steps.push_back(attempt(k, Step::Wrong, bad));
  }
  all.steps.push_back(rotate());
  // Key 40 has no failure of its own and the code is fresh and right, so this refusal can come
  // from nothing but the shared limit.
  all.steps.push_back(attempt(40, Step::Right, limited));
  // The loop above lets no virtual time pass, so all 32 failures carry the same instant and this
  // one step makes them all old enough to forget.
  all.steps.push_back(advance(30'000));
  all.steps.push_back(attempt(40, Step::Right, pending));
  cases.push_back(all);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh pairing state per case.
    rig_.link->with_pairing_for_testing([](p2p::Pairing& p) { p = p2p::Pairing{}; });
    int n = 0;
    for (const Step& s : c.steps) {
      // Adds the step's position to a failure message, since many steps of a script look alike.
      SCOPED_TRACE(n++);
      switch (s.kind) {
        case Step::Rotate:
          rig_.link->with_pairing_for_testing([](p2p::Pairing& p) { p.rotate(tw::now_ms()); });
          break;
        case Step::Advance:
          h_.clock.advance(std::chrono::milliseconds(s.ms));
          break;
        case Step::End:
          // Ends whichever phone is waiting without consuming the open code. The script for a
          // second phone relies on this: key 1 is refused while key 0 waits, then gets in with the
          // very same code.
          if (auto p = rig_.link->pending_device()) rig_.link->end_pairing(p->id);
          break;
        case Step::Try: {
          // Read anew for each try, because a Rotate step may have replaced the code since the
          // last one. In the first case nothing has been drawn, and presenting whatever the state
          // holds must still be refused.
          const std::string right = code();
          std::string typed = right;
          // Picks a second fixed string for the unlikely draw that equals the first, so a wrong
          // code is wrong for certain.
          if (s.code == Step::Wrong) typed = right == "AAAAAAAA" ? "BBBBBBBB" : "AAAAAAAA";
          if (s.code == Step::Typed) {
            // Builds what a person might type: the grouped form with its hyphen, in lower case.
            // The cast to unsigned char is needed because tolower is undefined for negative char
            // values.
            typed = tw_p2p::format_code(right);
            for (char& ch : typed) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          }
          auto got = rig_.request(s.key, typed);
          if (s.expect) {
            ASSERT_TRUE(std::holds_alternative<RejectReason>(got));
            // Compares the texts and not the enum values, so that a mismatch prints readable
            // reasons.
            EXPECT_EQ(tw_p2p::reject_reason_text(std::get<RejectReason>(got)), tw_p2p::reject_reason_text(*s.expect));
          } else {
            ASSERT_TRUE(std::holds_alternative<p2p::PairRequest>(got));
            const auto& rec = std::get<p2p::PairRequest>(got).record;
            if (!s.keep) rig_.link->end_pairing(rec.id);
          }
          break;
        }
      }
    }
    // A phone may still be waiting because of keep. Ending it properly also removes its database
    // row; replacing the state in memory for the next case would leave that row behind, and the
    // check after the loop would find it.
    if (auto p = rig_.link->pending_device()) rig_.link->end_pairing(p->id);
  }
  EXPECT_TRUE(rig_.pending_rows().empty());
}

TEST_F(Pairing, ThePendingRecord) {
  rig_.link->with_pairing_for_testing([](p2p::Pairing& p) { p.rotate(tw::now_ms()); });
  // Virtual time does not move unless a test advances it, so the expiry below can be compared
  // exactly and not within a tolerance.
  const std::int64_t now = tw::now_ms();
  // Both texts from the phone are dirty on purpose. The name loses its outer spaces and the
  // control character inside it, and the platform, which is nothing but a control character, falls
  // back to "Phone".
  auto got = rig_.link->request_pairing(key_of(1), std::string("  Ada\x07's phone ") , "\x01", code(), true);
  ASSERT_TRUE(std::holds_alternative<p2p::PairRequest>(got));
  const PendingDevice rec = std::get<p2p::PairRequest>(got).record;
  EXPECT_EQ(rec.id.size(), 36u);
  // In the text form of a UUID the version digit opens the third group: 8 digits, a hyphen, 4
  // digits and a hyphen put it at index 14.
  EXPECT_EQ(rec.id[14], '7');  // version 7
  EXPECT_EQ(rec.device_id, key_of(1));
  EXPECT_EQ(rec.name, "Ada's phone");
  EXPECT_EQ(rec.platform, "Phone");
  ASSERT_TRUE(rec.number);
  EXPECT_TRUE(std::regex_match(*rec.number, std::regex("[0-9]{4}")));
  // The owner has two minutes to decide, counted from the request and not from the drawing of the
  // code.
  EXPECT_EQ(rec.expires_at, now + 120'000);
  EXPECT_EQ(rig_.pending_rows(), std::vector<std::string>{rec.id});
  EXPECT_EQ(rig_.link->pending_device()->id, rec.id);
  EXPECT_EQ(rig_.notifier->waiting.load(), 1);
  // Ending must clear both places, the row in the store and the phone held in memory, which the
  // next two checks look at separately.
  rig_.link->end_pairing(rec.id);
  EXPECT_TRUE(rig_.pending_rows().empty());
  EXPECT_FALSE(rig_.link->pending_device());

  // Without confirm there is no number.
  rig_.link->with_pairing_for_testing([](p2p::Pairing& p) { p.rotate(tw::now_ms()); });
  auto plain = rig_.link->request_pairing(key_of(2), "x", "ios", code(), false);
  ASSERT_TRUE(std::holds_alternative<p2p::PairRequest>(plain));
  EXPECT_FALSE(std::get<p2p::PairRequest>(plain).record.number);
  rig_.link->end_pairing(std::get<p2p::PairRequest>(plain).record.id);
}

TEST_F(Pairing, AStoreFailureAnswersNotPairedAndTheCodeStaysUsed) {
  rig_.link->with_pairing_for_testing([](p2p::Pairing& p) { p.rotate(tw::now_ms()); });
  // Without the table the row cannot be written, so the request fails after its code has already
  // been accepted and used. The second request then stops at the code and does not reach the
  // store, which is why its reason is BadCode and not NotPaired again.
  rig_.store.with([](tarnwell::store::sql::Connection& c) { c.exec("DROP TABLE pending_devices"); });
  auto got = rig_.request(0, code());
  ASSERT_TRUE(std::holds_alternative<RejectReason>(got));
  EXPECT_EQ(std::get<RejectReason>(got), RejectReason::NotPaired);
  auto again = rig_.request(0, code());
  ASSERT_TRUE(std::holds_alternative<RejectReason>(again));
  EXPECT_EQ(std::get<RejectReason>(again), RejectReason::BadCode);
  EXPECT_FALSE(rig_.link->pending_device());
}

// Each round makes one accepted request, lets the case disturb it, decides it, and then checks
// both ends: the error the owner sees and what arrives at the waiting phone.
TEST_F(Pairing, Decisions) {
  struct Case {
    const char* what;
    // Runs between the request and the decision, so a case can move the clock or answer first. Its
    // result is the id passed to decide_pairing.
    std::function<std::string(p2p::PairRequest&)> act;  // returns the id to decide
    std::string error;                                  // "" for success
    // Records whether a value arrives at all. The value itself is compared with the owner's
    // choice, so "refuse" also says true here although the phone receives false.
    std::optional<bool> delivered;
  };
  const Case cases[] = {
      {"approve", [](p2p::PairRequest& r) { return r.record.id; }, "", true},
      {"refuse", [](p2p::PairRequest& r) { return r.record.id; }, "", true},
      {"another id", [](p2p::PairRequest&) { return std::string("0190a3b0-0000-7000-8000-000000000000"); },
       "no pending phone with that id", std::nullopt},
      {"after expires_at",
       [this](p2p::PairRequest& r) {
         // Lands exactly on expires_at, so the request already counts as expired when the two
         // times are equal.
         h_.clock.advance(120s);
         return r.record.id;
       },
       "no pending phone with that id", std::nullopt},
      {"answered twice",
       [this](p2p::PairRequest& r) {
         // The first answer goes out here and the one from the loop is the second. The loop's call
         // must fail while the phone still receives the first answer.
         rig_.link->decide_pairing(r.record.id, true);
         return r.record.id;
       },
       "this request was already answered", true},
      {"the phone stopped waiting",
       [](p2p::PairRequest& r) { return r.record.id; },
       "the phone is no longer waiting", std::nullopt},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rig_.link->with_pairing_for_testing([](p2p::Pairing& p) { p.rotate(tw::now_ms()); });
    auto got = rig_.request(i++, code());
    ASSERT_TRUE(std::holds_alternative<p2p::PairRequest>(got));
    auto req = std::get<p2p::PairRequest>(std::move(got));
    // A receiver moved into an optional can be dropped for real.
    std::optional<tw::sync::ReplyReceiver<bool>> rx(std::move(req.decision));
    // The case gets a copy of the record with an empty receiver. The real receiver stays in rx,
    // where its lifetime can be controlled.
    p2p::PairRequest probe{req.record, {}};
    // The receiver is dropped before the decision, so the sender in the pending state has nobody
    // to deliver to and the owner is told so.
    if (std::string(c.what) == "the phone stopped waiting") rx.reset();
    const std::string id = c.act(probe);
    const bool approve = std::string(c.what) != "refuse";
    std::string error;
    try {
      rig_.link->decide_pairing(id, approve);
    } catch (const tw::Error& e) {
      error = e.message();
    }
    EXPECT_EQ(error, c.error);
    if (rx) {
      auto value = h_.run<std::optional<bool>>([&]() -> tw::Task<std::optional<bool>> {
        // The pending state still holds the sender unless it was used.
        rig_.link->end_pairing(req.record.id);
        // Ending the pairing first matters for the undecided cases: it drops the unused sender, so
        // recv comes back empty. Otherwise it would have nothing to wake it. A value that was
        // already sent survives and is returned.
        auto v = co_await rx->recv();
        co_return v;
      });
      if (c.delivered) {
        EXPECT_EQ(value, std::optional<bool>(approve));
      } else {
        EXPECT_FALSE(value);
      }
    } else {
      rig_.link->end_pairing(req.record.id);
    }
  }
  EXPECT_TRUE(rig_.pending_rows().empty());
}

TEST_F(Pairing, FinalizeWritesTheDeviceOnceInTime) {
  // The record is built by hand, so finalizing is tested apart from requests and decisions. No
  // pending row exists for it.
  PendingDevice rec{"id-1", key_of(7), "Ada", "ios", std::nullopt, tw::now_ms() + 1000};
  rig_.link->finalize_pairing(rec);
  auto devices = rig_.store.list_devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].id, key_of(7));
  EXPECT_EQ(devices[0].role, tw_protocol::system::DeviceRole::Full);
  // Takes the newest row, whose actor is the phone's own key and whose detail is the device name.
  const auto audit = rig_.store.with([](tarnwell::store::sql::Connection& c) {
    auto st = c.prepare("SELECT actor, action, detail FROM audit_log ORDER BY rowid DESC LIMIT 1");
    EXPECT_TRUE(st.step());
    return std::vector<std::string>{st.text(0), st.text(1), st.text(2)};
  });
  EXPECT_EQ(audit, (std::vector<std::string>{key_of(7), "device.paired", "Ada"}));

  rec.device_id = key_of(8);
  // An expiry equal to the present moment is already too late. The changed device key makes a
  // wrongly written device show up as a second entry in the list below.
  rec.expires_at = tw::now_ms();
  try {
    rig_.link->finalize_pairing(rec);
    ADD_FAILURE() << "an expired approval was accepted";
  } catch (const tw::Error& e) {
    EXPECT_EQ(e.message(), "owner approval expired");
  }
  EXPECT_EQ(rig_.store.list_devices().size(), 1u);
}

TEST_F(Pairing, Offers) {
  // Before any draw: closed, with the computer's name and nothing pending.
  PairingOfferInfo closed = offer(false);
  EXPECT_TRUE(closed.closed);
  EXPECT_EQ(closed.uri, "");
  EXPECT_EQ(closed.code, "");
  EXPECT_EQ(closed.qr_svg, "");
  EXPECT_EQ(closed.expires_at, 0);
  EXPECT_EQ(closed.computer_name, "Ada's Mac");
  EXPECT_FALSE(closed.pending);
  // The JSON leaves out what does not apply: no "pending" when no phone waits, and, in the open
  // offer further down, no "closed" at all where one might expect false.
  const std::string closed_json = json::write_text(closed);
  EXPECT_NE(closed_json.find(R"("closed":true)"), std::string::npos);
  EXPECT_EQ(closed_json.find(R"("pending")"), std::string::npos);

  const std::int64_t now = tw::now_ms();
  PairingOfferInfo full = offer(true);
  EXPECT_FALSE(full.closed);
  EXPECT_EQ(full.expires_at, now + 300'000);
  // Eight characters of code and the hyphen after the fourth. Normalizing removes the hyphen again
  // and must give the code held in the state.
  ASSERT_EQ(full.code.size(), 9u);
  EXPECT_EQ(full.code[4], '-');
  EXPECT_EQ(tw_p2p::normalize_code(full.code), code());
  // Rebuilds the link from the endpoint's address, the raw code and the computer's name, so the
  // URI is checked in full and not just by its prefix.
  tw_p2p::PairingOffer expected{rig_.link->endpoint()->addr(), code(), "Ada's Mac"};
  EXPECT_EQ(full.uri, expected.to_uri());
  EXPECT_TRUE(full.uri.starts_with("tarnwell://pair/"));
  EXPECT_TRUE(full.qr_svg.starts_with("<svg"));
  const std::string full_json = json::write_text(full);
  EXPECT_EQ(full_json.find(R"("closed")"), std::string::npos);
  EXPECT_EQ(full_json.find(R"("pending")"), std::string::npos);

  // GET keeps the code until it expires; each POST draws another.
  h_.clock.advance(299s);
  // At 299 s the same code comes back and asking has not extended its life: one second later, 300
  // s after the draw, the offer is closed.
  EXPECT_EQ(offer(false).code, full.code);
  h_.clock.advance(1s);
  EXPECT_TRUE(offer(false).closed);
  std::string last = full.code;
  for (int i = 0; i < 5; ++i) {
    const std::string next = offer(true).code;
    EXPECT_NE(next, last);
    last = next;
  }

  // While a phone waits nothing is drawn; the closed answer names the phone.
  auto got = rig_.request(0, code());
  ASSERT_TRUE(std::holds_alternative<p2p::PairRequest>(got));
  // The state keeps the used code's text. If it is unchanged after the next refresh, that refresh
  // drew nothing.
  const std::string used = code();
  PairingOfferInfo busy = offer(true);
  EXPECT_TRUE(busy.closed);
  ASSERT_TRUE(busy.pending);
  EXPECT_EQ(busy.pending->id, std::get<p2p::PairRequest>(got).record.id);
  EXPECT_EQ(code(), used);
  rig_.link->end_pairing(busy.pending->id);
}

TEST_F(Pairing, SetupOffers) {
  // No paired device and an expired code: a code is drawn.
  EXPECT_FALSE(offer(false, true).closed);
  // Exactly a code's lifetime, so the offer below meets an expired code. It asks for no refresh;
  // the setup flag alone gets a new one drawn while no device is paired.
  h_.clock.advance(300s);
  EXPECT_FALSE(offer(false, true).closed);
  // With one paired device an expired code stays closed.
  rig_.store.record_device_pairing(key_of(9), "A", "ios", false);
  h_.clock.advance(300s);
  EXPECT_TRUE(offer(false, true).closed);
}

TEST(PairingNames, Sanitize) {
  // A name with nothing left after cleaning becomes "Phone", and long names are cut to 60. U+0080
  // to U+009F arrive as two UTF-8 bytes, so the filter has to look at characters: the curly
  // apostrophe in the last case contains the byte 0x80, and dropping bytes in that range would
  // damage it.
  const std::pair<std::string, std::string> cases[] = {
      {"\x01\x02\x1F\x7F", "Phone"},
      {"\xC2\x80\xC2\x9F", "Phone"},  // U+0080, U+009F
      {std::string(70, 'a'), std::string(60, 'a')},
      {"  Ada\x07's phone ", "Ada's phone"},
      {"", "Phone"},
      {"   ", "Phone"},
      {"Zoë’s iPhone", "Zoë’s iPhone"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(p2p::sanitize_name(in), out) << in;
}

// ---- The confirmation number and the QR picture ------------------------------------------------

bool have(const char* program) { return std::system(fmt::format("command -v {} >/dev/null 2>&1", program).c_str()) == 0; }

// Collects standard output only. A command that cannot start gives an empty string and the exit
// status is dropped, so callers have to judge the result by its text.
std::string run_out(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

// Computes the numbers in a second, independent implementation and compares the printed lines, so
// that a phone app built on other libraries can be expected to show the same digits as the daemon.
TEST(PairingNumber, MatchesNobleHashes) {
  if (!have("node") || std::system("test -d " TW_SOURCE_DIR "/tests/peers/node_modules/@noble/hashes") != 0)
    GTEST_SKIP() << "node or @noble/hashes missing (scripts/install-peers)";
  tw_p2p::PublicKey daemon{};
  for (std::size_t i = 0; i < daemon.size(); ++i) daemon[i] = static_cast<std::uint8_t>(i * 7 + 1);
  // Some phones, one of them with a number below 1000.
  std::vector<std::pair<std::string, std::string>> inputs;  // phone key, code
  for (int i = 0; i < 4; ++i) inputs.emplace_back(key_of(i), "ABCD2345");
  for (int i = 100;; ++i) {
    // Comparing as text works because the number always has four digits, zeros included: "0427"
    // sorts before "1000". About one key in ten qualifies, so the search is short. It guarantees a
    // sample that would expose missing zero padding.
    if (p2p::confirmation_number(daemon, key_of(i), "HJKM6789") < "1000") {
      inputs.emplace_back(key_of(i), "HJKM6789");
      break;
    }
  }
  tw::TempDir dir{"pairing-number"};
  // The script hashes a fixed label, the daemon's raw key bytes, the phone's key as hex text and
  // the code, in that order, and takes the first four bytes as a big-endian number modulo 10000.
  // Bytes 00 01 86 a7 make 100007 and so "0007". The unsigned shift on the first byte is needed
  // because a left shift in JavaScript gives a signed 32-bit result.
  std::string script = "import { sha256 } from '" TW_SOURCE_DIR "/tests/peers/node_modules/@noble/hashes/sha2.js';\n"
                       "const enc = new TextEncoder();\n"
                       "const daemon = Uint8Array.from(Buffer.from('" +
                       tw::hex(daemon.data(), daemon.size()) +
                       "', 'hex'));\n"
                       "for (const [key, code] of JSON.parse(process.argv[2])) {\n"
                       "  const parts = [enc.encode('tarnwell-pairing-confirmation-v1'), daemon, enc.encode(key), "
                       "enc.encode(code)];\n"
                       "  const all = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));\n"
                       "  let at = 0; for (const p of parts) { all.set(p, at); at += p.length; }\n"
                       "  const d = sha256(all);\n"
                       "  const n = ((d[0] << 24) >>> 0) + (d[1] << 16) + (d[2] << 8) + d[3];\n"
                       "  console.log(String(n % 10000).padStart(4, '0'));\n"
                       "}\n";
  // The .mjs ending makes node load the script as a module, which its import statement requires.
  tw::write_file_atomic(dir.path() / "number.mjs", script, 0600);
  nlohmann::json args = nlohmann::json::array();
  std::string expected;
  for (const auto& [key, code] : inputs) {
    args.push_back({key, code});
    expected += p2p::confirmation_number(daemon, key, code) + "\n";
  }
  // The JSON goes through the shell inside single quotes. That works because the inputs are hex
  // digits and code letters, so no single quote can occur in them.
  const std::string got = run_out("node " + (dir.path() / "number.mjs").string() + " '" + args.dump() + "'");
  EXPECT_EQ(got, expected);
  // Checks the sample itself: at least one number must begin with a zero, either on the first line
  // or after a line break.
  EXPECT_TRUE(expected.find("\n0") != std::string::npos || expected.starts_with("0"));
}

TEST(PairingQr, ReadsBackAndHasTheSmallestModuleSize) {
  const std::string uri = "tarnwell://pair/AEAQCAIBAEAQCAIBAEAQCAIBAEAQCAIBAEAQCAIBAEAQCAIBAEAQCAIBAEAQCAIBAIFEESKDKNCQU";
  const std::string svg = p2p::qr_svg(uri);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(svg, m, std::regex(R"re(width="(\d+)")re")));
  const int size = std::stoi(m[1]);
  // Finds the first drawn rectangle. Its x and y serve for the quiet zone check below, and its
  // height is taken as the size of one module, since a width may span several modules in a row.
  ASSERT_TRUE(std::regex_search(svg, m, std::regex(R"re(M(\d+) (\d+)h(\d+)v(\d+))re")));
  const int unit = std::stoi(m[4]);
  ASSERT_EQ(size % unit, 0);
  const int side = size / unit;  // modules + 8
  // Together the two checks pin down the smallest whole module size that reaches 320. With a side
  // of 53, for example, 6 gives 318 and falls short, so the unit must be 7 and the picture 371
  // wide.
  EXPECT_GE(unit * side, 320);
  EXPECT_LT((unit - 1) * side, 320);
  EXPECT_NE(svg.find("#0A0B0B"), std::string::npos);
  EXPECT_NE(svg.find("#F4F6F5"), std::string::npos);
  // The quiet zone: the first dark module is at least four modules in.
  EXPECT_GE(std::stoi(m[1]), 4 * unit);
  EXPECT_GE(std::stoi(m[2]), 4 * unit);

  if (!have("rsvg-convert") || !have("zbarimg")) GTEST_SKIP() << "rsvg-convert or zbarimg missing (scripts/install-deps)";
  tw::TempDir dir{"pairing-qr"};
  tw::write_file_atomic(dir.path() / "qr.svg", svg, 0600);
  const std::string png = (dir.path() / "qr.png").string();
  ASSERT_EQ(std::system(("rsvg-convert -o " + png + " " + (dir.path() / "qr.svg").string()).c_str()), 0);
  // Decodes the rendered picture with an outside reader, which proves that the modules carry the
  // text and not just that the SVG looks plausible. zbarimg ends its result with a line break.
  EXPECT_EQ(run_out("zbarimg --quiet --raw " + png), uri + "\n");
}

TEST(PairingQr, TooLongForAQrCode) {
  try {
    // Lower-case letters need the byte mode of QR codes, whose largest symbol holds fewer than
    // 3000 bytes, so 8000 cannot fit at any size.
    p2p::qr_svg(std::string(8000, 'x'));
    ADD_FAILURE() << "no error";
  } catch (const tw::Error& e) {
    EXPECT_EQ(e.message(), "pairing code does not fit in a QR code");
    // The encoder's own error must stay attached as the cause beneath the readable message.
    EXPECT_EQ(e.causes().size(), 1u);
  }
}

// ---- Races on a threaded runtime ------------------------------------------------------------------

class PairingRaces : public ::testing::Test {
 protected:
  void TearDown() override {
    // The link is a parameter and not a capture, so the coroutine frame keeps its own shared
    // pointer and does not depend on the lambda object.
    rt_.run([](std::shared_ptr<p2p::P2p> link) -> tw::Task<bool> {
      co_await link->shutdown();
      co_return true;
    }(rig_.link));
  }
  // A fresh open code, with the failures of earlier rounds forgotten.
  void open_code() {
    // The rounds follow each other quickly and some of them end in a refusal. Without the
    // clearing, failures could pile up to the limit of 32 and later rounds would see RateLimited
    // in place of the outcome under test.
    rig_.link->with_pairing_for_testing([](p2p::Pairing& p) {
      p.failures.clear();
      p.rotate(tw::now_ms());
    });
  }
  std::string code() {
    std::string c;
    rig_.link->with_pairing_for_testing([&](p2p::Pairing& p) { c = p.code; });
    return c;
  }
  // Turns a thrown tw::Error into its message, with an empty string for success. The threads need
  // this, because an exception that leaves a std::thread's function ends the whole process.
  static std::string outcome(const std::function<void()>& f) {
    try {
      f();
      return "";
    } catch (const tw::Error& e) {
      return e.message();
    }
  }

  tarnwell::testing::RunningRuntime rt_;
  LinkRig rig_{rt_.executor()};
};

constexpr int kRounds = 100;

TEST_F(PairingRaces, ConfirmAndRefuseAtOnce) {
  for (int i = 0; i < kRounds; ++i) {
    open_code();
    auto got = rig_.request(i, code());
    ASSERT_TRUE(std::holds_alternative<p2p::PairRequest>(got));
    auto req = std::get<p2p::PairRequest>(std::move(got));
    // Each thread writes its own string and the test reads both after the joins, so the results
    // themselves need no lock.
    std::string a, b;
    std::thread t1([&] { a = outcome([&] { rig_.link->decide_pairing(req.record.id, true); }); });
    std::thread t2([&] { b = outcome([&] { rig_.link->decide_pairing(req.record.id, false); }); });
    t1.join();
    t2.join();
    // Exactly one answer may win, whichever it is. The loser must learn that the request was
    // answered, not that it is unknown, because the pending phone stays until end_pairing.
    ASSERT_TRUE((a.empty() && b == "this request was already answered") ||
                (b.empty() && a == "this request was already answered"))
        << a << " / " << b;
    auto value = rt_.run(req.decision.recv());
    // The phone must receive the winner's choice: true if the confirming thread succeeded, false
    // if the refusing one did.
    EXPECT_EQ(value, std::optional<bool>(a.empty()));
    rig_.link->end_pairing(req.record.id);
  }
}

TEST_F(PairingRaces, ConfirmWhileThePhoneLeaves) {
  int confirmed = 0;
  for (int i = 0; i < kRounds; ++i) {
    open_code();
    auto got = rig_.request(i, code());
    ASSERT_TRUE(std::holds_alternative<p2p::PairRequest>(got));
    auto req = std::get<p2p::PairRequest>(std::move(got));
    std::optional<tw::sync::ReplyReceiver<bool>> rx(std::move(req.decision));
    std::string said;
    std::thread owner([&] { said = outcome([&] { rig_.link->decide_pairing(req.record.id, true); }); });
    std::thread phone([&] {
      // What the connection service does when the phone has gone.
      rx.reset();
      rig_.link->end_pairing(req.record.id);
    });
    owner.join();
    phone.join();
    // The three permitted outcomes follow the interleaving: the decision went out before the
    // receiver was dropped, it fell between the drop and end_pairing, or it came after
    // end_pairing.
    ASSERT_TRUE(said.empty() || said == "the phone is no longer waiting" || said == "no pending phone with that id")
        << said;
    if (said.empty()) ++confirmed;
    EXPECT_TRUE(rig_.pending_rows().empty());
    EXPECT_FALSE(rig_.link->pending_device());
  }
  // Recorded and not asserted, since how often the owner wins depends on the scheduler.
  RecordProperty("confirmed", confirmed);
}

TEST_F(PairingRaces, TwoPairHellosWithOneCode) {
  for (int i = 0; i < kRounds; ++i) {
    open_code();
    const std::string c = code();
    std::variant<RejectReason, p2p::PairRequest> a, b;
    // Two keys per round, 2i and 2i + 1, so the contestants are different phones and no key
    // returns in a later round.
    std::thread t1([&] { a = rig_.request(2 * i, c); });
    std::thread t2([&] { b = rig_.request(2 * i + 1, c); });
    t1.join();
    t2.join();
    const bool a_won = std::holds_alternative<p2p::PairRequest>(a);
    const bool b_won = std::holds_alternative<p2p::PairRequest>(b);
    ASSERT_NE(a_won, b_won);
    const auto& lost = a_won ? b : a;
    EXPECT_EQ(std::get<RejectReason>(lost), RejectReason::BadCode);
    // The loser must leave no trace in the store: the one row belongs to the winner.
    EXPECT_EQ(rig_.pending_rows().size(), 1u);
    rig_.link->end_pairing(std::get<p2p::PairRequest>(a_won ? a : b).record.id);
  }
}

TEST_F(PairingRaces, AnOfferDuringAPairHello) {
  for (int i = 0; i < kRounds; ++i) {
    open_code();
    const std::string c = code();
    // Carries the offer from a runtime thread to the test thread. The completion handler holds it
    // by reference, so a round must not end before get has returned.
    std::promise<PairingOfferInfo> offered;
    boost::asio::co_spawn(rt_.executor(), rig_.link->offer(true, false),
                          [&](std::exception_ptr e, PairingOfferInfo info) {
                            if (e)
                              offered.set_exception(e);
                            else
                              offered.set_value(std::move(info));
                          });
    // Runs on the test thread while the offer may be running on the runtime. Which comes first is
    // left open, and each branch below checks one order in full.
    auto got = rig_.request(i, c);
    const PairingOfferInfo info = offered.get_future().get();
    if (std::holds_alternative<p2p::PairRequest>(got)) {
      // The hello came first: the offer shows the waiting phone and drew nothing.
      const auto& rec = std::get<p2p::PairRequest>(got).record;
      ASSERT_TRUE(info.closed);
      ASSERT_TRUE(info.pending);
      EXPECT_EQ(info.pending->id, rec.id);
      EXPECT_EQ(code(), c);
      rig_.link->end_pairing(rec.id);
    } else {
      // The offer came first: the old code is gone and the new one is open.
      EXPECT_EQ(std::get<RejectReason>(got), RejectReason::BadCode);
      EXPECT_FALSE(info.closed);
      EXPECT_NE(tw_p2p::normalize_code(info.code), c);
      EXPECT_EQ(tw_p2p::normalize_code(info.code), code());
    }
  }
}


// ---- The panel's pairing routes ---------------------------------------------------------------------

using H = std::vector<std::pair<std::string, std::string>>;
const std::pair<std::string, std::string> kHost{"host", "127.0.0.1:7878"};
const std::pair<std::string, std::string> kOrigin{"origin", "http://127.0.0.1:7878"};
const std::pair<std::string, std::string> kJson{"content-type", "application/json"};

// Sends requests straight to the HTTP handler, without a socket, on the same app and store as the
// link. A test can therefore play the owner through the routes and the phone through the rig.
class PairingRoutes : public PairingRaces {
 protected:
  PairingRoutes() {
    panel_.app = rig_.app;
    panel_.auth = std::make_shared<tarnwell::auth::Auth>(rig_.store, 86400s);
    panel_.config.allowed_hosts = {"localhost"};
    // Gets a real session by redeeming a local ticket from the same address that call() later
    // gives as its peer, and keeps the token as a cookie header.
    auto redeemed =
        panel_.auth->redeem(panel_.auth->mint_local_ticket(), boost::asio::ip::make_address("127.0.0.1"), std::nullopt);
    cookie_ = {"cookie", std::string(tarnwell::auth::kCookieName) + "=" + redeemed.token};
  }
  // With session set to false only the cookie is left out. Host, origin and content type are still
  // sent, so a 401 can be put down to the missing session.
  tarnwell::http::Response call(std::string method, std::string target, bool session = true, std::string body = {}) {
    tarnwell::http::Request req;
    req.method = std::move(method);
    req.target = std::move(target);
    H headers{kHost, kOrigin, kJson};
    if (session) headers.push_back(cookie_);
    for (auto& [n, v] : headers) req.headers.add(n, v);
    req.body = std::move(body);
    req.peer = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 40000);
    return rt_.run(tarnwell::http::handle(panel_, std::move(req)));
  }
  tarnwell::http::Panel panel_;
  std::pair<std::string, std::string> cookie_;
};

TEST_F(PairingRoutes, WithoutASessionEveryRouteIs401AndNothingChanges) {
  const std::pair<const char*, const char*> routes[] = {{"GET", "/api/pair/offer"},
                                                        {"POST", "/api/pair/offer"},
                                                        {"GET", "/api/pair/pending"},
                                                        {"POST", "/api/pair/confirm"},
                                                        {"POST", "/api/pair/refuse"}};
  for (const auto& [method, path] : routes) {
    auto r = call(method, path, false, R"({"id":"x"})");
    EXPECT_EQ(r.status, 401u) << method << " " << path;
    EXPECT_EQ(r.body, "");
  }
  // The routes included a POST that would have drawn a code, so an empty code shows that the
  // request was turned away before it had any effect.
  EXPECT_EQ(code(), "");
}

TEST_F(PairingRoutes, OfferPendingAndDecisions) {
  auto closed = call("GET", "/api/pair/offer");
  EXPECT_EQ(closed.status, 200u);
  // Compares the whole body, which also fixes the order of the fields and shows that "pending" is
  // absent.
  EXPECT_EQ(closed.body, R"({"uri":"","code":"","expires_at":0,"qr_svg":"","computer_name":"Ada's Mac","closed":true})");
  auto opened = call("POST", "/api/pair/offer");
  ASSERT_EQ(opened.status, 200u);
  const auto full = json::parse(opened.body);
  EXPECT_FALSE(full.contains("closed"));
  EXPECT_FALSE(full.contains("pending"));
  EXPECT_EQ(json::parse(call("GET", "/api/pair/offer").body)["code"], full["code"]);
  EXPECT_EQ(call("GET", "/api/pair/pending").body, "null");

  struct Refusal {
    const char* path;
    std::string body;
    unsigned status;
    std::string text;  // "" when only the status matters
  };
  // Separates the kinds of failure: 400 for text that is not JSON, 422 for JSON without the needed
  // id, and 409 for a well-formed id that matches no waiting phone. The last entry shows that an
  // unknown extra field is tolerated.
  const Refusal refusals[] = {
      {"/api/pair/confirm", "{}", 422, ""},
      {"/api/pair/refuse", "[", 400, ""},
      {"/api/pair/confirm", R"({"id":"nobody"})", 409, "no pending phone with that id"},
      {"/api/pair/refuse", R"({"id":"nobody","extra":1})", 409, "no pending phone with that id"},
  };
  for (const Refusal& r : refusals) {
    auto got = call("POST", r.path, true, r.body);
    EXPECT_EQ(got.status, r.status) << r.path << " " << r.body;
    if (!r.text.empty()) {
      EXPECT_EQ(got.body, r.text);
    }
  }

  // A phone presents the code: POST draws nothing and shows it.
  auto got = rig_.request(1, tw_p2p::normalize_code(full["code"].get<std::string>()), true);
  ASSERT_TRUE(std::holds_alternative<p2p::PairRequest>(got));
  auto req = std::get<p2p::PairRequest>(std::move(got));
  const auto busy = json::parse(call("POST", "/api/pair/offer").body);
  EXPECT_EQ(busy["closed"], true);
  const auto pending = json::parse(call("GET", "/api/pair/pending").body);
  // Both routes must describe the waiting phone identically, so the panel can take it from either
  // one.
  EXPECT_EQ(busy["pending"], pending);
  EXPECT_EQ(pending["id"], req.record.id);
  EXPECT_EQ(pending["number"], *req.record.number);
  const std::string id_body = R"({"id":")" + req.record.id + R"("})";
  auto ok = call("POST", "/api/pair/confirm", true, id_body);
  EXPECT_EQ(ok.status, 204u);
  EXPECT_EQ(ok.body, "");
  // The answered phone stays in the pending state until end_pairing. That is why this late refusal
  // hears "already answered" and not "no pending phone", and the phone still receives the earlier
  // yes.
  auto again = call("POST", "/api/pair/refuse", true, id_body);
  EXPECT_EQ(again.status, 409u);
  EXPECT_EQ(again.body, "this request was already answered");
  EXPECT_EQ(rt_.run(req.decision.recv()), std::optional<bool>(true));
  rig_.link->end_pairing(req.record.id);
}

// ---- The device and pairing methods ------------------------------------------------------------------

class DeviceMethods : public PairingRaces {
 protected:
  using Peer = tarnwell::session::Peer;
  // Sends one call through the real dispatcher and flattens the reply to text: the raw result, or
  // the error's name and message. Subscriptions and caps are new for each call, so state carries
  // over only through the app.
  std::string answer(const Peer& peer, std::string method, std::string params = "{}") {
    tw_protocol::rpc::RequestFrame f;
    f.id = 1;
    f.method = std::move(method);
    f.params.text = std::move(params);
    auto o = rt_.run(tarnwell::session::dispatch(rig_.app, std::make_shared<tarnwell::session::Subscriptions>(),
                                                 std::make_shared<const Peer>(peer),
                                                 std::make_shared<tarnwell::session::Caps>(false), std::move(f)));
    if (o.error) return std::string(tw_protocol::rpc::error_code_name(o.error->code)) + " " + o.error->message;
    return o.result;
  }
  // Gives "actor|detail" of the newest entry for one action, or "none" if there is no such entry,
  // which lets a test prove that nothing was logged.
  std::string last_audit(std::string_view action) {
    return rig_.store.with([&](tarnwell::store::sql::Connection& c) {
      auto st = c.prepare("SELECT actor, detail FROM audit_log WHERE action = ?1 ORDER BY id DESC LIMIT 1");
      st.bind_all(action);
      return st.step() ? st.text(0) + "|" + st.text(1) : std::string("none");
    });
  }
};

TEST_F(DeviceMethods, ApprovalKeys) {
  const std::string phone = key_of(1);
  rig_.store.record_device_pairing(phone, "Ada", "ios", false);
  const Peer me = Peer::device(phone);
  EXPECT_EQ(answer(me, "devices.approval_status"), R"({"public_key":null})");
  // The local panel is refused for who it is: the answer names the peer and not the unusable key.
  EXPECT_EQ(answer(Peer::local(), "devices.register_approval_key", R"({"public_key":"x","weak":true})"),
            "bad_request method is not allowed for this peer");

  tw_daemon_test::P256Phone key;
  const std::string b64 = tw_protocol::push::crypto::encode_b64(key.point());
  // The full point is a prefix byte and two 32-byte coordinates, 65 bytes together. The first 33
  // bytes with prefix 2 have the shape of a compressed point, which is turned down for its length.
  std::string compressed = key.point().substr(0, 33);
  compressed[0] = 2;
  std::string off_curve = key.point();
  // Flips one bit in the last byte of the Y coordinate. Length and prefix stay correct, so this
  // key can fail on nothing but the check that the point lies on the curve.
  off_curve[64] = static_cast<char>(off_curve[64] ^ 1);
  std::string starts_with_3 = key.point();
  starts_with_3[0] = 3;
  const std::pair<std::string, std::string> refusals[] = {
      {"%%%", "bad_request invalid base64 in approval public key"},
      {tw_protocol::push::crypto::encode_b64(compressed), "bad_request approval public key must be 65 bytes"},
      {tw_protocol::push::crypto::encode_b64(starts_with_3),
       "bad_request approval public key must be an uncompressed P-256 point"},
      {tw_protocol::push::crypto::encode_b64(off_curve), "bad_request approval public key must be an uncompressed P-256 point"},
  };
  for (const auto& [text, error] : refusals)
    EXPECT_EQ(answer(me, "devices.register_approval_key", R"({"public_key":")" + text + R"(","weak":false})"), error)
        << text;
  // None of the refused keys may leave an audit entry.
  EXPECT_EQ(last_audit("device.approval_key"), "none");

  // White space around the key is dropped; the stored text has none.
  EXPECT_EQ(answer(me, "devices.register_approval_key", R"({"public_key":"  )" + b64 + R"(\n","weak":true})"), "{}");
  // The stored text is the bare base64, although the request carried spaces before it and a line
  // break after it.
  EXPECT_EQ(rig_.store.device_access(phone)->approval_key, std::optional<std::string>(b64));
  EXPECT_EQ(last_audit("device.approval_key"), phone + "|software");
  EXPECT_EQ(answer(me, "devices.approval_status"), R"({"public_key":")" + b64 + R"("})");

  // A second session that read the device before the first registered loses.
  tw_daemon_test::P256Phone other;
  // Builds the context by hand with no approval key in its device access, although the store holds
  // one by now. Calling the handler directly keeps this outdated view, so the refusal has to come
  // from comparing it with the stored key.
  tarnwell::session::Ctx stale{rig_.app, std::make_shared<tarnwell::session::Subscriptions>(),
                               std::make_shared<const Peer>(me), std::make_shared<tarnwell::session::Caps>(false),
                               tarnwell::store::DeviceAccess{tw_protocol::system::DeviceRole::Full, std::nullopt, 0, "ios"}};
  auto handler = tarnwell::session::handler_of(tw_protocol::rpc::Method::DevicesRegisterApprovalKey);
  const tw_protocol::json::RawText params{R"({"public_key":")" + tw_protocol::push::crypto::encode_b64(other.point()) +
                                          R"(","weak":false})"};
  try {
    rt_.run(handler(stale, params));
    ADD_FAILURE() << "a stale registration was stored";
  } catch (const tw::Error& e) {
    EXPECT_EQ(e.message(), "approval key changed");
  }
  EXPECT_EQ(rig_.store.device_access(phone)->approval_key, std::optional<std::string>(b64));

  // The handler's own check for a caller without a device id.
  tarnwell::session::Ctx panel{rig_.app, std::make_shared<tarnwell::session::Subscriptions>(),
                               std::make_shared<const Peer>(Peer::local()), std::make_shared<tarnwell::session::Caps>(false),
                               std::nullopt};
  auto challenge = tarnwell::session::handler_of(tw_protocol::rpc::Method::AuthChallenge);
  try {
    rt_.run(challenge(panel, tw_protocol::json::RawText{"{}"}));
    ADD_FAILURE() << "no refusal";
  } catch (const tw::Error& e) {
    EXPECT_EQ(e.message(), "paired phone identity missing");
  }
  // 44 characters is the length of 32 bytes in padded base64.
  EXPECT_EQ(json::parse(answer(me, "auth.challenge"))["nonce"].get<std::string>().size(), 44u);
}

TEST_F(DeviceMethods, RolesRevocationAndTheList) {
  const std::string a = key_of(1), b = key_of(2);
  rig_.store.record_device_pairing(a, "A", "ios", false);
  rig_.store.record_device_pairing(b, "B", "ios", false);
  const auto list = json::parse(answer(Peer::local(), "devices.list"));
  ASSERT_EQ(list.size(), 2u);

  // Only the beginning of the message is compared: rfind with position 0 returns 0 exactly when
  // the text starts with that prefix.
  EXPECT_EQ(answer(Peer::local(), "devices.set_role", R"({"id":")" + a + R"(","role":"boss"})").rfind("bad_request invalid params", 0), 0u);
  EXPECT_EQ(answer(Peer::local(), "devices.set_role", R"({"id":")" + a + R"(","role":"view"})"), "{}");
  // The audit actor depends on the caller: "panel" for a role change by the local peer, the
  // device's own key when a paired phone makes it. The revocation below is logged under "user".
  EXPECT_EQ(last_audit("device.role"), "panel|" + a + " view");
  EXPECT_EQ(answer(Peer::device(b), "devices.set_role", R"({"id":")" + a + R"(","role":"full"})"), "{}");
  EXPECT_EQ(last_audit("device.role"), b + "|" + a + " full");

  EXPECT_EQ(answer(Peer::local(), "devices.revoke", R"({"id":")" + a + R"("})"), "{}");
  EXPECT_EQ(last_audit("device.revoke"), "user|" + a);
  EXPECT_EQ(rig_.notifier->revoked.load(), 1);
  EXPECT_EQ(answer(Peer::local(), "devices.set_role", R"({"id":")" + a + R"(","role":"full"})"),
            "bad_request device is not paired");
  // Revoking a device that is already gone succeeds and is logged again, hence two audit entries.
  // Changing its role, by contrast, is an error.
  EXPECT_EQ(answer(Peer::local(), "devices.revoke", R"({"id":")" + a + R"("})"), "{}");
  EXPECT_EQ(rig_.store.with([&](tarnwell::store::sql::Connection& c) {
    auto st = c.prepare("SELECT count(*) FROM audit_log WHERE action = 'device.revoke'");
    st.step();
    return st.int64(0);
  }), 2);
  EXPECT_EQ(json::parse(answer(Peer::local(), "devices.list")).size(), 1u);
}

TEST_F(DeviceMethods, Pairing) {
  EXPECT_EQ(answer(Peer::local(), "pairing.pending"), "null");
  const auto closed = json::parse(answer(Peer::local(), "devices.pairing_offer"));
  EXPECT_EQ(closed["closed"], true);
  // Draws a code, unlike the plain offer call above, which reported the closed state and left it
  // so.
  const auto opened = json::parse(answer(Peer::local(), "pairing.open"));
  EXPECT_FALSE(opened.contains("closed"));
  // A well-formed but unknown id and a missing id both give bad_request here. The message is what
  // tells them apart.
  EXPECT_EQ(answer(Peer::local(), "pairing.confirm", R"({"id":"x"})"), "bad_request no pending phone with that id");
  EXPECT_EQ(answer(Peer::local(), "pairing.confirm", "{}").rfind("bad_request invalid params", 0), 0u);

  auto got = rig_.request(3, tw_p2p::normalize_code(opened["code"].get<std::string>()));
  ASSERT_TRUE(std::holds_alternative<p2p::PairRequest>(got));
  auto req = std::get<p2p::PairRequest>(std::move(got));
  EXPECT_EQ(json::parse(answer(Peer::local(), "pairing.pending"))["id"], req.record.id);
  const std::string id = R"({"id":")" + req.record.id + R"("})";
  EXPECT_EQ(answer(Peer::local(), "pairing.refuse", id), "{}");
  EXPECT_EQ(answer(Peer::local(), "pairing.confirm", id), "bad_request this request was already answered");
  // The refusal came first, so the phone receives false even though a confirm was tried after it.
  EXPECT_EQ(rt_.run(req.decision.recv()), std::optional<bool>(false));
  rig_.link->end_pairing(req.record.id);
}

}  // namespace

}  // namespace TW_UNIT_ID
