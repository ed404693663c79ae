// The away summary over small timelines on a temporary store: where a task
// begins, how it is filed, the job runs, the order of the lists, the changed
// files, and the English reading of the stored sentences.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "tw-daemon/src/notify/away_summary.hpp"
#include "tw-daemon/src/notify/texts.hpp"
#include "tw-daemon/src/store/store.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/jobs.hpp"

namespace TW_UNIT_ID {

namespace {

namespace tl = tw_protocol::timeline;
namespace ag = tw_protocol::agent;
namespace aw = tw_protocol::away;
namespace jobs = tw_protocol::rpc::jobs;
using tarnwell::store::Store;
using tw_protocol::language::Language;

constexpr int64_t S = 1'750'000'000'000;  // the session's start
// Times are in milliseconds, so a case can be read as offsets from the start: S + 62 * sec - 1 is
// 61,999 ms after it.
constexpr int64_t sec = 1000;
constexpr int64_t minute = 60 * sec;

// A store with agents, their timelines, job runs and one phone away since S.
struct World {
  Store db = Store::open(":memory:");
  // Every kind of item takes a number here, not just user messages. After a message, a turn end
  // and another message, the second message is "a:2", which is why expected task ids skip numbers.
  std::map<std::string, int> counts;  // items per agent
  // Shared by all agents, so positions rise in the order of the put() calls, whatever timestamps
  // the items carry. Build a timeline in the order it should be read.
  int64_t pos = 0;

  // away() and summary() use this same device id.
  World() { db.record_device_pairing("p", "Phone", "ios", false); }

  // Status and updated_at are set by hand, because put() leaves the agent record alone. A case has
  // to pick values that fit its last item, or the agent and its timeline tell different stories.
  void agent(const std::string& id, ag::AgentStatus status, int64_t updated_at,
             std::optional<std::string> job_id = std::nullopt) {
    ag::AgentSummary a;
    a.id = id;
    a.title = "title of " + id;
    a.short_name = "Task " + id;
    a.cwd = "/work/projects/tarnwell";
    a.status = status;
    a.job_id = std::move(job_id);
    a.created_at = S - 3'600'000;
    a.updated_at = updated_at;
    db.insert_agent_queued(a, std::nullopt, std::nullopt, std::nullopt);
    db.update_agent(a);
  }
  // Adds an item; answers its id ("{agent}:{n}", n from 0).
  std::string put(const std::string& agent_id, int64_t at, tl::ItemKind kind) {
    tl::TimelineItem it;
    it.id = agent_id + ":" + std::to_string(counts[agent_id]++);
    it.agent_id = agent_id;
    // Incremented before use, so the first item in a store gets position 1, while its id number
    // starts at 0.
    it.seq = it.pos = static_cast<uint64_t>(++pos);
    it.created_at = at;
    it.updated_at = at;
    it.kind = std::move(kind);
    db.upsert_item_json(agent_id, it.id, static_cast<int64_t>(it.pos), static_cast<int64_t>(it.pos),
                        tl::write_item(it));
    return it.id;
  }
  void user(const std::string& a, int64_t at) { put(a, at, tl::KindUserMessage{"please fix it", {}, {}}); }
  void said(const std::string& a, int64_t at, std::string text) {
    put(a, at, tl::KindAssistantMessage{std::move(text), false});
  }
  // By default a clean finish. `continues` marks a turn end that is not the real end of the work,
  // and such an end must not count as a finish.
  void turn(const std::string& a, int64_t at, tl::TurnOutcome outcome = tl::TurnOutcome::Completed,
            bool continues = false) {
    tl::TurnSummary t;
    t.outcome = outcome;
    t.continues = continues;
    put(a, at, t);
  }
  void ask(const std::string& a, int64_t at, tl::PermissionItem p) { put(a, at, std::move(p)); }
  void failed(const std::string& a, int64_t at) { put(a, at, tl::KindError{"The build broke. Details follow"}); }
  void notice(const std::string& a, int64_t at, std::optional<std::string> code) {
    tl::KindNotice n;
    n.code = std::move(code);
    n.text = "Usage limit reached. Resets at 18:00";
    put(a, at, n);
  }
  void edit(const std::string& a, int64_t at, std::string path, tl::ToolStatus status = tl::ToolStatus::Completed,
            bool write = false) {
    tl::ToolCall c;
    // Reads pos before put() raises it. Each edit still gets its own call id, since put() moves
    // pos on between two calls.
    c.call_id = "c" + std::to_string(pos);
    c.name = write ? "Write" : "Edit";
    c.status = status;
    // The tool name and the detail alternative are chosen by the same flag and have to agree:
    // "Write" with ToolDetail::Write, "Edit" with ToolDetail::Edit.
    if (write)
      c.detail = tl::ToolDetail::Write{std::move(path), std::nullopt};
    else
      c.detail = tl::ToolDetail::Edit{std::move(path), std::nullopt};
    put(a, at, c);
  }
  void job(const std::string& id, std::string name) {
    jobs::JobSpec spec;
    spec.name = std::move(name);
    spec.action = jobs::ActionShell{"true", std::nullopt};
    db.upsert_job(id, spec, S - 86'400'000, std::nullopt);
  }
  // Sets finished_at on every run, so this helper can't make a run that is still going. The test
  // that needs one fills in a JobRun itself.
  void run(const std::string& id, const std::string& job_id, jobs::RunStatus status, int64_t started,
           int64_t finished, std::optional<std::string> output = std::nullopt,
           std::optional<std::string> error = std::nullopt, std::optional<std::string> agent_id = std::nullopt) {
    jobs::JobRun r;
    r.id = id;
    r.job_id = job_id;
    r.status = status;
    r.started_at = started;
    r.finished_at = finished;
    r.output = std::move(output);
    r.error = std::move(error);
    r.agent_id = std::move(agent_id);
    db.upsert_run(r);
  }
  // The session starts at S even though the items are already stored when this is called. What
  // belongs to the session is therefore decided by timestamps, not by the order of the calls.
  void away() { db.set_away("p", aw::AwayState{aw::AwayMode::Meeting, S, std::nullopt, false, aw::AwaySource::App}); }
  // The present is passed in rather than read from a clock, so limits such as 60 s can be tested
  // to the millisecond.
  aw::AwaySummary summary(int64_t now) { return tarnwell::away::summary(db, "p", now); }
};

// Joins in list order without sorting, so comparing the result checks the order of the tasks as
// well as which ones are there. An empty list gives an empty string.
std::string ids(const std::vector<aw::AwayTask>& list) {
  std::string out;
  for (const auto& t : list) out += (out.empty() ? "" : ",") + t.task_id;
  return out;
}
// "w=... d=... s=..." with the task ids of each list.
std::string lists(const aw::AwaySummary& s) {
  return "w=" + ids(s.waiting) + " d=" + ids(s.done) + " s=" + ids(s.stopped);
}

// Has no resolution, so it counts as unanswered until a test adds one. The title holds two
// sentences.
tl::PermissionItem request(std::string id, tl::PermissionKind kind = tl::PermissionKind::Tool) {
  tl::PermissionItem p;
  p.request_id = std::move(id);
  p.kind = kind;
  p.tool_name = "Bash";
  p.title = "Run the tests. Then more";
  p.digest = "dg";
  return p;
}

struct Case {
  const char* name;
  std::function<void(World&)> build;
  int64_t now;
  const char* expect;
};

// Each case gets a store of its own, which lets them all reuse agent "a" and ids from "a:0". The
// check is an EXPECT, so one wrong case doesn't hide the results of those after it.
void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    World w;
    c.build(w);
    w.away();
    EXPECT_EQ(lists(w.summary(c.now)), c.expect) << c.name;
  }
}

using ag::AgentStatus;
using tl::TurnOutcome;

// A task carries the id of its first item. The gap that splits tasks runs from a turn end to the
// next user message, and now is far enough ahead that the quiet minute before "done" plays no
// part.
TEST(AwaySummary, WhereATaskBegins) {
  run_cases({
      {"a follow-up within the minute is the same task",
       [](World& w) {
         // The gap is 42 - 2 = 40 s, so the second message stays in a:0 and its turn end closes
         // the same task.
         w.agent("a", AgentStatus::Idle, S + 50 * sec);
         w.user("a", S + 1 * sec);
         w.turn("a", S + 2 * sec);
         w.user("a", S + 42 * sec);
         w.turn("a", S + 50 * sec);
       },
       S + 10 * minute, "w= d=a:0 s="},
      {"a message two minutes later begins a task; the closed one is done while the agent works",
       [](World& w) {
         // The gap is 122 - 2 = 120 s, so a second task begins at a:2. It has no turn end and its
         // agent is running, so it appears in no list, yet that doesn't hold back a:0.
         w.agent("a", AgentStatus::Running, S + 122 * sec);
         w.user("a", S + 1 * sec);
         w.turn("a", S + 2 * sec);
         w.user("a", S + 122 * sec);
       },
       S + 10 * minute, "w= d=a:0 s="},
      {"exactly 60 s after the turn end is a boundary",
       [](World& w) {
         // 62 - 2 = 60 s, so the limit itself already splits. Both tasks are done, and the one
         // that finished later comes first.
         w.agent("a", AgentStatus::Idle, S + 70 * sec);
         w.user("a", S + 1 * sec);
         w.turn("a", S + 2 * sec);
         w.user("a", S + 62 * sec);
         w.turn("a", S + 70 * sec);
       },
       S + 10 * minute, "w= d=a:2,a:0 s="},
      {"59.999 s after is not",
       [](World& w) {
         w.agent("a", AgentStatus::Idle, S + 70 * sec);
         w.user("a", S + 1 * sec);
         w.turn("a", S + 2 * sec);
         w.user("a", S + 62 * sec - 1);
         w.turn("a", S + 70 * sec);
       },
       S + 10 * minute, "w= d=a:0 s="},
      {"an unanswered request makes no later boundary",
       [](World& w) {
         // The 120 s gap would split here if the request a:1 had been answered. Everything stays
         // in a:0 instead, so the open request still belongs to the task that is listed as
         // waiting.
         w.agent("a", AgentStatus::NeedsInput, S + 122 * sec);
         w.user("a", S + 1 * sec);
         w.ask("a", S + 1500, request("r1"));
         w.turn("a", S + 2 * sec);
         w.user("a", S + 122 * sec);
       },
       S + 10 * minute, "w=a:0 d= s="},
      {"an answered one does",
       [](World& w) {
         w.agent("a", AgentStatus::Running, S + 122 * sec);
         w.user("a", S + 1 * sec);
         tl::PermissionItem p = request("r1");
         // Answered 100 ms after it was asked and before the turn ends, so nothing is open when
         // the message at 122 s arrives. That message, a:3, begins a new task and a:0 counts as
         // done.
         p.resolution = tl::PermissionResolution{tl::DecisionAllow{}, S + 1600, "user"};
         w.ask("a", S + 1500, p);
         w.turn("a", S + 2 * sec);
         w.user("a", S + 122 * sec);
       },
       S + 10 * minute, "w= d=a:0 s="},
      {"a continuing turn end sets no mark",
       [](World& w) {
         w.agent("a", AgentStatus::Running, S + 122 * sec);
         w.user("a", S + 1 * sec);
         // The same times as the two-minute case above, where a:0 was done. With no mark to
         // measure from, the later message joins a:0, which is still under way.
         w.turn("a", S + 2 * sec, TurnOutcome::Completed, true);
         w.user("a", S + 122 * sec);
       },
       S + 10 * minute, "w= d= s="},
  });
}

TEST(AwaySummary, HowATaskIsFiled) {
  run_cases({
      {"idle for 30 s after a clean finish: not yet",
       [](World& w) {
         // The turn ended at 3 s and now is 33 s, so just 30 s have been quiet. The next case
         // moves now to 63 s, and exactly 60 s is enough.
         w.agent("a", AgentStatus::Idle, S + 3 * sec);
         w.user("a", S + 1 * sec);
         w.turn("a", S + 3 * sec);
       },
       S + 33 * sec, "w= d= s="},
      {"idle for 60 s: done",
       [](World& w) {
         w.agent("a", AgentStatus::Idle, S + 3 * sec);
         w.user("a", S + 1 * sec);
         w.turn("a", S + 3 * sec);
       },
       S + 63 * sec, "w= d=a:0 s="},
      {"still running after a clean turn end: under way",
       [](World& w) {
         // A long wait alone doesn't make a task done: while it is the agent's latest task, a
         // running agent keeps it open.
         w.agent("a", AgentStatus::Running, S + 3 * sec);
         w.user("a", S + 1 * sec);
         w.turn("a", S + 3 * sec);
       },
       S + 10 * minute, "w= d= s="},
      {"interrupted, whatever the agent does now",
       [](World& w) {
         // Unlike a clean finish, an interruption files the task at once, even with the agent
         // running.
         w.agent("a", AgentStatus::Running, S + 3 * sec);
         w.user("a", S + 1 * sec);
         w.turn("a", S + 2 * sec, TurnOutcome::Interrupted);
       },
       S + 10 * minute, "w= d= s=a:0"},
      {"failed turn",
       [](World& w) {
         w.agent("a", AgentStatus::Idle, S + 3 * sec);
         w.user("a", S + 1 * sec);
         w.turn("a", S + 2 * sec, TurnOutcome::Failed);
       },
       S + 10 * minute, "w= d= s=a:0"},
      {"an error after the owner's last message, turn unfinished",
       [](World& w) {
         w.agent("a", AgentStatus::Running, S + 3 * sec);
         w.user("a", S + 1 * sec);
         w.failed("a", S + 2 * sec);
       },
       S + 10 * minute, "w= d= s=a:0"},
      {"the same error before the owner's last message",
       [](World& w) {
         // Here the message comes after the error, so the owner has already reacted to it and the
         // task is under way again.
         w.agent("a", AgentStatus::Running, S + 3 * sec);
         w.failed("a", S + 1 * sec);
         w.user("a", S + 2 * sec);
       },
       S + 10 * minute, "w= d= s="},
      {"rate_limited after the turn end",
       [](World& w) {
         // The turn ended cleanly, so without this notice the task would be done. The two cases
         // below differ in the code alone and are done, which shows that the code decides and not
         // the notice's text.
         w.agent("a", AgentStatus::Idle, S + 3 * sec);
         w.user("a", S + 1 * sec);
         w.turn("a", S + 2 * sec);
         w.notice("a", S + 3 * sec, "rate_limited");
       },
       S + 10 * minute, "w= d= s=a:0"},
      {"another notice code",
       [](World& w) {
         w.agent("a", AgentStatus::Idle, S + 3 * sec);
         w.user("a", S + 1 * sec);
         w.turn("a", S + 2 * sec);
         w.notice("a", S + 3 * sec, "compacted");
       },
       S + 10 * minute, "w= d=a:0 s="},
      {"a notice without code",
       [](World& w) {
         w.agent("a", AgentStatus::Idle, S + 3 * sec);
         w.user("a", S + 1 * sec);
         w.turn("a", S + 2 * sec);
         w.notice("a", S + 3 * sec, std::nullopt);
       },
       S + 10 * minute, "w= d=a:0 s="},
      {"closed without a clean finish",
       [](World& w) {
         w.agent("a", AgentStatus::Closed, S + 3 * sec);
         w.user("a", S + 1 * sec);
         w.said("a", S + 2 * sec, "Working on it");
       },
       S + 10 * minute, "w= d= s=a:0"},
      {"closed after a clean finish and a quiet minute",
       [](World& w) {
         w.agent("a", AgentStatus::Closed, S + 3 * sec);
         w.user("a", S + 1 * sec);
         w.turn("a", S + 3 * sec);
       },
       S + 10 * minute, "w= d=a:0 s="},
      {"an agent in error with an unfinished task",
       [](World& w) {
         w.agent("a", AgentStatus::Error, S + 3 * sec);
         w.user("a", S + 1 * sec);
       },
       S + 10 * minute, "w= d= s=a:0"},
      {"untouched before the session",
       [](World& w) {
         w.agent("a", AgentStatus::Idle, S - 5 * minute);
         w.user("a", S - 10 * minute);
         w.turn("a", S - 5 * minute);
       },
       S + 10 * minute, "w= d= s="},
      {"finished within the minute before the session",
       [](World& w) {
         // The finish lies before S, but its quiet minute ends at S - 60 s + 60 s = S, exactly
         // when the session starts. The case above, five minutes earlier, falls outside.
         w.agent("a", AgentStatus::Idle, S - 60 * sec);
         w.user("a", S - 10 * minute);
         w.turn("a", S - 60 * sec);
       },
       S + 10 * minute, "w= d=a:0 s="},
      {"a job's agent files nothing of its own",
       [](World& w) {
         w.job("j1", "Nightly report");
         // The job id is what keeps this finished task off the list; without it a:0 would be done.
         // A job's results are reported through its runs instead.
         w.agent("a", AgentStatus::Idle, S + 3 * sec, "j1");
         w.user("a", S + 1 * sec);
         w.turn("a", S + 2 * sec);
       },
       S + 10 * minute, "w= d= s="},
      {"unless it waits for the owner",
       [](World& w) {
         w.job("j1", "Nightly report");
         w.agent("a", AgentStatus::NeedsInput, S + 3 * sec, "j1");
         w.user("a", S + 1 * sec);
         w.ask("a", S + 2 * sec, request("r1"));
       },
       S + 10 * minute, "w=a:0 d= s="},
  });
}

TEST(AwaySummary, JobRuns) {
  run_cases({
      {"finished 1 ms before the start: left out; exactly at it: listed",
       [](World& w) {
         // The window is tested on the finish time: both runs started a minute before S, and one
         // millisecond decides between them.
         w.job("j1", "Nightly report");
         w.run("r-before", "j1", jobs::RunStatus::succeeded, S - minute, S - 1, "ok");
         w.run("r-at", "j1", jobs::RunStatus::succeeded, S - minute, S, "ok");
       },
       S + 10 * minute, "w= d=r-at s="},
      {"after now, still running, or of a job that is gone: left out",
       [](World& w) {
         w.job("j1", "Nightly report");
         w.run("r-late", "j1", jobs::RunStatus::succeeded, S, S + 11 * minute, "ok");
         // Built by hand to leave finished_at unset.
         jobs::JobRun running;
         running.id = "r-running";
         running.job_id = "j1";
         running.started_at = S;
         w.db.upsert_run(running);
         w.run("r-orphan", "gone", jobs::RunStatus::succeeded, S, S + minute, "ok");
       },
       S + 10 * minute, "w= d= s="},
      {"failed, cancelled and skipped runs stopped",
       [](World& w) {
         // Finish times of 3, 2 and 1 minutes after S give the expected order, latest first. The
         // error text of the first has no part in it.
         w.job("j1", "Nightly report");
         w.run("r-failed", "j1", jobs::RunStatus::failed, S, S + 3 * minute, "", "exit 1");
         w.run("r-canceled", "j1", jobs::RunStatus::canceled, S, S + 2 * minute);
         w.run("r-skipped", "j1", jobs::RunStatus::skipped, S, S + 1 * minute);
       },
       S + 10 * minute, "w= d= s=r-failed,r-canceled,r-skipped"},
      {"a job agent waiting and its finished run are two tasks",
       [](World& w) {
         w.job("j1", "Nightly report");
         w.agent("a", AgentStatus::NeedsInput, S + 3 * sec, "j1");
         // There is no user message, so the task begins at the request itself and is a:0.
         w.ask("a", S + 2 * sec, request("r1"));
         w.run("run1", "j1", jobs::RunStatus::succeeded, S, S + minute, "Report sent.", std::nullopt, "a");
       },
       S + 10 * minute, "w=a:0 d=run1 s="},
  });
}

TEST(AwaySummary, RunTasksCarryTheJobAndTheFirstSentence) {
  World w;
  w.job("j1", "Nightly report");
  w.agent("a", AgentStatus::Idle, S, "j1");
  // Falls between the start and the finish of r-out, which names this agent, and so gives that run
  // its one changed file. r-err names no agent and gets 0.
  w.edit("a", S + sec, "/x/a.txt");
  // Has both an output and an error: the output wins even though the run failed, and it is cut
  // after "Tests failed."
  w.run("r-out", "j1", jobs::RunStatus::failed, S, S + 4 * minute, "Tests failed. 3 of 10\nmore", "exit 1", "a");
  w.run("r-err", "j1", jobs::RunStatus::failed, S + minute, S + 2 * minute, " \n\t", "Timed out. After 60 s");
  w.away();
  const aw::AwaySummary s = w.summary(S + 10 * minute);
  // Has to be an ASSERT, since the lines below index into the list.
  ASSERT_EQ(ids(s.stopped), "r-out,r-err");
  const aw::AwayTask& out = s.stopped[0];
  EXPECT_EQ(out.short_name, "Nightly report");
  EXPECT_EQ(out.job_id, "j1");
  EXPECT_EQ(out.agent_id, "a");
  EXPECT_EQ(out.sentence, "Tests failed.");
  EXPECT_EQ(out.time, S + 4 * minute);
  EXPECT_EQ(out.duration_ms, 4 * minute);
  EXPECT_EQ(out.files_changed, 1u);
  EXPECT_FALSE(out.request_kind);
  EXPECT_EQ(s.stopped[1].sentence, "Timed out.") << "a blank output gives way to the error";
  EXPECT_EQ(s.stopped[1].files_changed, 0u);
  // The stored sentence is Turkish and counts done, waiting and stopped in that order.
  EXPECT_EQ(s.sentence, "0 görev bitti, 0 görev kararını bekliyor, 2 görev durdu.");
}

TEST(AwaySummary, EqualTimesKeepTheOrderTheyWereFiledIn) {
  World w;
  // Two agent tasks and one run share this finish time, so time can't order them. The agents'
  // tasks then come first, the most recently updated agent leading, and the run follows.
  const int64_t t = S + 2 * minute;
  w.job("j1", "Nightly report");
  w.agent("older", AgentStatus::Idle, S + 3 * minute);
  w.agent("newer", AgentStatus::Idle, S + 4 * minute);  // listed first: most recently updated
  for (const char* a : {"older", "newer"}) {
    w.user(a, S + sec);
    w.turn(a, t);
  }
  w.run("run1", "j1", jobs::RunStatus::succeeded, S, t, "ok");
  w.agent("latest", AgentStatus::Idle, S + 5 * minute);
  w.user("latest", S + sec);
  w.turn("latest", t + 1);
  w.away();
  EXPECT_EQ(ids(w.summary(S + 10 * minute).done), "latest:0,newer:0,older:0,run1");
}

TEST(AwaySummary, FilesChangedCountsDistinctCompletedEditsAndWrites) {
  World w;
  w.agent("a", AgentStatus::Idle, S + 10 * sec);
  w.user("a", S + sec);
  // Three edits of one path count once. With the two written files that makes 3; the failed and
  // the canceled call add nothing.
  for (int i = 0; i < 3; ++i) w.edit("a", S + 2 * sec, "/p/src/main.cpp");
  w.edit("a", S + 3 * sec, "/p/README.md", tl::ToolStatus::Completed, true);
  w.edit("a", S + 3 * sec, "/p/NOTES.md", tl::ToolStatus::Completed, true);
  w.edit("a", S + 4 * sec, "/p/failed.cpp", tl::ToolStatus::Failed);
  w.edit("a", S + 4 * sec, "/p/canceled.cpp", tl::ToolStatus::Canceled, true);
  // The Markdown stars are dropped and the text is cut after its first sentence.
  w.said("a", S + 5 * sec, "Done with **three** files. Details below");
  w.turn("a", S + 10 * sec);
  w.away();
  const aw::AwaySummary s = w.summary(S + 10 * minute);
  ASSERT_EQ(ids(s.done), "a:0");
  const aw::AwayTask& t = s.done[0];
  EXPECT_EQ(t.files_changed, 3u);
  EXPECT_EQ(t.sentence, "Done with three files.");
  EXPECT_EQ(t.short_name, "Task a");
  EXPECT_EQ(t.time, S + 10 * sec);
  // Runs from the first message at 1 s to the turn end at 10 s.
  EXPECT_EQ(t.duration_ms, 9 * sec);
  EXPECT_FALSE(t.job_id);
}

TEST(AwaySummary, WaitingSentencesAndTheirEnglish) {
  World w;
  // The three agents' update times fall (3, 2, 1 s) while their request times rise (2, 3, 4 s).
  // The expected order, question first, can therefore come from the request times but not from the
  // agents' order.
  w.agent("plan", AgentStatus::NeedsInput, S + 3 * sec);
  tl::PermissionItem plan = request("r-plan", tl::PermissionKind::Plan);
  plan.detail = tl::ToolDetail::Plan{"Refactor the store. Then test it"};
  w.ask("plan", S + 2 * sec, plan);

  w.agent("tool", AgentStatus::NeedsInput, S + 2 * sec);
  tl::PermissionItem tool = request("r-tool");
  // This ready sentence is shown instead of the request's title.
  tool.human = tl::PermissionHuman{"run_command", std::nullopt, "Bir komut çalıştırmak istiyor", std::nullopt};
  w.ask("tool", S + 3 * sec, tool);

  w.agent("question", AgentStatus::NeedsInput, S + sec);
  tl::PermissionItem q = request("r-q", tl::PermissionKind::Question);
  // The line break ends the sentence after the question mark. The question is the agent's own
  // text, so it reads the same in both languages.
  q.questions.push_back(tl::Question{"Which database should we use?\nPick one", std::nullopt, {}, false});
  w.ask("question", S + 4 * sec, q);
  w.away();

  const aw::AwaySummary tr = w.summary(S + 10 * minute);
  ASSERT_EQ(ids(tr.waiting), "question:0,tool:0,plan:0");
  EXPECT_EQ(tr.waiting[2].sentence, "Planını onaylamanı bekliyor: Refactor the store.");
  EXPECT_EQ(tr.waiting[2].request_kind, tl::PermissionKind::Plan);
  EXPECT_EQ(tr.waiting[2].request_id, "r-plan");
  EXPECT_EQ(tr.waiting[2].digest, "dg");
  EXPECT_EQ(tr.waiting[1].sentence, "Bir komut çalıştırmak istiyor");
  EXPECT_EQ(tr.waiting[0].sentence, "Which database should we use?");
  EXPECT_EQ(tr.sentence, "0 görev bitti, 3 görev kararını bekliyor, 0 görev durdu.");

  EXPECT_EQ(tarnwell::away::localize_summary(false, tr), tr) << "Turkish stays as stored";
  const aw::AwaySummary en = tarnwell::away::localize_summary(true, tr);
  EXPECT_EQ(en.waiting[2].sentence, "Waiting for plan approval: Refactor the store.");
  EXPECT_EQ(en.waiting[1].sentence, "Wants to run a command");
  EXPECT_EQ(en.waiting[0].sentence, "Which database should we use?");
  EXPECT_EQ(en.sentence, tarnwell::notify::texts::summary_sentence(Language::English, 0, 3, 0));
  // Spelled out as well, because the line above compares with the same text helper and would not
  // notice a change in its wording.
  EXPECT_EQ(en.sentence, "0 tasks finished, 3 tasks are waiting for your decision, 0 tasks stopped.");
}

TEST(AwaySummary, NeverAwayAndStoredSummaries) {
  World w;
  // No away() yet, so there is no session to sum up and the answer is an empty summary.
  const aw::AwaySummary none = w.summary(S);
  EXPECT_EQ(none, aw::AwaySummary{});
  EXPECT_EQ(none.sentence, "") << "not three zeros";
  EXPECT_EQ(tarnwell::away::localize_summary(true, none), none);
  const aw::AwayStatus never = tarnwell::away::status(w.db, "p");
  EXPECT_FALSE(never.state);
  EXPECT_EQ(never.done + never.waiting + never.stopped, 0u);

  // Once ended, the stored summary is the answer, whatever happens next.
  w.agent("a", AgentStatus::Idle, S + 3 * sec);
  w.user("a", S + sec);
  w.turn("a", S + 3 * sec);
  w.away();
  aw::AwaySummary at_end = w.summary(S + 10 * minute);
  // Set before storing, so that the stored copy and the one compared below are equal.
  at_end.ended_at = S + 10 * minute;
  ASSERT_TRUE(w.db.end_away("p", S, at_end));
  // Twenty minutes on, this message and the error after it would add a stopped task if the summary
  // were worked out again.
  w.user("a", S + 20 * minute);
  w.failed("a", S + 21 * minute);
  EXPECT_EQ(w.summary(S + 30 * minute), at_end);
  const aw::AwayStatus after = tarnwell::away::status(w.db, "p");
  EXPECT_FALSE(after.state);
  // The away state is gone, but the counts still come from the ended session.
  EXPECT_EQ(after.done, 1u);
}

}  // namespace

}  // namespace TW_UNIT_ID
