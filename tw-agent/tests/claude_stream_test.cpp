// Claude Code's output lines turned into provider events, the program's own
// requests, turn results, and the answers the driver writes back.
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "tw-agent/src/claude.hpp"
#include "tw-agent/tests/harness.hpp"
#include "tw-protocol/src/base/files.hpp"

namespace tw_agent {
namespace {

using namespace std::chrono_literals;
using tw::Task;
namespace asio = boost::asio;

// Runs JSON lines through a driver state tied to a real child process and checks the resulting
// events and the replies written to that process. Table cases go through run_cases, which calls
// feed with a new harness and temporary directory for each one; feed applies the case's setup,
// handles the lines in order, drains the event channel and reads back the child's copy of its
// input. Events become short texts through describe, so a whole sequence compares as a list of
// strings. Setup has to come before the first line, and the number of replies a case expects
// decides how long feed waits. The later tests call the parsing and wording functions directly,
// without a process.
std::string opt(const std::optional<std::string>& s) { return s ? *s : "-"; }
// An absent value prints as "-", which keeps it apart from a real zero: a cost of 0.25 gives
// "0.25", a missing one "-".
template <class T>
std::string num(const std::optional<T>& v) {
  return v ? fmt::format("{}", *v) : "-";
}

// One event as a short text, for comparing sequences.
std::string describe(const ProviderEvent& ev) {
  using E = ProviderEvent;
  // get_if yields null unless the event holds the named alternative, so the chain tries one type
  // after another and returns at the first match.
  if (auto* e = ev.get_if<E::SessionStarted>()) return "SessionStarted(" + e->session_ref + "," + opt(e->model) + ")";
  if (ev.get_if<E::TurnStarted>()) return "TurnStarted";
  if (auto* e = ev.get_if<E::TextDelta>())
    return "TextDelta(" + e->key + "," + e->delta + (e->reasoning ? ",reasoning" : "") + ")";
  // The text is optional here, unlike in TextDelta. An absent text prints "-" and an empty one
  // prints nothing, so "TextDone(m2:0,-,reasoning)" and "TextDone(m2:1,)" are different results.
  if (auto* e = ev.get_if<E::TextDone>())
    return "TextDone(" + e->key + "," + opt(e->text) + (e->reasoning ? ",reasoning" : "") + ")";
  // The detail contributes just its tag, such as "shell" for Bash, so these texts check which kind
  // of detail was chosen and not the fields inside it.
  if (auto* e = ev.get_if<E::ToolStarted>())
    return "ToolStarted(" + e->call.call_id + "," + e->call.name + "," + std::string(e->call.detail.tag()) + "," +
           opt(e->call.parent_call_id) + ")";
  // A failed call can carry its text twice, as output and as error: content "E" gives
  // "ToolFinished(t1,E,E,shell,failed)". The detail is "-" when the result carries none.
  if (auto* e = ev.get_if<E::ToolFinished>())
    return "ToolFinished(" + e->call_id + "," + opt(e->output) + "," + opt(e->error) + "," +
           (e->detail ? std::string(e->detail->tag()) : "-") + "," +
           std::string(tw_protocol::timeline::to_string(e->status)) + ")";
  if (auto* e = ev.get_if<E::Todos>()) {
    std::string out = "Todos(";
    for (const auto& t : e->items) out += t.text + ":" + std::string(tw_protocol::timeline::to_string(t.status)) + ";";
    return out + ")";
  }
  // Questions appear as a count, not by content; ParseQuestions checks their fields.
  if (auto* e = ev.get_if<E::Permission>()) {
    const auto& p = e->item;
    return "Permission(" + p.request_id + "," + std::string(tw_protocol::timeline::to_string(p.kind)) + "," +
           p.tool_name + "," + p.title + "," + std::to_string(p.questions.size()) + ")";
  }
  if (auto* e = ev.get_if<E::PermissionResolved>()) return "PermissionResolved(" + e->request_id + ")";
  if (auto* e = ev.get_if<E::ModeChanged>()) return "ModeChanged(" + std::string(e->mode.name()) + ")";
  if (auto* e = ev.get_if<E::BackgroundTasks>()) {
    std::string out = "BackgroundTasks(";
    for (const auto& t : e->tasks) out += t.task_id + ":" + t.kind + ":" + t.description + ";";
    return out + ")";
  }
  if (auto* e = ev.get_if<E::BackgroundUpdated>())
    return "BackgroundUpdated(" + e->task_id + "," + opt(e->command) + "," + opt(e->output_file) + ")";
  if (auto* e = ev.get_if<E::BackgroundFinished>())
    return "BackgroundFinished(" + e->task_id + "," + e->status + "," + e->summary + "," + opt(e->output_file) + ")";
  // The fields after outcome and error are duration, input, output, cache read, cache write and
  // cost, in that order. Expected texts rely on these positions, as in "1200,10,5,3,2,0.25".
  if (auto* e = ev.get_if<E::TurnEnded>()) {
    const auto& s = e->summary;
    return "TurnEnded(" + std::string(tw_protocol::timeline::to_string(s.outcome)) + "," + opt(s.error) + "," +
           num(s.duration_ms) + "," + num(s.input_tokens) + "," + num(s.output_tokens) + "," +
           num(s.cache_read_tokens) + "," + num(s.cache_write_tokens) + "," + num(s.cost_usd) + ")";
  }
  // The text carries no amounts, so cases check that this event occurs and where it stands in the
  // sequence.
  if (ev.get_if<E::CostBaseline>()) return "CostBaseline";
  if (auto* e = ev.get_if<E::Notice>())
    return "Notice(" + e->code + "," + e->text + "," + std::string(tw_protocol::timeline::to_string(e->level)) + ")";
  if (auto* e = ev.get_if<E::Error>()) return "Error(" + e->text + ")";
  if (auto* e = ev.get_if<E::Exited>()) return "Exited(" + opt(e->description) + ")";
  // Reached when no branch matched. An event type added without a branch here shows up as "?" in a
  // failing comparison.
  return "?";
}

using tw_agent_test::lines_of;
using tw_agent_test::read_text;

// What one run of feed leaves behind, copied out as plain text so that it can be compared after
// the child process has been killed.
struct Fed {
  std::vector<std::string> events;
  std::vector<std::string> written;
  // run_cases does not compare this; ResultClosesTheTurnFlags does.
  std::string flags;  // the turn flags afterwards
};

using Prepare = std::function<void(ClaudeShared&)>;

// Hands `lines` to the stream handling of a fresh driver state whose program
// copies its input to `dir`/in, and collects the events.
Task<Fed> feed(fs::path dir, std::vector<std::string> lines, Prepare setup, size_t expect_written) {
  auto ex = co_await asio::this_coro::executor;
  // With sh -c, the first argument after the script becomes $0, so the directory arrives there and
  // the quotes keep a path with spaces whole. exec replaces the shell with cat, so the later kill
  // hits the copying process itself and not a shell around it.
  const std::vector<std::string> args = {"-c", "exec cat > \"$0/in\"", dir.string()};
  // The shell looks up cat through this PATH.
  const EnvMap env = {{"PATH", "/usr/bin:/bin"}};
  auto sp = ChildProc::spawn(ex, "/bin/sh", args, dir, env);
  auto ch = make_event_channel(ex);
  // The state holds the sending end while the receiver stays in this function, which lets the
  // events be collected after the lines are handled.
  auto shared = std::make_shared<ClaudeShared>(ch.sender);
  // Runs before any line is handled, so the case decides the state the first line meets. An empty
  // Prepare is allowed and leaves the fresh state as it is.
  if (setup) setup(*shared);
  for (const auto& l : lines) {
    Value msg = Value::parse(l);
    // Awaiting each line before parsing the next keeps the events in line order. The process is
    // passed along because some lines are answered by writing to it.
    co_await shared->handle(sp.proc, std::move(msg));
  }
  // The drain below uses try_receive, which does not wait, so it has to come after the last
  // awaited handle call.
  Fed out;
  while (auto ev = ch.receiver.try_receive()) out.events.push_back(describe(*ev));
  {
    // The inner block releases the lock before the wait for the file begins.
    std::lock_guard lock(shared->state_mu);
    const auto& st = shared->state;
    // blocks is the number of messages with a counter, not the sum of the counters: a single entry
    // holding 3 prints "blocks=1".
    out.flags = fmt::format("open={} started={} pending={} interrupted={} blocks={}", st.turn_open, st.turn_started,
                            st.interrupt_pending, st.interrupted, st.block_counters.size());
  }
  // The copy program writes what it reads at once; wait (bounded) for it.
  for (int i = 0; i < 5000 && lines_of(read_text(dir / "in")).size() < expect_written; ++i)
    std::this_thread::sleep_for(1ms);
  // Read afresh after the loop. If the wait ran out, the shorter list is returned and the caller's
  // comparison fails instead of the test hanging.
  out.written = lines_of(read_text(dir / "in"));
  // cat keeps reading as long as its input stays open, so it is ended here while the caller still
  // holds the directory.
  co_await sp.proc->kill();
  co_return out;
}

// One table row for run_cases. The last two members have defaults, so a row can stop after its
// events; a row that needs a setup but expects no replies has to spell out an empty list between
// them.
struct Case {
  const char* name;
  std::vector<std::string> lines;
  std::vector<std::string> events;
  // Left empty, this still is an expectation: the lines read back are compared with an empty list.
  std::vector<std::string> written = {};
  Prepare setup = {};
};

void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // Puts the case name into failure messages. The checks below are EXPECT, so one failing case
    // does not keep the following ones from running.
    SCOPED_TRACE(c.name);
    // A new harness and directory per case keep one case's events and its "in" file out of the
    // next.
    tw_agent_test::Harness h;
    tw::TempDir dir("tw-claude-stream");
    auto fed = h.run<Fed>(
        [&]() -> Task<Fed> {
          // The case is const, so its lines and setup are copied here and the copies are moved
          // into feed, which takes them by value and therefore owns them across its suspensions.
          auto lines = c.lines;
          auto setup = c.setup;
          fs::path where = dir.path();
          co_return co_await feed(std::move(where), std::move(lines), std::move(setup), c.written.size());
        },
        0ms);
    // Whole lists are compared, so a missing, extra or reordered event fails just as a wrong text
    // does.
    EXPECT_EQ(fed.events, c.events);
    EXPECT_EQ(fed.written, c.written);
  }
}

// Gives the state an open turn, the starting point of the "init after a send" case.
Prepare turn_open() {
  return [](ClaudeShared& s) { s.state.turn_open = true; };
}
Prepare mode(AccessMode m) {
  // The mode is captured by value because the setup runs after this function has returned.
  return [m](ClaudeShared& s) { s.state.mode = m; };
}

// A repeated init announces the session again but starts the turn once: two equal lines give
// SessionStarted, TurnStarted, SessionStarted. Without a session id the announcement is left out
// and the turn still starts. A line whose type is missing, not a string or not handled, or that is
// no object at all, yields no event.
TEST(ClaudeStream, SystemMessages) {
  run_cases({
      {"init after a send",
       {R"({"type":"system","subtype":"init","session_id":"s1","model":"opus"})",
        R"({"type":"system","subtype":"init","session_id":"s1","model":"opus"})"},
       {"SessionStarted(s1,opus)", "TurnStarted", "SessionStarted(s1,opus)"},
       {},
       turn_open()},
      {"init without a session id", {R"({"type":"system","subtype":"init"})"}, {"TurnStarted"}},
      {"early interrupt after the announcement",
       {R"({"type":"system","subtype":"init","session_id":"s1"})",
        R"({"type":"system","subtype":"init","session_id":"s1"})"},
       {"SessionStarted(s1,-)", "TurnStarted", "SessionStarted(s1,-)"},
       {R"({"request":{"subtype":"interrupt"},"request_id":"tw-1","type":"control_request"})"},
       [](ClaudeShared& s) {
         s.state.turn_open = true;
         // Marks an interrupt asked for before the program announced itself. Two init lines
         // follow, yet one interrupt request with id tw-1 is expected, so the pending request must
         // be used up when it is sent.
         s.state.interrupt_pending = true;
         s.state.interrupted = true;
       }},
      {"retry without an error", {R"({"type":"system","subtype":"api_retry"})"},
       {"Notice(api_retry,Retrying the API request,warning)"}},
      {"retry with an error", {R"({"type":"system","subtype":"api_retry","error":"overloaded"})"},
       {"Notice(api_retry,Retrying the API request overloaded,warning)"}},
      {"compaction", {R"({"type":"system","subtype":"compact_boundary"})"},
       {"Notice(compacted,Conversation context was compacted,info)"}},
      {"other subtypes and types",
       {R"({"type":"system","subtype":"status"})", R"({"type":"keep_alive"})", R"({"type":7})", R"([1,2])",
        R"({"subtype":"init"})"},
       {}},
  });
}

// Text keys are the message id and the block index, "m1:2" for index 2 of m1, and an index of -1
// is taken as 0. Deltas are dropped when no message is current, which is why "early" and "late"
// vanish: the second message_start has no id and ends m1. A delta with a parent tool id is dropped
// too, while a null parent counts as none.
TEST(ClaudeStream, StreamedAndCompleteText) {
  // Complete messages carry no index, so blocks are counted per message id across lines: "plan" is
  // m1:0 and "Done" on the next line m1:1. Blocks without an event still take a number; in m2 the
  // string and the image use 2 and 3, so "after" is m2:4. In the last case the second
  // message_start restarts the count for m1; otherwise the final text would not get key m1:0 and
  // would not close its delta.
  run_cases({
      {"deltas",
       {R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"m1"}}})",
        R"({"type":"stream_event","event":{"type":"content_block_delta","index":2,"delta":{"type":"text_delta","text":"Hi"}}})",
        R"({"type":"stream_event","parent_tool_use_id":null,"event":{"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hm"}}})",
        R"({"type":"stream_event","event":{"type":"content_block_delta","index":-1,"delta":{"type":"text_delta","text":"x"}}})",
        R"({"type":"stream_event","event":{"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{"}}})"},
       {"TextDelta(m1:2,Hi)", "TextDelta(m1:0,hm,reasoning)", "TextDelta(m1:0,x)"}},
      {"deltas of a tool's own messages and before any message",
       {R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"early"}}})",
        R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"m1"}}})",
        R"({"type":"stream_event","parent_tool_use_id":"t1","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"sub"}}})",
        R"({"type":"stream_event","event":{"type":"message_start","message":{}}})",
        R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"late"}}})"},
       {}},
      {"one message over three lines",
       {R"({"type":"assistant","message":{"id":"m1","content":[{"type":"thinking","thinking":"plan"}]}})",
        R"({"type":"assistant","message":{"id":"m1","content":[{"type":"text","text":"Done"}]}})",
        R"({"type":"assistant","message":{"id":"m1","content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}}]}})"},
       {"TextDone(m1:0,plan,reasoning)", "TextDone(m1:1,Done)", "ToolStarted(t1,Bash,shell,-)"}},
      {"empty texts, other blocks and a tool's own message",
       {R"({"type":"assistant","message":{"id":"m2","content":[{"type":"thinking","thinking":""},{"type":"text","text":""},"x",{"type":"image"},{"type":"text","text":"after"}]}})",
        R"({"type":"assistant","parent_tool_use_id":"t9","message":{"id":"m3","content":[{"type":"text","text":"sub"},{"type":"tool_use","id":"t2","name":"Read","input":{"file_path":"/a"}}]}})",
        R"({"type":"assistant","message":{"id":"m4","content":"not a list"}})"},
       {"TextDone(m2:0,-,reasoning)", "TextDone(m2:1,)", "TextDone(m2:4,after)", "ToolStarted(t2,Read,read,t9)"}},
      // A model service may give two answers of one turn the same id: each
      // answer's complete text closes that answer's streamed text.
      {"two answers of one turn with the same id",
       {R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"m1"}}})",
        R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"I will"}}})",
        R"({"type":"assistant","message":{"id":"m1","content":[{"type":"text","text":"I will"}]}})",
        R"({"type":"assistant","message":{"id":"m1","content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}}]}})",
        R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"m1"}}})",
        R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Done"}}})",
        R"({"type":"assistant","message":{"id":"m1","content":[{"type":"text","text":"Done"}]}})"},
       {"TextDelta(m1:0,I will)", "TextDone(m1:0,I will)", "ToolStarted(t1,Bash,shell,-)", "TextDelta(m1:0,Done)",
        "TextDone(m1:0,Done)"}},
  });
}

// A result takes its detail from the call opened earlier under the same id, hence "shell" for t1
// and "-" for t7, which was never opened. An is_error given as the text "true" does not count as
// an error, so t7 ends completed.
TEST(ClaudeStream, ToolsResultsAndTodos) {
  // Opens call t1. It has to precede the result line in a case, or the result would find no
  // detail.
  const std::string bash =
      R"({"type":"assistant","message":{"id":"m1","content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}}]}})";
  run_cases({
      {"result of an open call",
       {bash,
        R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"a\nb"}]}})"},
       {"ToolStarted(t1,Bash,shell,-)", "ToolFinished(t1,a\nb,-,shell,completed)"}},
      {"error result, and an error flag given as text",
       {bash,
        R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","is_error":true,"content":"E"},{"type":"tool_result","tool_use_id":"t7","is_error":"true","content":[{"type":"text","text":"ok"}]},{"type":"text","text":"skip"}]}})"},
       {"ToolStarted(t1,Bash,shell,-)", "ToolFinished(t1,E,E,shell,failed)", "ToolFinished(t7,ok,-,-,completed)"}},
      {"result without content",
       {R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t3"}]}})"},
       {"ToolFinished(t3,-,-,-,completed)"}},
      {"to-do list",
       {R"({"type":"assistant","message":{"id":"m1","content":[{"type":"tool_use","id":"td","name":"TodoWrite","input":{"todos":[{"content":"a","status":"completed"},{"content":"b","status":"in_progress"}]}}]}})",
        R"({"type":"assistant","message":{"id":"m1","content":[{"type":"tool_use","id":"td2","name":"TodoWrite","input":{"todos":"x"}}]}})",
        R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"td","content":"saved"},{"type":"tool_result","tool_use_id":"td2","content":"saved"}]}})"},
       {"Todos(a:completed;b:in_progress;)"}},
  });
}

// A reset time is multiplied by 1000, so 5 becomes 5000. The largest signed 64-bit value would
// overflow and is held at that maximum instead. A fraction, a missing value or a number beyond the
// signed range keeps the notice but drops the time. Status "allowed" gives no notice.
TEST(ClaudeStream, RateLimitsAndControlRequests) {
  // Each control request in the second case gets a reply under its own id, so the program is not
  // left waiting: an empty success for hook callbacks, an error naming the subtype for the others,
  // with "?" when there is none. Replies are compared as exact text, so the sorted key order
  // matters.
  run_cases({
      {"rate limits",
       {R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","resetsAt":5}})",
        R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","resetsAt":1.5}})",
        R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected"}})",
        R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","resetsAt":9223372036854775807}})",
        R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","resetsAt":18446744073709551615}})",
        R"({"type":"rate_limit_event","rate_limit_info":{"status":"allowed","resetsAt":5}})"},
       {"Notice(rate_limited,Usage limit reached; reset_at=5000,warning)",
        "Notice(rate_limited,Usage limit reached,warning)", "Notice(rate_limited,Usage limit reached,warning)",
        "Notice(rate_limited,Usage limit reached; reset_at=9223372036854775807,warning)",
        "Notice(rate_limited,Usage limit reached,warning)"}},
      {"hook callbacks and other requests are answered",
       {R"({"type":"control_request","request_id":"r1","request":{"subtype":"hook_callback"}})",
        R"({"type":"control_request","request_id":"r2","request":{"subtype":"mcp_message"}})",
        R"({"type":"control_request","request_id":"r3","request":{}})"},
       {},
       {R"({"response":{"request_id":"r1","response":{},"subtype":"success"},"type":"control_response"})",
        R"({"response":{"error":"unsupported control request: mcp_message","request_id":"r2","subtype":"error"},"type":"control_response"})",
        R"({"response":{"error":"unsupported control request: ?","request_id":"r3","subtype":"error"},"type":"control_response"})"}},
  });
}

// A permission request becomes an event, or in full mode an immediate reply for ordinary tools.
// Plans and questions need a person's answer in either mode, so they are still raised as events.
TEST(ClaudeStream, PermissionsAndQuestions) {
  // The title of a shell request is its command, "rm -rf build", not the tool name.
  const std::string bash =
      R"({"type":"control_request","request_id":"p1","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"rm -rf build"}}})";
  const std::string plan =
      R"({"type":"control_request","request_id":"p2","request":{"subtype":"can_use_tool","tool_name":"ExitPlanMode","input":{"plan":"do it"}}})";
  // The second question is a bare string instead of an object. It still counts, which gives the 2
  // at the end of the expected event.
  const std::string ask =
      R"({"type":"control_request","request_id":"p3","request":{"subtype":"can_use_tool","tool_name":"AskUserQuestion","input":{"questions":[{"question":"Which?","multiSelect":true,"options":[{"label":"A"},{"label":"B","description":"b"}]},"bare"]}}})";
  // In full mode p1 leaves no event, and its input is echoed as updatedInput in the reply. A
  // cancel resolves a request once: the repeat finds p1 gone, and a numeric id is ignored. A
  // request lacking id, name and input is still raised, with empty texts and kind "tool".
  run_cases({
      {"asked in ask mode",
       {bash, plan, ask},
       {"Permission(p1,tool,Bash,rm -rf build,0)", "Permission(p2,plan,ExitPlanMode,ExitPlanMode,0)",
        "Permission(p3,question,AskUserQuestion,AskUserQuestion,2)"}},
      {"full mode allows tools at once but still asks plans and questions",
       {bash, plan, ask},
       {"Permission(p2,plan,ExitPlanMode,ExitPlanMode,0)",
        "Permission(p3,question,AskUserQuestion,AskUserQuestion,2)"},
       {R"({"response":{"request_id":"p1","response":{"behavior":"allow","updatedInput":{"command":"rm -rf build"}},"subtype":"success"},"type":"control_response"})"},
       mode(AccessMode::Full)},
      {"an MCP tool's title",
       {R"({"type":"control_request","request_id":"p4","request":{"subtype":"can_use_tool","tool_name":"mcp__computer__click","input":{}}})"},
       {"Permission(p4,tool,mcp__computer__click,computer \xC2\xB7 click,0)"}},
      {"withdrawn by the program once",
       {bash, R"({"type":"control_cancel_request","request_id":"p1"})",
        R"({"type":"control_cancel_request","request_id":"p1"})", R"({"type":"control_cancel_request","request_id":5})"},
       {"Permission(p1,tool,Bash,rm -rf build,0)", "PermissionResolved(p1)"}},
      {"a request without id, name or input",
       {R"({"type":"control_request","request":{"subtype":"can_use_tool"}})"},
       {"Permission(,tool,,,0)"}},
  });
}

// A task is tied to its call through tool_use_id, which is how "npm test" reaches the update for
// b1. The output path comes later, from the wording of the tool result, and causes a second update
// ahead of ToolFinished. A notification without a status counts as completed, and an empty output
// file as none.
TEST(ClaudeStream, BackgroundTasks) {
  const std::string bash =
      R"({"type":"assistant","message":{"id":"m1","content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"npm test","run_in_background":true}}]}})";
  // A start naming an unknown call still gives an update, without a command, while one naming no
  // call gives nothing. The result message can name the task itself, as b9 does. In task lists an
  // entry without task_id is skipped, a missing type becomes "other", and a missing list is
  // reported like an empty one.
  run_cases({
      {"a background shell from start to end",
       {bash, R"({"type":"system","subtype":"task_started","task_id":"b1","tool_use_id":"t1"})",
        R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"Started. Output is being written to: /tmp/t/1.output. You will be told."}]}})",
        R"({"type":"system","subtype":"task_notification","task_id":"b1","status":"failed","summary":"exit 1","output_file":"/tmp/t/1.output"})",
        R"({"type":"system","subtype":"task_notification","task_id":"b2","output_file":""})"},
       {"ToolStarted(t1,Bash,shell,-)", "BackgroundUpdated(b1,npm test,-)", "BackgroundUpdated(b1,npm test,/tmp/t/1.output)",
        "ToolFinished(t1,Started. Output is being written to: /tmp/t/1.output. You will be told.,-,shell,completed)",
        "BackgroundFinished(b1,failed,exit 1,/tmp/t/1.output)", "BackgroundFinished(b2,completed,,-)"}},
      {"task id named by the result message; unknown calls",
       {R"({"type":"system","subtype":"task_started","task_id":"b3","tool_use_id":"gone"})",
        R"({"type":"system","subtype":"task_started","task_id":"b4"})",
        R"({"type":"user","tool_use_result":{"backgroundTaskId":"b9"},"message":{"content":[{"type":"tool_result","tool_use_id":"t5","content":"x"}]}})",
        R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t6","content":"y"}]}})"},
       {"BackgroundUpdated(b3,-,-)", "BackgroundUpdated(b9,-,-)", "ToolFinished(t5,x,-,-,completed)",
        "ToolFinished(t6,y,-,-,completed)"}},
      {"task lists",
       {R"({"type":"system","subtype":"background_tasks_changed","tasks":[{"task_id":"a","task_type":"local_bash","description":"d"},{"task_id":"b","task_type":"monitor_logs"},{"task_type":"local_agent"},{"task_id":"c","task_type":"nightly_workflow_run"},{"task_id":"e"}]})",
        R"({"type":"system","subtype":"background_tasks_changed","tasks":[]})",
        R"({"type":"system","subtype":"background_tasks_changed"})"},
       {"BackgroundTasks(a:shell:d;b:monitor:;c:workflow:;e:other:;)", "BackgroundTasks()", "BackgroundTasks()"}},
  });
}

// A counted result first gives CostBaseline, then withdraws open permission requests, and last
// gives TurnEnded, so no request outlives its turn. A result whose uuid was already seen produces
// nothing.
TEST(ClaudeStream, TurnResults) {
  const std::string pending =
      R"({"type":"control_request","request_id":"p1","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"ls"}}})";
  // A second open request, so that the order of withdrawal shows: p1 before p2, as they were
  // asked.
  const std::string pending2 =
      R"({"type":"control_request","request_id":"p2","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"pwd"}}})";
  // The interrupted flag outranks an error result, and is_error outranks subtype success. Failure
  // text is the string entries of errors joined by "; ", so ["a",1,"b"] gives "a; b"; without
  // errors it is the subtype, and without that "turn failed". An empty errors list gives an empty
  // text, not the fallback. Counts that are negative or fractional are treated as absent, while
  // valid ones beside them are kept.
  run_cases({
      {"success with counts and cost",
       {R"({"type":"result","subtype":"success","uuid":"u1","total_cost_usd":0.25,"duration_ms":1200,"usage":{"input_tokens":10,"output_tokens":5,"cache_read_input_tokens":3,"cache_creation_input_tokens":2}})"},
       {"CostBaseline", "TurnEnded(completed,-,1200,10,5,3,2,0.25)"},
       {},
       [](ClaudeShared& s) { s.state.cost = ClaudeCostBaseline::for_session(std::nullopt, "s1", false); }},
      {"the same result twice counts once",
       {R"({"type":"result","subtype":"success","uuid":"u1"})", R"({"type":"result","subtype":"success","uuid":"u1"})"},
       {"CostBaseline", "TurnEnded(completed,-,-,-,-,-,-,-)"}},
      {"pending requests are withdrawn before the end",
       {pending, pending2, R"({"type":"result","subtype":"success","uuid":"u2"})"},
       {"Permission(p1,tool,Bash,ls,0)", "Permission(p2,tool,Bash,pwd,0)", "CostBaseline", "PermissionResolved(p1)",
        "PermissionResolved(p2)", "TurnEnded(completed,-,-,-,-,-,-,-)"}},
      {"error flag wins over success",
       {R"({"type":"result","subtype":"success","is_error":true,"result":"boom","uuid":"u3"})"},
       {"CostBaseline", "TurnEnded(failed,boom,-,-,-,-,-,-)"}},
      {"interrupted turn",
       {R"({"type":"result","subtype":"error_during_execution","is_error":true,"uuid":"u4"})"},
       {"CostBaseline", "TurnEnded(interrupted,-,-,-,-,-,-,-)"},
       {},
       [](ClaudeShared& s) { s.state.interrupted = true; }},
      {"error texts",
       {R"({"type":"result","subtype":"error_max_turns","errors":["a",1,"b"],"uuid":"u5"})",
        R"({"type":"result","subtype":"error_max_turns","uuid":"u6"})", R"({"type":"result","uuid":"u7"})",
        R"({"type":"result","errors":[],"uuid":"u8"})"},
       {"CostBaseline", "TurnEnded(failed,a; b,-,-,-,-,-,-)", "CostBaseline", "TurnEnded(failed,error_max_turns,-,-,-,-,-,-)",
        "CostBaseline", "TurnEnded(failed,turn failed,-,-,-,-,-,-)", "CostBaseline", "TurnEnded(failed,,-,-,-,-,-,-)"}},
      {"mistyped counts",
       {R"({"type":"result","subtype":"success","duration_ms":1.5,"usage":{"input_tokens":-1,"output_tokens":7},"uuid":"u9"})",
        R"({"type":"result","subtype":"success","usage":"x","uuid":"u10"})"},
       {"CostBaseline", "TurnEnded(completed,-,-,-,7,-,-,-)", "CostBaseline", "TurnEnded(completed,-,-,-,-,-,-,-)"}},
  });
}

// A counted result clears the four flags and the block counters; a repeated one must leave them
// alone, since it could otherwise close a turn that began after the first copy.
TEST(ClaudeStream, ResultClosesTheTurnFlags) {
  struct Row {
    const char* name;
    std::vector<std::string> lines;
    std::string flags;
  };
  for (const auto& r : std::vector<Row>{
           {"counted", {R"({"type":"result","subtype":"success","uuid":"u"})"},
            "open=false started=false pending=false interrupted=false blocks=0"},
           {"already counted", {R"({"type":"result","subtype":"success","uuid":"seen"})"},
            "open=true started=true pending=true interrupted=true blocks=1"},
       }) {
    SCOPED_TRACE(r.name);
    tw_agent_test::Harness h;
    tw::TempDir dir("tw-claude-stream");
    auto fed = h.run<Fed>(
        [&]() -> Task<Fed> {
          auto lines = r.lines;
          // Both rows start from the same state, so the difference in the flags comes from the
          // uuid alone.
          Prepare setup = [](ClaudeShared& s) {
            // Set to true so that a reset is visible in the first row and the lack of one in the
            // second.
            s.state.turn_open = s.state.turn_started = s.state.interrupt_pending = s.state.interrupted = true;
            s.state.block_counters["m"] = 3;
            // Creates the baseline that the next line dereferences, so these two steps cannot be
            // swapped.
            s.state.cost = ClaudeCostBaseline::for_session(std::nullopt, "s", false);
            // Seen results are kept with a "uuid:" prefix. This entry makes the second row's uuid
            // "seen" a repeat, while "u" in the first row is new.
            s.state.cost->results.push_back("uuid:seen");
          };
          fs::path where = dir.path();
          // No replies are expected, so the 0 makes feed skip its wait.
          co_return co_await feed(std::move(where), std::move(lines), std::move(setup), 0);
        },
        0ms);
    EXPECT_EQ(fed.flags, r.flags);
  }
}

// A message asking for a newer version is replaced by an update instruction, and other text passes
// through unchanged.
TEST(ClaudeExplain, UpdateInstruction) {
  struct Row {
    std::string in, out;
  };
  // Used when a version number can be read from the message; 2.1.0 is carried into the
  // instruction.
  const std::string newer = "Bu model Claude Code 2.1.0 veya üstünü istiyor. Bilgisayarda `claude update` çalıştır.";
  // Used when the message asks for a newer version but no number follows the word "version".
  const std::string old = "Claude Code bu model için eski. Bilgisayarda `claude update` çalıştır.";
  // The number has to follow the word "version", with blanks skipped, so the leading "2.0" and "5"
  // are not taken. When a "version" is followed by something else, as in "version x", the search
  // goes on to the next one. The number may stand before or after the phrase about being newer.
  for (const auto& r : std::vector<Row>{
           {"plain failure", "plain failure"},
           {"Claude Code version 2.1.0 or newer is required", newer},
           {"2.0 first, then version   2.1.0\tor newer is required", newer},
           {"or newer is required for version x, version 2.1.0 too", newer},
           {"5 or newer is required; version ", old},
           {"or newer is required: version abc", old},
       }) {
    EXPECT_EQ(explain(r.in), r.out) << r.in;
  }
}

// Checks how an output path is cut out of a sentence and how task types are grouped into kinds.
TEST(ClaudeBackground, OutputPathAndKinds) {
  struct Row {
    std::string text;
    std::optional<std::string> path;
  };
  // The path ends at a line break or at a dot followed by a blank, so the dot inside "1.output"
  // survives, and trailing dots and a carriage return are trimmed. With two markers the last one
  // wins, giving /y and not /x. If nothing remains after trimming, there is no path rather than an
  // empty one.
  for (const auto& r : std::vector<Row>{
           {"Output is being written to: /tmp/t/1.output. You will be notified", "/tmp/t/1.output"},
           {"Output is being written to: /tmp/a.log\nmore text", "/tmp/a.log"},
           {"Output is being written to: /tmp/a.log\r\nmore", "/tmp/a.log"},
           {"Output is being written to: /tmp/b...", "/tmp/b"},
           {"Output is being written to: /x. Output is being written to: /y. To check it", "/y"},
           {"Output is being written to: ", std::nullopt},
           {"Output is being written to:  . ", std::nullopt},
           {"nothing here", std::nullopt},
       }) {
    EXPECT_EQ(background_output_path(r.text), r.path) << r.text;
  }
  // "workflow" is recognised in the middle of a type, as in nightly_workflow_run. Containing
  // "agent" is not enough, since remote_agent_x falls to "other", as does an empty type.
  for (const auto& [type, kind] : std::vector<std::pair<std::string, std::string>>{
           {"local_bash", "shell"}, {"local_command", "shell"}, {"monitor_logs", "monitor"}, {"local_agent", "agent"},
           {"in_process_teammate", "agent"}, {"nightly_workflow_run", "workflow"}, {"remote_agent_x", "other"}, {"", "other"}}) {
    EXPECT_EQ(background_kind(type), kind) << type;
  }
}

// Malformed questions and options become default entries instead of being dropped, so the
// positions of the others do not shift.
TEST(ClaudeQuestions, ParseQuestions) {
  auto qs = parse_questions(Value::parse(
      R"({"questions":[{"question":"Which?","header":"H","multiSelect":true,"options":[{"label":"A"},{"label":"B","description":"b"},"x"]},"bare",{"question":1,"multiSelect":"true","options":"no"}]})"));
  // ASSERT stops the test here, because the indexing below would read past the end of a shorter
  // list.
  ASSERT_EQ(qs.size(), 3u);
  EXPECT_EQ(qs[0].question, "Which?");
  EXPECT_EQ(qs[0].header, "H");
  EXPECT_TRUE(qs[0].multi_select);
  ASSERT_EQ(qs[0].options.size(), 3u);
  EXPECT_EQ(qs[0].options[1].description, "b");
  // The third option is a bare string, whose text is not used as the label.
  EXPECT_EQ(qs[0].options[2].label, "");
  EXPECT_EQ(qs[1], Question{});
  EXPECT_EQ(qs[2].question, "");
  // The text "true" is not accepted as a boolean.
  EXPECT_FALSE(qs[2].multi_select);
  EXPECT_TRUE(qs[2].options.empty());
  // A list of the wrong type and a null input both mean no questions, not an error.
  EXPECT_TRUE(parse_questions(Value::parse(R"({"questions":"x"})")).empty());
  EXPECT_TRUE(parse_questions(Value(nullptr)).empty());
}

// Checks the object sent back for a decision, built from the stored request and what the user
// chose.
TEST(ClaudeReply, ReplyObjects) {
  using tw_protocol::timeline::AnswerPair;
  using tw_protocol::timeline::DecisionAllow;
  using tw_protocol::timeline::DecisionAnswer;
  using tw_protocol::timeline::DecisionDeny;
  const Value input = Value::parse(R"({"command":"ls"})");
  const Value suggestions = Value::parse(R"([{"type":"addRules"}])");
  // Holds two things that must not reach the reply: the allowOther key, which is removed from the
  // question, and the old answers, which the new ones replace. The bare entry is passed through
  // unchanged.
  const Value questions = Value::parse(
      R"({"questions":[{"question":"Q1","allowOther":true},{"question":"Q2"},"bare"],"answers":{"old":"x"}})");
  struct Row {
    const char* name;
    PendingPermission entry;
    PermissionDecision decision;
    std::string reply;
  };
  DecisionAnswer two;
  // Repeated questions are joined in order, so Q1 becomes "X, Y". The empty answer to Q2 is
  // skipped, giving "Z" and not ", Z".
  two.answers.pairs = {AnswerPair{"Q1", "X"}, AnswerPair{"Q1", "Y"}, AnswerPair{"Q2", ""}, AnswerPair{"Q2", "Z"}};
  // Remembering adds updatedPermissions only if the request came with suggestions. The default
  // denial message replaces an absent message, while an empty one is kept as given. Answering a
  // null input still produces an object, with an empty answers map.
  for (const auto& r : std::vector<Row>{
           {"allow", {input, suggestions, PermissionKind::Tool}, DecisionAllow{false},
            R"({"behavior":"allow","updatedInput":{"command":"ls"}})"},
           {"allow and remember", {input, suggestions, PermissionKind::Tool}, DecisionAllow{true},
            R"({"behavior":"allow","updatedInput":{"command":"ls"},"updatedPermissions":[{"type":"addRules"}]})"},
           {"remember without suggestions", {input, std::nullopt, PermissionKind::Tool}, DecisionAllow{true},
            R"({"behavior":"allow","updatedInput":{"command":"ls"}})"},
           {"deny", {input, std::nullopt, PermissionKind::Tool}, DecisionDeny{std::nullopt, false},
            R"({"behavior":"deny","interrupt":false,"message":"The user denied this action."})"},
           {"deny with an empty message and interrupt", {input, std::nullopt, PermissionKind::Tool},
            DecisionDeny{std::string(), true}, R"({"behavior":"deny","interrupt":true,"message":""})"},
           {"answers", {questions, std::nullopt, PermissionKind::Question}, two,
            R"({"behavior":"allow","updatedInput":{"answers":{"Q1":"X, Y","Q2":"Z"},"questions":[{"question":"Q1"},{"question":"Q2"},"bare"]}})"},
           {"no answers", {Value(nullptr), std::nullopt, PermissionKind::Question}, DecisionAnswer{},
            R"({"behavior":"allow","updatedInput":{"answers":{}}})"},
       }) {
    // Compared as dumped text, so the expected strings list their keys in sorted order.
    EXPECT_EQ(claude_reply(r.entry, r.decision).dump(), r.reply) << r.name;
  }
}

// The title comes from the parsed detail where that has something telling to show: a command,
// path, address, search text, or server and tool.
TEST(ClaudePermissionTitle, ByDetail) {
  EXPECT_EQ(permission_title("Bash", ToolDetail::Shell{"ls -l"}), "ls -l");
  EXPECT_EQ(permission_title("Edit", ToolDetail::Edit{"/a.txt", std::nullopt}), "/a.txt");
  EXPECT_EQ(permission_title("WebFetch", ToolDetail::Fetch{"https://x"}), "https://x");
  EXPECT_EQ(permission_title("Grep", ToolDetail::Search{"needle", "Grep"}), "needle");
  // The bytes C2 B7 are the UTF-8 form of a middle dot, placed between server and tool.
  EXPECT_EQ(permission_title("mcp__c__t", ToolDetail::Mcp{"c", "t", std::nullopt, std::nullopt}), "c \xC2\xB7 t");
  // A sub-agent's description "d" is not used; the title falls back to the tool name, as it does
  // for an empty detail.
  EXPECT_EQ(permission_title("Task", ToolDetail::SubAgent{"d", std::nullopt}), "Task");
  EXPECT_EQ(permission_title("Other", ToolDetail{}), "Other");
}

}  // namespace
}  // namespace tw_agent
