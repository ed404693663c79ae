// Delivery to the phones: who gets a notification (switches × away modes),
// what each alert carries (counts, expiry, sound, fallback key, seals), the
// language fan-out, the gateway's failures, and whole deliveries opened by
// the loopback push gateway stand-in with each phone's content key.
#include <gtest/gtest.h>

#include "tw-daemon/src/away/policy.hpp"
#include "tw-daemon/tests/notify_rig.hpp"
#include "tw-daemon/tests/push_gateway_peer.hpp"

namespace TW_UNIT_ID {

namespace {

using namespace tarnwell;
using namespace tarnwell::testing;
using tw_protocol::away::AwayMode;
using tw_protocol::language::Language;
using tw_protocol::notify::NotifyCategory;
using nlohmann::json;

// The kind and the category in options() are separate inputs. The notifier gets both, so a test
// can pair kind "resolved" with the Permission category and see which of the two decides.
gw::NotificationContent content(std::string kind) {
  gw::NotificationContent c;
  c.kind = std::move(kind);
  c.title = "Title";
  c.body = "Body";
  c.thread = "chat:a";
  c.computer_id = "computer-1";
  return c;
}

// Level, ttl and priority stay at their defaults; a test that depends on one of them sets it on
// the returned value.
notify::DeliveryOptions options(std::string key, NotifyCategory category, bool sound = true) {
  notify::DeliveryOptions o;
  o.key = std::move(key);
  o.sound = sound;
  o.category = category;
  return o;
}

// deliver() builds nothing without a gateway, so tests of the fan-out need one that exists. The
// pushes themselves are still read back with take().
std::shared_ptr<push::Gateway> unused_gateway() {
  return push::Gateway::create("https://127.0.0.1:9", push::SigningKey(crypto::Key{}));
}

using NotifierDelivery = NotifyRig;

TEST(AwayPolicy, DeliveryValues) {
  using away::policy::delivery;
  // `none` is an empty optional, meaning that the phone has no away mode set; it is not a mode of
  // its own.
  const std::optional<AwayMode> none, sleep = AwayMode::Sleep, meeting = AwayMode::Meeting,
                                      brk = AwayMode::ShortBreak;
  struct Case {
    std::optional<AwayMode> mode;
    const char* kind;
    std::uint8_t value;
  };
  // WhoGetsWhat shows these numbers at work for ShortBreak: question has 0 and is sent, rate_limit
  // has 2 and is dropped, and turn_done has 3, where the key decides ("chat:a:done" is dropped,
  // "task:a" is sent). The rows without a mode show that the kind alone can matter: job_output
  // gives 1 there and digest gives 0.
  const Case cases[] = {
      {none, "test", 0},          {sleep, "resolved", 0},      {sleep, "away_summary", 0},
      {meeting, "device_paired", 0}, {none, "job_output", 1},  {none, "job_skipped", 1},
      {none, "digest", 0},        {sleep, "permission", 2},    {sleep, "job_failed", 2},
      {meeting, "plan", 1},       {meeting, "job_missed", 1},  {meeting, "turn_done", 2},
      {brk, "job_output", 1},     {brk, "rate_limit", 2},      {brk, "digest", 2},
      {brk, "turn_done", 3},      {brk, "agent_error", 0},     {brk, "question", 0},
  };
  // Comparing as numbers pins the enum's values as well as the choice, so reordering its members
  // fails here.
  for (const auto& c : cases) EXPECT_EQ(static_cast<std::uint8_t>(delivery(c.mode, c.kind)), c.value) << c.kind;
  // controls() answers a different question from delivery(): "digest" is not controlled, yet
  // ShortBreak still gives it 2 in the table above.
  EXPECT_TRUE(away::policy::controls("host_offline"));
  EXPECT_FALSE(away::policy::controls("digest"));
  EXPECT_FALSE(away::policy::controls("resolved"));
}

// Runs each row through deliver_to() with a phone of its own, so the switches and away mode stored
// for one row cannot affect the next. Since the target is passed in directly, a dropped row proves
// that deliver_to() itself applies both settings.
TEST_F(NotifierDelivery, WhoGetsWhat) {
  auto n = make();
  // Silent is still a push, only one without a sound; Dropped means that nothing is posted at all.
  enum Outcome { Dropped, Silent, Sent };
  struct Case {
    const char* kind;
    NotifyCategory category;
    std::map<std::string, bool> switches;
    std::optional<AwayMode> away;
    std::string key;
    Outcome outcome;
  };
  // A switch that is off drops digest and disk here, but turn_done and "resolved" still go out
  // with sound, and job_failed still goes out silently. The ShortBreak rows for turn_done differ
  // only in their key, which is what separates Dropped from Sent.
  const std::vector<Case> cases = {
      {"digest", NotifyCategory::Digest, {{"digest", false}}, std::nullopt, "digest:d", Dropped},
      {"digest", NotifyCategory::Digest, {}, std::nullopt, "digest:d", Sent},
      {"disk", NotifyCategory::Disk, {{"disk", false}}, std::nullopt, "disk:/", Dropped},
      {"turn_done", NotifyCategory::TurnDone, {{"turn_done", false}}, std::nullopt, "chat:a:done", Sent},
      {"resolved", NotifyCategory::Permission, {{"permission", false}}, std::nullopt, "req:1", Sent},
      {"test", NotifyCategory::Always, {}, AwayMode::Sleep, "test", Sent},
      {"turn_done", NotifyCategory::TurnDone, {}, AwayMode::Sleep, "chat:a:done", Dropped},
      {"away_summary", NotifyCategory::Always, {}, AwayMode::Sleep, "away", Sent},
      {"permission", NotifyCategory::Permission, {}, AwayMode::Meeting, "req:1", Silent},
      {"agent_error", NotifyCategory::AgentError, {}, AwayMode::Meeting, "chat:a:error", Dropped},
      {"turn_done", NotifyCategory::TurnDone, {}, AwayMode::ShortBreak, "chat:a:done", Dropped},
      {"turn_done", NotifyCategory::TurnDone, {}, AwayMode::ShortBreak, "task:a", Sent},
      {"rate_limit", NotifyCategory::RateLimit, {}, AwayMode::ShortBreak, "chat:a:rate", Dropped},
      {"question", NotifyCategory::Question, {}, AwayMode::ShortBreak, "req:2", Sent},
      {"job_failed", NotifyCategory::JobFailed, {{"job_failed", false}}, std::nullopt, "routine:1", Silent},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string id = "p" + std::to_string(i++);
    phone(id, 1, Language::English);
    tw_protocol::notify::NotifyPrefs prefs;
    prefs.categories = c.switches;
    store_.set_notify_prefs(id, prefs);
    if (c.away) store_.set_away(id, {*c.away, kNotifyWallMs, std::nullopt, false, {}});
    n->deliver_to(nullptr, content(c.kind), options(c.key, c.category), {target(id)});
    // take() also empties the list of captured pushes, so it has to run in every round, dropped
    // rows included, or a later row would count an earlier row's push.
    const auto posted = take();
    const std::string what = std::string(c.kind) + " " + c.key + " " + id;
    if (c.outcome == Dropped) {
      EXPECT_TRUE(posted.empty()) << what;
      continue;
    }
    ASSERT_EQ(posted.size(), 1u) << what;
    EXPECT_EQ(posted[0].push.sound, c.outcome == Sent ? std::optional<std::string>("default") : std::nullopt)
        << what;
    EXPECT_EQ(posted[0].push.handle, "h-" + id);
  }
}

// Sends one alert to a phone with the old payload form and one with version 2, then checks the
// outer push that the gateway reads and the inner body that only the phone can open. Most fields
// must be the same for both phones; the collapse id and "v" are where they differ.
TEST_F(NotifierDelivery, AlertFields) {
  auto n = make();
  phone("a", 1, Language::English);
  phone("b", 3, Language::English, true);
  // One agent waits for input, one runs and one is idle. The digest expected below is waiting 1
  // and running 2, with a badge of 1.
  agent("waiting", ag::AgentStatus::NeedsInput, true);
  agent("running", ag::AgentStatus::Running);
  agent("idle", ag::AgentStatus::Idle);

  auto o = options("chat:a:done", NotifyCategory::TurnDone);
  o.level = gw::InterruptionLevel::TimeSensitive;
  o.ttl = 86'400;
  n->deliver_to(nullptr, content("turn_done"), o, {target("a"), target("b")});
  auto posted = take();
  ASSERT_EQ(posted.size(), 2u);
  for (const auto& p : posted) {
    EXPECT_EQ(p.push.push_type, gw::PushType::Alert);
    EXPECT_EQ(p.push.priority, 10);
    // The ttl is relative, but the push carries an absolute time in whole seconds: the rig's fixed
    // clock in milliseconds divided by 1000, plus 86,400 for one day.
    EXPECT_EQ(p.push.expiration, std::uint64_t(kNotifyWallMs / 1000 + 86'400));
    EXPECT_EQ(p.push.interruption_level, gw::InterruptionLevel::TimeSensitive);
    EXPECT_EQ(p.push.fallback_key, "TW_FALLBACK_ATTENTION");
    EXPECT_EQ(p.push.sound, "default");
    EXPECT_FALSE(p.push.category);
    EXPECT_FALSE(p.push.live);
    // This has to be an ASSERT: the lines below index the body by name, which throws if it did not
    // open to a JSON object.
    ASSERT_TRUE(p.body.is_object()) << "opens with its phone's key";
    EXPECT_EQ(p.body["badge"], 1);
    EXPECT_EQ(p.body["digest"], json({{"waiting", 1}, {"running", 2}}));
    EXPECT_EQ(p.body["level"], "time_sensitive");
    EXPECT_EQ(p.body["relevance"], 0.6);
    EXPECT_FALSE(p.body.contains("category"));
  }
  // Phone "a" sends the notification key as its collapse id in the clear. Phone "b" sends an id
  // derived from its content key and the notification key, so the 3 here must match the fill value
  // that phone "b" was registered with.
  EXPECT_EQ(posted[0].push.collapse_id, "chat:a:done");
  EXPECT_EQ(posted[1].push.collapse_id, crypto::collapse_id_v2(content_key(3), "chat:a:done"));
  EXPECT_EQ(posted[1].body["v"], 2);

  // ttl 0 writes "expiration" 0; no sound asked, none given.
  o = options("chat:a:done", NotifyCategory::TurnDone, false);
  n->deliver_to(nullptr, content("turn_done"), o, {target("a")});
  posted = take();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].push.expiration, 0u);
  // Looks at the written text to prove that a zero expiration is put on the wire and not left out
  // as an empty value. The comma in the pattern makes sure that the number is exactly 0.
  EXPECT_EQ(tw_protocol::json::write_text(posted[0].push).find("\"expiration\":0,") != std::string::npos, true);
  EXPECT_FALSE(posted[0].push.sound);
  EXPECT_EQ(posted[0].push.fallback_key, "TW_FALLBACK");
}

// Asks for everything loud (sound on by default, time-sensitive, priority 10) and expects the
// notifier to overrule it for a job kind: no sound, priority 5, passive. The level must change
// both in the outer push and in the sealed body, or the two would disagree.
TEST_F(NotifierDelivery, JobKindsGoSilentPassiveAndLow) {
  auto n = make();
  phone("a", 1, Language::English);
  auto o = options("routine:1", NotifyCategory::JobFailed);
  o.level = gw::InterruptionLevel::TimeSensitive;
  o.priority = 10;
  n->deliver_to(nullptr, content("job_failed"), o, {target("a")});
  auto posted = take();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_FALSE(posted[0].push.sound);
  EXPECT_EQ(posted[0].push.priority, 5);
  EXPECT_EQ(posted[0].push.interruption_level, gw::InterruptionLevel::Passive);
  EXPECT_EQ(posted[0].push.fallback_key, "TW_FALLBACK");
  EXPECT_EQ(posted[0].body["level"], "passive");
}

TEST_F(NotifierDelivery, FanOutTurkishFirstAndCommandLenOnlyWhereKnown) {
  auto n = make(unused_gateway());
  phone("en-old", 1, Language::English);
  // The last argument marks a phone that knows command_len; the other phones here must not receive
  // that field.
  phone("en-new", 2, Language::English, false, false, true);
  phone("tr", 3, Language::Turkish);
  phone("skipped", 4, Language::Turkish);
  std::vector<Language> built;
  n->deliver(
      [&](Language lang) {
        // Records each call of the builder. Two English phones are served below but English
        // appears once, so content is built once per language and then shared.
        built.push_back(lang);
        auto c = content("permission");
        c.title = lang == Language::Turkish ? "tr" : "en";
        // The builder sets the length for both languages, so its absence on "tr" and "en-old"
        // shows that it is taken out per phone after the content is built.
        c.command_len = 12;
        return c;
      },
      [](const store::PushTarget& t) { return t.device_id != "skipped"; },
      options("req:1", NotifyCategory::Permission));
  EXPECT_EQ(built, (std::vector<Language>{Language::Turkish, Language::English}));
  std::map<std::string, json> by_handle;
  // Sorted by handle, so the checks do not depend on the order in which the phones are served.
  for (auto& p : take()) by_handle[p.push.handle] = p.body;
  ASSERT_EQ(by_handle.size(), 3u);
  EXPECT_EQ(by_handle["h-tr"]["title"], "tr");
  EXPECT_FALSE(by_handle["h-tr"].contains("command_len"));
  EXPECT_FALSE(by_handle["h-en-old"].contains("command_len"));
  EXPECT_EQ(by_handle["h-en-new"]["command_len"], 12);
  EXPECT_EQ(by_handle["h-en-new"]["title"], "en");

  // Only English phones: no Turkish content is built.
  built.clear();
  n->deliver([&](Language lang) { built.push_back(lang); return content("test"); },
             [](const store::PushTarget& t) { return t.device_id == "en-old"; }, options("test", NotifyCategory::Always));
  EXPECT_EQ(built, std::vector<Language>{Language::English});
  EXPECT_EQ(take().size(), 1u);

  // No gateway: nothing at all.
  auto none = make();
  built.clear();
  none->deliver([&](Language lang) { built.push_back(lang); return content("test"); },
                [](const store::PushTarget&) { return true; }, options("test", NotifyCategory::Always));
  EXPECT_TRUE(built.empty());
}

TEST_F(NotifierDelivery, FailuresSkipOnlyThatPhone) {
  store::testing::CaptureLog log;
  auto n = make(unused_gateway());
  phone("a", 1, Language::English);
  phone("b", 2, Language::English);

  // A bad content key skips only that phone.
  store::PushTarget bad = target("a");
  bad.content_key = "bad";
  // The bad target comes first on purpose: the push to "b" then proves that the loop goes on after
  // the failure.
  n->deliver_to(nullptr, content("turn_done"), options("k", NotifyCategory::TurnDone), {bad, target("b")});
  auto posted = take();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].push.handle, "h-b");

  // A failing gateway: one warning per phone, no retry, the handle kept.
  failure_ = "push gateway answered 500: boom";
  n->deliver_to(nullptr, content("turn_done"), options("k", NotifyCategory::TurnDone), {target("a")});
  // The capture records attempts, failed ones too, so exactly one entry means that there was no
  // second try.
  EXPECT_EQ(take().size(), 1u);
  EXPECT_TRUE(log.contains("tarnwell::notify: push failed: push gateway answered 500: boom"));
  EXPECT_EQ(store_.push_targets().size(), 2u);
  // Without this reset the deliveries below would fail as well, and the "unregistered" path would
  // not be reached.
  failure_.reset();

  // "unregistered": the handle goes, and later notifications skip the phone.
  outcome_ = gw::PushOutcome::Unregistered;
  n->deliver_to(nullptr, content("turn_done"), options("k", NotifyCategory::TurnDone), {target("a")});
  EXPECT_EQ(take().size(), 1u);
  EXPECT_TRUE(log.contains("phone's push token is gone; it will register again"));
  outcome_ = gw::PushOutcome::Sent;
  // Uses deliver() and not deliver_to(), because deliver() reads the phones from the store. Only
  // that shows that the handle of "a" is gone there.
  n->deliver([](Language) { return content("test"); }, [](const store::PushTarget&) { return true; },
             options("test", NotifyCategory::Always));
  posted = take();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].push.handle, "h-b");

  // Unreadable targets: a warning, nothing built.
  store_.with([](store::sql::Connection& c) { c.exec("DROP TABLE device_push"); });
  bool built = false;
  n->deliver([&](Language) { built = true; return content("test"); }, [](const store::PushTarget&) { return true; },
             options("test", NotifyCategory::Always));
  EXPECT_FALSE(built);
  EXPECT_TRUE(log.contains("tarnwell::notify: cannot read push targets: "));
}

TEST_F(NotifierDelivery, SentDiskAndUpdateNoticesAreRemembered) {
  auto n = make();
  phone("a", 1, Language::English);
  n->deliver_to(nullptr, content("disk"), options("disk:/", NotifyCategory::Disk), {target("a")});
  n->deliver_to(nullptr, content("update"), options("update:1.0.0", NotifyCategory::Update), {target("a")});
  EXPECT_EQ(take().size(), 2u);
  // A disk notice is marked under its own key with the local day, while an update notice is stored
  // in a setting named after the phone, with the notice's key as its value.
  EXPECT_EQ(n->with_state([](notify::State& s) { return s.marks["disk:/"]; }), notify::local_day());
  EXPECT_EQ(store_.setting("update_told:a"), "update:1.0.0");

  // Not sent: nothing remembered.
  outcome_ = gw::PushOutcome::Unregistered;
  n->deliver_to(nullptr, content("disk"), options("disk:/data", NotifyCategory::Disk), {target("a")});
  EXPECT_EQ(take().size(), 1u);
  // Asks with contains() because indexing, as in the check above, would itself add the missing
  // key.
  EXPECT_FALSE(n->with_state([](notify::State& s) { return s.marks.contains("disk:/data"); }));
}

// Whole deliveries through the real gateway client to the stand-in, which
// checks each signature and opens each payload with its phone's key.
TEST_F(NotifierDelivery, GatewayStandInOpensEachPhonesPayload) {
  PushGatewayPeer peer;
  if (!peer.ready()) GTEST_SKIP() << "the push gateway stand-in needs python3 with the cryptography package";
  peer.expect_ts(kNotifyWallMs / 1000);
  auto gateway = stand_in_gateway(peer);
  auto n = make(gateway, false);
  phone("v1", 1, Language::English);
  phone("v2", 3, Language::Turkish, true);
  peer.content_key(key_b64(1));
  peer.content_key(key_b64(3));
  agent("a1", ag::AgentStatus::NeedsInput, true);

  n->deliver(
      [&](Language lang) {
        tl::PermissionItem p;
        p.request_id = "r1";
        p.tool_name = "Bash";
        p.detail = tl::ToolDetail::Shell{"npm test", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
        return n->request_content(lang, "a1", "Tests", p);
      },
      [](const store::PushTarget&) { return true; }, [] {
        auto o = options("req:r1", NotifyCategory::Permission);
        o.level = gw::InterruptionLevel::TimeSensitive;
        o.ttl = 3600;
        return o;
      }());
  drain();
  ASSERT_EQ(peer.wait_for(2), 2);
  auto entries = peer.journal();
  ASSERT_EQ(entries.size(), 2u);
  std::map<std::string, json> by_handle;
  for (const json& e : entries) {
    EXPECT_EQ(e["path"], "/v1/push");
    EXPECT_EQ(e["sig_ok"], true);
    EXPECT_EQ(e["ts_ok"], true);
    const json body = json::parse(e["body"].get<std::string>());
    ASSERT_EQ(e["opened"].size(), 1u) << e.dump();
    // Keeps the two layers apart: "request" is what the gateway can read, "content" is what only
    // the holder of the phone's key can read.
    by_handle[body["handle"]] = {{"request", body}, {"content", json::parse(e["opened"][0].get<std::string>())}};
  }
  const json& v1 = by_handle["h-v1"];
  const json& v2 = by_handle["h-v2"];
  for (const json* p : {&v1, &v2}) {
    const json& r = (*p)["request"];
    EXPECT_EQ(r["push_type"], "alert");
    // The outer push spells the level with a hyphen, while the sealed body checked in AlertFields
    // uses an underscore ("time_sensitive"). The two spellings must not be unified.
    EXPECT_EQ(r["interruption_level"], "time-sensitive");
    // An unset category is written as null, unlike seal_v2, which is left out entirely for the
    // phone with the old form.
    EXPECT_EQ(r["category"], nullptr);
    EXPECT_EQ(r["sound"], "default");
    EXPECT_EQ(r["fallback_key"], "TW_FALLBACK_ATTENTION");
    EXPECT_EQ(r["expiration"], kNotifyWallMs / 1000 + 3600);
    const json& c = (*p)["content"];
    EXPECT_EQ(c["kind"], "permission");
    EXPECT_EQ(c["request_id"], "r1");
    // The notification id is the key given in the options, not the request id; here they differ by
    // the "req:" prefix.
    EXPECT_EQ(c["notification_id"], "req:r1");
    EXPECT_EQ(c["computer_id"], "computer-1");
    EXPECT_EQ(c["badge"], 1);
    EXPECT_EQ(c["detail"]["cwd"], "/work/projects/tarnwell");
  }
  // The key id is the first 8 bytes of the content key's SHA-256 as 16 hex digits, so a push names
  // its key without revealing it.
  auto key_id = [](std::uint8_t fill) {
    return crypto::hex(crypto::bytes(crypto::sha256(crypto::bytes(content_key(fill)))).substr(0, 8));
  };
  EXPECT_EQ(v1["request"]["key_id"], key_id(1));
  EXPECT_EQ(v1["request"]["collapse_id"], "req:r1");
  EXPECT_FALSE(v1["request"].contains("seal_v2"));
  EXPECT_EQ(v1["content"]["v"], 1);
  EXPECT_EQ(v1["content"]["subtitle"], "Permission requested");
  EXPECT_EQ(v2["request"]["key_id"], key_id(3));
  EXPECT_EQ(v2["request"]["collapse_id"], crypto::collapse_id_v2(content_key(3), "req:r1"));
  // Version 2 repeats kind, computer id and counter outside the sealed content. The counter inside
  // must be the same number, 1 for this phone's first push.
  EXPECT_EQ(v2["request"]["seal_v2"], json({{"kind", "permission"}, {"computer_id", "computer-1"}, {"counter", 1}}));
  EXPECT_EQ(v2["content"]["v"], 2);
  EXPECT_EQ(v2["content"]["counter"], 1);
  EXPECT_EQ(v2["content"]["subtitle"], "İzin istiyor");

  // The gateway's own failures.
  store::testing::CaptureLog log;
  peer.answer("POST", "/v1/push", 500, "boom");
  n->deliver_to(gateway, content("turn_done"), options("k", NotifyCategory::TurnDone), {target("v1")});
  drain();
  EXPECT_EQ(peer.wait_for(1), 1);
  // Reading the journal also clears it; without this the next wait_for(1) would be met by the push
  // already seen.
  peer.journal();
  EXPECT_TRUE(log.contains("tarnwell::notify: push failed: push gateway answered 500")) << ::testing::PrintToString(log.lines());
  // A 404 from the gateway has the same effect as the "unregistered" outcome: the handle of "v1"
  // is removed and only "v2" is left of the two.
  peer.answer("POST", "/v1/push", 404);
  n->deliver_to(gateway, content("turn_done"), options("k", NotifyCategory::TurnDone), {target("v1")});
  drain();
  EXPECT_EQ(peer.wait_for(1), 1);
  peer.journal();
  EXPECT_EQ(store_.push_targets().size(), 1u) << "the unknown handle is forgotten";
}

}  // namespace

}  // namespace TW_UNIT_ID
