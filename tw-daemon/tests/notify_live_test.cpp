// Live activities of agents: registration of switches and tokens through
// "push.live_register", the live push request per away mode, the dispatch
// on a virtual clock (pacing, starts, updates, ends, gone tokens), the
// freshness of an activity, a restart, and whole pushes opened by the
// loopback push gateway stand-in.
#include <gtest/gtest.h>

#include "tw-daemon/src/app.hpp"
#include "tw-daemon/src/session/session.hpp"
#include "tw-daemon/tests/notify_rig.hpp"
#include "tw-daemon/tests/push_gateway_peer.hpp"
#include "tw-daemon/tests/test_env.hpp"
#include "tw-protocol/src/rpc/records.hpp"

namespace TW_UNIT_ID {

namespace {

using namespace tarnwell;
using namespace tarnwell::testing;
using namespace std::chrono_literals;
namespace json = tw_protocol::json;
namespace rpc = tw_protocol::rpc;
using tw_protocol::away::AwayMode;
using tw_protocol::language::Language;
using Tokens = std::vector<std::pair<std::string, std::string>>;

// Wall time of the rig in whole seconds, the unit in which live pushes carry their timestamp,
// stale date, dismissal date and expiration. The constant it comes from is in milliseconds, which
// is what the away records below take, so the two must not be mixed.
constexpr std::uint64_t kNowS = kNotifyWallMs / 1000;

// A token made of one repeated character, so a short prefix is enough to tell in a failed
// assertion whose token was used. The length is a parameter because registration accepts a range
// of lengths, and its ends are probed below.
std::string tok(char c, std::size_t n = 64) { return std::string(n, c); }

// For tests that read the posts recorded by the rig: the notifier needs a gateway object to send
// at all, but no answer of a server is expected from this address.
std::shared_ptr<push::Gateway> unused_gateway() {
  return push::Gateway::create("https://127.0.0.1:9", push::SigningKey(crypto::Key{}));
}

// Fixture for the activity tests. A test changes agents or tokens in `store_`, calls the notifier,
// and then reads what was posted; `clock_` moves only when a test advances it, so each pause
// between two sends is exact.
struct NotifierLive : NotifyRig {
  // The posts not yet taken, without running anything that is not due.
  std::vector<Posted> due() {
    // An io_context that ran out of work stays stopped, and poll() would then return without
    // running a handler; restart() must come first on each call.
    io_.restart();
    io_.poll();
    std::lock_guard l(mu_);
    // The exchange empties the record under the lock, so the next call returns just the posts made
    // after this one.
    return std::exchange(posted_, {});
  }
  // "event device token" of each post, sorted.
  static std::vector<std::string> summary(const std::vector<Posted>& posts) {
    std::vector<std::string> out;
    // Three characters of the token are enough to tell the phones apart, as in "start h-p0 000"
    // for a token of zeros.
    for (const auto& p : posts) out.push_back(p.push.live->event + " " + p.push.handle + " " + p.push.live->token.substr(0, 3));
    // The order in which phones are served is not part of what these tests promise, so the texts
    // are sorted before they are compared with a fixed list.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Opens the sealed part of a content state with the key made from `fill`, which has to be the
  // number the phone was registered with. A state without a sealed field and a text that does not
  // open both give JSON null, so a later comparison of a field with its expected value fails
  // instead of throwing.
  nlohmann::json inside(const Posted& p, std::uint8_t fill) {
    const auto& state = p.push.live->content_state;
    if (!state.contains("sealed")) return nullptr;
    const std::string text = open_sealed(content_key(fill), state["sealed"].get<std::string>(), std::nullopt);
    return text.empty() ? nlohmann::json() : nlohmann::json::parse(text);
  }
  bool has_record(const std::string& key) {
    // count() looks the key up without creating it. Indexing the map here would add the very
    // record whose absence some tests check.
    return notifier_->with_state([&](notify::State& s) { return s.live.agents.count(key) == 1; });
  }
  // A running agent with an activity. The summary is stored after the activity is set, so that the
  // stored agent and the returned copy agree.
  ag::AgentSummary working(const std::string& id, std::string activity = "edit") {
    ag::AgentSummary a = agent(id, ag::AgentStatus::Running);
    a.activity = ag::Activity{std::move(activity), "src/main.cpp"};
    store_.update_agent(a);
    return a;
  }
  // `a` with a new activity, stored as the agent's summary.
  ag::AgentSummary change(ag::AgentSummary a, std::string activity) {
    a.activity = ag::Activity{std::move(activity), "src/main.cpp"};
    store_.update_agent(a);
    return a;
  }
};

// ---- registration ----

struct LiveRegister : NotifierLive {
  // The app is given the fixture's own store and notifier in SetUp, so a registration made through
  // the RPC layer can be checked directly in the tables and in the notifier's memory.
  std::shared_ptr<App> app = std::make_shared<App>();
  std::shared_ptr<session::Caps> caps = std::make_shared<session::Caps>(false);

  void SetUp() override {
    app->store = store_;
    app->notifier = make(unused_gateway());
    store_.record_device_pairing("p1", "Phone", "ios", false);
  }
  // The result text, or "code message".
  std::string call(const std::string& params, const std::string& device = "p1") {
    // Goes through the session dispatcher as a paired device instead of calling the notifier,
    // which brings the parsing of the parameters and the error codes into the test. An error is
    // folded into one string with its code name in front, so that success and refusal compare the
    // same way.
    rpc::RequestFrame f;
    f.id = 1;
    f.method = "push.live_register";
    f.params.text = params;
    const session::Outcome o = run_task(session::dispatch(app, std::make_shared<session::Subscriptions>(),
                                                         std::make_shared<const session::Peer>(session::Peer::device(device)),
                                                         caps, std::move(f)));
    if (o.error) return std::string(rpc::error_code_name(o.error->code)) + " " + o.error->message;
    return o.result;
  }
  // Empty when the device has no start token, which the table below uses to tell "removed" from
  // "kept".
  std::optional<std::string> start_of(const std::string& device) {
    auto starts = store_.live_starts();
    auto it = starts.find(device);
    if (it == starts.end()) return std::nullopt;
    return it->second.token;
  }
};

TEST_F(LiveRegister, SwitchesAndTokens) {
  // The two accepted ends of the length range: 32 and 400 digits pass, while the cases with 31 and
  // 401 are refused.
  const std::string a32 = tok('a', 32), a400 = tok('b', 400);
  struct Case {
    const char* label;
    std::string params;
    std::string answer;
    std::optional<std::string> start;  // stored start token afterwards
    Tokens a1;                          // stored tokens of "a1" afterwards
  };
  // The rows run in order against one store, and each expected state includes what earlier rows
  // left behind. The second row sends no start token and still expects the 32 digits of the first;
  // the refused rows expect them too. Moving or removing a row changes what the later ones must
  // expect. The rows also fix the order inside one request: a bad start token stops it before the
  // activity token is looked at, while a bad activity token is found after the start token has
  // been stored.
  const Case cases[] = {
      {"a start token of 32 digits", R"({"start_token":")" + a32 + R"("})", "{}", a32, {}},
      {"only agent_id: nothing for the activity", R"({"agent_id":"a1"})", "{}", a32, {}},
      {"31 digits refused", R"({"start_token":")" + tok('c', 31) + R"("})", "bad_request start token must be hex", a32, {}},
      {"401 digits refused", R"({"start_token":")" + tok('c', 401) + R"("})", "bad_request start token must be hex", a32, {}},
      {"not hex refused", R"({"start_token":")" + tok('g', 40) + R"("})", "bad_request start token must be hex", a32, {}},
      {"400 digits", R"({"start_token":")" + a400 + R"("})", "{}", a400, {}},
      {"upper case stored lower", R"({"start_token":")" + tok('D', 40) + R"(","agent_id":"a1","activity_token":")" +
                                      tok('E', 40) + R"("})",
       "{}", tok('d', 40), {{"p1", tok('e', 40)}}},
      {"bad start token: no token stored", R"({"start_token":"12","agent_id":"a1","activity_token":")" + tok('f', 40) + R"("})",
       "bad_request start token must be hex", tok('d', 40), {{"p1", tok('e', 40)}}},
      {"bad activity token: the start token stays", R"({"start_token":")" + tok('1', 40) + R"(","agent_id":"a1","activity_token":"xyz"})",
       "bad_request activity token must be hex", tok('1', 40), {{"p1", tok('e', 40)}}},
      {"empty active_agents: every update token goes", R"({"active_agents":[]})", "{}", tok('1', 40), {}},
      {"enabled false with a start token: off, everything gone",
       R"({"enabled":false,"start_token":")" + tok('2', 40) + R"(","agent_id":"a1","activity_token":")" + tok('3', 40) + R"("})",
       "{}", std::nullopt, {}},
  };
  // The store is read after refused requests as well, so an error answer that had still written a
  // wrong token would show.
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.params), c.answer) << c.label;
    EXPECT_EQ(start_of("p1"), c.start) << c.label;
    EXPECT_EQ(store_.live_activities("a1"), c.a1) << c.label;
  }
  EXPECT_EQ(store_.setting("live.enabled:p1"), "false");
  EXPECT_FALSE(notifier_->live_enabled("p1"));

  // A value that differs from "false" in letter case counts as on.
  store_.set_setting("live.enabled:p1", "False");
  EXPECT_TRUE(notifier_->live_enabled("p1"));
  // The request that turned the switch off carried an activity token too, and that one was
  // dropped; the same kind of request is stored now that the switch counts as on.
  EXPECT_EQ(call(R"({"agent_id":"a1","activity_token":")" + tok('4', 40) + R"("})"), "{}");
  EXPECT_EQ(store_.live_activities("a1"), (Tokens{{"p1", tok('4', 40)}}));

  // The computer switch, exactly "true".
  EXPECT_FALSE(notifier_->computer_mode("p1"));
  EXPECT_EQ(call(R"({"computer":true})"), "{}");
  EXPECT_EQ(store_.setting("live.computer:p1"), "true");
  EXPECT_TRUE(notifier_->computer_mode("p1"));
  store_.set_setting("live.computer:p1", "True");
  // The two switches have opposite defaults: activities are on unless the setting is exactly
  // "false", the computer-wide activity is off unless it is exactly "true".
  EXPECT_FALSE(notifier_->computer_mode("p1"));

  // Turning on again stores tokens again.
  EXPECT_EQ(call(R"({"enabled":true,"start_token":")" + tok('5', 40) + R"("})"), "{}");
  EXPECT_EQ(start_of("p1"), tok('5', 40));
}

// Two places are compared here: tokens live in the database, while `s.live.agents` is the
// notifier's memory of running activities. Registration writes the first for an unknown agent but
// must not create an entry in the second.
TEST_F(LiveRegister, BookkeepingOnlyForKnownKeys) {
  // A token for a key without bookkeeping is stored; memory is untouched.
  EXPECT_EQ(call(R"({"agent_id":"a1","activity_token":")" + tok('a', 40) + R"("})"), "{}");
  EXPECT_EQ(store_.live_activities("a1"), (Tokens{{"p1", tok('a', 40)}}));
  EXPECT_FALSE(has_record("a1"));
  EXPECT_EQ(call(R"({"active_agents":["a1"]})"), "{}");
  EXPECT_FALSE(has_record("a1"));

  // With bookkeeping: the last content is forgotten, delivery and registration noted.
  notifier_->with_state([](notify::State& s) {
    auto& rec = s.live.agents["a2"];
    // An empty content is put in place so that its removal by the registration can be seen.
    rec.last.emplace();
  });
  // This clock follows `clock_`, so the moments noted by the notifier can be compared for
  // equality: exactly 7 s later after the first advance and 10 s later after the second.
  const auto before = tw::SteadyClock::now();
  clock_.advance(7s);
  EXPECT_EQ(call(R"({"agent_id":"a2","activity_token":")" + tok('B', 40) + R"("})"), "{}");
  notifier_->with_state([&](notify::State& s) {
    const auto& rec = s.live.agents["a2"];
    // Content equal to `last` is not sent again. Forgetting it when a token arrives keeps the next
    // dispatch from being dropped as a repeat.
    EXPECT_FALSE(rec.last.has_value());
    ASSERT_EQ(rec.delivered.count("p1"), 1u);
    // The token is noted in its stored lower-case form. The freshness check compares the noted
    // token with the stored one, so a difference in case would make a live activity look replaced.
    EXPECT_EQ(rec.delivered.at("p1").first, tok('b', 40));
    EXPECT_EQ(rec.delivered.at("p1").second, before + 7s);
    EXPECT_EQ(rec.registered.at("p1"), before + 7s);
  });
  clock_.advance(3s);
  // Naming an agent in the list renews its registration time, here from 7 s to 7 + 3 = 10 s,
  // without a token being sent again. The unknown name in the same list is passed over.
  EXPECT_EQ(call(R"({"active_agents":["a2","gone"]})"), "{}");
  notifier_->with_state([&](notify::State& s) { EXPECT_EQ(s.live.agents.at("a2").registered.at("p1"), before + 10s); });
  EXPECT_FALSE(has_record("gone"));
  EXPECT_EQ(store_.live_activities("a1"), Tokens{}) << "the list no longer names a1";
}

// ---- the live push request ----

TEST_F(NotifierLive, LiveMessagePerAwayMode) {
  auto n = make(unused_gateway());
  struct Case {
    std::optional<AwayMode> mode;
    const char* event;
    std::uint8_t asked;
    std::optional<bool> alert, sound;
    std::uint8_t priority;
    std::uint64_t expiry;
  };
  // `none` means the field is left unset, `no` means it is set to false. The two are different
  // requests, and the table keeps them apart.
  const std::optional<bool> none, no = false;
  // `asked` is the priority the caller wants and `priority` the one that comes out. Sleep lowers
  // 10 to 5 for each event, a meeting leaves a start at 10, and a short break changes no priority.
  // The expiry depends on the event alone: 3600 s for an end, 120 s for a start or an update.
  const Case cases[] = {
      {std::nullopt, "start", 10, none, none, 10, 120},
      {std::nullopt, "end", 10, none, none, 10, 3600},
      {AwayMode::Sleep, "start", 10, no, no, 5, 120},
      {AwayMode::Sleep, "update", 10, no, no, 5, 120},
      {AwayMode::Sleep, "end", 10, no, no, 5, 3600},
      {AwayMode::Meeting, "start", 10, no, no, 10, 120},
      {AwayMode::Meeting, "update", 5, none, no, 5, 120},
      {AwayMode::ShortBreak, "start", 10, no, none, 10, 120},
      {AwayMode::ShortBreak, "update", 10, none, none, 10, 120},
  };
  int i = 0;
  for (const auto& c : cases) {
    // A phone for each row, because the away mode is kept per phone and would otherwise carry over
    // into the next row.
    const std::string id = "p" + std::to_string(i++);
    phone(id, 1, Language::English);
    if (c.mode) store_.set_away(id, {*c.mode, kNotifyWallMs, std::nullopt, false, {}});
    gw::GatewayLive live;
    live.event = c.event;
    live.token = "t";
    const gw::GatewayPush p = n->live_message(target(id), live, c.asked);
    const std::string what = id + " " + c.event;
    EXPECT_EQ(p.handle, "h-" + id) << what;
    EXPECT_EQ(p.push_type, gw::PushType::LiveActivity) << what;
    EXPECT_EQ(p.priority, c.priority) << what;
    EXPECT_EQ(p.expiration, kNowS + c.expiry) << what;
    ASSERT_TRUE(p.live) << what;
    EXPECT_EQ(p.live->alert, c.alert) << what;
    EXPECT_EQ(p.live->sound, c.sound) << what;
    // The whole text is compared, so the field order and the explicit nulls are fixed too. The
    // fields of an ordinary notice stay null or empty, since an activity carries its content
    // inside "live".
    EXPECT_EQ(json::write_text(p),
              R"({"handle":"h-)" + id + R"(","push_type":"liveactivity","priority":)" + std::to_string(c.priority) +
                  R"(,"expiration":)" + std::to_string(kNowS + c.expiry) +
                  R"(,"collapse_id":null,"interruption_level":null,"category":null,"sound":null,"fallback_key":"",)"
                  R"("key_id":"","ciphertext_b64":"","live":)" + json::write_text(*p.live) + "}")
        << what;
  }
}

// ---- dispatch ----

TEST_F(NotifierLive, ChangesArePacedFiveSecondsApart) {
  auto n = make(unused_gateway());
  phone("p1", 1, Language::English);
  // With an update token already stored for this agent, the first dispatch is an "update"; without
  // one it would be a candidate for a "start".
  store_.set_live_activity("p1", "a1", tok('a'));
  ag::AgentSummary a = working("a1", "edit");

  n->live_agent_own(a);
  auto posts = take();
  ASSERT_EQ(posts.size(), 1u);
  const gw::GatewayLive& first = *posts[0].push.live;
  EXPECT_EQ(first.event, "update");
  EXPECT_EQ(first.token, tok('a'));
  EXPECT_EQ(first.timestamp, kNowS);
  // While the agent runs, the state is marked to go stale 600 s after it was sent and has no
  // dismissal date. The end further down has it the other way round.
  EXPECT_EQ(first.stale_date, kNowS + 600);
  EXPECT_FALSE(first.dismissal_date);
  EXPECT_FALSE(first.alert);
  EXPECT_FALSE(first.sound);
  EXPECT_FALSE(first.attributes);
  EXPECT_EQ(posts[0].push.priority, 5);
  // The 29 characters reach exactly to the opening quote of the sealed value. The phase stays
  // readable outside the seal; the sealed text is opened in the next checks.
  EXPECT_EQ(json::write_text(first.content_state).substr(0, 29), R"({"phase":"running","sealed":")");
  EXPECT_EQ(inside(posts[0], 1)["kind"], "edit");
  EXPECT_EQ(inside(posts[0], 1)["agent"], "a1");

  // 2 s later: held, one re-dispatch due 3 s later; a third change 1 s later adds nothing.
  clock_.advance(2s);
  n->live_agent_own(change(a, "read"));
  // due() is used here, and not take(), because the deferred send has to stay pending while the
  // test looks.
  EXPECT_TRUE(due().empty());
  clock_.advance(1s);
  n->live_agent_own(change(a, "test"));
  EXPECT_TRUE(due().empty());
  // The first send was at 0 s. The advances add up to 2 + 1 + 1.999 = 4.999 s, just short of the
  // five seconds; one more millisecond releases the send.
  clock_.advance(1999ms);
  EXPECT_TRUE(due().empty());
  clock_.advance(1ms);
  posts = take();
  ASSERT_EQ(posts.size(), 1u) << "one deferred send with the then-current state";
  EXPECT_EQ(inside(posts[0], 1)["kind"], "test");
  // The flag marks that a deferred send is scheduled. It must be cleared once that send has run,
  // or later changes would keep relying on a timer that no longer exists.
  EXPECT_FALSE(notifier_->with_state([](notify::State& s) { return s.live.agents.at("a1").pending; }));

  // The same content again sends nothing, urgent or not.
  clock_.advance(10s);
  n->live_agent_own(change(a, "test"));
  n->live_send(change(a, "test"), false, true, true);
  EXPECT_TRUE(take().empty());

  // An urgent change goes at once; then the agent goes idle with the same content: "end".
  n->live_send(change(a, "lint"), false, true, true);
  posts = take();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].push.priority, 10);
  // change() returned a copy before, so `a` still had its old activity. It takes the same one now,
  // which leaves the status as the difference between the two states.
  a = change(a, "lint");
  a.status = ag::AgentStatus::Idle;
  store_.update_agent(a);
  n->live_agent_own(a);
  posts = take();
  ASSERT_EQ(posts.size(), 1u);
  const gw::GatewayLive& end = *posts[0].push.live;
  EXPECT_EQ(end.event, "end");
  // The advances so far make 2 + 1 + 2 + 10 = 15 s, which is the 15 in both dates. The ended
  // activity is to be dismissed 900 s after that.
  EXPECT_EQ(end.dismissal_date, kNowS + 15 + 900);
  EXPECT_FALSE(end.stale_date);
  EXPECT_FALSE(end.alert);
  EXPECT_EQ(posts[0].push.priority, 10);
  EXPECT_EQ(posts[0].push.expiration, kNowS + 15 + 3600);
  EXPECT_EQ(end.content_state["phase"], "done");
  EXPECT_FALSE(inside(posts[0], 1).contains("kind"));
  EXPECT_EQ(store_.live_activities("a1"), Tokens{}) << "an end forgets the tokens";
  // After an end the record itself stays but is emptied. With no start noted as sent, a later run
  // of the same agent can be started on the phones again.
  notifier_->with_state([](notify::State& s) {
    const auto& rec = s.live.agents.at("a1");
    EXPECT_FALSE(rec.started);
    EXPECT_FALSE(rec.last);
    EXPECT_TRUE(rec.start_sent.empty());
  });
  // Idle again: nothing runs, nothing is sent.
  n->live_agent_own(a);
  EXPECT_TRUE(take().empty());
}

TEST_F(NotifierLive, WhatStartsUpdatesAndEnds) {
  auto n = make(unused_gateway());
  for (const char* id : {"p0", "p1", "p2", "p3", "p4"}) phone(id, 1, Language::English);
  // p0 no activity, p1 one, p2 two, p3 wants the computer-wide activity, p4 has them switched off.
  for (const char* id : {"p0", "p1", "p2", "p3", "p4"}) store_.set_live_start(id, tok(id[1]));
  // The tokens belong to other agents and stand for activities already on the phone. They bring p1
  // to one and p2 to two, and two is where no further start is sent.
  store_.set_live_activity("p1", "x1", tok('b'));
  store_.set_live_activity("p2", "x1", tok('c'));
  store_.set_live_activity("p2", "x2", tok('c'));
  store_.set_setting("live.computer:p3", "true");
  store_.set_setting("live.enabled:p4", "false");

  // Needs input never sends.
  n->live_agent_own(agent("w", ag::AgentStatus::NeedsInput, true));
  EXPECT_TRUE(take().empty());
  // The record is created even though nothing was sent, so the agent is known when it starts to
  // work.
  EXPECT_TRUE(has_record("w"));

  ag::AgentSummary a = working("a9");
  n->live_agent_own(a);
  auto posts = take();
  // Three of five phones are left out: p2 has two activities, p3 uses the computer-wide one, and
  // p4 switched them off.
  EXPECT_EQ(summary(posts), (std::vector<std::string>{"start h-p0 000", "start h-p1 111"}));
  for (const auto& p : posts) {
    const gw::GatewayLive& l = *p.push.live;
    EXPECT_EQ(p.push.priority, 10);
    // The attributes name the agent and the computer, and they belong to the start; an update
    // carries none.
    EXPECT_EQ(json::write_text(*l.attributes), R"({"agentId":"a9","computerId":"computer-1"})");
    EXPECT_EQ(l.stale_date, kNowS + 600);
    EXPECT_FALSE(l.dismissal_date);
    EXPECT_FALSE(l.alert);
    EXPECT_FALSE(l.sound);
    EXPECT_EQ(inside(p, 1)["agent"], "a9");
    EXPECT_EQ(inside(p, 1)["provider"], "claude");
  }
  // One start per phone and activity.
  clock_.advance(6s);
  n->live_agent_own(change(a, "read"));
  EXPECT_TRUE(take().empty());

  // The category switched off: no start.
  tw_protocol::notify::NotifyPrefs off;
  off.categories["live_activity"] = false;
  store_.set_notify_prefs("p0", off);
  n->live_agent_own(working("a10"));
  // p1 gets a second start although it was just sent one for a9. The limit of two counts stored
  // tokens, and p1 still has a single one, for x1.
  EXPECT_EQ(summary(take()), (std::vector<std::string>{"start h-p1 111"}));

  // A job agent: updated and ended, never started.
  store_.set_live_activity("p0", "j1", tok('d'));
  store_.set_live_activity("p1", "j1", tok('e'));
  store_.set_live_activity("p4", "j1", tok('f'));
  ag::AgentSummary job = agent("j1", ag::AgentStatus::Running, false, "job-1");
  n->live_agent_own(job);
  // p0 and p4 hold tokens for this agent as well, but p0 has the category switched off and p4 the
  // activities as a whole, so neither is updated.
  EXPECT_EQ(summary(take()), (std::vector<std::string>{"update h-p1 eee"}));
  job.status = ag::AgentStatus::Idle;
  store_.update_agent(job);
  n->live_agent_own(job);
  EXPECT_EQ(summary(take()), (std::vector<std::string>{"end h-p1 eee"}));
  EXPECT_EQ(store_.live_activities("j1"), Tokens{}) << "the tokens of phones not sent the end go too";

  // The idle agent whose last turn continues keeps its activity.
  notifier_->with_state([](notify::State& s) { s.live.agents.at("a9").continues = true; });
  a.status = ag::AgentStatus::Idle;
  n->live_agent_own(a);
  EXPECT_TRUE(take().empty());
  // `started` is what shows that the activity is still open. It survives the idle state while the
  // turn is marked as continuing.
  EXPECT_TRUE(notifier_->with_state([](notify::State& s) { return s.live.agents.at("a9").started.has_value(); }));
  // Without continuation it ends (no phone holds its token yet: nothing to send).
  notifier_->with_state([](notify::State& s) { s.live.agents.at("a9").continues = false; });
  n->live_agent_own(a);
  EXPECT_TRUE(take().empty());
  EXPECT_FALSE(notifier_->with_state([](notify::State& s) { return s.live.agents.at("a9").started.has_value(); }));

  // Nothing for a key without bookkeeping.
  n->live_dispatch(notify::LiveTarget::agent("nobody", false), json::Value::object(), {}, false, true, true);
  EXPECT_TRUE(take().empty());
}

TEST_F(NotifierLive, GoneTokensAndAwayPhones) {
  auto n = make(unused_gateway());
  phone("p1", 1, Language::English);
  phone("p2", 2, Language::Turkish);
  // The agent "other" is never dispatched here. Its tokens show how far a removal reaches, on the
  // phone that loses its start token and on the one that loses an update token.
  store_.set_live_start("p1", tok('1'));
  store_.set_live_activity("p1", "other", tok('2'));
  store_.set_live_activity("p2", "a1", tok('3'));
  store_.set_live_activity("p2", "other", tok('4'));
  store_.set_away("p2", {AwayMode::Sleep, kNotifyWallMs, std::nullopt, false, {}});
  // From here on the recorder answers each post as if the gateway no longer knew the token.
  outcome_ = gw::PushOutcome::Unregistered;

  ag::AgentSummary a = agent("a1", ag::AgentStatus::Running, true);
  // The helper was asked for an agent with a pending request; removing it leaves a running agent
  // for which no waiting line may appear.
  a.attention.reset();
  a.activity = ag::Activity{"edit", "x"};
  store_.update_agent(a);
  store::testing::CaptureLog log;
  n->live_agent_own(a);
  auto posts = take();
  EXPECT_EQ(summary(posts), (std::vector<std::string>{"start h-p1 111", "update h-p2 333"}));
  for (const auto& p : posts) {
    // The start for p1 is of interest only for its token; the away fields are checked on the
    // sleeping phone.
    if (p.push.handle != "h-p2") continue;
    EXPECT_EQ(p.push.priority, 5);
    EXPECT_EQ(p.push.live->alert, false);
    EXPECT_EQ(p.push.live->sound, false);
    EXPECT_EQ(inside(p, 2)["away_mode"], "sleep");
    EXPECT_EQ(inside(p, 2)["away_label"], "Ben yokken · Uyku");
    EXPECT_FALSE(inside(p, 2).contains("waiting_line")) << "no request waits";
  }
  EXPECT_TRUE(log.contains("tarnwell::notify::live: live activity token is gone")) << ::testing::PrintToString(log.lines());
  // The gone start token takes all of p1's tokens; the gone update token only itself.
  EXPECT_TRUE(store_.live_starts().count("p1") == 0);
  // p1's token for "other" went with its start token. p2's token for the same agent stays,
  // although its token for a1 was reported gone.
  EXPECT_EQ(store_.live_activities("other"), (Tokens{{"p2", tok('4')}}));
  EXPECT_EQ(store_.live_activities("a1"), Tokens{});

  // A failing gateway: a warning, the token kept, no delivery noted.
  outcome_ = gw::PushOutcome::Sent;
  // While this text is set, a post fails with it, whatever `outcome_` says. A failure says nothing
  // about the token, so it must not be removed.
  failure_ = "push gateway answered 500: boom";
  store_.set_live_activity("p2", "a1", tok('5'));
  // The clock has not moved since the last send, so an ordinary change would be held back by the
  // pacing. The urgent form goes at once, and just p2 still has a token to send to.
  n->live_send(change(a, "read"), false, true, true);
  EXPECT_EQ(take().size(), 1u);
  EXPECT_TRUE(log.contains("tarnwell::notify::live: live activity push failed: push gateway answered 500: boom"));
  EXPECT_EQ(store_.live_activities("a1"), (Tokens{{"p2", tok('5')}}));
  EXPECT_FALSE(n->with_state([](notify::State& s) { return s.live.agents.at("a1").delivered.count("p2") == 1; }));
  failure_.reset();

  // A pending request during sleep gets its waiting line; a sent update is noted as delivered.
  notifier_->with_state([](notify::State& s) { s.live.agents.at("a1").last.reset(); });
  // The state is built by hand with a phase and a request. That request is what brings the waiting
  // line, which was missing above when there was none.
  json::Value plain = json::Value::object();
  plain["phase"] = "permission";
  plain["request"] = "r1";
  n->live_dispatch(notify::LiveTarget::agent("a1", false), plain, {}, false, false, false);
  posts = take();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(inside(posts[0], 2)["waiting_line"], "Bir kararın bekliyor · sabah sorulacak");
  EXPECT_TRUE(n->activity_fresh("p2", "a1"));
}

TEST_F(NotifierLive, ActivityFreshness) {
  auto n = make(unused_gateway());
  struct Case {
    const char* label;
    std::string key;
    double started_ago;  // s
    std::optional<std::chrono::seconds> delivered_ago, registered_ago;
    std::string stored;  // the stored token ("" none)
    bool fresh;
  };
  // Each limit is tested on both sides, and the limit itself already counts as too old: 28'799 s
  // since the start is fresh and 28'800 s is not, 599 s since the delivery is and 600 s is not.
  // The computer-wide activity has one more condition, a registration less than 1'800 s ago.
  const Case cases[] = {
      {"fresh", "a1", 60, 10s, std::nullopt, tok('a'), true},
      {"started 8 h ago", "a1", 28'800, 10s, std::nullopt, tok('a'), false},
      {"started just under 8 h ago", "a1", 28'799, 10s, std::nullopt, tok('a'), true},
      {"delivered 10 min ago", "a1", 60, 600s, std::nullopt, tok('a'), false},
      {"delivered 599 s ago", "a1", 60, 599s, std::nullopt, tok('a'), true},
      {"never delivered", "a1", 60, std::nullopt, std::nullopt, tok('a'), false},
      {"token replaced since", "a1", 60, 10s, std::nullopt, tok('b'), false},
      {"token gone (push.live_end)", "a1", 60, 10s, std::nullopt, "", false},
      {"computer registered 29 min ago", "computer", 60, 10s, 1'799s, tok('a'), true},
      {"computer registered 30 min ago", "computer", 60, 10s, 1'800s, tok('a'), false},
      {"computer never registered", "computer", 60, 10s, std::nullopt, tok('a'), false},
  };
  for (const auto& c : cases) {
    n->with_state([&](notify::State& s) {
      auto& rec = s.live.agents[c.key];
      // Rows share a key, so the record is cleared first; otherwise a delivery or registration of
      // an earlier row would decide a later one.
      rec = {};
      // The start is wall time in seconds, while deliveries and registrations are points on the
      // steady clock. The ages in the table are subtracted from the matching clock.
      rec.started = static_cast<double>(kNowS) - c.started_ago;
      const auto at = tw::SteadyClock::now();
      // The delivery is noted together with the token it went to, always the one of 'a'. A row
      // that stores 'b' therefore describes an activity that was replaced after the delivery.
      if (c.delivered_ago) rec.delivered["p1"] = {tok('a'), at - *c.delivered_ago};
      if (c.registered_ago) rec.registered["p1"] = at - *c.registered_ago;
    });
    store_.delete_live_activity("p1", c.key);
    if (!c.stored.empty()) store_.set_live_activity("p1", c.key, c.stored);
    EXPECT_EQ(n->activity_fresh("p1", c.key), c.fresh) << c.label;
  }
  EXPECT_FALSE(n->activity_fresh("p1", "nobody"));
}

TEST_F(NotifierLive, RestartKeepsSettingsAndTokensButNotBookkeeping) {
  auto first = make(unused_gateway());
  phone("p1", 1, Language::English);
  store_.set_live_start("p1", tok('1'));
  ag::AgentSummary a = working("a1");
  first->live_agent_own(a);
  EXPECT_EQ(summary(take()), (std::vector<std::string>{"start h-p1 111"}));
  // The phone's activity registers its update token.
  first->register_live("p1", std::nullopt, std::pair<std::string, std::string>("a1", tok('A')));

  // A new notifier over the same database.
  auto second = make(unused_gateway());
  EXPECT_TRUE(second->with_state([](notify::State& s) { return s.live.agents.empty(); }));
  EXPECT_EQ(store_.live_activities("a1"), (Tokens{{"p1", tok('a')}}));
  // One second is less than the pacing interval. The new notifier has no memory of the earlier
  // send, so it sends at once instead of waiting.
  clock_.advance(1s);
  second->live_agent_own(change(a, "read"));
  EXPECT_EQ(summary(take()), (std::vector<std::string>{"update h-p1 aaa"})) << "no second activity on the phone";
}

// Whole live pushes through the real gateway client to the stand-in, which
// checks each signature and opens each content state with the phones' keys.
TEST_F(NotifierLive, GatewayStandInOpensEachPhonesState) {
  PushGatewayPeer peer;
  if (!peer.ready()) GTEST_SKIP() << "the push gateway stand-in needs python3 with the cryptography package";
  // The gateway client signs with the virtual time, so the peer has to be told which time to
  // expect.
  peer.expect_ts(kNowS);
  auto gateway = stand_in_gateway(peer);
  auto n = make(gateway, false);
  phone("plain", 1, Language::English);
  phone("sealed", 3, Language::English);
  phone("badkey", 5, Language::English);
  // These features are what sets this phone apart below: its request and agent are found only
  // inside the seal, and the sealed content also has the command's length and its changed mark.
  ASSERT_FALSE(store_.set_push_features("sealed", false, true, true, false));
  // The peer gets the keys of the first two phones. Nothing is registered for the third, whose
  // push must arrive without a sealed part.
  peer.content_key(key_b64(1));
  peer.content_key(key_b64(3));
  for (const char* id : {"plain", "sealed", "badkey"}) store_.set_live_activity(id, "a1", tok(id[0] == 'p' ? 'a' : id[0] == 's' ? 'b' : 'c'));
  // A content key that does not decode.
  store_.with([](store::sql::Connection& c) {
    auto st = c.prepare("UPDATE device_push SET content_key = 'not a key' WHERE device_id = 'badkey'");
    st.run();
  });

  ag::AgentSummary a = agent("a1", ag::AgentStatus::Running, true);
  // The title is longer than a command may be in the content state, so the shortening can be
  // checked below.
  a.attention->title = std::string(200, 'x');
  a.attention->command_len = 200;
  store_.update_agent(a);
  // A fixed start time makes the complete content state of the third phone predictable, which is
  // compared as a whole at the end.
  n->with_state([](notify::State& s) { s.live.agents["a1"].started = 1'750'000'000.0; });
  n->live_send(a, false, false, true);
  drain();
  // The pushes arrive over a real connection, so the journal is read only after all three are
  // there.
  ASSERT_EQ(peer.wait_for(3), 3);
  std::map<std::string, nlohmann::json> by_handle;
  for (const nlohmann::json& e : peer.journal()) {
    EXPECT_EQ(e["path"], "/v1/push");
    EXPECT_EQ(e["sig_ok"], true);
    EXPECT_EQ(e["ts_ok"], true);
    nlohmann::json body = nlohmann::json::parse(e["body"].get<std::string>());
    body["opened"] = e["live_opened"];
    // Arrival order is not fixed, so the entries are looked up by the phone's handle.
    by_handle[body["handle"]] = body;
  }
  const auto& plain = by_handle["h-plain"];
  EXPECT_EQ(plain["push_type"], "liveactivity");
  EXPECT_EQ(plain["ciphertext_b64"], "");
  EXPECT_EQ(plain["live"]["content_state"]["request"], "r-a1");
  const auto plain_in = nlohmann::json::parse(plain["opened"].get<std::string>());
  EXPECT_FALSE(plain_in.contains("command_len"));
  EXPECT_FALSE(plain_in.contains("command_changed"));
  // Of the 200 characters 159 remain, followed by three more bytes: 162 in all.
  EXPECT_EQ(plain_in["command"].get<std::string>().size(), 159u + 3u);
  // The test opens the sealed text itself too, and must get the same text as the peer.
  EXPECT_EQ(open_sealed(content_key(1), plain["live"]["content_state"]["sealed"], std::nullopt),
            plain["opened"].get<std::string>());

  const auto& sealed = by_handle["h-sealed"];
  EXPECT_FALSE(sealed["live"]["content_state"].contains("request"));
  EXPECT_FALSE(sealed["live"]["content_state"].contains("agent"));
  const auto sealed_in = nlohmann::json::parse(sealed["opened"].get<std::string>());
  EXPECT_EQ(sealed_in["command_len"], 200);
  EXPECT_EQ(sealed_in["command_changed"], true);
  EXPECT_EQ(sealed_in["request"], "r-a1");
  EXPECT_EQ(sealed_in["agent"], "a1");
  EXPECT_EQ(sealed_in["phase"], "permission");
  EXPECT_EQ(open_sealed(content_key(3), sealed["live"]["content_state"]["sealed"], std::nullopt),
            sealed["opened"].get<std::string>());

  const auto& bad = by_handle["h-badkey"];
  // A key that cannot be decoded does not hold the push back. It goes out with the phase, the
  // request and the start time, and without the details that would have been sealed.
  EXPECT_EQ(bad["opened"], nullptr);
  EXPECT_EQ(bad["live"]["content_state"], nlohmann::json::parse(
                                              R"({"phase":"permission","request":"r-a1","started":1750000000.0})"));
}

}  // namespace

}  // namespace TW_UNIT_ID
