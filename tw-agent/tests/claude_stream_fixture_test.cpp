// Claude Code's output lines turned into provider events: tables of JSONL
// fixtures per area, the helpers they use, and whole turns with a scripted
// stand-in and with the real program against a loopback model service.
#include <gtest/gtest.h>


#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tw-agent/src/claude.hpp"
#include "tw-agent/src/tools.hpp"
#include "tw-agent/tests/fake_claude.hpp"
#include "tw-agent/tests/harness.hpp"
#include "tw-agent/tests/model_service.hpp"
#include "tw-protocol/src/base/files.hpp"
#include "tw-protocol/src/json/json.hpp"
#include "tw_test_paths.hpp"

namespace tw_agent {
namespace {

using namespace std::chrono_literals;
using tw::Task;
using tw_agent_test::Harness;
using tw_protocol::timeline::PermissionKind;
using tw_protocol::timeline::Question;
using tw_protocol::timeline::QuestionOption;

// Quotes around a present value keep an empty string, printed as '', apart from an absent one,
// printed as a bare dash.
std::string opt(const std::optional<std::string>& s) { return s ? "'" + *s + "'" : "-"; }
// Numbers need no quotes, since no number prints as a lone dash. A double gets its shortest exact
// form, so 0.25 appears as 0.25.
template <class T>
std::string opt_num(const std::optional<T>& v) {
  return v ? fmt::format("{}", *v) : "-";
}

// A compact, complete text for one event, so tables can list whole sequences.
std::string describe(const ProviderEvent& ev) {
  using E = ProviderEvent;
  // The opening word of each text, such as session( or ended(, doubles as the stop prefix for
  // collect in the whole-turn tests, so changing one here means changing it there too.
  if (auto* e = ev.get_if<E::SessionStarted>()) return "session(" + e->session_ref + "," + opt(e->model) + ")";
  if (ev.get_if<E::TurnStarted>()) return "turn_started";
  if (auto* e = ev.get_if<E::TextDelta>())
    return fmt::format("delta({},'{}',{})", e->key, e->delta, e->reasoning ? "thinking" : "text");
  if (auto* e = ev.get_if<E::TextDone>())
    return fmt::format("done({},{},{})", e->key, opt(e->text), e->reasoning ? "thinking" : "text");
  // Only the tag of the detail is printed, so a table row proves which kind of detail was chosen,
  // not what it holds. PendingEntriesAndPermissionItems compares a full detail.
  if (auto* e = ev.get_if<E::ToolStarted>())
    return fmt::format("tool({},{},{},parent={})", e->call.call_id, e->call.name, e->call.detail.tag(),
                       opt(e->call.parent_call_id));
  // A dash for the detail means that the result matched no open tool call, either because the id
  // was never seen or because an earlier result already closed it.
  if (auto* e = ev.get_if<E::ToolFinished>())
    return fmt::format("finished({},out={},err={},detail={},{})", e->call_id, opt(e->output), opt(e->error),
                       e->detail ? std::string(e->detail->tag()) : "-",
                       e->status == ToolStatus::Failed ? "failed" : "completed");
  if (auto* e = ev.get_if<E::Todos>()) {
    std::string s = "todos(";
    for (size_t i = 0; i < e->items.size(); ++i)
      s += (i ? "," : "") + e->items[i].text + ":" + std::string(to_string(e->items[i].status));
    return s + ")";
  }
  // Questions appear only as a count; their texts, options and flags are compared in
  // PendingEntriesAndPermissionItems.
  if (auto* e = ev.get_if<E::Permission>())
    return fmt::format("permission({},{},{},'{}',q={})", e->item.request_id, to_string(e->item.kind),
                       e->item.tool_name, e->item.title, e->item.questions.size());
  if (auto* e = ev.get_if<E::PermissionResolved>()) return "resolved(" + e->request_id + ")";
  if (auto* e = ev.get_if<E::BackgroundTasks>()) {
    std::string s = "tasks(";
    for (size_t i = 0; i < e->tasks.size(); ++i)
      s += (i ? "," : "") + e->tasks[i].task_id + ":" + e->tasks[i].kind + ":'" + e->tasks[i].description + "'";
    return s + ")";
  }
  if (auto* e = ev.get_if<E::BackgroundUpdated>())
    return fmt::format("bg_updated({},cmd={},file={})", e->task_id, opt(e->command), opt(e->output_file));
  if (auto* e = ev.get_if<E::BackgroundFinished>())
    return fmt::format("bg_finished({},{},'{}',file={})", e->task_id, e->status, e->summary, opt(e->output_file));
  // An absent count prints as a dash and not as 0, so rows can tell a missing or malformed number
  // from a real zero.
  if (auto* e = ev.get_if<E::TurnEnded>()) {
    const auto& s = e->summary;
    return fmt::format("ended({},err={},dur={},in={},out={},cr={},cw={},cost={})", to_string(s.outcome), opt(s.error),
                       opt_num(s.duration_ms), opt_num(s.input_tokens), opt_num(s.output_tokens),
                       opt_num(s.cache_read_tokens), opt_num(s.cache_write_tokens), opt_num(s.cost_usd));
  }
  // The counted keys appear as a number only, which is enough to see whether a result was added or
  // recognised as a repeat.
  if (auto* e = ev.get_if<E::CostBaseline>())
    return fmt::format("cost(total={},results={})", opt_num(e->baseline.total), e->baseline.results.size());
  if (auto* e = ev.get_if<E::Notice>())
    return fmt::format("notice({},'{}',{})", e->code, e->text, e->level == NoticeLevel::Warning ? "warning" : "info");
  if (auto* e = ev.get_if<E::Error>()) return "error(" + e->text + ")";
  if (auto* e = ev.get_if<E::Exited>()) return "exited(" + opt(e->description) + ")";
  if (ev.get_if<E::Models>()) return "models";
  // An event without a branch above still yields text, so it shows up as a mismatch in a table
  // instead of vanishing.
  return "?";
}

using tw_agent_test::lines_of;
using tw_agent_test::ModelService;
using tw_agent_test::serve_model;
using tw_agent_test::read_text;

// One driver state fed lines directly, with a real program standing in for
// Claude Code that only records what the driver writes to it.
struct Feed {
  // Members are destroyed in reverse order, so the runtime, declared first, outlives the process,
  // the shared state and the channel that were made on its executor.
  Harness h;
  tw::TempDir dir{"tw-claude-stream"};
  std::shared_ptr<ChildProc> proc;
  std::shared_ptr<ClaudeShared> shared;
  EventReceiver rx;

  // The mode is fixed before the first line is fed because it decides how a can_use_tool request
  // is treated: Full answers tool requests at once, while Ask and Auto pass them on.
  explicit Feed(AccessMode mode = AccessMode::Ask) {
    auto [tx, receiver] = make_event_channel(h.rt.executor());
    rx = std::move(receiver);
    shared = std::make_shared<ClaudeShared>(tx);
    shared->state.mode = mode;
    // exec replaces the shell with cat, so killing the child stops the writer itself and leaves no
    // orphan. The relative name resolves in the temporary directory, which is the child's working
    // directory.
    std::vector<std::string> args = {"-c", "exec cat >> written"};
    // The child gets an explicit environment; PATH is there so that the shell can find cat.
    auto spawned = ChildProc::spawn(h.rt.executor(), "/bin/sh", args, dir.path(), {{"PATH", "/usr/bin:/bin"}});
    proc = spawned.proc;
  }
  ~Feed() {
    // kill is a coroutine and needs the runtime. Inside the destructor body all members still
    // exist, so it can finish before the harness and the directory are torn down.
    auto p = proc;
    h.run<int>([p]() -> Task<int> {
      co_await p->kill();
      co_return 0;
    }, 0ms);
  }

  // Hands each line to the driver as the reader task would (non-JSON lines are skipped there).
  void feed(const std::vector<std::string>& lines) {
    // Every line is awaited before the next is parsed, so the events queue up in the order of the
    // input. Capturing lines by reference works because run returns only after the coroutine has
    // finished.
    auto sh = shared;
    auto p = proc;
    h.run<int>([&lines, sh, p]() -> Task<int> {
      for (const auto& l : lines) {
        Value v = tw_protocol::json::parse(l);
        co_await sh->handle(p, std::move(v));
      }
      co_return 0;
    }, 0ms);
  }

  std::vector<std::string> events() {
    // Takes what is queued and never waits, which is enough because feed has completed by then.
    // Draining also means that a second call returns only newer events; ResultClosesTheTurnState
    // uses this to discard the first batch.
    std::vector<std::string> out;
    while (auto ev = rx.try_receive()) out.push_back(describe(*ev));
    return out;
  }

  // Every line written to the program so far.
  std::vector<std::string> written() {
    // END goes through the same pipe after everything the driver wrote, so once it is the last
    // recorded line, all earlier ones have been recorded too. Without it, an empty file could mean
    // either that nothing was written or that cat was still behind.
    auto p = proc;
    h.run<int>([p]() -> Task<int> {
      co_await p->write_line("END");
      co_return 0;
    }, 0ms);
    // The recorder is a real process, so the wait is in real time: up to 30,000 polls with a 1 ms
    // pause, at least 30 seconds before giving up.
    for (int i = 0; i < 30'000; ++i) {
      auto l = lines_of(read_text(dir / "written"));
      if (!l.empty() && l.back() == "END") {
        // The marker of this call is the last line; the erase removes those left by earlier calls,
        // so written can be called more than once on the same Feed.
        l.pop_back();
        std::erase(l, "END");
        return l;
      }
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "the stand-in did not record the lines";
    return {};
  }
};

// One row of a table: lines go in, and both the events and the lines written back must match
// completely. A stray event or an unexpected answer fails the row just as a missing one does.
struct StreamCase {
  const char* name;
  std::vector<std::string> lines;
  std::vector<std::string> want;
  // The empty default is still compared, so a row that leaves it out asserts that the driver wrote
  // nothing to the program.
  std::vector<std::string> want_written = {};
  // Runs on the driver state before the first line, for rows that start in the middle of a turn.
  std::function<void(ClaudeState&)> setup = nullptr;
  AccessMode mode = AccessMode::Ask;
};

void run_cases(const std::vector<StreamCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own driver state and process, so block counters, open tools, pending
    // requests and counted costs cannot carry over from the row before.
    Feed f(c.mode);
    if (c.setup) c.setup(f.shared->state);
    f.feed(c.lines);
    EXPECT_EQ(f.events(), c.want);
    EXPECT_EQ(f.written(), c.want_written);
  }
}

// Puts the state where a sent user message leaves it: a turn is open but has not been announced,
// so the next init emits turn_started. Both interrupt flags are cleared, which is why callers that
// want them set must do so afterwards.
void after_send(ClaudeState& s) {
  s.turn_open = true;
  s.turn_started = false;
  s.interrupt_pending = false;
  s.interrupted = false;
}

// ---- dispatch, system messages and streamed text ------------------------------------------

TEST(ClaudeStreamFixtures, DispatchAndSystemMessages) {
  // The same init line is fed twice in several rows: the session event repeats, while turn_started
  // must appear once. In the rate limit row resetsAt is in seconds and is printed in milliseconds,
  // so 5 becomes 5000. The largest signed value saturates at 9223372036854775807 instead of
  // wrapping, and its negative counterpart at the minimum. 1.5 and the unsigned maximum are not
  // signed 64-bit integers, so the notice is sent without a time. A status of allowed, or no info
  // at all, sends nothing.
  const std::string init = R"({"type":"system","subtype":"init","session_id":"s1","model":"opus"})";
  run_cases({
      {"lines the driver does not handle",
       {R"({"type":"keep_alive"})", "[1,2]", "\"system\"", "null", R"({"type":7})", R"({"subtype":"init"})",
        R"({"type":"System","subtype":"init","session_id":"x"})", R"({"type":"system","subtype":"other"})",
        R"({"type":"system"})"},
       {}},
      {"init after a send starts the turn once", {init, init},
       {"session(s1,'opus')", "turn_started", "session(s1,'opus')"}, {}, after_send},
      {"init without a session id or model", {R"({"type":"system","subtype":"init","model":"m"})",
                                              R"({"type":"system","subtype":"init","session_id":"s2","model":5})"},
       {"turn_started", "session(s2,-)"}},
      {"an early interrupt is written right after init, once", {init, init},
       {"session(s1,'opus')", "turn_started", "session(s1,'opus')"},
       {R"({"request":{"subtype":"interrupt"},"request_id":"tw-1","type":"control_request"})"},
       [](ClaudeState& s) {
         // This comes first because it clears the two flags set next. The first init writes the
         // interrupt request and uses up the pending flag, so the second init writes nothing.
         after_send(s);
         s.interrupted = true;
         s.interrupt_pending = true;
       }},
      {"api retry with and without an error",
       {R"({"type":"system","subtype":"api_retry","error":"overloaded"})", R"({"type":"system","subtype":"api_retry"})",
        R"({"type":"system","subtype":"api_retry","error":3})"},
       {"notice(api_retry,'Retrying the API request overloaded',warning)",
        "notice(api_retry,'Retrying the API request',warning)", "notice(api_retry,'Retrying the API request',warning)"}},
      {"compaction", {R"({"type":"system","subtype":"compact_boundary","compact_metadata":{}})"},
       {"notice(compacted,'Conversation context was compacted',info)"}},
      {"rate limits",
       {R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","resetsAt":5}})",
        R"({"type":"rate_limit_event","rate_limit_info":{"status":"allowed","resetsAt":5}})",
        R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","resetsAt":1.5}})",
        R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected"}})",
        R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","resetsAt":9223372036854775807}})",
        R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","resetsAt":-9223372036854775807}})",
        R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","resetsAt":18446744073709551615}})",
        R"({"type":"rate_limit_event"})"},
       {"notice(rate_limited,'Usage limit reached; reset_at=5000',warning)",
        "notice(rate_limited,'Usage limit reached',warning)", "notice(rate_limited,'Usage limit reached',warning)",
        "notice(rate_limited,'Usage limit reached; reset_at=9223372036854775807',warning)",
        "notice(rate_limited,'Usage limit reached; reset_at=-9223372036854775808',warning)",
        "notice(rate_limited,'Usage limit reached',warning)"}},
  });
}

TEST(ClaudeStreamFixtures, StreamedText) {
  // Doubled braces are literal braces for fmt. The id given here becomes the first half of the key
  // of later deltas, until another main message start replaces it.
  auto start = [](const char* id) {
    return fmt::format(R"({{"type":"stream_event","parent_tool_use_id":null,"event":{{"type":"message_start","message":{{"id":"{}"}}}}}})", id);
  };
  // The body is spliced in as raw JSON members. parent_tool_use_id is left out completely, so
  // these rows also show that a missing parent counts as the main conversation, just like the null
  // in start.
  auto delta = [](const char* body) {
    return fmt::format(R"({{"type":"stream_event","event":{{"type":"content_block_delta",{}}}}})", body);
  };
  // A delta key is the current message id plus the index from the line: index 2 under m1 gives
  // m1:2, and a following index 0 gives m1:0, so the number is read and not counted. An index of
  // -1 or 1.5 falls back to 0. In the last row the sub-agent's message start must not replace m4,
  // otherwise the final delta would carry the key sub:0.
  run_cases({
      {"text and thinking deltas carry the block number",
       {start("m1"), delta(R"("index":2,"delta":{"type":"text_delta","text":"Hi"})"),
        delta(R"("index":0,"delta":{"type":"thinking_delta","thinking":"hmm"})")},
       {"delta(m1:2,'Hi',text)", "delta(m1:0,'hmm',thinking)"}},
      {"a delta before any message start is dropped", {delta(R"("index":0,"delta":{"type":"text_delta","text":"x"})")},
       {}},
      {"a message start without an id stops deltas",
       {start("m1"), R"({"type":"stream_event","event":{"type":"message_start","message":{}}})",
        delta(R"("index":0,"delta":{"type":"text_delta","text":"x"})")},
       {}},
      {"a missing or odd index counts as 0",
       {start("m2"), delta(R"("delta":{"type":"text_delta","text":"a"})"),
        delta(R"("index":-1,"delta":{"type":"text_delta","text":"b"})"),
        delta(R"("index":1.5,"delta":{"type":"text_delta","text":"c"})")},
       {"delta(m2:0,'a',text)", "delta(m2:0,'b',text)", "delta(m2:0,'c',text)"}},
      {"tool input deltas and missing texts send nothing",
       {start("m3"), delta(R"("index":1,"delta":{"type":"input_json_delta","partial_json":"{"})"),
        delta(R"("index":1,"delta":{"type":"text_delta"})"),
        R"({"type":"stream_event","event":{"type":"content_block_start","index":0}})"},
       {}},
      {"partial output of a sub-agent is not streamed",
       {start("m4"),
        R"({"type":"stream_event","parent_tool_use_id":"call-9","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"sub"}}})",
        R"({"type":"stream_event","parent_tool_use_id":"call-9","event":{"type":"message_start","message":{"id":"sub"}}})",
        delta(R"("index":0,"delta":{"type":"text_delta","text":"main"})")},
       {"delta(m4:0,'main',text)"}},
  });
}

// ---- complete messages, tools, results and to-dos ------------------------------------------------

TEST(ClaudeStreamFixtures, AssistantBlocksToolsAndResults) {
  // The block text goes into the content array as it stands, so one argument may hold several
  // elements separated by commas. A null parent becomes JSON null, which marks the main
  // conversation.
  auto assistant = [](const char* id, const char* block, const char* parent = nullptr) {
    return fmt::format(R"({{"type":"assistant","parent_tool_use_id":{},"message":{{"id":"{}","content":[{}]}}}})",
                       parent ? fmt::format("\"{}\"", parent) : "null", id, block);
  };
  // rest is either empty or starts with its own comma, because it is appended directly after the
  // tool_use_id member.
  auto result = [](const char* call, const char* rest) {
    return fmt::format(R"({{"type":"user","message":{{"role":"user","content":[{{"type":"tool_result","tool_use_id":"{}"{}}}]}}}})",
                       call, rest);
  };
  // Results in the rows below use the id c1 to close this call and take over its shell detail.
  const char* bash = R"({"type":"tool_use","id":"c1","name":"Bash","input":{"command":"ls -l"}})";
  run_cases({
      {"one message printed as three lines numbers its blocks",
       {assistant("m1", R"({"type":"thinking","thinking":"plan"})"), assistant("m1", R"({"type":"text","text":"Hello"})"),
        assistant("m1", bash)},
       {"done(m1:0,'plan',thinking)", "done(m1:1,'Hello',text)", "tool(c1,Bash,shell,parent=-)"}},
      {"every element takes a number, whatever its type",
       {assistant("m2", R"(7,{"type":"image"},{"type":"text","text":"x"},{"text":"no type"},{"type":"text"})")},
       {"done(m2:2,'x',text)", "done(m2:4,-,text)"}},
      {"empty thinking is absent, empty text stays",
       {assistant("m3", R"({"type":"thinking","thinking":""},{"type":"text","text":""})")},
       {"done(m3:0,-,thinking)", "done(m3:1,'',text)"}},
      {"a sub-agent's text is not shown but its tools start under the parent",
       {assistant("m4", R"({"type":"text","text":"inner"},{"type":"tool_use","id":"c2","name":"Read","input":{"file_path":"/a"}})",
                  "task-1")},
       {"tool(c2,Read,read,parent='task-1')"}},
      {"content that is not a list", {R"({"type":"assistant","message":{"id":"m5","content":"text"}})",
                                       R"({"type":"assistant"})"},
       {}},
      {"a result closes the tool with its detail",
       {assistant("m1", bash), result("c1", R"(,"content":"total 0")")},
       {"tool(c1,Bash,shell,parent=-)", "finished(c1,out='total 0',err=-,detail=shell,completed)"}},
      {"an error result carries its text twice; a string true is not an error",
       {assistant("m1", bash), result("c1", R"(,"is_error":true,"content":[{"type":"text","text":"E"}])"),
        result("c1", R"(,"is_error":"true","content":"F")")},
       {"tool(c1,Bash,shell,parent=-)", "finished(c1,out='E',err='E',detail=shell,failed)",
        "finished(c1,out='F',err=-,detail=-,completed)"}},
      {"a result for an unknown call and one without content",
       {result("zz", R"(,"content":"x")"), result("", "")},
       {"finished(zz,out='x',err=-,detail=-,completed)", "finished(,out=-,err=-,detail=-,completed)"}},
      {"other content elements are passed over",
       {R"({"type":"user","message":{"content":[{"type":"text","text":"hi"},3,{"type":"tool_result","tool_use_id":"q"}]}})",
        R"({"type":"user","message":{"content":"plain"}})"},
       {"finished(q,out=-,err=-,detail=-,completed)"}},
      {"TodoWrite sends the list and never a tool; its result sends nothing",
       {assistant("m6", R"({"type":"tool_use","id":"t1","name":"TodoWrite","input":{"todos":[{"content":"a","status":"completed"},{"content":"b","status":"in_progress"}]}})"),
        result("t1", R"(,"content":"ok")"),
        assistant("m6", R"({"type":"tool_use","id":"t2","name":"TodoWrite","input":{"todos":"x"}})"),
        result("t2", R"(,"content":"ok")")},
       {"todos(a:completed,b:in_progress)"}},
  });
}

// ---- control messages, permissions and questions ---------------------------------------------------

TEST(ClaudeStreamFixtures, ControlRequestsAndPermissions) {
  // input is spliced in as raw JSON and must be a complete value, for example an object with a
  // command.
  auto can_use = [](const char* id, const char* tool, const char* input) {
    return fmt::format(R"({{"type":"control_request","request_id":"{}","request":{{"subtype":"can_use_tool","tool_name":"{}","input":{}}}}})",
                       id, tool, input);
  };
  // Two questions, of which only the first has options, so the expected count is 2.
  const char* questions =
      R"({"questions":[{"question":"Which?","header":"Pick","multiSelect":true,"options":[{"label":"a","description":"first"},{"label":"b"}]},{"question":"Why?"}]})";
  // An unsupported request still gets an error answer, with ? as its name when there is no subtype
  // and an empty id when it has none. In Full mode the answer repeats the input as updatedInput,
  // or null if the request had none. A cancel emits resolved only if the id is still pending, so
  // repeating it does nothing. When p1 is asked twice, the second entry replaces the first and a
  // single cancel clears it.
  run_cases({
      {"hook callbacks succeed, other requests are refused by name",
       {R"({"type":"control_request","request_id":"h1","request":{"subtype":"hook_callback","callback_id":"x"}})",
        R"({"type":"control_request","request_id":"h2","request":{"subtype":"mcp_message"}})",
        R"({"type":"control_request","request_id":"h3","request":{}})", R"({"type":"control_request"})"},
       {},
       {R"({"response":{"request_id":"h1","response":{},"subtype":"success"},"type":"control_response"})",
        R"({"response":{"error":"unsupported control request: mcp_message","request_id":"h2","subtype":"error"},"type":"control_response"})",
        R"({"response":{"error":"unsupported control request: ?","request_id":"h3","subtype":"error"},"type":"control_response"})",
        R"({"response":{"error":"unsupported control request: ?","request_id":"","subtype":"error"},"type":"control_response"})"}},
      {"tool, plan and question requests are asked in ask mode",
       {can_use("p1", "Bash", R"({"command":"rm -rf build"})"), can_use("p2", "ExitPlanMode", R"({"plan":"do it"})"),
        can_use("p3", "AskUserQuestion", questions), can_use("p4", "AskUserQuestion", R"({"questions":{}})"),
        can_use("p5", "mcp__computer__click", R"({"x":1})"), can_use("p6", "Read", R"({"file_path":"/etc/hosts"})")},
       {"permission(p1,tool,Bash,'rm -rf build',q=0)", "permission(p2,plan,ExitPlanMode,'ExitPlanMode',q=0)",
        "permission(p3,question,AskUserQuestion,'AskUserQuestion',q=2)",
        "permission(p4,question,AskUserQuestion,'AskUserQuestion',q=0)",
        "permission(p5,tool,mcp__computer__click,'computer · click',q=0)",
        "permission(p6,tool,Read,'/etc/hosts',q=0)"}},
      {"full mode allows tools at once but still asks plans and questions",
       {can_use("p1", "Bash", R"({"command":"ls"})"), can_use("p2", "ExitPlanMode", R"({"plan":"x"})"),
        can_use("p3", "AskUserQuestion", R"({"questions":[]})"),
        R"({"type":"control_request","request_id":"p4","request":{"subtype":"can_use_tool","tool_name":"Write"}})"},
       {"permission(p2,plan,ExitPlanMode,'ExitPlanMode',q=0)",
        "permission(p3,question,AskUserQuestion,'AskUserQuestion',q=0)"},
       {R"({"response":{"request_id":"p1","response":{"behavior":"allow","updatedInput":{"command":"ls"}},"subtype":"success"},"type":"control_response"})",
        R"({"response":{"request_id":"p4","response":{"behavior":"allow","updatedInput":null},"subtype":"success"},"type":"control_response"})"},
       nullptr, AccessMode::Full},
      {"auto mode still asks for tools", {can_use("p1", "Bash", R"({"command":"ls"})")},
       {"permission(p1,tool,Bash,'ls',q=0)"}, {}, nullptr, AccessMode::Auto},
      {"the program withdraws a request once",
       {can_use("p1", "Bash", R"({"command":"ls"})"),
        R"({"type":"control_cancel_request","request_id":"p1"})", R"({"type":"control_cancel_request","request_id":"p1"})",
        R"({"type":"control_cancel_request","request_id":5})", R"({"type":"control_cancel_request","request_id":"nope"})"},
       {"permission(p1,tool,Bash,'ls',q=0)", "resolved(p1)"}},
      {"a repeated id replaces the entry and asks again",
       {can_use("p1", "Bash", R"({"command":"a"})"), can_use("p1", "Bash", R"({"command":"b"})"),
        R"({"type":"control_cancel_request","request_id":"p1"})"},
       {"permission(p1,tool,Bash,'a',q=0)", "permission(p1,tool,Bash,'b',q=0)", "resolved(p1)"}},
      {"control answers reach no waiter without harm",
       {R"({"type":"control_response","response":{"subtype":"success","request_id":"tw-9"}})"}, {}},
  });
}

TEST(ClaudeStreamFixtures, PendingEntriesAndPermissionItems) {
  // Looks at what the event texts leave out: the stored input, suggestions and kind of each
  // pending request, and the full question structure.
  Feed f;
  // Five requests: a list of suggestions, null suggestions, none, one with neither id nor input,
  // and a question request with malformed parts.
  f.feed({R"({"type":"control_request","request_id":"a","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"ls"},"permission_suggestions":[{"type":"addRules"}]}})",
          R"({"type":"control_request","request_id":"b","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"ls"},"permission_suggestions":null}})",
          R"({"type":"control_request","request_id":"c","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"ls"}}})",
          R"({"type":"control_request","request":{"subtype":"can_use_tool"}})",
          R"({"type":"control_request","request_id":"q","request":{"subtype":"can_use_tool","tool_name":"AskUserQuestion","input":{"questions":[{"question":"Which?","header":"Pick","multiSelect":true,"options":[{"label":"a","description":"first"},"bare"]},"bare",{"question":1,"header":2,"multiSelect":"true","options":{}}]}}})"});
  {
    std::lock_guard lock(f.shared->permissions_mu);
    auto& p = f.shared->pending_permissions;
    // The size is checked first, and fatally, because indexing the map below would insert a
    // default entry for a missing key and hide the gap.
    ASSERT_EQ(p.size(), 5u);
    EXPECT_EQ(p["a"].suggestions, Value::parse(R"([{"type":"addRules"}])"));
    // An explicit null counts as absent, so b and c end up equal here.
    EXPECT_EQ(p["b"].suggestions, std::nullopt);
    EXPECT_EQ(p["c"].suggestions, std::nullopt);
    EXPECT_EQ(p["c"].input, Value::parse(R"({"command":"ls"})"));
    EXPECT_EQ(p["c"].kind, PermissionKind::Tool);
    // A request without an id is kept under the empty key, and its missing input is stored as JSON
    // null.
    EXPECT_EQ(p[""].input, Value(nullptr));
    EXPECT_EQ(p["q"].kind, PermissionKind::Question);
  }
  std::vector<PermissionItem> items;
  // Other kinds of event are skipped, so the index in items is the position among the permission
  // requests only.
  while (auto ev = f.rx.try_receive()) {
    if (auto* p = ev->get_if<ProviderEvent::Permission>()) items.push_back(p->item);
  }
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0].detail, claude_detail("Bash", Value::parse(R"({"command":"ls"})")));
  EXPECT_EQ(items[0].input, Value::parse(R"({"command":"ls"})"));
  // A new item arrives without any of these three set.
  EXPECT_FALSE(items[0].digest || items[0].human || items[0].resolution);
  EXPECT_EQ(items[3].request_id, "");
  EXPECT_EQ(items[3].kind, PermissionKind::Tool);
  EXPECT_EQ(items[3].title, "");
  // Malformed parts fall back one by one and do not reject the request. The option given as a bare
  // string gets an empty label and no description, and the bare question becomes an empty one. In
  // the third question the numeric text and header, the object in place of options and the string
  // "true" are all discarded, which leaves the same empty question with multi-select off.
  const std::vector<Question> want = {
      Question{"Which?", "Pick", {QuestionOption{"a", "first"}, QuestionOption{"", std::nullopt}}, true},
      Question{"", std::nullopt, {}, false},
      Question{"", std::nullopt, {}, false},
  };
  EXPECT_EQ(items[4].questions, want);
}

TEST(ClaudeStreamFixtures, PermissionTitles) {
  using D = ToolDetail;
  struct Case {
    D detail;
    const char* want;
  };
  // A detail with one telling text gives that text as the title, and an MCP call joins server and
  // tool with a middle dot. Sub-agent, plan and other details fall back to the tool name passed
  // in, here Tool.
  const std::vector<Case> cases = {
      {D::Shell{"make -j2", "build", std::nullopt}, "make -j2"},
      {D::Read{"/a"}, "/a"},
      {D::Edit{"/b", std::nullopt}, "/b"},
      {D::Write{"/c", std::nullopt}, "/c"},
      {D::Search{"TODO", "Grep"}, "TODO"},
      {D::Fetch{"https://x.test"}, "https://x.test"},
      {D::Mcp{"computer", "click", std::nullopt}, "computer \u00b7 click"},
      {D::SubAgent{"look", std::nullopt}, "Tool"},
      {D::Plan{"p"}, "Tool"},
      {D::Other{}, "Tool"},
  };
  for (const auto& c : cases) EXPECT_EQ(permission_title("Tool", c.detail), c.want) << c.detail.tag();
}

// ---- background tasks ---------------------------------------------------------------------------------

TEST(ClaudeStreamFixtures, BackgroundTasks) {
  const std::string bash =
      R"({"type":"assistant","message":{"id":"m1","content":[{"type":"tool_use","id":"c1","name":"Bash","input":{"command":"sleep 100","run_in_background":true}}]}})";
  const std::string read =
      R"({"type":"assistant","message":{"id":"m2","content":[{"type":"tool_use","id":"c2","name":"Read","input":{"file_path":"/x"}}]}})";
  // The path contains a dot itself, so the extraction must end at the dot followed by a space and
  // not at the one in 1.output.
  const std::string started_note =
      "Command running in background with ID: b1. Output is being written to: /tmp/t/1.output. You will be told.";
  // The first row lists nine entries and keeps six: one without an id, one with a numeric id and a
  // bare string are dropped, while a missing type becomes other. A missing list is treated as
  // empty. A task start links the task to its tool call, so the call's result can later report the
  // output file, and that update is sent before the tool finishes. In the row with b9 the id comes
  // from the result itself, without any earlier start. Once a task has ended the link is gone, so
  // a late result sends only finished.
  run_cases({
      {"the task list is passed on whole",
       {R"({"type":"system","subtype":"background_tasks_changed","tasks":[{"task_id":"a","task_type":"local_bash","description":"build"},{"task_id":"b","task_type":"monitor_logs"},{"task_id":"c","task_type":"local_agent"},{"task_id":"d","task_type":"nightly_workflow_run"},{"task_id":"e","task_type":"remote_agent_x"},{"task_id":"f"},{"task_type":"local_bash"},{"task_id":3},"x"]})",
        R"({"type":"system","subtype":"background_tasks_changed","tasks":[]})",
        R"({"type":"system","subtype":"background_tasks_changed"})"},
       {"tasks(a:shell:'build',b:monitor:'',c:agent:'',d:workflow:'',e:other:'',f:other:'')", "tasks()", "tasks()"}},
      {"a task start names the open shell call's command",
       {bash, R"({"type":"system","subtype":"task_started","task_id":"b1","tool_use_id":"c1"})", read,
        R"({"type":"system","subtype":"task_started","task_id":"b2","tool_use_id":"c2"})",
        R"({"type":"system","subtype":"task_started","task_id":"b3","tool_use_id":"gone"})",
        R"({"type":"system","subtype":"task_started","task_id":"b4"})"},
       {"tool(c1,Bash,shell,parent=-)", "bg_updated(b1,cmd='sleep 100',file=-)", "tool(c2,Read,read,parent=-)",
        "bg_updated(b2,cmd=-,file=-)", "bg_updated(b3,cmd=-,file=-)"}},
      {"task ends",
       {R"({"type":"system","subtype":"task_notification","task_id":"b1"})",
        R"({"type":"system","subtype":"task_notification","task_id":"b2","status":"failed","summary":"exit 1","output_file":""})",
        R"({"type":"system","subtype":"task_notification","task_id":"b3","status":"stopped","output_file":"/tmp/o"})",
        R"({"type":"system","subtype":"task_notification","status":"failed"})"},
       {"bg_finished(b1,completed,'',file=-)", "bg_finished(b2,failed,'exit 1',file=-)",
        "bg_finished(b3,stopped,'',file='/tmp/o')"}},
      {"the result of a linked call reports the output file first",
       {bash, R"({"type":"system","subtype":"task_started","task_id":"b1","tool_use_id":"c1"})",
        R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"c1","content":")" + started_note + R"("}]}})"},
       {"tool(c1,Bash,shell,parent=-)", "bg_updated(b1,cmd='sleep 100',file=-)",
        "bg_updated(b1,cmd='sleep 100',file='/tmp/t/1.output')",
        "finished(c1,out='" + started_note + "',err=-,detail=shell,completed)"}},
      {"the program's own task id wins; unlinked calls send only the result",
       {bash,
        R"({"type":"user","tool_use_result":{"backgroundTaskId":"b9"},"message":{"content":[{"type":"tool_result","tool_use_id":"c1","content":"started"}]}})",
        read, R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"c2","content":"data"}]}})"},
       {"tool(c1,Bash,shell,parent=-)", "bg_updated(b9,cmd='sleep 100',file=-)",
        "finished(c1,out='started',err=-,detail=shell,completed)", "tool(c2,Read,read,parent=-)",
        "finished(c2,out='data',err=-,detail=read,completed)"}},
      {"a finished task no longer links its call",
       {bash, R"({"type":"system","subtype":"task_started","task_id":"b1","tool_use_id":"c1"})",
        R"({"type":"system","subtype":"task_notification","task_id":"b1"})",
        R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"c1","content":"late"}]}})"},
       {"tool(c1,Bash,shell,parent=-)", "bg_updated(b1,cmd='sleep 100',file=-)", "bg_finished(b1,completed,'',file=-)",
        "finished(c1,out='late',err=-,detail=shell,completed)"}},
  });
}

TEST(ClaudeStreamFixtures, BackgroundHelpers) {
  struct PathCase {
    const char* text;
    std::optional<std::string> want;
  };
  // The last occurrence of the phrase wins, hence /second. The path ends at a line break or at a
  // dot followed by a space, and trailing dots, spaces and carriage returns are removed. If
  // nothing remains there is no path, so callers never receive an empty one.
  const std::vector<PathCase> paths = {
      {"Output is being written to: /tmp/t/1.output. You will be notified", "/tmp/t/1.output"},
      {"Output is being written to: /tmp/a.log\nmore text", "/tmp/a.log"},
      {"Output is being written to: /tmp/a.log\r\nmore", "/tmp/a.log"},
      {"Output is being written to: /tmp/a.log...", "/tmp/a.log"},
      {"Output is being written to: /a. To check it, read it", "/a"},
      {"Output is being written to: /first. Output is being written to: /second", "/second"},
      {"Output is being written to: ", std::nullopt},
      {"Output is being written to:    . ", std::nullopt},
      {"Output is being written to: \nnext", std::nullopt},
      {"no path here", std::nullopt},
      {"", std::nullopt},
      {"Output is being written to:  /spaced  ", "/spaced"},
  };
  for (const auto& c : paths) EXPECT_EQ(background_output_path(c.text), c.want) << c.text;

  // local_bash must match exactly, as local_bash_x gives other, while monitor_logs still counts as
  // a monitor and a workflow is recognised in the middle of a name. Case matters: Monitor is
  // other.
  const std::vector<std::pair<const char*, const char*>> kinds = {
      {"local_bash", "shell"},           {"local_command", "shell"},    {"monitor", "monitor"},
      {"monitor_logs", "monitor"},       {"in_process_teammate", "agent"}, {"remote_agent", "agent"},
      {"local_agent", "agent"},          {"remote_agent_x", "other"},  {"nightly_workflow_run", "workflow"},
      {"local_bash_x", "other"},         {"", "other"},                {"Monitor", "other"},
  };
  for (const auto& [type, kind] : kinds) EXPECT_EQ(background_kind(type), kind) << type;

  // Only a shell detail has a command; another detail and no detail at all both give an empty
  // result, which is how an update for a Read call ends up with cmd=-.
  EXPECT_EQ(shell_command(ToolDetail(ToolDetail::Shell{"ls", std::nullopt, std::nullopt})), "ls");
  EXPECT_EQ(shell_command(ToolDetail(ToolDetail::Read{"/x"})), std::nullopt);
  EXPECT_EQ(shell_command(std::nullopt), std::nullopt);
}

// ---- turn results ---------------------------------------------------------------------------------------

TEST(ClaudeStreamFixtures, TurnResults) {
  // The percent sign marks where the request id goes. Plain replacement avoids doubling all the
  // braces, as fmt would require.
  const std::string can_use =
      R"({"type":"control_request","request_id":"%","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"ls"}}})";
  auto ask = [&](const char* id) {
    std::string s = can_use;
    // s is a fresh copy for each call, so the template keeps its marker for the next id.
    s.replace(s.find('%'), 1, id);
    return s;
  };
  // A turn that is under way and was interrupted by the user. after_send runs first because it
  // would clear the flags set here.
  auto interrupted = [](ClaudeState& s) {
    after_send(s);
    s.turn_started = true;
    s.interrupted = true;
  };
  // With no earlier total counted, the 0.25 is both the new total and the cost of this turn.
  const std::string success =
      R"({"type":"result","subtype":"success","uuid":"u1","total_cost_usd":0.25,"duration_ms":1200,"usage":{"input_tokens":10,"output_tokens":20,"cache_read_input_tokens":30,"cache_creation_input_tokens":40}})";
  // A result first reports the cost baseline, then withdraws the pending requests, then ends the
  // turn, and rows depend on that order. The second copy of a result sends nothing at all, not
  // even an ended event. The error text comes from the errors list if there is one, even an empty
  // one, which gives ''; otherwise from a string subtype such as error_max_turns, and finally from
  // the words turn failed. An interrupted turn drops its error text. Results without a total cost
  // still add their key, so the count climbs from 1 to 5 in the errors row.
  run_cases({
      {"success with counts and cost", {success},
       {"cost(total=0.25,results=1)", "ended(completed,err=-,dur=1200,in=10,out=20,cr=30,cw=40,cost=0.25)"}, {},
       after_send},
      {"the same result twice counts once", {success, success},
       {"cost(total=0.25,results=1)", "ended(completed,err=-,dur=1200,in=10,out=20,cr=30,cw=40,cost=0.25)"}},
      {"an error flag overrides success",
       {R"({"type":"result","subtype":"success","is_error":true,"result":"API Error: 500","uuid":"u2"})"},
       {"cost(total=-,results=1)", "ended(failed,err='API Error: 500',dur=-,in=-,out=-,cr=-,cw=-,cost=-)"}},
      {"an interrupted turn is interrupted, whatever the error",
       {R"({"type":"result","subtype":"error_during_execution","is_error":true,"result":"aborted","uuid":"u3"})"},
       {"cost(total=-,results=1)", "ended(interrupted,err=-,dur=-,in=-,out=-,cr=-,cw=-,cost=-)"}, {}, interrupted},
      {"errors are joined, non-strings skipped",
       {R"({"type":"result","subtype":"error_max_turns","errors":["a","b",3],"uuid":"u4"})",
        R"({"type":"result","subtype":"error_max_turns","errors":[],"uuid":"u5"})",
        R"({"type":"result","subtype":"error_max_turns","errors":"x","uuid":"u6"})",
        R"({"type":"result","uuid":"u7"})", R"({"type":"result","subtype":7,"is_error":"true","uuid":"u8"})"},
       {"cost(total=-,results=1)", "ended(failed,err='a; b',dur=-,in=-,out=-,cr=-,cw=-,cost=-)",
        "cost(total=-,results=2)", "ended(failed,err='',dur=-,in=-,out=-,cr=-,cw=-,cost=-)",
        "cost(total=-,results=3)", "ended(failed,err='error_max_turns',dur=-,in=-,out=-,cr=-,cw=-,cost=-)",
        "cost(total=-,results=4)", "ended(failed,err='turn failed',dur=-,in=-,out=-,cr=-,cw=-,cost=-)",
        "cost(total=-,results=5)", "ended(failed,err='turn failed',dur=-,in=-,out=-,cr=-,cw=-,cost=-)"}},
      {"odd counts are absent",
       {R"({"type":"result","subtype":"success","duration_ms":1.5,"usage":{"input_tokens":-1,"output_tokens":2},"uuid":"u9"})",
        R"({"type":"result","subtype":"success","usage":"lots","uuid":"u10"})"},
       {"cost(total=-,results=1)", "ended(completed,err=-,dur=-,in=-,out=2,cr=-,cw=-,cost=-)",
        "cost(total=-,results=2)", "ended(completed,err=-,dur=-,in=-,out=-,cr=-,cw=-,cost=-)"}},
      {"pending requests are withdrawn between the cost and the end",
       {ask("p1"), ask("p2"), R"({"type":"result","subtype":"success","uuid":"u11"})"},
       {"permission(p1,tool,Bash,'ls',q=0)", "permission(p2,tool,Bash,'ls',q=0)", "cost(total=-,results=1)",
        "resolved(p1)", "resolved(p2)", "ended(completed,err=-,dur=-,in=-,out=-,cr=-,cw=-,cost=-)"}},
      {"a version requirement becomes the update instruction",
       {R"({"type":"result","subtype":"success","is_error":true,"result":"API Error: claude-x requires Claude Code version 2.3.0 or newer is required","uuid":"u12"})"},
       {"cost(total=-,results=1)",
        "ended(failed,err='Bu model Claude Code 2.3.0 veya üstünü istiyor. Bilgisayarda `claude update` çalıştır.',dur=-,in=-,out=-,cr=-,cw=-,cost=-)"}},
  });
}

TEST(ClaudeStreamFixtures, ResultClosesTheTurnState) {
  Feed f;
  {
    // This block releases the lock before feed runs, since handling the lines works on the same
    // state.
    std::lock_guard lock(f.shared->state_mu);
    after_send(f.shared->state);
    // All four turn flags except turn_started are now set, so the check after the result can show
    // that each one was really cleared.
    f.shared->state.interrupt_pending = true;
    f.shared->state.interrupted = true;
  }
  // Kept in a variable because the same line is fed again later; its uuid r1 is what identifies
  // the copy.
  const std::string result = R"({"type":"result","subtype":"success","uuid":"r1","session_id":"s"})";
  // The two lines of m1 leave a block counter behind and a Bash call that never gets a result, so
  // clearing the one and keeping the other can be told apart.
  f.feed({R"({"type":"assistant","message":{"id":"m1","content":[{"type":"text","text":"a"}]}})",
          R"({"type":"assistant","message":{"id":"m1","content":[{"type":"tool_use","id":"c1","name":"Bash","input":{"command":"x"}}]}})",
          result});
  {
    std::lock_guard lock(f.shared->state_mu);
    const auto& s = f.shared->state;
    EXPECT_FALSE(s.turn_open || s.turn_started || s.interrupt_pending || s.interrupted);
    // Numbering restarts with the next turn, so counters of finished messages do not pile up.
    EXPECT_TRUE(s.block_counters.empty());
    EXPECT_EQ(s.open_tools.size(), 1u);  // tools whose result never came stay known
    ASSERT_TRUE(s.cost);
    EXPECT_EQ(s.cost->results.size(), 1u);
  }
  // A copy printed again changes nothing, even with a turn open.
  {
    // Sets up the next turn as if it were already running when the old result is printed again.
    std::lock_guard lock(f.shared->state_mu);
    after_send(f.shared->state);
    f.shared->state.turn_started = true;
  }
  // Discards the events of the first feed; otherwise the emptiness check below would see them.
  f.events();
  // r1 is already among the counted keys, so the line is dropped before it can end the turn that
  // is now open.
  f.feed({result});
  EXPECT_TRUE(f.events().empty());
  std::lock_guard lock(f.shared->state_mu);
  EXPECT_TRUE(f.shared->state.turn_open && f.shared->state.turn_started);
}

TEST(ClaudeStreamFixtures, Explain) {
  // The braces receive the version found in the message; old is the wording used when no version
  // can be found.
  const std::string newer = "Bu model Claude Code {} veya üstünü istiyor. Bilgisayarda `claude update` çalıştır.";
  const std::string old = "Claude Code bu model için eski. Bilgisayarda `claude update` çalıştır.";
  // fmt checks format strings at compile time, so one held in a variable must be marked with
  // fmt::runtime.
  auto with = [&](const char* v) { return fmt::format(fmt::runtime(newer), v); };
  // Only a text containing "or newer is required" is rewritten. The version is the word after
  // "version" and must start with a digit, so "version notes: version 4" skips the first hit and
  // gives 4, while x1 and abc give the wording without a number. The 9.9 does not count because it
  // does not follow "version". The word runs to the next white space, which is why "7.1.2," keeps
  // its comma.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain failure", "plain failure"},
      {"version 2.0.0 but nothing more", "version 2.0.0 but nothing more"},
      {"This model needs version 2.1.0 or newer is required", with("2.1.0")},
      {"Claude Code version 1.2 or newer is required", with("1.2")},
      {"version   3.0-beta\tor newer is required", with("3.0-beta")},
      {"or newer is required for version ", old},
      {"or newer is required; version x1 version abc", old},
      {"9.9 or newer is required, see version notes", old},
      {"version notes: version 4 or newer is required", with("4")},
      {"version 7.1.2, or newer is required", with("7.1.2,")},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(explain(in), want) << in;
  // The exact bytes of both instructions.
  EXPECT_EQ(explain("version 1 or newer is required"),
            "Bu model Claude Code 1 veya \xC3\xBCst\xC3\xBCn\xC3\xBC istiyor. Bilgisayarda `claude update` "
            "\xC3\xA7" "al\xC4\xB1\xC5\x9Ft\xC4\xB1r.");
  EXPECT_EQ(explain("or newer is required"),
            "Claude Code bu model i\xC3\xA7in eski. Bilgisayarda `claude update` \xC3\xA7" "al\xC4\xB1\xC5\x9Ft\xC4\xB1r.");
}


// ---- a whole turn with a scripted stand-in --------------------------------------------------------------

// The scripted stand-in: it answers the initialize request, prints
// turn1.jsonl for the user message and turn2.jsonl for the answer to the
// permission request; "SID" in them stands for the session id it was started
// with. It records every input line in "in".
std::string scripted_turn() {
  using tw_agent_test::shell;
  // The first argument is a piece of text that identifies the input line and the second is the
  // command run for it. $sid and $d must already be set when these commands run. sed inserts the
  // session id at print time, since it is not known when the fixtures are written.
  return tw_agent_test::kInitOk + shell(R"("type":"user")", R"(sed "s/SID/$sid/g" "$d/turn1.jsonl")") +
         shell(R"("request_id":"perm-1")", R"(sed "s/SID/$sid/g" "$d/turn2.jsonl")");
}

// The actor's side of a turn: events until one that `stop` names.
Task<void> collect_until(EventReceiver* rx, std::vector<std::string>* out, std::string stop) {
  // The stop event itself is recorded before the loop ends, so it belongs to the expected
  // sequence. The loop also ends when the channel has nothing more to give.
  while (auto ev = co_await rx->receive()) {
    out->push_back(describe(*ev));
    if (out->back().rfind(stop, 0) == 0) break;
  }
}

// The same, given up (as a failure) after two minutes of virtual time.
Task<void> collect(EventReceiver* rx, std::vector<std::string>* out, std::string stop) {
  // The limit turns a missing event into a test failure that names the awaited prefix, instead of
  // a run that hangs. stop is taken by value so that it stays valid while the coroutine is
  // suspended.
  bool done = co_await within(std::chrono::minutes(2), collect_until(rx, out, stop));
  if (!done) ADD_FAILURE() << "no event starting with " << stop;
}

// The driver's own steps for a user message and for the owner's allow answer.
Task<void> send_message(ClaudeDriver d, std::string text) {
  // Parameters are held by value because the coroutine can suspend, and a reference to a temporary
  // of the caller could dangle by then.
  TurnInput in{std::move(text), {}};
  co_await d.send(std::move(in));
}

Task<void> allow(ClaudeDriver d, std::string request_id) {
  // No tool input is given here; the driver takes the one it stored with the pending request and
  // sends it back as updatedInput, as the last recorded input line in the scripted test shows.
  PermissionDecision decision = tw_protocol::timeline::DecisionAllow{false};
  co_await d.respond(std::move(request_id), std::move(decision));
}

TEST(ClaudeStreamWholeTurn, ScriptedProgramRunsAWholeTurn) {
  Harness h;
  tw::TempDir dir{"tw-claude-turn"};
  fs::path program = dir / "claude";
  // The script has to exist before ClaudeDriver::start launches it; the two fixture files are read
  // only when the matching input line arrives.
  tw_agent_test::install_fake_claude(program, scripted_turn());
  // Ends with the permission request, so the program prints nothing further until the answer
  // comes. If the driver failed to write that answer, the wait for ended( would time out.
  tw::write_file_atomic(dir / "turn1.jsonl",
                        R"({"type":"system","subtype":"init","session_id":"SID","model":"claude-test","tools":["Bash"]}
{"type":"stream_event","parent_tool_use_id":null,"event":{"type":"message_start","message":{"id":"m1"}}}
{"type":"stream_event","parent_tool_use_id":null,"event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Let me "}}}
{"type":"stream_event","parent_tool_use_id":null,"event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"look."}}}
{"type":"assistant","parent_tool_use_id":null,"message":{"id":"m1","content":[{"type":"text","text":"Let me look."}]}}
{"type":"assistant","parent_tool_use_id":null,"message":{"id":"m1","content":[{"type":"tool_use","id":"c1","name":"Bash","input":{"command":"ls"}}]}}
{"type":"control_request","request_id":"perm-1","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"ls"}}}
)");
  // Starts with the result of the Bash call that was just allowed and ends with the turn's result,
  // whose counts appear in the final ended event.
  tw::write_file_atomic(dir / "turn2.jsonl",
                        R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"file.txt","is_error":false}]}}
{"type":"stream_event","parent_tool_use_id":null,"event":{"type":"message_start","message":{"id":"m2"}}}
{"type":"stream_event","parent_tool_use_id":null,"event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"One file."}}}
{"type":"assistant","parent_tool_use_id":null,"message":{"id":"m2","content":[{"type":"text","text":"One file."}]}}
{"type":"result","subtype":"success","is_error":false,"duration_ms":42,"session_id":"SID","uuid":"r-1","total_cost_usd":0.5,"usage":{"input_tokens":7,"output_tokens":3}}
)");
  StartOptions o;
  o.provider = Provider::claude();
  o.program = program;
  o.cwd = dir.path();
  o.env = {{"PATH", "/usr/bin:/bin"}};
  o.mode = AccessMode::Ask;
  auto [tx, rx] = make_event_channel(h.rt.executor());
  std::vector<std::string> events;
  std::string sid;
  // This value and the one below are the opposite of what is expected, so the checks after the run
  // fail if the coroutine never gets to set them.
  size_t pending_after_answer = 99;
  bool turn_open_after_result = true;
  // The init-captures bind the two structured bindings to ordinary references, because not every
  // compiler lets a plain [&] capture a structured binding.
  h.run<int>([&, &tx = tx, &rx = rx]() -> Task<int> {
    ClaudeDriver d = co_await ClaudeDriver::start(o, tx);
    // The driver reports a session before the program has printed its init line, so this event
    // carries the id but no model. The init line later brings a second session event with
    // claude-test.
    co_await collect(&rx, &events, "session(");
    std::string text = "what is here?";
    co_await send_message(d, text);
    co_await collect(&rx, &events, "permission(");
    std::string request_id = "perm-1";
    co_await allow(d, request_id);
    {
      // The block releases the lock before the next co_await; holding a mutex across a suspension
      // could stall other work on the runtime that needs it.
      std::lock_guard lock(d.shared->permissions_mu);
      // Read before the turn has ended, so an empty map shows that the answer itself removed the
      // entry and not the clean-up done by the result.
      pending_after_answer = d.shared->pending_permissions.size();
    }
    co_await collect(&rx, &events, "ended(");
    {
      std::lock_guard lock(d.shared->state_mu);
      turn_open_after_result = d.shared->state.turn_open;
    }
    // The program keeps waiting for input after a turn, so it is stopped here, and the exited
    // event confirms that the driver noticed.
    co_await d.process->kill();
    co_await collect(&rx, &events, "exited(");
    co_return 0;
  }, 1ms);
  EXPECT_EQ(pending_after_answer, 0u);  // the answered request is no longer pending
  EXPECT_FALSE(turn_open_after_result);
  ASSERT_FALSE(events.empty());
  // "session(" is 8 characters long and a UUID in text form has 36, so this cuts out the generated
  // session id for use in the expected events.
  sid = events[0].substr(8, 36);
  // Streamed pieces and the finished block share a key: two deltas for m1:0 are followed by done
  // for m1:0 with the whole text. The tool call comes before the permission request that concerns
  // it, and cost comes before ended.
  EXPECT_EQ(events, (std::vector<std::string>{
                        "session(" + sid + ",-)",
                        "session(" + sid + ",'claude-test')",
                        "turn_started",
                        "delta(m1:0,'Let me ',text)",
                        "delta(m1:0,'look.',text)",
                        "done(m1:0,'Let me look.',text)",
                        "tool(c1,Bash,shell,parent=-)",
                        "permission(perm-1,tool,Bash,'ls',q=0)",
                        "finished(c1,out='file.txt',err=-,detail=shell,completed)",
                        "delta(m2:0,'One file.',text)",
                        "done(m2:0,'One file.',text)",
                        "cost(total=0.5,results=1)",
                        "ended(completed,err=-,dur=42,in=7,out=3,cr=-,cw=-,cost=0.5)",
                        "exited(-)",
                    }));
  auto in = lines_of(read_text(dir / "in"));
  // The input lines are the initialize request, the user message and the permission answer. The
  // count is checked fatally because the lines are indexed below.
  ASSERT_EQ(in.size(), 3u);
  EXPECT_EQ(in[1], user_line(TurnInput{"what is here?", {}}));
  EXPECT_EQ(in[2],
            R"({"response":{"request_id":"perm-1","response":{"behavior":"allow","updatedInput":{"command":"ls"}},"subtype":"success"},"type":"control_response"})");
}

// ---- the real Claude Code against a loopback model service ----------------------------------------------

using tcp = boost::asio::ip::tcp;

// Answers the Messages API in its streaming form: the conversation's first
// request gets a short text and a Bash call, the request that carries the
// call's result gets the closing text, anything else a plain "ok".
std::string sse(const std::vector<std::string>& events) {
  // Each event becomes one server-sent record: its type on an event line, the JSON on a data line,
  // then an empty line. For example, {"type":"message_stop"} yields "event: message_stop" followed
  // by "data: " and the same JSON.
  std::string body;
  for (const auto& e : events) {
    Value v = Value::parse(e);
    body += "event: " + v["type"].get<std::string>() + "\ndata: " + e + "\n\n";
  }
  // The whole stream is sent as one response, and Content-Length is taken from the finished body
  // so that the client knows where it ends.
  return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string message_start(const char* id) {
  // The id reappears in the driver's event keys, so msg_tool here is what makes msg_tool:0 in the
  // expected sequence.
  return fmt::format(
      R"({{"type":"message_start","message":{{"id":"{}","type":"message","role":"assistant","model":"claude-sonnet-4-5","content":[],"stop_reason":null,"stop_sequence":null,"usage":{{"input_tokens":12,"output_tokens":1}}}}}})",
      id);
}

std::string text_reply(const char* id, const char* text) {
  // text is inserted into the JSON without escaping, so it must not contain quotes, backslashes or
  // line breaks.
  return sse({message_start(id),
              R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
              fmt::format(R"({{"type":"content_block_delta","index":0,"delta":{{"type":"text_delta","text":"{}"}}}})", text),
              R"({"type":"content_block_stop","index":0})",
              R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":5}})",
              R"({"type":"message_stop"})"});
}

std::string tool_reply() {
  // Block 0 is text and block 1 the tool call. The tool input starts as an empty object and
  // arrives as a JSON string in partial_json, hence the second level of escaping. The stop reason
  // tool_use makes the client run the tool and send another request with its result. The command
  // leaves a file and also prints a word, so the test can check both effects.
  return sse({message_start("msg_tool"),
              R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
              R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Running it."}})",
              R"({"type":"content_block_stop","index":0})",
              R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_01","name":"Bash","input":{}}})",
              R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"command\":\"touch tw-probe.txt && echo tw-probe-output\",\"description\":\"Print a word\"}"}})",
              R"({"type":"content_block_stop","index":1})",
              R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":20}})",
              R"({"type":"message_stop"})"});
}

std::string answer_for(const std::string& request_line, const std::string& body) {
  // Tested first because the path of the token counting request also contains /v1/messages and
  // would otherwise get a streamed reply.
  if (request_line.find("count_tokens") != std::string::npos) {
    std::string json = R"({"input_tokens":12})";
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(json.size()) +
           "\r\n\r\n" + json;
  }
  if (request_line.rfind("POST ", 0) != 0 || request_line.find("/v1/messages") == std::string::npos)
    return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  // Only the main conversation both offers the Bash tool and contains the prompt. Side requests of
  // the program lack one of the two and get a short reply, so they cannot use up the tool call.
  const bool main_loop = body.find("\"name\":\"Bash\"") != std::string::npos && body.find("run the probe") != std::string::npos;
  if (!main_loop) return text_reply("msg_aux", "ok");
  // Each request repeats the conversation so far, so the prompt is present in the second one too;
  // the tool_result is what tells them apart. Without this check the tool would be called again
  // and again.
  if (body.find("tool_result") != std::string::npos) return text_reply("msg_done", "The probe ran.");
  return tool_reply();
}

TEST(ClaudeStreamWholeTurn, RealClaudeCodeAsksThroughTheDriver) {
  fs::path claude = fs::path(TW_SOURCE_DIR) / "tests/peers/node_modules/.bin/claude";
  // The real program is optional for a test run, so its absence skips the test and does not fail
  // it.
  if (!fs::exists(claude)) GTEST_SKIP() << "test peers are not installed (scripts/install-peers)";
  // A temporary home keeps the program away from the settings and history of whoever runs the
  // tests.
  tw::TempDir home{"tw-claude-home"};
  fs::create_directories(home / "work");
  ModelService service;
  service.answer = answer_for;
  Harness h;
  // Port 0 lets the system choose a free port, so parallel runs do not collide; the chosen number
  // is read back and passed to the program in its base URL.
  tcp::acceptor acceptor(h.rt.executor(), tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const int port = acceptor.local_endpoint().port();
  // The service runs on the same executor as the driver and makes progress while h.run is active.
  // It receives pointers, so the acceptor and the service must outlive that run.
  tw::spawn(h.rt.executor(), serve_model(&acceptor, &service), "model service");

  StartOptions o;
  o.provider = Provider::claude();
  o.program = claude;
  o.cwd = home / "work";
  o.mode = AccessMode::Ask;
  // The base URL sends model requests to the loopback service, and the switches for telemetry,
  // updates and other extra traffic keep the program from adding requests of its own.
  o.env = {{"HOME", home.path().string()},
           {"PATH", "/usr/local/bin:/usr/bin:/bin"},
           {"ANTHROPIC_BASE_URL", fmt::format("http://127.0.0.1:{}", port)},
           {"ANTHROPIC_API_KEY", "stand-in-key"},
           {"IS_SANDBOX", "1"},
           {"DISABLE_TELEMETRY", "1"},
           {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
           {"DISABLE_AUTOUPDATER", "1"}};
  auto [tx, rx] = make_event_channel(h.rt.executor());
  std::vector<std::string> events;
  std::string request_id;
  Value input;
  h.run<int>([&, &tx = tx, &rx = rx]() -> Task<int> {
    ClaudeDriver d = co_await ClaudeDriver::start(o, tx);
    co_await collect(&rx, &events, "session(");
    std::string text = "run the probe";
    co_await send_message(d, text);
    co_await collect(&rx, &events, "permission(");
    {
      // The program picks the request id itself, so it is read from the pending map. The input is
      // copied now because the answer removes the entry.
      std::lock_guard lock(d.shared->permissions_mu);
      if (!d.shared->pending_permissions.empty()) {
        request_id = d.shared->pending_permissions.begin()->first;
        input = d.shared->pending_permissions.begin()->second.input;
      }
    }
    // If no request arrived in time the id stays empty and the answer is skipped. The program is
    // still stopped below, and the event comparison then reports the failure.
    if (!request_id.empty()) {
      co_await allow(d, request_id);
      co_await collect(&rx, &events, "ended(");
    }
    co_await d.process->kill();
    co_await collect(&rx, &events, "exited(");
    co_return 0;
  }, 1ms);
  acceptor.close();

  // Keep what this driver decides; ids, models and costs come from the program.
  std::vector<std::string> seen;
  for (const auto& e : events) {
    // Retries depend on timing and the program's own notices are not this driver's choice.
    if (e.rfind("session(", 0) == 0 || e.rfind("models", 0) == 0 || e.rfind("exited(", 0) == 0 ||
        e.rfind("notice(", 0) == 0)
      continue;
    // The total and the number of results depend on the program's own pricing, so only the
    // presence and the position of the event are kept.
    if (e.rfind("cost(", 0) == 0) {
      seen.push_back("cost");
      continue;
    }
    if (e.rfind("ended(", 0) == 0) {
      // Cutting before the duration leaves the outcome and the error, as in
      // "ended(completed,err=-", with no closing bracket.
      seen.push_back(e.substr(0, e.find(",dur=")));
      continue;
    }
    seen.push_back(e);
  }
  // Deltas may arrive in several pieces; join consecutive ones per key.
  std::vector<std::string> joined;
  for (const auto& e : seen) {
    if (e.rfind("delta(", 0) == 0 && !joined.empty() && joined.back().rfind("delta(", 0) == 0) {
      // The text up to the first comma is the key, for example "delta(msg_tool:0". Adding the
      // comma back before comparing keeps block 1 from matching block 10. Later pieces of the same
      // key are skipped, so the text compared is that of the first piece; the service sends each
      // text as a single delta.
      auto key = e.substr(0, e.find(','));
      if (joined.back().rfind(key + ",", 0) == 0) continue;
    }
    joined.push_back(e);
  }
  const std::string probe_output = "tw-probe-output";
  // The request id is filled in from the pending map. If the comparison fails, the unfiltered
  // events are printed, including those left out of joined.
  EXPECT_EQ(joined, (std::vector<std::string>{
                        "turn_started",
                        "delta(msg_tool:0,'Running it.',text)",
                        "done(msg_tool:0,'Running it.',text)",
                        "tool(toolu_01,Bash,shell,parent=-)",
                        "permission(" + request_id + ",tool,Bash,'touch tw-probe.txt && echo tw-probe-output',q=0)",
                        "finished(toolu_01,out='" + probe_output + "',err=-,detail=shell,completed)",
                        "delta(msg_done:0,'The probe ran.',text)",
                        "done(msg_done:0,'The probe ran.',text)",
                        "cost",
                        "ended(completed,err=-",
                    }))
      << fmt::format("{}", fmt::join(events, "\n"));
  // The pieces of partial_json have been put back together by the program, so the driver must hold
  // the complete input, description included.
  EXPECT_EQ(input, Value::parse(R"({"command":"touch tw-probe.txt && echo tw-probe-output","description":"Print a word"})"));
  // The file exists only if the allowed command really ran, and ran in the working directory given
  // in the start options.
  EXPECT_TRUE(fs::exists(home / "work" / "tw-probe.txt"));
  // The request list is shared with the service coroutine, so it is read under the service's
  // mutex.
  std::lock_guard lk(service.mu);
  bool result_posted = false;
  // One request must contain both the printed word and a tool_result. The word alone would not be
  // enough, since the tool call that echoes it is repeated in the conversation.
  for (const auto& r : service.requests) result_posted |= r.find("tw-probe-output") != std::string::npos &&
                                                          r.find("tool_result") != std::string::npos;
  EXPECT_TRUE(result_posted);
}

}  // namespace
}  // namespace tw_agent
