// The notifier's core: the tasks it starts, the hub subscriber, `work`,
// provider labels, the local day; request content and enrichment; sealing
// per phone (opened with libsodium).
#include <gtest/gtest.h>

#include <ctime>

#include "tw-daemon/src/away/policy.hpp"
#include "tw-daemon/src/notify/format.hpp"
#include "tw-daemon/src/names.hpp"
#include "tw-daemon/src/notify/texts.hpp"
#include "tw-daemon/tests/notify_rig.hpp"
#include "tw-daemon/tests/test_env.hpp"
#include "tw-protocol/src/jobs.hpp"

namespace TW_UNIT_ID {

namespace {

using namespace tarnwell;
using namespace tarnwell::testing;
using tw_protocol::language::Language;
namespace ev = tw_protocol::rpc::event;
namespace jobs = tw_protocol::rpc::jobs;

// Records what the hub subscriber hands on.
class Recording : public notify::Notifier {
 public:
  // The base class gets an empty hub of its own and placeholder ids, so the events a test sees
  // come from the receiver it passes to follow(), not from this constructor.
  Recording(boost::asio::any_io_executor ex, store::Store store, std::shared_ptr<push::Gateway> gateway)
      : Notifier(std::move(ex), std::move(store), Hub(), std::move(gateway), "c", "h", {}, {}) {}
  // The overrides replace the notifier's reactions with plain text entries in one shared vector,
  // which lets a test compare the order across items, agents and runs.
  void on_item(const std::string& agent_id, const tl::TimelineItem& item) override {
    calls.push_back("item " + agent_id + " " + item.id);
  }
  void on_run(const jobs::JobRun& run) override { calls.push_back("run " + run.id); }
  void live_agent_own(const ag::AgentSummary& a) override { calls.push_back("live " + a.id); }
  void live_computer() override { calls.push_back("computer"); }
  std::vector<std::string> calls;
};

// Runs `task` to its end on a fresh io_context of this thread.
void run_void(tw::Task<void> task) {
  // run() returns when no work is left, so the task must end by itself; a follow() whose hub is
  // still held would block the test here.
  boost::asio::io_context io;
  std::exception_ptr failed;
  // co_spawn hands an exception from the task to this handler. It is kept and rethrown after
  // run(), since otherwise a failing task would look like a finished one.
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failed = e; });
  io.run();
  if (failed) std::rethrow_exception(failed);
}

// Gives a gateway that exists but is not meant to be reached. The tests here need a non-null
// pointer, because its presence decides what start() launches.
std::shared_ptr<push::Gateway> unused_gateway() {
  return push::Gateway::create("https://127.0.0.1:9", push::SigningKey(crypto::Key{}));
}

tl::TimelineItem timeline_item(std::string id) {
  tl::TimelineItem it;
  it.id = std::move(id);
  it.kind = tl::KindAssistantMessage{"hi", false};
  return it;
}

using NotifierCore = NotifyRig;

TEST_F(NotifierCore, StartsTheAwayClockAlwaysAndTheRestOnlyWithAGateway) {
  auto bare = make();
  // start() returns the names of the tasks it launched, in launch order, and the comparison is
  // sensitive to that order.
  EXPECT_EQ(bare->start(), std::vector<std::string_view>{"away clock"});
  bare->stop_timers();  // the away clock runs until the timers stop
  drain();
  EXPECT_EQ(hub_.receiver_count(), 0u) << "without a gateway the hub is not followed";

  auto full = make(unused_gateway());
  EXPECT_EQ(full->start(), (std::vector<std::string_view>{"away clock", "notifier events", "heartbeats",
                                                          "disk notices", "notifier clock", "update notice"}));
  // An io_context that has run out of work stays stopped, and poll() would then run nothing;
  // restart() clears that state. poll() runs the handlers that are ready and returns without
  // waiting for the timers of the long-lived tasks.
  io_.restart();
  io_.poll();
  EXPECT_EQ(hub_.receiver_count(), 1u);
}

TEST_F(NotifierCore, SubscriberHandsOnEventsInOrder) {
  auto n = std::make_shared<Recording>(io_.get_executor(), store_, unused_gateway());
  Hub hub;
  // Subscribing must come before the events are published: follow() starts much later, and until
  // then the receiver holds them.
  hub::Receiver rx = hub.subscribe();
  // One timeline event carries three items and must lead to three on_item calls, in the order of
  // the list.
  hub.agent("a", {ev::Timeline{"a", {timeline_item("1"), timeline_item("2"), timeline_item("3")}}});
  ag::AgentSummary s;
  s.id = "b";
  hub.global({ev::AgentUpsert{s}});
  hub.global({ev::AgentRemoved{"b"}});
  // The four events after the timeline yield three calls, "live b", "computer" and "run run-1", so
  // not every event has a call of its own.
  hub.agent("a", {ev::TextDelta{}});
  jobs::JobRun run;
  run.id = "run-1";
  hub.global({ev::JobRunUpsert{run}});
  hub = Hub();  // the last handle of that hub goes: the subscriber ends after draining
  run_void(n->follow(std::move(rx)));
  EXPECT_EQ(n->calls,
            (std::vector<std::string>{"item a 1", "item a 2", "item a 3", "live b", "computer", "run run-1"}));
}

TEST_F(NotifierCore, LaggingSubscriberWarnsAndGoesOn) {
  store::testing::CaptureLog log;
  auto n = std::make_shared<Recording>(io_.get_executor(), store_, unused_gateway());
  // The hub keeps 4 events, and it sits in a unique_ptr so that reset() can drop the handle and
  // let follow() finish.
  auto hub = std::make_unique<Hub>(4);
  hub::Receiver rx = hub->subscribe();
  // Nothing reads while these 16 events are sent, so the oldest 16 - 4 = 12 are overwritten and
  // items 12 to 15 remain. The subscriber reports the gap once it reads, then carries on with what
  // is left.
  for (int i = 0; i < 16; ++i) hub->agent("a", {ev::Timeline{"a", {timeline_item(std::to_string(i))}}});
  hub.reset();
  run_void(n->follow(std::move(rx)));
  EXPECT_TRUE(log.contains("tarnwell::notify: notifier missed 12 events"));
  EXPECT_EQ(n->calls, (std::vector<std::string>{"item a 12", "item a 13", "item a 14", "item a 15"}));
}

// work() returns a pair: agents at work first, then enabled jobs whose next run falls within an
// hour of the current time.
TEST_F(NotifierCore, WorkCountsWorkingAgentsAndJobsDueWithinTheHour) {
  auto n = make();
  EXPECT_EQ(n->work(), (std::pair<std::uint32_t, std::uint32_t>(0, 0)));
  // An agent waiting for input counts as working here, as the running one does; the idle one does
  // not, which gives 2.
  agent("waiting", ag::AgentStatus::NeedsInput, true);
  agent("idle", ag::AgentStatus::Idle);
  agent("running", ag::AgentStatus::Running);
  const int64_t now = kNotifyWallMs;
  struct Job {
    const char* id;
    bool enabled;
    int64_t next;
  };
  // Each job fails or passes on one point. "disabled" is due in ten minutes but switched off,
  // "edge" is due in exactly 3,600,000 ms and still counts, and "later" misses by one millisecond.
  // That leaves 1.
  for (const Job& j : {Job{"disabled", false, now + 600'000}, Job{"edge", true, now + 3'600'000},
                       Job{"later", true, now + 3'600'001}}) {
    jobs::JobSpec spec;
    spec.name = j.id;
    spec.enabled = j.enabled;
    store_.upsert_job(j.id, spec, now, j.next);
  }
  EXPECT_EQ(n->work(), (std::pair<std::uint32_t, std::uint32_t>(2, 1)));
}

TEST_F(NotifierCore, ProviderLabels) {
  using ag::Provider;
  auto plain = make();
  // Without configured labels, the two known providers have built-in names, and another provider
  // falls back to its own id, as "gemini" does below.
  EXPECT_EQ(plain->provider_label(Provider::claude()), "Claude Code");
  EXPECT_EQ(plain->provider_label(Provider::codex()), "Codex");
  EXPECT_EQ(plain->provider_label(*Provider::parse("gemini")), "gemini");
  // Configured labels win over the built-in ones, provider by provider: Claude is not in this map
  // and so keeps its default.
  auto labelled = make(nullptr, true, {{"codex", "OpenAI Codex"}, {"gemini", "Gemini CLI"}});
  EXPECT_EQ(labelled->provider_label(Provider::codex()), "OpenAI Codex");
  EXPECT_EQ(labelled->provider_label(*Provider::parse("gemini")), "Gemini CLI");
  EXPECT_EQ(labelled->provider_label(Provider::claude()), "Claude Code");
}

TEST(NotifierTime, LocalDayIsTheComputersDate) {
  // The sign in the Etc zones is inverted, so GMT-3 lies east of Greenwich. tzset() must follow
  // the change, so that the C library picks up the new zone before a time is converted.
  ScopedEnv tz("TZ", "Etc/GMT-3");  // three hours ahead of UTC
  ::tzset();
  // local_day() takes no argument and reads the current time, so the clock has to be fixed. 22:30
  // UTC plus three hours is 01:30 on the next day, which tells a local date from a UTC one.
  tw::VirtualClock clock(1'773'181'800'000);  // 2026-03-10 22:30 UTC
  EXPECT_EQ(notify::local_day(), "2026-03-11");
  EXPECT_EQ(notify::local_hhmm(1'773'181'800'000), "01:30");
  // The largest value lies some 292 million years ahead; it gives an empty string, not a made-up
  // time.
  EXPECT_EQ(notify::local_hhmm(std::numeric_limits<int64_t>::max()), "");
}

// ---- Request content ----

tl::PermissionItem request(tl::PermissionKind kind) {
  // The fixed id and digest reappear in the expected content, and the title is the fallback text
  // for plans and questions that carry none of their own.
  tl::PermissionItem p;
  p.request_id = "r1";
  p.digest = "d1";
  p.kind = kind;
  p.tool_name = "Bash";
  p.title = "the title";
  return p;
}

// Options are named opt1, opt2 and so on, so a case can spell out the offered list it expects.
tl::Question question(std::string text, int options, bool multi = false) {
  tl::Question q;
  q.question = std::move(text);
  q.multi_select = multi;
  for (int i = 0; i < options; ++i) q.options.push_back({"opt" + std::to_string(i + 1), std::nullopt});
  return q;
}

TEST_F(NotifierCore, RequestContent) {
  auto n = make();
  // 53 characters plus 80 make 133, well over the 48 of the preview, so the test can tell the full
  // length in command_len from the shortened text in the body.
  const std::string command = "cargo test --workspace --all-features -- --nocapture " + std::string(80, 'x');

  auto shell = request(tl::PermissionKind::Tool);
  shell.detail = tl::ToolDetail::Shell{command, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  // The sentence is Turkish while the phone's language is English. The expected text below goes
  // through permission_sentence() as well, so the choice of wording stays with that function.
  shell.human = tl::PermissionHuman{std::nullopt, std::nullopt, "Testleri çalıştırmak istiyor.", std::nullopt};
  auto c = n->request_content(Language::English, "a1", "Fix tests", shell);
  EXPECT_EQ(c.kind, "permission");
  EXPECT_EQ(c.category, "TW_PERMISSION");
  EXPECT_EQ(c.title, "Fix tests");
  EXPECT_EQ(c.thread, "chat:a1");
  EXPECT_EQ(c.computer_id, "computer-1");
  EXPECT_EQ(c.request_id, "r1");
  EXPECT_EQ(c.request_digest, "d1");
  EXPECT_EQ(c.subtitle, "Permission requested");
  EXPECT_EQ(c.command_len, command.size());
  const std::string sentence(notify::texts::permission_sentence(Language::English, std::nullopt, shell.human->sentence));
  // Two limits apply in turn: the command is cut to a 48-character preview, then sentence and
  // preview together are clipped to 110.
  EXPECT_EQ(c.body, notify::format::clip(sentence + ": " + notify::format::command_preview(command, 48), 110));
  EXPECT_TRUE(c.body.starts_with(sentence + ": cargo")) << c.body;
  // These fields stay unset at this stage. enrich() later fills level, relevance, notification id
  // and detail, and seal_for() sets the counter.
  EXPECT_FALSE(c.level || c.relevance || c.badge || c.notification_id || c.detail || c.counter);

  auto bare = request(tl::PermissionKind::Tool);
  // With no shell detail there is no command to measure or preview, so the body is built from the
  // tool name.
  bare.tool_name = "WebSearch";
  c = n->request_content(Language::Turkish, "a1", "N", bare);
  EXPECT_FALSE(c.command_len);
  EXPECT_EQ(c.subtitle, "İzin istiyor");
  EXPECT_EQ(c.body, notify::texts::permission(Language::Turkish, std::nullopt, "WebSearch").second);

  auto plan = request(tl::PermissionKind::Plan);
  // A plan request whose detail is not a plan uses the request's title as its text, even though a
  // shell command is present. Once the detail is a real plan, its own text is used.
  plan.detail = tl::ToolDetail::Shell{"ls", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  c = n->request_content(Language::English, "a1", "N", plan);
  EXPECT_EQ(c.kind, "plan");
  EXPECT_EQ(c.category, "TW_PLAN");
  EXPECT_EQ(c.subtitle, "Waiting for plan approval");
  EXPECT_EQ(c.body, notify::texts::plan_body(Language::English, "the title"));
  plan.detail = tl::ToolDetail::Plan{"1. one\n2. two"};
  EXPECT_EQ(n->request_content(Language::Turkish, "a1", "N", plan).body,
            notify::texts::plan_body(Language::Turkish, "1. one\n2. two"));

  struct Case {
    const char* name;
    std::vector<tl::Question> questions;
    std::vector<std::string> offered;
    std::optional<std::string> question_field;
    std::string text;
  };
  // Answers are offered for a single question that is not multi-select and has options, here
  // three; four are too many. In the other cases both the options and the question field stay
  // empty, and the body still shows the first question, or the request's title if there is none.
  const std::vector<Case> cases = {
      {"three options", {question("Which?", 3)}, {"opt1", "opt2", "opt3"}, "Which?", "Which?"},
      {"four options", {question("Which?", 4)}, {}, std::nullopt, "Which?"},
      {"multi-select", {question("Which?", 2, true)}, {}, std::nullopt, "Which?"},
      {"two questions", {question("First?", 2), question("Second?", 2)}, {}, std::nullopt, "First?"},
      {"no options", {question("Which?", 0)}, {}, std::nullopt, "Which?"},
      {"no questions", {}, {}, std::nullopt, "the title"},
  };
  for (const auto& k : cases) {
    auto q = request(tl::PermissionKind::Question);
    q.questions = k.questions;
    c = n->request_content(Language::English, "a1", "N", q);
    EXPECT_EQ(c.kind, "question") << k.name;
    EXPECT_EQ(c.category, "TW_QUESTION") << k.name;
    EXPECT_EQ(c.subtitle, "Waiting for a choice") << k.name;
    EXPECT_EQ(c.options, k.offered) << k.name;
    EXPECT_EQ(c.question, k.question_field) << k.name;
    EXPECT_EQ(c.body, notify::texts::question_body(Language::English, k.text, k.offered)) << k.name;
  }
}

// ---- Enrichment ----

gw::NotificationContent content(std::string kind, std::optional<std::string> agent_id = std::nullopt) {
  // The texts exceed the limits under test: the body has 5 × 30 letters and 4 spaces, 154 in all,
  // which is over both 110 and 140, so a missing clip would show.
  gw::NotificationContent c;
  c.kind = std::move(kind);
  c.title = "A composed title that is longer than sixty characters in all, by far";
  c.subtitle = "A subtitle longer than twenty-eight characters";
  c.body = std::string(30, 'w') + " " + std::string(30, 'w') + " " + std::string(30, 'w') + " " +
           std::string(30, 'w') + " " + std::string(30, 'w');
  c.agent_id = std::move(agent_id);
  return c;
}

// The level word follows the number passed in, while relevance follows the kind: permission, plan
// and question share 1.0 at levels 2, 1 and 0. Two kinds differ in length: job_output may use 140
// characters of body, and away_summary keeps its subtitle whole.
TEST_F(NotifierCore, EnrichSetsLevelRelevanceAndLengths) {
  auto n = make();
  struct Case {
    std::string kind;
    std::uint8_t level;
    std::string word;
    double relevance;
    std::size_t body_limit;
    bool subtitle_clipped;
  };
  const std::vector<Case> cases = {
      {"permission", 2, "time_sensitive", 1.0, 110, true}, {"plan", 1, "active", 1.0, 110, true},
      {"question", 0, "passive", 1.0, 110, true},          {"device_paired", 1, "active", 1.0, 110, true},
      {"agent_error", 1, "active", 0.8, 110, true},        {"rate_limit", 1, "active", 0.8, 110, true},
      {"turn_done", 1, "active", 0.6, 110, true},          {"host_online", 1, "active", 0.5, 110, true},
      {"host_offline", 1, "active", 0.5, 110, true},       {"digest", 0, "passive", 0.1, 110, true},
      {"job_output", 0, "passive", 0.3, 140, true},        {"away_summary", 1, "active", 0.3, 110, false},
  };
  for (const auto& k : cases) {
    auto c = content(k.kind);
    // enrich() edits the content in place, so the original subtitle has to be copied first.
    const std::string subtitle = *c.subtitle;
    n->enrich(c, k.level);
    EXPECT_EQ(c.level, k.word) << k.kind;
    EXPECT_EQ(c.relevance, k.relevance) << k.kind;
    EXPECT_EQ(c.body, notify::format::clip(content(k.kind).body, k.body_limit)) << k.kind;
    EXPECT_EQ(*c.subtitle, k.subtitle_clipped ? notify::format::clip(subtitle, 28) : subtitle) << k.kind;
    EXPECT_EQ(c.title, notify::format::clip(content(k.kind).title, 60)) << k.kind;
    // The summary argument is the title after clipping, except for a paired device, where the
    // computer's name stands in.
    EXPECT_EQ(c.summary_arg, k.kind == "device_paired" ? "studio" : c.title) << k.kind;
    // This content has neither a request id nor an agent, so there is nothing to build a
    // notification id, provider or detail from.
    EXPECT_FALSE(c.notification_id || c.provider || c.detail) << k.kind;
  }
}

TEST_F(NotifierCore, EnrichNamesTheAgentAndAddsItsDetail) {
  auto n = make(nullptr, true, {{"claude", "Claude"}});
  agent("a1", ag::AgentStatus::NeedsInput, true);
  item("a1", "m1", 1, tl::KindAssistantMessage{"I looked at the tests. Then more.", false});
  auto perm = [](std::string command, std::optional<std::string> digest, std::optional<std::string> cwd) {
    tl::PermissionItem p;
    p.request_id = "r1";
    p.digest = std::move(digest);
    p.tool_name = "Bash";
    p.detail = tl::ToolDetail::Shell{std::move(command), std::nullopt, std::move(cwd), std::nullopt, std::nullopt};
    return p;
  };
  // The four items share the request id r1 and differ in digest. For r1 with d1 both p-old and
  // p-new match, and the later one, p-new, must win; the even later p-other-digest must not,
  // because its digest differs.
  item("a1", "p-old", 2, perm("echo old", "d1", std::nullopt));
  item("a1", "p-new", 3, perm("echo new " + std::string(500, 'y'), "d1", "/work/projects/tarnwell/sub"));
  item("a1", "p-other-digest", 4, perm("echo other", "d2", std::nullopt));
  item("a1", "p-no-digest", 5, perm("echo none", std::nullopt, std::nullopt));

  auto c = content("permission", "a1");
  c.request_id = "r1";
  c.request_digest = "d1";
  n->enrich(c, 2);
  // The id comes from the request id with the prefix "req:".
  EXPECT_EQ(c.notification_id, "req:r1");
  EXPECT_EQ(c.provider, "claude");
  EXPECT_EQ(c.provider_label, "Claude");
  const auto stored = store_.agent("a1")->first;
  ASSERT_TRUE(stored.short_name);
  // For an agent outside a job, enrich() gives it a short name if it has none, stores it, and uses
  // it as the title with a limit of 24 instead of 60.
  EXPECT_EQ(c.title, notify::format::clip(*stored.short_name, 24));
  EXPECT_EQ(*stored.short_name,
            names::fallback("", "tarnwell", notify::local_hhmm(kNotifyWallMs - 60'000)));
  ASSERT_TRUE(c.detail);
  // The detail has room for a longer preview than the body: this command is 509 characters and is
  // cut at 400, not 48.
  EXPECT_EQ(c.detail->command, notify::format::command_preview("echo new " + std::string(500, 'y'), 400));
  EXPECT_EQ(c.detail->cwd, "/work/projects/tarnwell/sub");
  // The last action is the first sentence of the agent's message, not the whole text.
  EXPECT_EQ(c.detail->last_action, "I looked at the tests.");
  // name_agent() returns false when it changes nothing. A name that has been shown on a phone must
  // not change afterwards, so the later attempt is refused.
  EXPECT_FALSE(store_.name_agent("a1", "Other", "tarnwell", false)) << "the shown name is locked";

  // A request without a digest matches only the item without one.
  c = content("permission", "a1");
  c.request_id = "r1";
  n->enrich(c, 1);
  EXPECT_EQ(c.detail->command, "echo none");

  // "resolved": the name, no detail.
  c = content("resolved", "a1");
  n->enrich(c, 1);
  EXPECT_EQ(c.title, notify::format::clip(*stored.short_name, 24));
  EXPECT_FALSE(c.detail);

  // A job's agent keeps the composed title (60) and is neither named nor locked.
  agent("job-agent", ag::AgentStatus::Running, false, "job-1");
  c = content("job_output", "job-agent");
  c.job_id = "job-1";
  n->enrich(c, 0);
  EXPECT_EQ(c.title, notify::format::clip(content("x").title, 60));
  EXPECT_EQ(c.provider, "claude");
  EXPECT_TRUE(c.detail);
  EXPECT_FALSE(store_.agent("job-agent")->first.short_name);
  EXPECT_TRUE(store_.name_agent("job-agent", "Named later", "tarnwell", false)) << "not locked";

  // An agent that is gone: the composed title clipped to 24, nothing else.
  c = content("turn_done", "gone");
  n->enrich(c, 1);
  EXPECT_EQ(c.title, notify::format::clip(content("x").title, 24));
  EXPECT_FALSE(c.provider || c.detail);
}

// ---- Sealing ----

TEST_F(NotifierCore, SealsPerPhone) {
  auto n = make();
  phone("v1", 1, Language::English);
  phone("hmac", 2, Language::English, false, true);
  phone("v2", 3, Language::English, true);
  // One key at the 64-character limit for a collapse id and one just over it.
  const std::string key64(64, 'k'), key65(65, 'k');
  // The key id is the first 8 bytes of the SHA-256 of the content key, written as 16 hex digits.
  const std::string key_id1 = crypto::hex(crypto::bytes(crypto::sha256(crypto::bytes(content_key(1)))).substr(0, 8));

  struct Case {
    const char* device;
    std::string key;
    std::string collapse_id;
  };
  // A plain v1 phone gets the key unchanged up to 64 characters and a keyed digest beyond that.
  // The "hmac" phone gets the digest even for a short key, and v2 uses its own derivation at both
  // lengths. The digests depend on the phone's content key, so the same key gives different ids on
  // different phones.
  const Case cases[] = {
      {"v1", key64, key64},
      {"v1", key65, crypto::collapse_id(content_key(1), key65)},
      {"v1", "", ""},
      {"hmac", "req:1", crypto::collapse_id(content_key(2), "req:1")},
      {"v2", "req:1", crypto::collapse_id_v2(content_key(3), "req:1")},
      {"v2", key65, crypto::collapse_id_v2(content_key(3), key65)},
  };
  for (const auto& k : cases) {
    auto c = content("turn_done", "a1");
    c.computer_id = "computer-1";
    auto sealed = n->seal_for(c, target(k.device), k.key);
    ASSERT_TRUE(sealed) << k.device;
    EXPECT_EQ(sealed->collapse_id, k.collapse_id) << k.device << " " << k.key;
    const bool v2 = std::string(k.device) == "v2";
    EXPECT_EQ(sealed->seal_v2.has_value(), v2);
    // Opening with the phone's own key shows that the text was sealed for that phone. v2 also
    // needs its envelope fields to open, v1 passes none.
    const auto body = nlohmann::json::parse(open_sealed(content_key(keys_[k.device]), sealed->ciphertext_b64, sealed->seal_v2));
    EXPECT_EQ(body["v"], v2 ? 2 : 1);
    EXPECT_EQ(body.contains("counter"), v2);
    if (v2) {
      // The counter travels twice, inside the sealed text and in the envelope, and the two must
      // agree.
      EXPECT_EQ(body["counter"], sealed->seal_v2->counter);
      EXPECT_EQ(sealed->seal_v2->kind, "turn_done");
      EXPECT_EQ(sealed->seal_v2->computer_id, "computer-1");
    }
  }
  auto c = content("turn_done");
  EXPECT_EQ(n->seal_for(c, target("v1"), "k")->key_id, key_id1);
  EXPECT_EQ(key_id1.size(), 16u);
}

TEST_F(NotifierCore, SealingV2SpendsCountersAndWakesTheHeartbeat) {
  store::testing::CaptureLog log;
  auto n = make();
  phone("v2", 3, Language::English, true);
  // Setting up the phone may already have left a wake-up pending; it is consumed here so that the
  // checks below see those caused by sealing.
  while (n->take_changed()) {
  }
  auto c1 = content("turn_done");
  auto c2 = content("turn_done");
  const auto first = n->seal_for(c1, target("v2"), "k");
  EXPECT_TRUE(n->take_changed());
  EXPECT_FALSE(n->take_changed()) << "one wake-up per seal";
  const auto second = n->seal_for(c2, target("v2"), "k");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->seal_v2->counter, first->seal_v2->counter + 1);
  // seal_for() also writes the counter it spent into the content passed in, which is why that
  // argument is not const.
  EXPECT_EQ(c2.counter, second->seal_v2->counter);
  // Clears the wake-up of the second seal. The next two seals then leave a single pending one
  // between them, as wake-ups merge.
  n->take_changed();
  (void)n->seal_for(c1, target("v2"), "k");
  (void)n->seal_for(c2, target("v2"), "k");
  EXPECT_TRUE(n->take_changed());
  EXPECT_FALSE(n->take_changed()) << "at most one pending";

  auto offline = content("host_offline");
  // The notice is sealed like any other v2 message and spends a counter, which the check after the
  // oversized body relies on.
  EXPECT_TRUE(n->seal_for(offline, target("v2"), "pc:computer-1:conn"));
  EXPECT_FALSE(n->take_changed()) << "the went-offline notice does not wake the heartbeat";

  // Over the budget: nothing, a warning, and the counter is still spent.
  const store::PushTarget t = target("v2");
  auto big = content("turn_done");
  big.body = std::string(3000, 'x');
  EXPECT_FALSE(n->seal_for(big, t, "k"));
  EXPECT_TRUE(log.contains("cannot encode notification: "));
  auto after = content("turn_done");
  // If the offline notice took counter 5, the oversized one used up 6 without being sent, and this
  // one gets 7. Gaps are therefore normal, and a counter is not handed out twice.
  EXPECT_EQ(n->seal_for(after, t, "k")->seal_v2->counter, *offline.counter + 2);

  // Revoked between reading the targets and sealing: v2 gives nothing, v1 still seals.
  phone("v1", 1, Language::English);
  // Both targets are read before the revocation, because target() stands for the list a sender
  // already holds at that moment.
  const store::PushTarget v1 = target("v1");
  ASSERT_TRUE(store_.revoke_device("v2"));
  ASSERT_TRUE(store_.revoke_device("v1"));
  // The log already holds the encoding warning, so the count is compared instead of expecting an
  // empty log.
  const auto lines = log.lines().size();
  EXPECT_FALSE(n->seal_for(after, t, "k"));
  EXPECT_TRUE(n->seal_for(after, v1, "k"));
  EXPECT_EQ(log.lines().size(), lines) << "no log line";
}

TEST_F(NotifierCore, ContentKeysMustBe32BytesOfBase64) {
  store::testing::CaptureLog log;
  auto n = make();
  phone("p", 1, Language::English);
  store::PushTarget t = target("p");
  struct Case {
    std::string key;
    bool seals;
  };
  // White space around the key is tolerated. Otherwise the text must decode to exactly 32 bytes,
  // so 31 and 33 are both refused, as are invalid and empty text.
  const Case cases[] = {
      {key_b64(1) + "\n", true},
      {" " + key_b64(1), true},
      {crypto::encode_b64(std::string(31, 'k')), false},
      {crypto::encode_b64(std::string(33, 'k')), false},
      {"not base64!", false},
      {"", false},
  };
  for (const auto& k : cases) {
    // The key is replaced in the target itself, not in the store, so seal_for() must check what it
    // is handed.
    t.content_key = k.key;
    auto c = content("turn_done");
    EXPECT_EQ(n->seal_for(c, t, "k").has_value(), k.seals) << k.key;
  }
  // A bad key is refused silently, unlike content that is too large, which logs a warning.
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace

}  // namespace TW_UNIT_ID
