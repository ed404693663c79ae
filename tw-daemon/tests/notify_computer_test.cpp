// The computer-wide live activity (its content, per-phone state and
// lifetime on a virtual clock), requests shown in running live activities
// instead of alerts (recorded posts, then the loopback gateway stand-in),
// and the reminders of requests still waiting after half an hour.
#include <gtest/gtest.h>

#include <cmath>

#include "tw-daemon/src/notify/live_computer.hpp"
#include "tw-daemon/tests/notify_rig.hpp"
#include "tw-daemon/tests/push_gateway_peer.hpp"
#include "tw-protocol/src/json/json.hpp"

namespace TW_UNIT_ID {

namespace {

using namespace tarnwell;
using namespace tarnwell::testing;
using namespace std::chrono_literals;
namespace json = tw_protocol::json;
namespace live = tarnwell::notify::live;
using tw_protocol::language::Language;
using tw_protocol::timeline::PermissionKind;
using tw_protocol::timeline::TurnOutcome;
using Tokens = std::vector<std::pair<std::string, std::string>>;

constexpr std::uint64_t kNowS = kNotifyWallMs / 1000;

// A token is one repeated letter, so its first character is enough to say in an expectation which
// token was posted to.
std::string tok(char c, std::size_t n = 64) { return std::string(n, c); }

// Enough for tests whose posts the rig records: the notifier needs a gateway object, but nothing
// is sent to this address.
std::shared_ptr<push::Gateway> unused_gateway() {
  return push::Gateway::create("https://127.0.0.1:9", push::SigningKey(crypto::Key{}));
}

// ---- the content ----

ag::AgentSummary summary(const std::string& id, std::optional<PermissionKind> waits = std::nullopt,
                         int64_t updated_at = 0) {
  ag::AgentSummary a;
  a.id = id;
  a.short_name = "name " + id;
  a.cwd = "/work/projects/tarnwell";
  a.status = waits ? ag::AgentStatus::NeedsInput : ag::AgentStatus::Running;
  a.updated_at = updated_at;
  // A waiting agent gets an attention whose texts are built from its id, such as r-w1 for w1, so a
  // check can work out the expected request from the featured agent alone.
  if (waits) {
    ag::Attention at;
    at.request_id = "r-" + id;
    at.kind = *waits;
    at.title = "run " + id;
    at.digest = "d-" + id;
    a.attention = at;
  }
  return a;
}

std::vector<std::string> line_ids(const live::LiveContent& c) {
  std::vector<std::string> out;
  for (const auto& l : c.sealed.agents) out.push_back(l.id);
  return out;
}

std::string member(const json::Value& v, const char* key) {
  auto it = v.find(key);
  return it == v.end() ? "<none>" : it->is_string() ? it->get<std::string>() : it->dump();
}

TEST(ComputerState, WhoIsFeaturedAndListed) {
  const auto plan = PermissionKind::Plan, tool = PermissionKind::Tool, question = PermissionKind::Question;
  struct Case {
    const char* label;
    std::vector<ag::AgentSummary> active;
    // Start times by agent id; an agent left out has no known start and is listed after those that
    // have one.
    std::map<std::string, double> starts;
    std::optional<std::string> stored_focus, focus;
    std::string phase, agent;  // agent "<none>" when none is featured
    // Counted over all active agents, including those that do not fit into the list of lines.
    std::uint64_t running, waiting;
    std::vector<std::string> lines;
  };
  // In the row with five agents a4 comes first because it waits, then a5 (started at 100) and a3
  // (200) fill the remaining two lines. a2 (300) and a1 (no start) drop out, yet the counts still
  // say 4 running and 1 waiting. The letters in the labels name the rules in order of precedence:
  // the focus asked for, a stored focus that waits, the latest waiting agent, a sole active agent,
  // and none.
  const Case cases[] = {
      {"a plan waiting plus one running", {summary("run"), summary("pl", plan)}, {}, {}, {}, "plan", "pl", 1, 1,
       {"pl", "run"}},
      {"none waiting: no agent", {summary("x"), summary("y")}, {}, {}, {}, "running", "<none>", 2, 0, {"x", "y"}},
      {"one active is featured", {summary("x")}, {}, {}, {}, "running", "x", 1, 0, {"x"}},
      {"five active: waiting first, then the earliest start, then list order",
       {summary("a1"), summary("a2"), summary("a3"), summary("a4", tool), summary("a5")},
       {{"a2", 300}, {"a3", 200}, {"a5", 100}},
       {},
       {},
       "permission",
       "a4",
       4,
       1,
       {"a4", "a5", "a3"}},
      {"agents without a start time come after those with one", {summary("a1"), summary("a2"), summary("a3")},
       {{"a3", 5}}, {}, {}, "running", "<none>", 3, 0, {"a3", "a1", "a2"}},
      {"a: the focus asked for, an active agent", {summary("x"), summary("w", tool)}, {}, {"w"}, {"x"}, "running", "x",
       1, 1, {"w", "x"}},
      {"b: the stored focus, a waiting agent", {summary("w1", tool, 100), summary("w2", question, 300)}, {}, {"w1"},
       {}, "permission", "w1", 0, 2, {"w1", "w2"}},
      {"b: a stored focus that does not wait counts for nothing", {summary("x"), summary("w", question)}, {}, {"x"},
       {}, "question", "w", 1, 1, {"w", "x"}},
      {"c: the waiting agent updated last", {summary("w1", tool, 100), summary("w2", plan, 300), summary("w3", tool, 200)},
       {}, {}, {}, "plan", "w2", 0, 3, {"w1", "w2", "w3"}},
      {"c: equal times, the later in the list", {summary("w1", tool, 100), summary("w2", question, 100)}, {}, {}, {},
       "question", "w2", 0, 2, {"w1", "w2"}},
      {"a focus that is not active falls through to d", {summary("x")}, {}, {"gone"}, {"gone"}, "running", "x", 1, 0,
       {"x"}},
      {"e: nothing applies", {}, {}, {"gone"}, {}, "running", "<none>", 0, 0, {}},
  };
  for (const auto& c : cases) {
    live::ComputerLive computer;
    computer.focus = c.stored_focus;
    if (c.focus) computer.focus = c.focus;  // the snapshot replaces the stored focus with the one asked for
    const live::LiveContent got =
        live::computer_state(c.active, c.starts, computer, std::nullopt, 1'750'000'000, {}, "studio", false, c.focus);
    EXPECT_EQ(member(got.plain, "phase"), c.phase) << c.label;
    EXPECT_EQ(member(got.plain, "agent"), c.agent) << c.label;
    EXPECT_EQ(got.plain["runningCount"], c.running) << c.label;
    EXPECT_EQ(got.plain["waitingCount"], c.waiting) << c.label;
    EXPECT_EQ(line_ids(got), c.lines) << c.label;
    EXPECT_EQ(got.plain["started"], 1'750'000'000.0) << c.label;
    EXPECT_EQ(got.sealed.computer, "studio") << c.label;
    // The request's id is sent just when the featured agent waits. An agent featured while running
    // gives none, even if another one is waiting.
    const bool waits = c.agent != "<none>" && c.phase != "running";
    EXPECT_EQ(member(got.plain, "request"), waits ? "r-" + c.agent : "<none>") << c.label;
    // The title belongs to the featured agent, so the sealed part has none when nobody is
    // featured.
    EXPECT_EQ(got.sealed.title.has_value(), c.agent != "<none>") << c.label;
  }
}

TEST(ComputerState, MembersOfTheFeaturedAgentAndTheLines) {
  ag::AgentSummary w = summary("w", PermissionKind::Tool);
  w.attention->title = std::string(200, 'c');
  // The length of the whole command travels separately, because the text itself will be clipped.
  w.attention->command_len = 200;
  w.activity = ag::Activity{"edit", std::string(100, 't')};
  w.provider = *ag::Provider::parse("gem");
  ag::AgentSummary x = summary("x");
  x.activity = ag::Activity{"read", "  a   b  "};
  x.provider = ag::Provider::codex();
  // Passes the running agent first and the waiting one second, so the order of the lines below
  // shows the sorting. The start is not a number on purpose.
  const live::LiveContent got = live::computer_state({x, w}, {{"x", 12.0}}, {}, std::nullopt, NAN,
                                                     {{"w", "Named in notifications, longer than 24"}},
                                                     std::string(50, 'h'), false, std::nullopt);
  // JSON has no value for NaN, so an unknown start is expected as null.
  EXPECT_TRUE(got.plain["started"].is_null());
  EXPECT_EQ(got.sealed.computer, std::string(39, 'h') + "…");
  // The name from the notifications replaces the short name. It is clipped to 24 characters: 23 of
  // the text and the ellipsis.
  EXPECT_EQ(got.sealed.title, "Named in notifications,…");
  EXPECT_EQ(got.sealed.provider, "acp:gem");
  EXPECT_EQ(got.sealed.kind, "edit");
  EXPECT_EQ(got.sealed.target, std::string(79, 't') + "…") << "the featured target is clipped to 80";
  // A size in bytes: 159 letters of one byte and an ellipsis of three, together 160 characters.
  EXPECT_EQ(got.sealed.command->size(), 159u + 3u);
  EXPECT_EQ(got.sealed.command_len, 200u);
  // Set because the clipped text differs from the real command, so the phone can tell that it does
  // not see all of it.
  EXPECT_EQ(got.sealed.command_changed, true);
  EXPECT_EQ(got.sealed.digest, "d-w");
  ASSERT_EQ(got.sealed.agents.size(), 2u);
  const gw::LiveLine& lw = got.sealed.agents[0];
  EXPECT_EQ(lw.target, std::string(39, 't') + "…") << "a line's target is clipped to 40";
  EXPECT_EQ(lw.waiting, true);
  // Only x has a start time in the call above, so the line for w carries none.
  EXPECT_FALSE(lw.started);
  const gw::LiveLine& lx = got.sealed.agents[1];
  // Compared as text to fix the order of the members and to show that unset ones are left out: a
  // running agent has no waiting member. Runs of spaces in the target shrink to one, and its ends
  // are trimmed.
  EXPECT_EQ(json::write_text(lx), R"({"id":"x","title":"name x","provider":"codex","kind":"read","target":"a b","started":12.0})");

  // A short command is not marked changed.
  w.attention->title = "ls";
  EXPECT_FALSE(live::computer_state({w}, {}, {}, std::nullopt, 1, {}, "h", false, std::nullopt).sealed.command_changed);
}

TEST(ComputerState, Ending) {
  ag::AgentSummary last = summary("a1");
  last.provider = ag::Provider::claude();
  struct Case {
    std::optional<TurnOutcome> outcome;
    const char* phase;
  };
  // The last turn's outcome picks the closing phase; with no outcome known the activity ends as
  // done.
  const Case cases[] = {{TurnOutcome::Completed, "done"},
                        {TurnOutcome::Failed, "failed"},
                        {TurnOutcome::Interrupted, "stopped"},
                        {std::nullopt, "done"}};
  for (const auto& c : cases) {
    live::ComputerLive computer;
    if (c.outcome) computer.last_turn = live::LastTurn{180'000, "a1", 2, *c.outcome};
    // An agent still waiting is passed in on purpose: while ending, the active agents are ignored,
    // so both counts are 0 and the last agent is featured instead.
    const live::LiveContent got = live::computer_state({summary("w", PermissionKind::Tool)}, {}, computer, last, 7,
                                                       {}, "studio", true, std::nullopt);
    EXPECT_EQ(json::write_text(got.plain), R"({"agent":"a1","phase":")" + std::string(c.phase) +
                                               R"(","runningCount":0,"started":7.0,"waitingCount":0})")
        << c.phase;
    EXPECT_EQ(json::write_text(got.sealed), R"({"title":"name a1","computer":"studio","provider":"claude"})");
  }
  // With neither an active nor a last agent there is nobody to name, and the agent member is left
  // out.
  EXPECT_EQ(json::write_text(live::computer_state({}, {}, {}, std::nullopt, 7, {}, "s", true, std::nullopt).plain),
            R"({"phase":"done","runningCount":0,"started":7.0,"waitingCount":0})");
}

// ---- the notifier ----

struct NotifyComputer : NotifyRig {
  // Runs the handlers that are ready now, without waiting for more, and hands over what they
  // posted. The restart is needed because an io_context that has run out of work stays stopped,
  // and poll would then return without running anything.
  std::vector<Posted> due() {
    io_.restart();
    io_.poll();
    std::lock_guard l(mu_);
    return std::exchange(posted_, {});
  }
  // Opens the sealed part of a live post with the phone's key, whose fill byte must be the one the
  // phone was paired with. A state without a sealed part, or one that does not open, gives null.
  // Must not be called for an alert, which has no live part.
  nlohmann::json inside(const Posted& p, std::uint8_t fill) {
    const auto& state = p.push.live->content_state;
    if (!state.contains("sealed")) return nullptr;
    const std::string text = open_sealed(content_key(fill), state["sealed"].get<std::string>(), std::nullopt);
    return text.empty() ? nlohmann::json() : nlohmann::json::parse(text);
  }
  // Creates an empty record when there is none, so reading through it changes the state. Use
  // has_record to find out whether the notifier made one.
  live::AgentLive& rec(const std::string& key) {
    return notifier_->with_state([&](notify::State& s) -> live::AgentLive& { return s.live.agents[key]; });
  }
  bool has_record(const std::string& key) {
    return notifier_->with_state([&](notify::State& s) { return s.live.agents.count(key) == 1; });
  }
  // The phone shows the activity `key`: recently delivered to under its stored token.
  void showing(const std::string& device, const std::string& key, char token) {
    store_.set_live_activity(device, key, tok(token));
    notifier_->with_state([&](notify::State& s) {
      // Keeps a start time that is already there, so a test can call this again to refresh the
      // delivery without beginning a new lifetime. The delivered token has to equal the stored
      // one.
      auto& r = s.live.agents[key];
      if (!r.started) r.started = static_cast<double>(kNowS);
      r.delivered[device] = {tok(token), tw::SteadyClock::now()};
      r.registered[device] = tw::SteadyClock::now();
    });
  }
  // The agent asks for `request` (its summary shows it, unless `shown` is false).
  void ask(ag::AgentSummary a, const std::string& request, PermissionKind kind = PermissionKind::Tool,
           bool shown = true) {
    if (shown) {
      ag::Attention at;
      at.request_id = request;
      at.kind = kind;
      at.title = "ls -la";
      a.attention = at;
      a.status = ag::AgentStatus::NeedsInput;
      // The summary is stored before the notifier hears of the request, so the content it builds
      // already shows the agent as waiting. With shown false the notifier sees a request that the
      // stored summary does not know yet.
      store_.update_agent(a);
    }
    tl::PermissionItem p;
    p.request_id = request;
    p.kind = kind;
    p.tool_name = "Bash";
    p.title = "ls -la";
    p.input = nlohmann::json{{"command", "ls -la"}};
    notifier_->permission_requested(a.id, p);
  }
  // Shortens posts to words such as "live update c", where the letter is the token's first one, or
  // "alert", so one comparison checks number, order and destination.
  static std::vector<std::string> kinds(const std::vector<Posted>& posts) {
    std::vector<std::string> out;
    for (const auto& p : posts)
      out.push_back(p.push.live ? "live " + p.push.live->event + " " + p.push.live->token.substr(0, 1) : "alert");
    return out;
  }
};

TEST_F(NotifyComputer, ContentStatePerPhone) {
  auto n = make(unused_gateway());
  phone("en", 1, Language::English);
  phone("tr", 2, Language::Turkish);
  // 180,000 ms and 2 changed files become the summary "3 min · 2 files", in each phone's own
  // language.
  n->with_state([](notify::State& s) { s.live.computer.last_turn = live::LastTurn{180'000, "a1", 2, TurnOutcome::Failed}; });
  json::Value plain = json::Value::object();
  plain["phase"] = "failed";
  plain["agent"] = "a1";
  // The same plain state is sealed separately for each phone, with its own key and language. The
  // agent and the phase are repeated inside the sealed part.
  EXPECT_EQ(open_sealed(content_key(1), n->computer_content_state(plain, {}, target("en"))["sealed"], std::nullopt),
            R"({"summary":"3 min · 2 files","agent":"a1","phase":"failed"})");
  EXPECT_EQ(open_sealed(content_key(2), n->computer_content_state(plain, {}, target("tr"))["sealed"], std::nullopt),
            R"({"summary":"3 dk · 2 dosya","agent":"a1","phase":"failed"})");
  // While running there is no summary; away phones get their mode.
  store_.set_away("tr", {tw_protocol::away::AwayMode::Meeting, kNotifyWallMs, std::nullopt, false, {}});
  plain["phase"] = "running";
  EXPECT_EQ(open_sealed(content_key(2), n->computer_content_state(plain, {}, target("tr"))["sealed"], std::nullopt),
            R"({"away_mode":"meeting","away_label":"Ben yokken · Toplantı","agent":"a1","phase":"running"})");
  // Ended without a last turn: no summary.
  n->with_state([](notify::State& s) { s.live.computer.last_turn.reset(); });
  // An ended phase alone does not produce a summary; it takes a recorded last turn as well.
  plain["phase"] = "done";
  EXPECT_EQ(open_sealed(content_key(1), n->computer_content_state(plain, {}, target("en"))["sealed"], std::nullopt),
            R"({"agent":"a1","phase":"done"})");
}

TEST_F(NotifyComputer, Lifetime) {
  auto n = make(unused_gateway());
  phone("p1", 1, Language::English);
  // The token that lets an activity be started on the phone. Updates later go to the token that
  // the activity itself registers, so the letters s and c tell the two routes apart.
  store_.set_live_start("p1", tok('s'));
  ag::AgentSummary a = agent("a1", ag::AgentStatus::Running);

  // Only a setting of exactly "true" counts.
  for (const char* value : {"True", "1"}) {
    // Neither another spelling nor a 1 switches the activity on, and the notifier does not even
    // create its record.
    store_.set_setting("live.computer:p1", value);
    n->live_computer();
    EXPECT_TRUE(take().empty()) << value;
    EXPECT_FALSE(has_record("computer")) << value;
  }
  store_.set_setting("live.computer:p1", "true");

  // A job run neither starts nor keeps the activity.
  ag::AgentSummary job = agent("j1", ag::AgentStatus::Running, false, "job-1");
  // The interactive agent goes idle, which leaves the job as the one thing running.
  a.status = ag::AgentStatus::Idle;
  store_.update_agent(a);
  n->live_computer();
  EXPECT_TRUE(take().empty());
  EXPECT_FALSE(rec("computer").started);

  // An interactive agent starts it.
  a.status = ag::AgentStatus::Running;
  store_.update_agent(a);
  n->live_computer();
  auto posts = take();
  ASSERT_EQ(kinds(posts), (std::vector<std::string>{"live start s"}));
  // The attributes are part of the start post. The activity stands for the whole computer, so the
  // agent id in them is the fixed word computer.
  EXPECT_EQ(json::write_text(*posts[0].push.live->attributes), R"({"agentId":"computer","computerId":"computer-1"})");
  const auto& started = posts[0].push.live->content_state;
  EXPECT_EQ(started["agent"], "a1");
  EXPECT_EQ(started["phase"], "running");
  EXPECT_EQ(started["runningCount"], 1);
  EXPECT_EQ(started["waitingCount"], 0);
  EXPECT_EQ(started["started"], static_cast<double>(kNowS));
  EXPECT_EQ(inside(posts[0], 1)["agents"].size(), 1u);
  EXPECT_EQ(rec("computer").started, static_cast<double>(kNowS));

  // The phone's activity registers its token; 8 h later a new lifetime begins.
  n->register_live("p1", std::nullopt, std::pair<std::string, std::string>("computer", tok('c')));
  // A focus is set here so that its removal by the new lifetime can be seen.
  n->with_state([](notify::State& s) { s.live.computer.focus = "a1"; });
  clock_.advance(8h);
  n->live_computer();
  posts = take();
  ASSERT_EQ(kinds(posts), (std::vector<std::string>{"live update c"}));
  // Eight hours are 28,800 s. The running activity is updated, not started again, but its start
  // time moves to the present.
  EXPECT_EQ(posts[0].push.live->content_state["started"], static_cast<double>(kNowS + 28'800));
  EXPECT_FALSE(n->with_state([](notify::State& s) { return s.live.computer.focus.has_value(); }));

  // The last agent goes idle after a turn that continues: one look again 125 s later, then the end.
  n->with_state([](notify::State& s) {
    auto& own = s.live.agents["a1"];
    own.started = 1.0;
    // A turn that continues is expected to be followed by another one, so the end is held back in
    // case the agent starts working again.
    own.continues = true;
    own.turn_ended_at = tw::SteadyClock::now();
    s.live.computer.last_turn = live::LastTurn{180'000, "a1", 2, TurnOutcome::Completed};
  });
  a.status = ag::AgentStatus::Idle;
  store_.update_agent(a);
  n->live_computer();
  n->live_computer();  // a second change schedules nothing more
  EXPECT_TRUE(due().empty());
  // The flag marks that a second look is already planned, which is why the repeated call above
  // adds none.
  EXPECT_TRUE(rec("computer").pending);
  clock_.advance(124s);
  EXPECT_TRUE(due().empty());
  // Reaches 125 s exactly, one second after the check that found nothing due.
  clock_.advance(1s);
  posts = take();
  ASSERT_EQ(kinds(posts), (std::vector<std::string>{"live end c"}));
  EXPECT_EQ(posts[0].push.live->content_state["phase"], "done");
  EXPECT_EQ(posts[0].push.live->content_state["agent"], "a1");
  EXPECT_EQ(inside(posts[0], 1)["summary"], "3 min · 2 files");
  // Explicitly false, not unset: the activity closes without alerting the user.
  EXPECT_EQ(posts[0].push.live->alert, false);
  EXPECT_FALSE(rec("computer").started);
  EXPECT_FALSE(rec("computer").pending);
  // The ended activity's token is removed from the store, so later changes have nothing left to
  // post to.
  EXPECT_EQ(store_.live_activities("computer"), Tokens{});

  // Nothing runs: nothing more is sent.
  n->live_computer();
  EXPECT_TRUE(take().empty());
}

TEST_F(NotifyComputer, RefreshFeaturesAnAgentOnlyWhileTheActivityRuns) {
  auto n = make(unused_gateway());
  phone("p1", 1, Language::English);
  store_.set_setting("live.computer:p1", "true");
  agent("a1", ag::AgentStatus::Running);
  agent("w1", ag::AgentStatus::NeedsInput, true);
  agent("w2", ag::AgentStatus::NeedsInput, true);
  // No activity is running yet, so the wish to feature w1 is dropped rather than stored for later.
  n->computer_refresh(std::string("w1"));
  EXPECT_FALSE(n->with_state([](notify::State& s) { return s.live.computer.focus.has_value(); }));

  showing("p1", "computer", 'c');
  n->live_computer();
  auto posts = take();
  ASSERT_EQ(kinds(posts), (std::vector<std::string>{"live update c"}));
  // Both agents wait and either may come first, so the test reads which one was featured and then
  // asks for the other.
  const std::string first = posts[0].push.live->content_state["agent"];
  const std::string other = first == "w1" ? "w2" : "w1";
  // The same content again is not sent; a refresh featuring the other one is, at once.
  n->live_computer();
  // The content last sent is remembered, and an equal one is not posted a second time.
  EXPECT_TRUE(take().empty());
  n->computer_refresh(other);
  clock_.advance(5s);
  posts = take();
  ASSERT_EQ(kinds(posts), (std::vector<std::string>{"live update c"}));
  EXPECT_EQ(posts[0].push.live->content_state["agent"], other);
  EXPECT_EQ(posts[0].push.live->content_state["request"], "r-" + other);
}

// ---- requests shown in running activities ----

TEST_F(NotifyComputer, RequestGoesIntoTheAgentsActivity) {
  auto n = make(unused_gateway());
  phone("p1", 1, Language::English);
  ag::AgentSummary a = agent("a1", ag::AgentStatus::Running);
  store::testing::CaptureLog log;

  struct Case {
    const char* label;
    // An empty outcome makes the post itself fail, which is a different case from a gateway that
    // answers that the token is gone.
    std::optional<gw::PushOutcome> outcome;  // none: the gateway fails
    bool answered_meanwhile;
    std::vector<std::string> posts;
    bool token_kept;
  };
  const Case cases[] = {
      {"sent: no alert", gw::PushOutcome::Sent, false, {"live update a"}, true},
      {"token gone: deleted, then the alert", gw::PushOutcome::Unregistered, false, {"live update a", "alert"}, false},
      {"token gone, request answered meanwhile: nothing more", gw::PushOutcome::Unregistered, true, {"live update a"},
       false},
      {"gateway error: the alert", std::nullopt, false, {"live update a", "alert"}, true},
      {"gateway error, answered meanwhile: nothing more", std::nullopt, true, {"live update a"}, true},
  };
  int i = 0;
  for (const auto& c : cases) {
    // A new id for each row, so a request announced by an earlier row cannot affect this one.
    const std::string request = "r" + std::to_string(i++);
    phone("p1", 1, Language::English);  // the alert's "unregistered" forgets the handle
    showing("p1", "a1", 'a');
    // Puts a remembered content in place so that the check after the request can see it being
    // cleared.
    rec("a1").last.emplace();
    outcome_ = c.outcome.value_or(gw::PushOutcome::Sent);
    if (!c.outcome) failure_ = "push gateway answered 500: boom";
    ask(a, request);
    // An urgent update is built apart from the regular ones. Were the remembered content kept, the
    // next regular update could be taken for unchanged and skipped.
    EXPECT_FALSE(rec("a1").last) << c.label << ": the next regular update goes out even if unchanged";
    // Removes the request between the asking and the failed post, as an answer would. The fallback
    // must look at the announced requests again, or it would alert about something already
    // settled.
    if (c.answered_meanwhile) n->with_state([&](notify::State& s) { s.announced.erase(request); });
    const auto posts = take();
    failure_.reset();
    EXPECT_EQ(kinds(posts), c.posts) << c.label;
    ASSERT_FALSE(posts.empty()) << c.label;
    const gw::GatewayPush& p = posts[0].push;
    EXPECT_EQ(p.priority, 10) << c.label;
    // The content counts as stale 600 s after it was sent; an update sets neither a dismissal date
    // nor attributes.
    EXPECT_EQ(p.live->stale_date, kNowS + 600) << c.label;
    EXPECT_FALSE(p.live->dismissal_date) << c.label;
    EXPECT_FALSE(p.live->attributes) << c.label;
    EXPECT_EQ(p.live->content_state["phase"], "permission") << c.label;
    EXPECT_EQ(p.live->content_state["request"], request) << c.label;
    const auto in = inside(posts[0], 1);
    EXPECT_EQ(in["command"], "ls -la") << c.label;
    EXPECT_EQ(in["agent"], "a1") << c.label;
    // Only a token that the gateway calls unregistered is deleted. After a plain failure it is
    // kept, since the token may still be good.
    EXPECT_EQ(store_.live_activities("a1").size(), c.token_kept ? 1u : 0u) << c.label;
    if (posts.size() == 2) {
      EXPECT_EQ(posts[1].body["subtitle"], "Permission requested") << c.label;
    }
  }
  EXPECT_TRUE(log.contains("tarnwell::notify: urgent activity failed; sending request notification: push gateway "
                           "answered 500: boom"))
      << ::testing::PrintToString(log.lines());
  // A sent update counts as delivered.
  EXPECT_TRUE(n->activity_fresh("p1", "a1"));
}

TEST_F(NotifyComputer, RequestGoesIntoTheComputerActivity) {
  auto n = make(unused_gateway());
  phone("p1", 1, Language::English);
  store_.set_setting("live.computer:p1", "true");
  ag::AgentSummary a = agent("a1", ag::AgentStatus::Running);
  agent("a2", ag::AgentStatus::Running);
  showing("p1", "computer", 'c');
  rec("computer").last.emplace();

  // The summary does not show the request yet: the counts are made to.
  ask(a, "r1", PermissionKind::Plan, false);
  auto posts = take();
  ASSERT_EQ(kinds(posts), (std::vector<std::string>{"live update c"}));
  const auto& state = posts[0].push.live->content_state;
  EXPECT_EQ(state["phase"], "plan");
  EXPECT_EQ(state["agent"], "a1");
  EXPECT_EQ(state["request"], "r1");
  EXPECT_EQ(state["waitingCount"], 1);
  EXPECT_EQ(state["runningCount"], 1);
  // Left unset here, unlike the explicit false of an activity's end.
  EXPECT_EQ(posts[0].push.live->alert, std::nullopt);
  EXPECT_TRUE(inside(posts[0], 1).contains("command")) << "the notification's text, the summary not showing it yet";
  EXPECT_FALSE(inside(posts[0], 1).contains("command_len")) << "the phone does not know command lengths";
  // The request just shown becomes the stored focus, so the regular updates that follow keep
  // featuring the same agent.
  EXPECT_EQ(n->with_state([](notify::State& s) { return s.live.computer.focus; }), "a1");
  EXPECT_FALSE(rec("computer").last);

  // Shown by the summary: counted as it is.
  showing("p1", "computer", 'c');
  // Now the summary already counts a1 as waiting. Adjusting the numbers again would give 2 and 0,
  // so the expected counts stay at 1 and 1.
  ask(a, "r2");
  posts = take();
  ASSERT_EQ(kinds(posts), (std::vector<std::string>{"live update c"}));
  EXPECT_EQ(posts[0].push.live->content_state["waitingCount"], 1);
  EXPECT_EQ(posts[0].push.live->content_state["runningCount"], 1);
  EXPECT_EQ(posts[0].push.live->content_state["phase"], "permission");
  EXPECT_EQ(inside(posts[0], 1)["command"], "ls -la");

  // The activity shows a1's request: a2's goes to a2's own activity, or else as an alert.
  ag::AgentSummary b = store_.agent("a2")->first;
  // Delivered to again, so a lack of freshness cannot be the reason why the computer's activity is
  // passed over.
  showing("p1", "computer", 'c');
  ask(b, "r3");
  EXPECT_EQ(kinds(take()), (std::vector<std::string>{"alert"}));
  EXPECT_EQ(n->with_state([](notify::State& s) { return s.live.computer.focus; }), "a1") << "fell through before";
  // With an activity of its own, a2's request goes there and the alert is not needed. The letter b
  // shows that the computer's token c was not used.
  showing("p1", "a2", 'b');
  ask(b, "r4");
  EXPECT_EQ(kinds(take()), (std::vector<std::string>{"live update b"}));

  // A job agent never takes the computer route.
  ag::AgentSummary j = agent("j1", ag::AgentStatus::Running, false, "job-1");
  showing("p1", "computer", 'c');
  ask(j, "r5");
  EXPECT_EQ(kinds(take()), (std::vector<std::string>{"alert"}));
}

TEST_F(NotifyComputer, SwitchedOffPhonesGetTheAlert) {
  auto n = make(unused_gateway());
  phone("p1", 1, Language::English);
  ag::AgentSummary a = agent("a1", ag::AgentStatus::Running);
  tw_protocol::notify::NotifyPrefs off;
  off.categories["live_activity"] = false;
  struct Case {
    const char* label;
    std::function<void()> set;
  };
  const Case cases[] = {
      {"the live_activity category off", [&] { store_.set_notify_prefs("p1", off); }},
      {"live activities off", [&] {
         // Puts the category back to its default first, so this row tests the setting alone.
         store_.set_notify_prefs("p1", {});
         store_.set_setting("live.enabled:p1", "false");
       }},
  };
  int i = 0;
  for (const auto& c : cases) {
    c.set();
    // The activity is running and was just delivered to, so the switch alone can be the reason for
    // the alert.
    showing("p1", "a1", 'a');
    ask(a, "r" + std::to_string(i++));
    EXPECT_EQ(kinds(take()), (std::vector<std::string>{"alert"})) << c.label;
  }
}

// The gateway's answers as the real client reads them from the stand-in.
TEST_F(NotifyComputer, GatewayStandInAnswers) {
  PushGatewayPeer peer;
  if (!peer.ready()) GTEST_SKIP() << "the push gateway stand-in needs python3 with the cryptography package";
  peer.expect_ts(kNowS);
  peer.content_key(key_b64(1));
  auto gateway = stand_in_gateway(peer);
  auto n = make(gateway, false);
  ag::AgentSummary a = agent("a1", ag::AgentStatus::Running);
  store::testing::CaptureLog log;

  struct Case {
    int status;
    std::vector<std::string> pushed;  // push types, in order
    bool token_kept;
  };
  // 204 means sent. 404 means the token is gone, so it is deleted and the alert follows. 500 is a
  // failure: the alert follows as well, but the token stays.
  const Case cases[] = {
      {204, {"liveactivity"}, true},
      {404, {"liveactivity", "alert"}, false},
      {500, {"liveactivity", "alert"}, true},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string request = "r" + std::to_string(i++);
    phone("p1", 1, Language::English);
    showing("p1", "a1", 'a');
    peer.answer("POST", "/v1/push", c.status, c.status == 500 ? "boom" : "");
    ask(a, request);
    drain();
    // Stops here when the expected pushes have not arrived, before the journal is read.
    ASSERT_EQ(peer.wait_for(static_cast<int>(c.pushed.size())), static_cast<int>(c.pushed.size())) << c.status;
    std::vector<std::string> types;
    for (const nlohmann::json& e : peer.journal()) {
      EXPECT_EQ(e["sig_ok"], true);
      const auto body = nlohmann::json::parse(e["body"].get<std::string>());
      types.push_back(body["push_type"]);
      if (body["push_type"] == "liveactivity") {
        EXPECT_EQ(body["live"]["event"], "update");
        EXPECT_EQ(body["live"]["content_state"]["phase"], "permission");
        EXPECT_NE(e["live_opened"], nullptr);
      }
    }
    EXPECT_EQ(types, c.pushed) << c.status;
    EXPECT_EQ(store_.live_activities("a1").size(), c.token_kept ? 1u : 0u) << c.status;
  }
  EXPECT_TRUE(log.contains("tarnwell::notify: urgent activity failed; sending request notification: push gateway "
                           "answered 500"))
      << ::testing::PrintToString(log.lines());
}

// ---- reminders ----

TEST(Reminders, DueAfterHalfAnHourOnce) {
  const notify::Instant t0{};
  std::map<std::string, notify::Announced> announced;
  announced["old"].at = t0;
  announced["new"].at = t0 + 1s;
  announced["told"].at = t0;
  announced["told"].reminded = true;
  // Marks an entry with a star when the returned copy already has its reminded flag set.
  auto ids = [](const std::vector<std::pair<std::string, notify::Announced>>& got) {
    std::vector<std::string> out;
    for (const auto& [id, e] : got) out.push_back(id + (e.reminded ? "*" : ""));
    return out;
  };
  // One millisecond short of 30 minutes nothing is due yet; the limit itself counts as due.
  EXPECT_TRUE(notify::reminders_due(announced, t0 + 1'799s + 999ms).empty());
  // The call also marks the entry in the map, which is why a later call does not return it again.
  // "new" was announced one second later and follows at 1,801 s, while "told" was marked from the
  // start.
  EXPECT_EQ(ids(notify::reminders_due(announced, t0 + 1'800s)), (std::vector<std::string>{"old*"}));
  EXPECT_EQ(ids(notify::reminders_due(announced, t0 + 1'801s)), (std::vector<std::string>{"new*"}));
  EXPECT_TRUE(notify::reminders_due(announced, t0 + 10h).empty());
  EXPECT_TRUE(announced.at("old").reminded);
  // An announcement that lies ahead is not due.
  announced["ahead"].at = t0 + 20h;
  EXPECT_TRUE(notify::reminders_due(announced, t0 + 10h).empty());

  // The flag says whether the request is a question. It changes the category and nothing else
  // checked here.
  const notify::DeliveryOptions q = notify::reminder_options("r1", true);
  const notify::DeliveryOptions p = notify::reminder_options("r2", false);
  // The same form of key as the request's own announcement, so the reminder concerns the same
  // notification on the phone.
  EXPECT_EQ(q.key, "req:r1");
  EXPECT_EQ(q.category, tw_protocol::notify::NotifyCategory::Question);
  EXPECT_EQ(p.category, tw_protocol::notify::NotifyCategory::Permission);
  for (const auto* o : {&q, &p}) {
    EXPECT_EQ(o->ttl, 2'100u);
    EXPECT_TRUE(o->sound);
    EXPECT_EQ(o->level, gw::InterruptionLevel::TimeSensitive);
    EXPECT_EQ(o->priority, 10);
  }
  EXPECT_EQ(notify::reminder_subtitle(Language::Turkish), "30 dk\u2019d\u0131r bekliyor");
  EXPECT_EQ(notify::reminder_subtitle(Language::English), "Waiting for 30 minutes");
}

TEST_F(NotifyComputer, RemindersOnTheClock) {
  auto n = make(unused_gateway());
  phone("tr", 1, Language::Turkish);
  phone("en", 2, Language::English);
  phone("off", 3, Language::English);
  // This phone still gets the three announcements; its switch concerns the reminders alone.
  tw_protocol::notify::NotifyPrefs no_reminders;
  no_reminders.categories["reminder"] = false;
  store_.set_notify_prefs("off", no_reminders);

  ag::AgentSummary a = agent("a1", ag::AgentStatus::Running);
  ag::AgentSummary q = agent("q1", ag::AgentStatus::Running);
  ag::AgentSummary gone = agent("g1", ag::AgentStatus::Running);
  ask(a, "ra");
  ask(q, "rq", PermissionKind::Question);
  ask(gone, "rg");
  // Remembers what each phone was told at first, because a reminder has to repeat that title.
  std::map<std::string, std::string> titles;  // "handle request" -> the announced title
  const auto announced = take();
  ASSERT_EQ(announced.size(), 9u) << "three announcements to three phones";
  for (const auto& p : announced)
    titles[p.push.handle + " " + p.body["request_id"].get<std::string>()] = p.body["title"].get<std::string>();

  clock_.advance(1'799s);
  n->remind();
  EXPECT_TRUE(take().empty()) << "1,799 s: not due";

  // g1 waits for nothing any more; a1 waits for a newer request.
  gone.attention.reset();
  gone.status = ag::AgentStatus::Running;
  store_.update_agent(gone);
  // A marker: if dropping g1's request refreshed its activity, this remembered content would be
  // cleared.
  rec("g1").last.emplace();
  a = store_.agent("a1")->first;
  // The agent still waits, though for another request. The expectations below keep the reminder
  // for the old id, so what counts is that the agent waits, not which request it shows.
  a.attention->request_id = "ra-newer";
  store_.update_agent(a);

  clock_.advance(1s);
  n->remind();
  auto posts = take();
  std::map<std::string, std::vector<std::string>> by_phone;  // handle -> "request subtitle"
  for (const auto& p : posts) {
    ASSERT_FALSE(p.push.live);
    by_phone[p.push.handle].push_back(p.body["request_id"].get<std::string>() + " " +
                                      p.body["subtitle"].get<std::string>());
    EXPECT_EQ(p.push.priority, 10);
    EXPECT_EQ(p.push.sound, "default");
    // The wall time has moved on by the 1,800 s waited, and the reminder's own lifetime of 2,100 s
    // is added to that.
    EXPECT_EQ(p.push.expiration, kNowS + 1'800 + 2'100);
    EXPECT_EQ(p.push.fallback_key, "TW_FALLBACK_ATTENTION");
    EXPECT_EQ(p.push.interruption_level, gw::InterruptionLevel::TimeSensitive);
    EXPECT_EQ(p.body["title"], titles[p.push.handle + " " + p.body["request_id"].get<std::string>()]);
    EXPECT_EQ(p.body["kind"], p.body["request_id"] == "rq" ? "question" : "permission");
  }
  // The order in which the requests are reminded is not part of the check, so each phone's list is
  // sorted first.
  for (auto& [handle, list] : by_phone) std::sort(list.begin(), list.end());
  EXPECT_EQ(by_phone["h-tr"], (std::vector<std::string>{"ra 30 dk’dır bekliyor", "rq 30 dk’dır bekliyor"}));
  EXPECT_EQ(by_phone["h-en"], (std::vector<std::string>{"ra Waiting for 30 minutes", "rq Waiting for 30 minutes"}));
  EXPECT_EQ(by_phone.count("h-off"), 0u) << "its reminder switch is off";
  // Two requests on two phones: g1's was dropped, and the third phone has reminders switched off.
  EXPECT_EQ(posts.size(), 4u);
  n->with_state([](notify::State& s) {
    EXPECT_EQ(s.announced.count("rg"), 0u) << "an agent no longer waiting: forgotten";
    EXPECT_TRUE(s.announced.at("ra").reminded);
  });
  EXPECT_TRUE(rec("g1").last.has_value()) << "and its activity not refreshed";

  // Only once, however long it waits.
  clock_.advance(2h);
  // Both requests are still announced and far past the limit, so the reminded flag is what keeps
  // them quiet.
  n->remind();
  EXPECT_TRUE(take().empty());
}

}  // namespace

}  // namespace TW_UNIT_ID
