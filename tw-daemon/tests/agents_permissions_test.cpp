// Permission requests of the actor: arrival and the card's attention,
// approval by trust rules and by away mode, the user's answer, answer
// matching, learning from answers and computer-use consents, against a real
// store and hub, the scripted driver and a virtual clock.
#include <gtest/gtest.h>

#include "tw-daemon/src/agents/permissions.hpp"
#include "tw-daemon/src/trust.hpp"
#include "tw-daemon/tests/agent_rig.hpp"
#include "tw-daemon/tests/store_fixture.hpp"

namespace TW_UNIT_ID {

namespace {

using namespace tarnwell;
using namespace tarnwell::agents;
using namespace tarnwell::agents::testing;
using actor::Actor;
using tw_agent::ProviderEvent;
namespace tl = tw_protocol::timeline;

// ---- Helpers --------------------------------------------------------------------------

tl::PermissionItem shell_request(std::string id, std::string command, std::optional<std::string> cwd = {}) {
  // The command goes into both `input` and `detail`. The digest is computed over the tool name and
  // `input`, so `input` must stay exactly {"command": ...} for the recomputed digest in
  // AttentionFollowsTheOldestOpenRequest to match. `cwd` exists only in `detail`, and leaving it
  // out makes trust matching depend on the agent's folder.
  tl::PermissionItem p;
  p.request_id = std::move(id);
  p.kind = tl::PermissionKind::Tool;
  p.tool_name = "Bash";
  p.title = "Run a command";
  p.input = nlohmann::json{{"command", command}};
  p.detail = tl::ToolDetail{tl::ToolDetail::Shell{command, std::nullopt, std::move(cwd), {}, {}}};
  return p;
}

// Builds one request holding several questions. Each question gets the two fixed options A and B,
// which is why a request with one question is expected to show an `option_count` of 2.
tl::PermissionItem question_request(std::string id, std::vector<std::string> questions) {
  tl::PermissionItem p;
  p.request_id = std::move(id);
  p.kind = tl::PermissionKind::Question;
  p.tool_name = "AskUserQuestion";
  p.title = "Questions";
  p.input = nlohmann::json::object();
  for (auto& q : questions) p.questions.push_back(tl::Question{std::move(q), std::nullopt, {{"A", {}}, {"B", {}}}, false});
  return p;
}

// Delivers the request the way a driver event would reach the actor. When the task completes,
// `on_event` has finished, so callers may read `pending()`, the summary and the store straight
// away. The actor is a raw pointer and must outlive the task.
Task<void> arrive(Actor* a, tl::PermissionItem item) {
  ProviderEvent e{ProviderEvent::Permission{std::move(item)}};
  auto op = a->on_event(std::move(e));
  co_await std::move(op);
}

// Sends a user's answer as a Respond command and folds its three outcomes into one string: "no
// reply" if the reply channel closed without a value, the error's message if the actor refused,
// and an empty string if it accepted.
Task<std::string> answer(Actor* a, std::string request_id, tl::PermissionDecision d,
                         std::optional<std::string> digest = {}) {
  auto [tx, rx] = tw::sync::oneshot<actor::Result<Unit>>();
  Command c(actor::cmd::Respond{std::move(request_id), std::move(d), std::move(digest), std::move(tx)});
  auto op = a->on_command(std::move(c));
  co_await std::move(op);
  auto got = co_await rx.recv();
  // An empty `got` means the sender was dropped, so this has to be ruled out before `*got` is
  // inspected for an error.
  if (!got) co_return "no reply";
  if (auto* e = std::get_if<tw::Error>(&*got)) co_return e->message();
  co_return "";
}

// Tests call this first because an answer needs a running driver; without one it comes back as
// "the agent is not running".
Task<void> start(Actor* a) {
  auto op = a->ensure_driver();
  co_await std::move(op);
}

// The stored permission item of a request.
std::optional<tl::PermissionItem> stored(Rig& r, const std::string& agent, const std::string& request) {
  // The timeline item's id is "perm-" plus the request id, so request r1 is looked up as
  // "perm-r1". Computer-use consents are found the same way under their generated request id.
  auto it = r.ctx->store.item(agent, "perm-" + request);
  if (!it) return std::nullopt;
  if (auto* p = it->kind.get_if<tl::PermissionItem>()) return *p;
  return std::nullopt;
}

// Tells who closed a request. The empty string covers an open request but also a missing item or
// one of another kind, so tests that need to know a request is still open check `pending()` as
// well.
std::string resolved_by(Rig& r, const std::string& agent, const std::string& request) {
  auto p = stored(r, agent, request);
  return p && p->resolution ? p->resolution->by : "";
}

// Reads the first column of the first row without looking at the result of `step()`, so the query
// must yield a row. `SELECT COUNT(*)` does so even on an empty table.
int64_t count_of(Rig& r, const std::string& sql) {
  int64_t n = 0;
  r.ctx->store.with([&](store::sql::Connection& c) {
    auto st = c.prepare(sql);
    st.step();
    n = st.int64(0);
  });
  return n;
}

// Picks the answers that reached the driver out of the fake's call log, for example
// "respond:r1:allow". `rfind` with position 0 is a prefix test, so an entry with that text further
// along does not count.
std::vector<std::string> responds(Rig& r) {
  std::vector<std::string> out;
  for (auto& c : r.fakes->log->all())
    if (c.rfind("respond:", 0) == 0) out.push_back(c);
  return out;
}

// ---- Arrival and closing ---------------------------------------------------------------

TEST(ActorPermissions, AttentionFollowsTheOldestOpenRequest) {
  Rig r;
  const auto id = r.add_agent();
  auto a = Actor::load(r.ctx, id);
  auto rx = r.ctx->hub.subscribe();
  std::function<Task<int>()> body = [&]() -> Task<int> {
    co_await start(a.get());
    // The non-ASCII letters are there for the length check below, and the shell request comes
    // first so that it is the oldest when the question arrives.
    auto op1 = arrive(a.get(), shell_request("r1", "ls -la ğü"));
    co_await std::move(op1);
    auto op2 = arrive(a.get(), question_request("r2", {"Which one?"}));
    co_await std::move(op2);
    co_return 0;
  };
  r.run(body);
  EXPECT_EQ(a->summary().status, AgentStatus::NeedsInput);
  ASSERT_TRUE(a->summary().attention);
  const auto& att = *a->summary().attention;
  EXPECT_EQ(att.request_id, "r1");
  EXPECT_EQ(att.title, "ls -la ğü");
  // The command has 9 characters but 11 bytes in UTF-8, since ğ and ü take two bytes each. A byte
  // count would therefore fail here.
  EXPECT_EQ(att.command_len, 9u);  // characters, not bytes
  EXPECT_EQ(att.option_count, 0u);
  auto p1 = stored(r, id, "r1");
  ASSERT_TRUE(p1);
  // The digest is recomputed from the tool name and input alone. The stored item and the attention
  // card must carry the same value, because an answer may quote it and is refused if it differs
  // from the stored one.
  EXPECT_EQ(p1->digest, tl::permission_digest("Bash", nlohmann::json{{"command", "ls -la ğü"}}));
  EXPECT_EQ(att.digest, p1->digest);
  // Stored records carry the Turkish description of a tool request only.
  EXPECT_EQ(p1->human, (tl::PermissionHuman{"run_command", std::nullopt, "Bir komut çalıştırmak istiyor", std::nullopt}));
  // A question has no tool action to describe, so its record stays without the human-readable
  // part.
  EXPECT_FALSE(stored(r, id, "r2")->human);
  EXPECT_EQ(r.ctx->store.agent(id)->first.status, AgentStatus::NeedsInput);

  // The provider withdraws the first: the second shows; closing it returns to running.
  a->resolve_permission("r1", tl::DecisionDeny{}, "provider");
  // Closing r1 moves the attention on to r2 and does not clear it, and the status stays NeedsInput
  // until the last open request is gone.
  ASSERT_TRUE(a->summary().attention);
  EXPECT_EQ(a->summary().attention->request_id, "r2");
  EXPECT_EQ(a->summary().attention->option_count, 2u);
  EXPECT_EQ(a->summary().status, AgentStatus::NeedsInput);
  EXPECT_EQ(resolved_by(r, id, "r1"), "provider");
  std::function<Task<int>()> withdraw = [&]() -> Task<int> {
    // r2 is withdrawn through the provider event, whereas r1 was closed by a direct call. Both
    // paths must end in a stored resolution by "provider".
    auto op = a->on_event(ProviderEvent{ProviderEvent::PermissionResolved{"r2"}});
    co_await std::move(op);
    co_return 0;
  };
  r.run(withdraw);
  EXPECT_FALSE(a->summary().attention);
  EXPECT_EQ(a->summary().status, AgentStatus::Running);
  EXPECT_EQ(resolved_by(r, id, "r2"), "provider");
  // Closing what is not pending changes nothing.
  a->resolve_permission("r2", tl::DecisionAllow{}, "user");
  // The second close offered a different decision and source, yet the first resolution stands.
  EXPECT_EQ(resolved_by(r, id, "r2"), "provider");
  // Neither the withdrawals nor the repeated close may be sent to the driver as an answer.
  EXPECT_TRUE(responds(r).empty());
}

// A request cannot outlive its driver. Stopping resolves what is still open as a denial, stores
// that resolution and clears the attention, so no card is left waiting for an answer that nobody
// could deliver.
TEST(ActorPermissions, StoppingClosesOpenRequestsAsTurnEnded) {
  Rig r;
  const auto id = r.add_agent();
  auto a = Actor::load(r.ctx, id);
  std::function<Task<int>()> body = [&]() -> Task<int> {
    co_await start(a.get());
    auto op3 = arrive(a.get(), shell_request("r1", "make"));
    co_await std::move(op3);
    auto op = a->stop_driver(AgentStatus::Closed);
    co_await std::move(op);
    co_return 0;
  };
  r.run(body);
  auto p = stored(r, id, "r1");
  ASSERT_TRUE(p && p->resolution);
  EXPECT_EQ(p->resolution->by, "turn_ended");
  // The denial carries no message and has its second field set, unlike the plain `DecisionDeny{}`
  // a user's refusal uses elsewhere in these tests.
  EXPECT_EQ(p->resolution->decision, tl::PermissionDecision(tl::DecisionDeny{std::nullopt, true}));
  EXPECT_TRUE(a->pending().empty());
  EXPECT_FALSE(a->summary().attention);
}

// ---- Trust rules -----------------------------------------------------------------------

TEST(ActorPermissions, TrustedCommandsRunWithoutAsking) {
  // A matching rule answers the request on arrival. Each case checks the whole trail together: the
  // request is closed by "trust", the rule's use counter rises and a notice appears in the
  // timeline. When the driver refuses the answer, none of these may happen and the request falls
  // back to the user.
  struct Case {
    const char* label;
    const char* command;
    bool rule_for_cwd;                     // the rule names the detail's cwd, not the agent's folder
    std::optional<std::string> failing;    // a driver call that fails
    bool approved;
  };
  const Case cases[] = {
      {"rule of the agent's folder", "npm test", false, std::nullopt, true},
      {"rule of the shell's cwd", "npm test", true, std::nullopt, true},
      {"no rule", "npm run build", false, std::nullopt, false},
      {"driver refuses", "npm test", false, std::string("respond"), false},
  };
  for (const auto& c : cases) {
    Rig r;
    r.fakes->script.failing = c.failing;
    const auto id = r.add_agent();
    const std::string sub = (r.dir / "sub").string();
    std::filesystem::create_directories(sub);
    // The rule is placed either on the agent's folder or on the subfolder. The request below names
    // a cwd only in the second case, so each case can match through just one of the two folders.
    const auto rule = trust::add(r.ctx->store, c.rule_for_cwd ? sub : r.dir.path().string(), "npm test", "manual");
    auto a = Actor::load(r.ctx, id);
    std::function<Task<int>()> body = [&]() -> Task<int> {
      co_await start(a.get());
      auto op4 = arrive(a.get(), shell_request("r1", c.command, c.rule_for_cwd ? std::optional(sub) : std::nullopt));
      co_await std::move(op4);
      co_return 0;
    };
    r.run(body);
    // Approval must leave nothing pending, and every other outcome must leave the request open
    // with the status at NeedsInput.
    EXPECT_EQ(a->pending().empty(), c.approved) << c.label;
    EXPECT_EQ(a->summary().status == AgentStatus::NeedsInput, !c.approved) << c.label;
    EXPECT_EQ(resolved_by(r, id, "r1"), c.approved ? "trust" : "") << c.label;
    const auto rules = trust::list(r.ctx->store).rules;
    ASSERT_EQ(rules.size(), 1u) << c.label;
    // The counter records successful approvals, not matches: in "driver refuses" the rule matches,
    // yet `uses` stays 0.
    EXPECT_EQ(rules[0].uses, c.approved ? 1u : 0u) << c.label;
    // Scans the timeline page for the notice by code and full text. `|=` keeps a hit found earlier
    // when later items do not match.
    bool notice = false;
    for (const auto& it : r.manager->page(id, std::nullopt, std::nullopt, std::nullopt).items)
      if (auto* n = it.kind.get_if<tl::KindNotice>())
        notice |= n->code == "trusted_command" && n->text == "Güvenilen komut sormadan çalıştırıldı: npm test";
    EXPECT_EQ(notice, c.approved) << c.label;
    // An approval leaves no pending decision behind.
    if (c.approved) {
      EXPECT_EQ(count_of(r, "SELECT COUNT(*) FROM pending_decisions"), 0) << c.label;
    }
    (void)rule;
  }
}

// ---- Away mode -------------------------------------------------------------------------

// A phone paired and away in a meeting since `started_at`.
struct AwayPhone {
  const char* device;
  // One away phone with this off is enough to stop automatic approval, even if another phone
  // allows it.
  bool safe_steps = true;
  bool overdue = false;  // its `until` passed a moment ago
};

// Virtual time runs a day ahead of the disk, so the project's files are older
// than any away period of the test.
int64_t ahead_of_disk(Rig& r) {
  // Takes the real clock, because files written by the test get real modification times. Adding
  // 86,400,000 ms (24 hours) puts the virtual time after all of them, and the returned value
  // serves as "now" when away periods are built.
  const int64_t real = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  r.h.clock.set_wall_ms(real + 86'400'000);
  return real + 86'400'000;
}

// Pairs the phone and stores its away state. Calling it again for the same phone replaces the
// state with a new period whose counters start over, which AwayEditStopsLaterAwayTests relies on.
void go_away(Rig& r, const AwayPhone& phone, int64_t now) {
  r.ctx->store.record_device_pairing(phone.device, "Phone", "ios", false);
  tw_protocol::away::AwayState s;
  s.mode = tw_protocol::away::AwayMode::Meeting;
  // A normal period began one second before `now` and has no end. An overdue one began ten seconds
  // before and ended one millisecond before `now`, so it is still stored although its time is up.
  s.started_at = phone.overdue ? now - 10'000 : now - 1'000;
  if (phone.overdue) s.until = now - 1;
  s.safe_steps = phone.safe_steps;
  s.source = tw_protocol::away::AwaySource::App;
  r.ctx->store.set_away(phone.device, s);
}

// Gives the edits and tests counted in the phone's stored away state. A phone without a state
// gives {0, 0}, the same as one for which nothing was approved.
std::pair<uint32_t, uint32_t> counted(Rig& r, const char* device) {
  auto s = r.ctx->store.away(device);
  return s ? std::pair{s->edits, s->tests} : std::pair{0u, 0u};
}

// The default diff only adds a line, so the edit counts as a safe step; a case that should be
// refused passes another diff. `kind` keeps its default here, and the plan case overwrites it.
tl::PermissionItem edit_request(std::string id, const std::string& folder, std::string diff = "@@\n+x") {
  tl::PermissionItem p;
  p.request_id = std::move(id);
  p.tool_name = "Edit";
  p.title = "Edit a.txt";
  p.input = nlohmann::json{{"file_path", folder + "/a.txt"}, {"old_string", "a"}, {"new_string", "ab"}};
  p.detail = tl::ToolDetail{tl::ToolDetail::Edit{"a.txt", std::move(diff)}};
  return p;
}

// The same path goes into `input` and `detail`. It has to be copied into `input` first, since the
// next use moves it away.
tl::PermissionItem read_request(std::string id, std::string path) {
  tl::PermissionItem p;
  p.request_id = std::move(id);
  p.tool_name = "Read";
  p.title = "Read";
  p.input = nlohmann::json{{"file_path", path}};
  p.detail = tl::ToolDetail{tl::ToolDetail::Read{std::move(path)}};
  return p;
}

// Each case changes one condition around a request that would otherwise be approved: the request
// itself, the access mode, an earlier approval, the phones or a storage fault. Anything that
// cannot be established leaves the request with the user, and a refusal must leave the phones'
// counters at zero.
TEST(ActorPermissions, AwayModeApprovesSafeSteps) {
  enum class Req { Edit, EditDeleting, Read, ReadOutside, Test, Plan, Question };
  enum class Fault { None, RunnerChanged, PendingFails, UnreadableAway };
  struct Case {
    const char* label;
    std::vector<AwayPhone> phones;
    tw_agent::AccessMode mode;
    Req req;
    bool approved_before;
    Fault fault;
    bool approved;
    std::pair<uint32_t, uint32_t> counts;  // edits, tests of every phone afterwards
  };
  using M = tw_agent::AccessMode;
  const std::vector<AwayPhone> one{{"phone-1"}};
  const std::vector<AwayPhone> two{{"phone-1"}, {"phone-2"}};
  const Case cases[] = {
      {"edit", one, M::Ask, Req::Edit, false, Fault::None, true, {1, 0}},
      {"edit counted for both phones", two, M::Ask, Req::Edit, false, Fault::None, true, {1, 0}},
      {"edit that deletes lines", one, M::Ask, Req::EditDeleting, false, Fault::None, false, {0, 0}},
      {"read", one, M::Ask, Req::Read, false, Fault::None, true, {0, 0}},
      {"read outside the project", one, M::Ask, Req::ReadOutside, false, Fault::None, false, {0, 0}},
      {"read in read_only", one, M::ReadOnly, Req::Read, false, Fault::None, true, {0, 0}},
      {"edit in read_only", one, M::ReadOnly, Req::Edit, false, Fault::None, false, {0, 0}},
      {"test in read_only", one, M::ReadOnly, Req::Test, true, Fault::None, false, {0, 0}},
      {"test approved before", one, M::Ask, Req::Test, true, Fault::None, true, {0, 1}},
      {"test never approved", one, M::Ask, Req::Test, false, Fault::None, false, {0, 0}},
      {"test after a runner file changed", one, M::Ask, Req::Test, true, Fault::RunnerChanged, false, {0, 0}},
      {"plan", one, M::Full, Req::Plan, false, Fault::None, false, {0, 0}},
      {"question", one, M::Full, Req::Question, false, Fault::None, false, {0, 0}},
      {"nobody away", {}, M::Ask, Req::Edit, false, Fault::None, false, {0, 0}},
      {"one phone without safe steps vetoes", {{"phone-1"}, {"phone-2", false}}, M::Ask, Req::Edit, false,
       Fault::None, false, {0, 0}},
      {"an overdue period vetoes", {{"phone-1"}, {"phone-2", true, true}}, M::Ask, Req::Edit, false, Fault::None,
       false, {0, 0}},
      {"pending decision cannot be stored", one, M::Ask, Req::Edit, false, Fault::PendingFails, false, {0, 0}},
      {"away periods unreadable", one, M::Ask, Req::Edit, false, Fault::UnreadableAway, false, {0, 0}},
  };
  for (const auto& c : cases) {
    Rig r;
    const int64_t now = ahead_of_disk(r);
    const std::string folder = r.dir.path().string();
    for (const auto& p : c.phones) go_away(r, p, now);
    const auto id = r.add_agent([&](auto& s) { s.mode = c.mode; });
    if (c.approved_before) trust::record_approval(r.ctx->store, folder, "npm test");
    // The runner file gets a modification time 48 hours after the real clock. Virtual time is only
    // 24 hours ahead, so the file looks about a day newer than both the approval and the away
    // period, and the earlier approval of "npm test" no longer counts.
    if (c.fault == Fault::RunnerChanged) {
      tw::write_file_atomic(r.dir / "package.json", "{}", 0644);
      const auto later = std::filesystem::file_time_type::clock::now() + std::chrono::hours(48);
      std::filesystem::last_write_time(r.dir / "package.json", later);
    }
    tl::PermissionItem p;
    switch (c.req) {
      case Req::Edit: p = edit_request("r1", folder); break;
      // A diff whose new side is /dev/null removes the whole file, so it is not a safe step even
      // though the tool and path are those of the approved edit.
      case Req::EditDeleting: p = edit_request("r1", folder, "--- a/a.txt\n+++ /dev/null\n"); break;
      case Req::Read: p = read_request("r1", folder + "/src/main.c"); break;
      case Req::ReadOutside: p = read_request("r1", "/etc/passwd"); break;
      case Req::Test: p = shell_request("r1", "npm test"); break;
      case Req::Plan:
        // This is the harmless edit of the first case with only its kind changed. A plan is left
        // to the user even in Full mode.
        p = edit_request("r1", folder);
        p.kind = tl::PermissionKind::Plan;
        break;
      case Req::Question: p = question_request("r1", {"Go on?"}); break;
    }
    auto a = Actor::load(r.ctx, id);
    std::function<Task<int>()> body = [&]() -> Task<int> {
      co_await start(a.get());
      // The faults are put in after the driver has started, so they hit the handling of the
      // request and not the setup.
      if (c.fault == Fault::PendingFails)
        r.ctx->store.with([](store::sql::Connection& conn) { 
          // The trigger makes every insert into `pending_decisions` fail. Approval has to stop at
          // that point, because a decision that cannot be recorded must not reach the driver.
          conn.exec("CREATE TRIGGER full BEFORE INSERT ON pending_decisions BEGIN SELECT RAISE(FAIL, 'disk full'); END");
        });
      // Text that is not valid JSON makes the stored away state unreadable, which must count
      // against approval.
      if (c.fault == Fault::UnreadableAway)
        r.ctx->store.with([](store::sql::Connection& conn) { conn.exec("UPDATE away_sessions SET state_json = 'x'"); });
      auto op5 = arrive(a.get(), p);
      co_await std::move(op5);
      co_return 0;
    };
    r.run(body);
    EXPECT_EQ(resolved_by(r, id, "r1"), c.approved ? "away" : "") << c.label;
    EXPECT_EQ(a->pending().empty(), c.approved) << c.label;
    EXPECT_EQ(a->summary().status == AgentStatus::NeedsInput, !c.approved) << c.label;
    // Looks at the driver's side: exactly one allow when approved and nothing otherwise. In the
    // "pending decision cannot be stored" case this shows that the decision is written before the
    // driver is told.
    EXPECT_EQ(responds(r), c.approved ? std::vector<std::string>{"respond:r1:allow"} : std::vector<std::string>{})
        << c.label;
    // With the unreadable state there are no counters left to compare. In the other cases each
    // phone keeps its own count, so a single edit with two phones away gives {1, 0} on both.
    if (c.fault != Fault::UnreadableAway) {
      for (const auto& phone : c.phones) EXPECT_EQ(counted(r, phone.device), c.counts) << c.label << " " << phone.device;
    }
  }
}

// A test run after an edit approved while the owner was away waits for the
// owner, for as long as the periods the edit was approved in run, across a
// restart of the actor; a new period starts afresh.
TEST(ActorPermissions, AwayEditStopsLaterAwayTests) {
  Rig r;
  int64_t now = ahead_of_disk(r);
  const std::string folder = r.dir.path().string();
  go_away(r, {"phone-1"}, now);
  const auto id = r.add_agent();
  // Test runs are approved in away mode only if the same command was approved before in this
  // folder, so without this line t0 would be left open too.
  trust::record_approval(r.ctx->store, folder, "npm test");
  auto a = Actor::load(r.ctx, id);
  std::function<Task<int>()> body = [&]() -> Task<int> {
    co_await start(a.get());
    // The order matters. t0 shows that the command is approvable in this period, e1 changes the
    // project, and t1 repeats the same command and must now wait.
    auto op1 = arrive(a.get(), shell_request("t0", "npm test"));
    co_await std::move(op1);
    auto op2 = arrive(a.get(), edit_request("e1", folder));
    co_await std::move(op2);
    auto op3 = arrive(a.get(), shell_request("t1", "npm test"));
    co_await std::move(op3);
    co_return 0;
  };
  r.run(body);
  EXPECT_EQ(resolved_by(r, id, "t0"), "away");
  EXPECT_EQ(resolved_by(r, id, "e1"), "away");
  EXPECT_EQ(resolved_by(r, id, "t1"), "");  // left to the owner
  EXPECT_EQ(a->pending().count("t1"), 1u);
  // One edit (e1) and one test (t0); the waiting t1 is not counted.
  EXPECT_EQ(counted(r, "phone-1"), (std::pair{1u, 1u}));

  // After a restart the actor reads the same timeline.
  std::function<Task<int>()> stop = [&]() -> Task<int> {
    auto op = a->stop_driver(AgentStatus::Idle);
    co_await std::move(op);
    co_return 0;
  };
  r.run(stop);
  // A second actor is loaded from the same store and shares no memory with the first. That t2
  // waits as well shows that the block is derived from stored data.
  auto fresh = Actor::load(r.ctx, id);
  std::function<Task<int>()> again = [&]() -> Task<int> {
    co_await start(fresh.get());
    auto op = arrive(fresh.get(), shell_request("t2", "npm test"));
    co_await std::move(op);
    co_return 0;
  };
  r.run(again);
  EXPECT_EQ(resolved_by(r, id, "t2"), "");

  // A period that starts after the edit approves tests again.
  now += 60'000;
  // The wall clock moves 60 seconds on, and `go_away` starts the new period one second before
  // that, 59 seconds after the first `now`. The edit thus lies before the new period and no longer
  // holds tests back.
  r.h.clock.set_wall_ms(now);
  go_away(r, {"phone-1"}, now);
  std::function<Task<int>()> later = [&]() -> Task<int> {
    auto op = arrive(fresh.get(), shell_request("t3", "npm test"));
    co_await std::move(op);
    co_return 0;
  };
  r.run(later);
  EXPECT_EQ(resolved_by(r, id, "t3"), "away");
}

// ---- Answers ---------------------------------------------------------------------------

TEST(ActorPermissions, RespondChecksInOrder) {
  struct Case {
    const char* label;
    bool driver;
    const char* request;
    std::optional<std::string> digest;  // "good" is replaced by the stored digest
    std::optional<std::string> failing;
    const char* error;
    // Refers to r1 in every case, also in "not pending", where the answer names r9.
    bool still_pending;
  };
  const Case cases[] = {
      {"no driver", false, "r1", std::nullopt, std::nullopt, "the agent is not running", true},
      {"not pending", true, "r9", std::nullopt, std::nullopt, "request expired", true},
      {"wrong digest", true, "r1", std::string("00"), std::nullopt, "permission request digest mismatch", true},
      {"right digest", true, "r1", std::string("good"), std::nullopt, "", false},
      {"no digest", true, "r1", std::nullopt, std::nullopt, "", false},
      {"driver refuses", true, "r1", std::nullopt, std::string("respond"), "fake failure", true},
  };
  for (const auto& c : cases) {
    Rig r;
    r.fakes->script.failing = c.failing;
    const auto id = r.add_agent();
    auto a = Actor::load(r.ctx, id);
    std::string error;
    std::function<Task<int>()> body = [&]() -> Task<int> {
      co_await start(a.get());
      auto op6 = arrive(a.get(), shell_request("r1", "rm -rf build"));
      co_await std::move(op6);
      if (!c.driver) {
        // Stopping the driver closes r1 as ended, so the request is delivered once more
        // afterwards. Only then is there an open request without a driver for the answer to run
        // into.
        auto op = a->stop_driver(AgentStatus::Idle);
        co_await std::move(op);
        // a request that arrived without a driver
        auto op7 = arrive(a.get(), shell_request("r1", "rm -rf build"));
        co_await std::move(op7);
      }
      auto digest = c.digest;
      // An empty optional does not equal "good", so cases without a digest pass through unchanged
      // and the check is skipped for them. The real digest is known only once the request has been
      // stored.
      if (digest == "good") digest = stored(r, id, "r1")->digest;
      auto op8 = answer(a.get(), c.request, tl::DecisionAllow{false}, digest);
      error = co_await std::move(op8);
      co_return 0;
    };
    r.run(body);
    EXPECT_EQ(error, c.error) << c.label;
    EXPECT_EQ(a->pending().count("r1") == 1, c.still_pending) << c.label;
    // A mismatch leaves one audit record. The other refusals and the accepted answers must not
    // write this action.
    EXPECT_EQ(count_of(r, "SELECT COUNT(*) FROM audit_log WHERE action = 'permission.digest_mismatch'"),
              std::string(c.label) == "wrong digest" ? 1 : 0)
        << c.label;
    // A refused answer keeps its pending decision; an accepted one clears it.
    EXPECT_EQ(count_of(r, "SELECT COUNT(*) FROM pending_decisions"), std::string(c.label) == "driver refuses" ? 1 : 0)
        << c.label;
    if (!c.still_pending) {
      EXPECT_EQ(resolved_by(r, id, "r1"), "user") << c.label;
      EXPECT_EQ(a->summary().status, AgentStatus::Running) << c.label;
    }
  }
}

// The driver has to receive answers keyed by the question texts of the request, while a client may
// send them shortened or with other spacing. The table checks the matching alone, and the second
// part checks that an answer passes through it.
TEST(ActorPermissions, AnswersNameTheExactQuestions) {
  using tl::Question;
  auto q = [](std::string text) { return Question{std::move(text), std::nullopt, {}, false}; };
  const std::vector<Question> two = {q("Which database should we use?"), q("Should tests run in CI?")};
  struct Case {
    const char* label;
    std::vector<Question> questions;
    const char* text;
    // Empty means that no replacement is made and the caller keeps the text it was given, either
    // because it is already exact or because nothing matches.
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"exact text is kept", two, "Should tests run in CI?", std::nullopt},
      {"spaces do not matter", two, "  Which   database should\twe use? ", "Which database should we use?"},
      {"prefix with ellipsis", two, "Should tests …", "Should tests run in CI?"},
      {"prefix without space", two, "Which data…", "Which database should we use?"},
      {"unknown among two", two, "Something else", std::nullopt},
      {"bare ellipsis", two, "…", std::nullopt},
      {"only question", {q("Go on?")}, "anything", "Go on?"},
      {"no questions", {}, "anything", std::nullopt},
  };
  // Runs of whitespace are treated as one space, and a trailing ellipsis turns the text into a
  // prefix. A bare ellipsis would be a prefix of every question, so it matches none. With a single
  // question, any text is taken to mean that one.
  for (const auto& c : cases) EXPECT_EQ(answers::resolve(c.questions, c.text), c.want) << c.label;

  // Through an answer: the driver receives the stored question texts.
  Rig r;
  const auto id = r.add_agent();
  auto a = Actor::load(r.ctx, id);
  std::string error;
  std::function<Task<int>()> body = [&]() -> Task<int> {
    co_await start(a.get());
    auto op9 = arrive(a.get(), question_request("q1", {"Which database should we use?", "Should tests run in CI?"}));
    co_await std::move(op9);
    tl::DecisionAnswer ans;
    // The first key needs both rules at once: its double space collapses and "Which database" is
    // then matched as a prefix. "Other" fits neither of the two questions and must reach the
    // driver unchanged.
    ans.answers.pairs = {{"Which  database…", "Postgres"}, {"Other", "x"}};
    auto op10 = answer(a.get(), "q1", ans);
    error = co_await std::move(op10);
    co_return 0;
  };
  r.run(body);
  EXPECT_EQ(error, "");
  ASSERT_EQ(r.fakes->log->decisions.size(), 1u);
  const auto* sent = r.fakes->log->decisions[0].get_if<tl::DecisionAnswer>();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->answers.pairs,
            (std::vector<tl::AnswerPair>{{"Which database should we use?", "Postgres"}, {"Other", "x"}}));
}

// Two separate records are kept. Any allow notes that the command was approved before in this
// folder, which away mode looks at for tests; only allow with remember also adds a rule that lets
// the command run without asking. A denial writes neither.
TEST(ActorPermissions, AllowWithRememberLearnsATrustRule) {
  struct Case {
    const char* label;
    tl::PermissionDecision decision;
    bool approved;
    bool rule;
  };
  const Case cases[] = {
      {"allow", tl::DecisionAllow{false}, true, false},
      {"allow and remember", tl::DecisionAllow{true}, true, true},
      {"deny", tl::DecisionDeny{std::string("no"), false}, false, false},
  };
  for (const auto& c : cases) {
    Rig r;
    const auto id = r.add_agent();
    auto a = Actor::load(r.ctx, id);
    std::string error;
    std::function<Task<int>()> body = [&]() -> Task<int> {
      co_await start(a.get());
      auto op11 = arrive(a.get(), shell_request("r1", "cargo test"));
      co_await std::move(op11);
      auto op12 = answer(a.get(), "r1", c.decision);
      error = co_await std::move(op12);
      co_return 0;
    };
    r.run(body);
    EXPECT_EQ(error, "") << c.label;
    const std::string folder = r.dir.path().string();
    EXPECT_EQ(trust::approved_before(r.ctx->store, folder, "cargo test"), c.approved) << c.label;
    EXPECT_EQ(trust::find_match(r.ctx->store, folder, "cargo test").has_value(), c.rule) << c.label;
    if (c.rule) {
      // The source tells a rule learned from an answer from one added by hand, which the trust
      // test creates as "manual".
      EXPECT_EQ(trust::find_match(r.ctx->store, folder, "cargo test")->source, "remember") << c.label;
    }
  }
}

// ---- Computer-use consents ---------------------------------------------------------------

// Asks for a consent and returns the receiver of its answer.
Task<tw::sync::ReplyReceiver<bool>> consent(Actor* a, std::string identity, bool control) {
  // The receiver goes back to the caller and is not awaited here, since a consent that has to be
  // asked stays open until a later answer. The caller must keep it: once it is dropped, the
  // requester counts as gone.
  auto [tx, rx] = tw::sync::oneshot<bool>();
  // The display name is the same for every identity, so tests tell applications apart by
  // `identity` alone.
  actor::ConsentRequest req{std::move(identity), "Safari", control};
  auto op = a->computer_consent(std::move(req), std::move(tx));
  co_await std::move(op);
  co_return std::move(rx);
}

// The answer already given: 1 yes, 0 no, -1 none yet or dropped.
Task<int> answered(tw::sync::ReplyReceiver<bool>& rx) {
  // Waits for as long as the consent is open. Tests therefore look at `pending_consents()` first
  // and call this only when a reply has been given or the sender is gone.
  auto got = co_await rx.recv();
  co_return got ? (*got ? 1 : 0) : -1;
}

// In Ask mode a consent is refused outright when no turn is open, so tests that want a question to
// appear call this first.
Task<void> open_turn(Actor* a) {
  auto op = a->on_event(ProviderEvent{ProviderEvent::TurnStarted{}});
  co_await std::move(op);
}

// Covers the decisions made from mode, turn and identity. Full grants view and control, ReadOnly
// grants view but refuses control, and Auto grants view but asks for control. A malformed identity
// (a control character, only blanks, or 257 characters) is refused even in Full mode.
TEST(ActorConsents, ModesDecideWithoutAsking) {
  using M = tw_agent::AccessMode;
  struct Case {
    M mode;
    bool control;
    // Empty stands for an ordinary, valid identity.
    std::optional<std::string> identity;
    bool turn;
    int want;  // 1 granted, 0 refused, 2 asks
  };
  const Case cases[] = {
      {M::Full, true, {}, false, 1},  {M::ReadOnly, true, {}, true, 0}, {M::Auto, false, {}, false, 1},
      {M::ReadOnly, false, {}, false, 1}, {M::Ask, false, {}, false, 0},  // no turn open
      {M::Ask, false, {}, true, 2},   {M::Auto, true, {}, true, 2},
      {M::Full, true, std::string("bad\x01id"), true, 0},  {M::Full, true, std::string("   "), true, 0},
      {M::Full, true, std::string(257, 'a'), true, 0},
  };
  for (const auto& c : cases) {
    const std::string label = std::string(c.mode.name()) + (c.control ? " control" : " view");
    Rig r;
    const auto id = r.add_agent([&](auto& s) { s.mode = c.mode; });
    auto a = Actor::load(r.ctx, id);
    // Starts at a value that no outcome uses, so a body that never reaches the check cannot pass
    // by accident.
    int got = -2;
    std::function<Task<int>()> body = [&]() -> Task<int> {
      co_await start(a.get());
      if (c.turn) co_await open_turn(a.get());
      auto op13 = consent(a.get(), c.identity.value_or("com.apple.Safari"), c.control);
      auto rx = co_await std::move(op13);
      // An entry here means that the user is being asked. Nobody answers in this test, so waiting
      // on the receiver would not end.
      if (!a->pending_consents().empty()) {
        got = 2;
        co_return 0;
      }
      got = co_await answered(rx);
      co_return 0;
    };
    r.run(body);
    EXPECT_EQ(got, c.want) << label;
  }
}

// An allowed view is stored and holds in later turns. An allowed control holds for the rest of the
// turn, and only with remember is it stored. A denial is not kept at all, so the same request asks
// again at once.
TEST(ActorConsents, AnsweredConsentsAreRememberedAsAsked) {
  struct Case {
    const char* label;
    bool control;
    tl::PermissionDecision decision;
    int first;
    std::optional<std::string> setting;
    int again;         // the same request once more in the same turn
    int next_turn;     // ... and in the next turn
  };
  const Case cases[] = {
      {"view allowed", false, tl::DecisionAllow{false}, 1, std::string("read"), 1, 1},
      {"control allowed", true, tl::DecisionAllow{false}, 1, std::nullopt, 1, 2},
      {"control remembered", true, tl::DecisionAllow{true}, 1, std::string("control"), 1, 1},
      {"view denied", false, tl::DecisionDeny{}, 0, std::nullopt, 2, 2},
  };
  for (const auto& c : cases) {
    Rig r;
    const auto id = r.add_agent();
    auto a = Actor::load(r.ctx, id);
    int first = -2, again = -2, next = -2;
    std::string error;
    std::function<Task<int>()> body = [&]() -> Task<int> {
      co_await start(a.get());
      co_await open_turn(a.get());
      // The identity is written in three different casings in this test: here, in the repeated
      // requests and in the setting lookup. They must all lead to the same grant.
      auto op14 = consent(a.get(), "com.Apple.Safari", c.control);
      auto rx = co_await std::move(op14);
      EXPECT_EQ(a->summary().status, AgentStatus::NeedsInput);
      // The request id is generated by the actor, so it is read from the map of open consents,
      // which holds just this one.
      const std::string request = a->pending_consents().begin()->first;
      EXPECT_EQ(request.rfind("desktop-", 0), 0u);
      auto p = stored(r, id, request);
      // A consent is stored as an ordinary permission item, with the tool name telling control
      // from view. That is why the same Respond command answers it.
      EXPECT_TRUE(p && p->tool_name == (c.control ? "computer_control" : "computer_view"));
      EXPECT_TRUE(p && p->input == (nlohmann::json{{"app", "Safari"}}));
      auto op15 = answer(a.get(), request, c.decision);
      error = co_await std::move(op15);
      first = co_await answered(rx);
      auto op16 = consent(a.get(), "com.apple.safari", c.control);
      auto rx2 = co_await std::move(op16);
      // 2 stands for "asked again" and is kept unless the consent was settled at once, in which
      // case the reply is read.
      again = 2;
      if (a->pending_consents().empty()) again = co_await answered(rx2);
      // In the denied case the repeated request is still open here. It has to be closed before the
      // next turn, or the last check would see the old consent and not a new one.
      a->resolve_all_turn_ended();
      auto end = a->on_turn_ended(tl::TurnSummary{});
      co_await std::move(end);
      co_await open_turn(a.get());
      auto op17 = consent(a.get(), "com.apple.safari", c.control);
      auto rx3 = co_await std::move(op17);
      next = 2;
      if (a->pending_consents().empty()) next = co_await answered(rx3);
      co_return 0;
    };
    r.run(body);
    EXPECT_EQ(error, "") << c.label;
    EXPECT_EQ(first, c.first) << c.label;
    // Control allowed without remember must leave no setting, although it is honoured for the rest
    // of the turn.
    EXPECT_EQ(r.ctx->store.setting(consent_key(id, "COM.APPLE.SAFARI")), c.setting) << c.label;
    EXPECT_EQ(again, c.again) << c.label;
    EXPECT_EQ(next, c.next_turn) << c.label;
  }
  // The key: the agent id and the SHA-256 of the lower-cased identity.
  EXPECT_EQ(consent_key("a1", "ABC"),
            "computer_consent:a1:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Two limits apply separately: 16 open consents per agent and 16 waiters on one consent. Whatever
// exceeds either is refused at once and is not queued.
TEST(ActorConsents, SixteenConsentsOfSixteenWaiters) {
  Rig r;
  const auto id = r.add_agent();
  auto a = Actor::load(r.ctx, id);
  // Holds the receivers until the end of the test, because a consent whose requesters have all
  // left is open to expiry.
  std::vector<tw::sync::ReplyReceiver<bool>> waiting;
  int seventeenth_app = -2, seventeenth_waiter = -2;
  std::function<Task<int>()> body = [&]() -> Task<int> {
    co_await start(a.get());
    co_await open_turn(a.get());
    for (int i = 0; i < 16; ++i) {
      auto op = consent(a.get(), "app" + std::to_string(i), false);
      waiting.push_back(co_await std::move(op));
    }
    auto op19 = consent(a.get(), "app16", false);
    auto extra = co_await std::move(op19);
    // This returns immediately with 0, since the refusal is sent while the request is being
    // handled.
    seventeenth_app = co_await answered(extra);
    // The same request joins the waiters of the pending one, up to 16.
    for (int i = 1; i < 16; ++i) {
      // Starts at 1 because app0 already has its first waiter from the loop above; fifteen more
      // make 16. Joining works although the limit on open consents has been reached, as no new
      // consent is created.
      auto op = consent(a.get(), "app0", false);
      waiting.push_back(co_await std::move(op));
    }
    auto op21 = consent(a.get(), "app0", false);
    auto over = co_await std::move(op21);
    seventeenth_waiter = co_await answered(over);
    co_return 0;
  };
  r.run(body);
  EXPECT_EQ(seventeenth_app, 0);
  EXPECT_EQ(seventeenth_waiter, 0);
  // The fifteen joined waiters added no requests, and each open consent has one matching entry in
  // `pending()`.
  EXPECT_EQ(a->pending_consents().size(), 16u);
  EXPECT_EQ(a->pending().size(), 16u);
  ASSERT_EQ(a->summary().attention->tool_name, "computer_view");
}

// A consent expires with time or as soon as its requester is gone. Expiry closes the request and
// returns the agent to Running, and an answer that comes later gets the same "request expired" as
// an unknown id.
TEST(ActorConsents, UnansweredConsentsExpire) {
  struct Case {
    const char* label;
    bool leaves;  // the requester stops waiting
    std::chrono::seconds wait;
    bool expired;
  };
  const Case cases[] = {
      {"72 s", false, std::chrono::seconds(72), false},
      {"73 s", false, std::chrono::seconds(73), true},
      {"requester left", true, std::chrono::seconds(1), true},
  };
  for (const auto& c : cases) {
    Rig r;
    const auto id = r.add_agent();
    auto a = Actor::load(r.ctx, id);
    std::string request;
    // An optional, so that the case of the leaving requester can destroy the receiver while the
    // actor still holds the sending side.
    std::optional<tw::sync::ReplyReceiver<bool>> rx;
    std::function<Task<int>()> ask = [&]() -> Task<int> {
      co_await start(a.get());
      co_await open_turn(a.get());
      auto op22 = consent(a.get(), "com.example.app", true);
      rx.emplace(co_await std::move(op22));
      request = a->pending_consents().begin()->first;
      co_return 0;
    };
    r.run(ask, 0ns);
    if (c.leaves) rx.reset();
    r.h.clock.advance(c.wait);
    // The deadline is checked in `tick()`, so the clock has to be moved first. The limit lies
    // between 72 and 73 seconds; the departed requester is noticed after just one.
    a->tick();
    EXPECT_EQ(a->pending_consents().empty(), c.expired) << c.label;
    EXPECT_EQ(resolved_by(r, id, request), c.expired ? "expired" : "") << c.label;
    // The unexpired consent is still open, so reading its receiver below would wait for an answer
    // that does not come.
    if (!c.expired) continue;
    EXPECT_EQ(a->summary().status, AgentStatus::Running) << c.label;
    int got = -2;
    std::string late;
    std::function<Task<int>()> after = [&]() -> Task<int> {
      // With the requester gone there is no receiver to read and `got` keeps its starting value,
      // hence the same guard around the check below.
      if (rx) got = co_await answered(*rx);
      auto op23 = answer(a.get(), request, tl::DecisionAllow{false});
      late = co_await std::move(op23);
      co_return 0;
    };
    r.run(after, 0ns);
    if (rx) {
      EXPECT_EQ(got, -1) << c.label;  // dropped without a grant
    }
    EXPECT_EQ(late, "request expired") << c.label;
  }
}

}  // namespace

}  // namespace TW_UNIT_ID
