// What one scripted turn leaves behind: every event the actor publishes and
// every row it stores, in order. The actor's write path may change how it
// reaches the store; these stay exactly as they are.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tw-daemon/tests/agent_rig.hpp"
#include "tw-protocol/src/json/json.hpp"
#include "tw-protocol/src/rpc/events.hpp"

namespace TW_UNIT_ID {

namespace {

using namespace tarnwell;
using namespace tarnwell::agents;
using namespace tarnwell::agents::testing;
using namespace std::chrono_literals;
using actor::Actor;
using E = tw_agent::ProviderEvent;
namespace tl = tw_protocol::timeline;

// Ids made of UUIDs become "<N>" in order of first sight, times (ms since
// the epoch) "T+" their distance from `base`, the agent's folder "<dir>".
struct WritePathNames {
  // Subtracted from each time found, so a run gives the same text whatever the clock read at its
  // start: base + 61 prints as T+61.
  int64_t base = 0;
  // Replaced as plain text wherever it occurs. An empty value switches the replacement off.
  std::string dir;  // shown as "<dir>"
  // From the full UUID to its number. The map lives as long as the object, so one id keeps its
  // number across events, rows and the card, and a mismatch between them shows up in the text.
  std::map<std::string, int> ids;

  // Three passes over a private copy: folder, then UUIDs, then times. Numbers are handed out on
  // first sight, so the result depends on the order of calls as well as on the text; rendering
  // something earlier or twice as a debugging aid can renumber what follows.
  std::string operator()(std::string text) {
    // The check for an empty dir is what ends the loop in that case: find would match an empty
    // string at once and each replace would insert another "<dir>" without end. The search resumes
    // at the place just replaced.
    for (auto at = text.find(dir); !dir.empty() && at != std::string::npos; at = text.find(dir, at))
      text.replace(at, dir.size(), "<dir>");
    // Matches lowercase hex anywhere in the text, so a UUID behind a prefix is caught too:
    // "think-" plus a UUID becomes "think-<2>". Ids without a UUID, such as "u1" or "tool-c1",
    // stay readable. Both patterns are static because building a std::regex is costly and this
    // runs for each event and row.
    static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    // A 1 followed by twelve digits covers milliseconds from September 2001 to May 2033. The word
    // boundaries keep it from biting into a longer number, and small values such as seq, pos or
    // token counts are too short to match.
    static const std::regex time("\\b1[0-9]{12}\\b");
    std::string out;
    std::string rest = text;
    std::smatch m;
    // The match refers to characters inside rest, so its prefix and text have to be used before
    // rest is replaced by the suffix at the end of the round.
    while (std::regex_search(rest, m, uuid)) {
      out += m.prefix();
      // The map's size is read before the insertion, which makes the first id 0, the next 1 and so
      // on. For an id already known try_emplace changes nothing and returns the entry with its old
      // number.
      auto [it, fresh] = ids.try_emplace(m.str(), static_cast<int>(ids.size()));
      out += "<" + std::to_string(it->second) + ">";
      rest = m.suffix();
    }
    // What follows the last UUID, or the whole text when there was none.
    out += rest;
    std::string timed;
    // The second pass reads the output of the first, so both kinds of replacement end up in one
    // string.
    rest = out;
    while (std::regex_search(rest, m, time)) {
      timed += m.prefix();
      // A time before base would come out with a minus sign, as "T+-5", and so would not match any
      // expected text here.
      timed += "T+" + std::to_string(std::stoll(m.str()) - base);
      rest = m.suffix();
    }
    return timed + rest;
  }
};

// An idle agent (named <0>), a hub subscriber from the start and the
// agent's actor.
struct WritePathScene {
  // Members are initialized in the order they stand, and the ones below use r, so it has to stay
  // first. Being first it is also destroyed last, after the receiver and the actor reference that
  // were made from it.
  Rig r;
  // The agent is put in place before the hub is subscribed to, so the transcripts begin with what
  // the actor does and not with the agent's creation.
  std::string id = r.add_agent([](auto& s) { s.status = AgentStatus::Idle; });
  hub::Receiver rx = r.ctx->hub.subscribe();
  // Taken after the agent was added, yet the expected cards show created_at as T+0. That holds
  // because the clock stands still between the two; anything that advances it in between shifts
  // every expected time.
  WritePathNames names{tw::now_ms(), r.dir.path().string()};
  // Empty until the constructor's body runs, since loading needs the finished rig and the agent's
  // id.
  std::shared_ptr<Actor> a;

  WritePathScene() {
    // Called for its side effect: the agent's id is the first one seen and so becomes <0>,
    // whatever the first event contains.
    names(id);
    a = Actor::load(r.ctx, id);
  }
  // Every event not yet taken, then the stored rows whose text holds `only`
  // (all when empty), then the stored card unless `card` is false.
  std::string transcript(const std::string& only = "", bool card = true) {
    // Events, rows and card are rendered in this fixed order, which also fixes the numbering. An
    // id that appears in an event has its number before the rows are read; one that appears just
    // in a row is numbered after all of those.
    std::string out;
    // Draining empties the receiver, so a second call would show only events published since the
    // first.
    for (const auto& e : drain(rx)) out += "event " + names(tw_protocol::rpc::write_event(e)) + "\n";
    // The filter looks at the raw JSON before any naming, so a row left out takes no number. An
    // empty search string is found at position 0 of any text, which lets all rows through.
    // Positions start at 1, so asking for those after 0 begins with the first row.
    for (const auto& row : r.ctx->store.item_rows_after(id, 0, 1000).rows)
      if (row.json.find(only) != std::string::npos)
        out += "row " + std::to_string(row.pos) + " " + names(row.json) + "\n";
    // Read from the store and not from the actor, so a card that clients saw but the store refused
    // shows up as a difference between the last event and this line. The agent must exist in the
    // store, as the result is dereferenced unchecked.
    if (card) out += "card " + names(tw_protocol::json::write_text(r.ctx->store.agent(id)->first)) + "\n";
    return out;
  }
};

// The turn: a message, streamed thinking over two flushes, a shell call with
// output in three pieces, a streamed answer closed with its final text, the
// turn's end; then the program stops. Virtual time moves only where the
// script says, so every flush falls where it does here.
std::string write_path_transcript() {
  WritePathScene scene;
  // These names bind to the members of the scene by position, without copying. Adding, removing or
  // reordering a member of WritePathScene means changing this line in each function that unpacks a
  // scene.
  auto& [r, id, rx, names, a] = scene;
  // A step of the script: a provider event, a move of the clock, or the
  // flush the actor's loop makes when its deadline passes.
  struct Step {
    // Unset for the steps that move the clock or flush.
    std::optional<E> event;
    // Zero leaves the clock alone.
    std::chrono::milliseconds advance{0};
    bool flush = false;
  };
  // These two helpers and the flush constant below each fill one of the three fields, so a script
  // line does one thing.
  auto ev = [](E e) { return Step{std::move(e)}; };
  auto later = [](std::chrono::milliseconds d) { return Step{std::nullopt, d}; };
  const Step flush{std::nullopt, 0ms, true};
  // The command is set and the output is not, so the first stored version has "output":null and
  // the pieces "a\n", "b\n" and "c\n" are added by the actor. The id "c1" is what ties the later
  // output and finish events to this call.
  tl::ToolCall call{"c1", "Bash", tl::ToolStatus::Running,
                    tl::ToolDetail{tl::ToolDetail::Shell{"ls", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
                    std::nullopt, std::nullopt};
  // Cache reads and cost stay unset. The card then counts them as unknown, with
  // cache_read_unknown_turns and cost_unknown_turns at 1, while the two set here are added to its
  // totals.
  tl::TurnSummary end;
  end.input_tokens = 10;
  end.output_tokens = 5;
  // The clock reads T+0 for the thinking, T+61 after the first wait, T+66 from the second piece of
  // output on, T+127 for the end of the answer and T+1127 at the stop. "Thinking " and "more"
  // arrive at the same moment but are expected as separate deltas, at offsets 0 and 9. "lo " and
  // "there" follow a flush, with no flush step of their own, and are expected joined as "lo there"
  // at offset 3, ahead of the finished message.
  const std::vector<Step> script = {
      ev(E::TurnStarted{}),
      ev(E::TextDelta{"r", "Thinking ", true}),
      ev(E::TextDelta{"r", "more", true}),
      later(61ms),
      flush,
      ev(E::TextDone{"r", std::nullopt, true}),
      ev(E::ToolStarted{call}),
      ev(E::ToolOutput{"c1", "a\n"}),
      later(5ms),
      ev(E::ToolOutput{"c1", "b\n"}),
      ev(E::ToolOutput{"c1", "c\n"}),
      ev(E::ToolFinished{"c1", std::nullopt, std::nullopt, std::nullopt, tl::ToolStatus::Completed}),
      ev(E::TextDelta{"m", "Hel", false}),
      later(61ms),
      flush,
      ev(E::TextDelta{"m", "lo ", false}),
      ev(E::TextDelta{"m", "there", false}),
      ev(E::TextDone{"m", std::string("Hello there"), false}),
      ev(E::TurnEnded{end}),
      later(1000ms),
  };
  // The coroutine reaches the locals through references held in the closure, not in its own frame.
  // Keeping the closure in a named variable that outlives the run below keeps those references
  // usable after each suspension.
  std::function<Task<int>()> body = [&]() -> Task<int> {
    {
      // The inner braces end the operation's life before the script starts; the same shape is used
      // for the stop at the end.
      auto op = a->send(actor::Outgoing{"u1", "Do it", {}, std::nullopt});
      const bool queued = co_await std::move(op);
      // False means the message went straight to the program and does not wait behind a running
      // turn. The card still lists u1 under "queued" for a while and clears it after the status
      // becomes running. An ASSERT would not compile here, because it returns and a coroutine
      // cannot use a plain return.
      EXPECT_FALSE(queued);
    }
    // Awaiting each event before the next step means the actor has finished with it before the
    // clock moves, so its times come from the moment the script intended.
    for (const auto& step : script) {
      if (step.event) {
        auto op = a->on_event(*step.event);
        co_await std::move(op);
      }
      if (step.advance.count() > 0) r.h.clock.advance(step.advance);
      if (step.flush) a->flush_text();
    }
    {
      // Runs after the last wait, so the final two cards carry T+1127: one still idle, then one
      // closed. The turn had already ended at T+127.
      auto op = a->stop_driver(AgentStatus::Closed);
      co_await std::move(op);
    }
    co_return 0;
  };
  r.run(body, 0ns);

  // Rendered after the run is over, when the stop has been stored and published too.
  return scene.transcript();
}

// One comparison covers the order of events, their numbering and the stored result. In the
// expected text <1> is the turn, <2> the thinking, <3> the answer and <4> the turn's end. Each
// version of an item and each text delta takes the next seq, while pos keeps the seq the item
// began with: the thinking starts at 2, its deltas use 3 and 4, and its closed version has seq 5
// but pos 2. The rows therefore sit at 1, 2, 6, 11 and 15 and hold the last version of each item.
TEST(AgentWritePath, ScriptedTurnPublishesAndStoresExactly) {
  // Recorded from the actor that read each item back before rewriting it.
  const std::string expected = R"(event {"type":"agent_upsert","agent":{"id":"<0>","provider":"claude","title":"t","short_name":"Do it","cwd":"<dir>","model":null,"effort":null,"mode":"ask","status":"idle","session_ref":null,"preview":null,"last_error":null,"job_id":null,"created_at":T+0,"updated_at":T+0,"archived_at":null,"usage":{"input_tokens":0,"output_tokens":0,"cache_read_tokens":0,"cost_usd":0.0,"turns":0},"attention":null,"activity":null,"progress":null,"queued":[{"id":"u1","text":"Do it","image_count":0,"created_at":T+0}]}}
event {"type":"timeline","agent_id":"<0>","items":[{"id":"u1","agent_id":"<0>","seq":1,"pos":1,"turn_id":"<1>","created_at":T+0,"updated_at":T+0,"kind":{"type":"user_message","text":"Do it","image_count":0,"source":null}}]}
event {"type":"agent_upsert","agent":{"id":"<0>","provider":"claude","title":"t","short_name":"Do it","cwd":"<dir>","model":null,"effort":null,"mode":"ask","status":"idle","session_ref":null,"preview":"Do it","last_error":null,"job_id":null,"created_at":T+0,"updated_at":T+0,"archived_at":null,"usage":{"input_tokens":0,"output_tokens":0,"cache_read_tokens":0,"cost_usd":0.0,"turns":0},"attention":null,"activity":null,"progress":null,"queued":[{"id":"u1","text":"Do it","image_count":0,"created_at":T+0}]}}
event {"type":"agent_upsert","agent":{"id":"<0>","provider":"claude","title":"t","short_name":"Do it","cwd":"<dir>","model":null,"effort":null,"mode":"ask","status":"starting","session_ref":null,"preview":"Do it","last_error":null,"job_id":null,"created_at":T+0,"updated_at":T+0,"archived_at":null,"usage":{"input_tokens":0,"output_tokens":0,"cache_read_tokens":0,"cost_usd":0.0,"turns":0},"attention":null,"activity":null,"progress":null,"queued":[{"id":"u1","text":"Do it","image_count":0,"created_at":T+0}]}}
event {"type":"agent_upsert","agent":{"id":"<0>","provider":"claude","title":"t","short_name":"Do it","cwd":"<dir>","model":null,"effort":null,"mode":"ask","status":"running","session_ref":null,"preview":"Do it","last_error":null,"job_id":null,"created_at":T+0,"updated_at":T+0,"archived_at":null,"usage":{"input_tokens":0,"output_tokens":0,"cache_read_tokens":0,"cost_usd":0.0,"turns":0},"attention":null,"activity":null,"progress":null,"queued":[{"id":"u1","text":"Do it","image_count":0,"created_at":T+0}]}}
event {"type":"agent_upsert","agent":{"id":"<0>","provider":"claude","title":"t","short_name":"Do it","cwd":"<dir>","model":null,"effort":null,"mode":"ask","status":"running","session_ref":null,"preview":"Do it","last_error":null,"job_id":null,"created_at":T+0,"updated_at":T+0,"archived_at":null,"usage":{"input_tokens":0,"output_tokens":0,"cache_read_tokens":0,"cost_usd":0.0,"turns":0},"attention":null,"activity":null,"progress":null,"queued":[]}}
event {"type":"timeline","agent_id":"<0>","items":[{"id":"think-<2>","agent_id":"<0>","seq":2,"pos":2,"turn_id":"<1>","created_at":T+0,"updated_at":T+0,"kind":{"type":"reasoning","text":"","streaming":true}}]}
event {"type":"text_delta","agent_id":"<0>","item_id":"think-<2>","seq":3,"offset":0,"delta":"Thinking "}
event {"type":"text_delta","agent_id":"<0>","item_id":"think-<2>","seq":4,"offset":9,"delta":"more"}
event {"type":"timeline","agent_id":"<0>","items":[{"id":"think-<2>","agent_id":"<0>","seq":5,"pos":2,"turn_id":"<1>","created_at":T+0,"updated_at":T+61,"kind":{"type":"reasoning","text":"Thinking more","streaming":false}}]}
event {"type":"agent_upsert","agent":{"id":"<0>","provider":"claude","title":"t","short_name":"Do it","cwd":"<dir>","model":null,"effort":null,"mode":"ask","status":"running","session_ref":null,"preview":"Do it","last_error":null,"job_id":null,"created_at":T+0,"updated_at":T+61,"archived_at":null,"usage":{"input_tokens":0,"output_tokens":0,"cache_read_tokens":0,"cost_usd":0.0,"turns":0},"attention":null,"activity":{"kind":"shell","target":"ls"},"progress":null,"queued":[]}}
event {"type":"timeline","agent_id":"<0>","items":[{"id":"tool-c1","agent_id":"<0>","seq":6,"pos":6,"turn_id":"<1>","created_at":T+61,"updated_at":T+61,"kind":{"type":"tool_call","call_id":"c1","name":"Bash","status":"running","detail":{"type":"shell","command":"ls","cwd":null,"output":null,"exit_code":null},"error":null,"parent_call_id":null}}]}
event {"type":"timeline","agent_id":"<0>","items":[{"id":"tool-c1","agent_id":"<0>","seq":7,"pos":6,"turn_id":"<1>","created_at":T+61,"updated_at":T+61,"kind":{"type":"tool_call","call_id":"c1","name":"Bash","status":"running","detail":{"type":"shell","command":"ls","cwd":null,"output":"a\n","exit_code":null},"error":null,"parent_call_id":null}}]}
event {"type":"timeline","agent_id":"<0>","items":[{"id":"tool-c1","agent_id":"<0>","seq":8,"pos":6,"turn_id":"<1>","created_at":T+61,"updated_at":T+66,"kind":{"type":"tool_call","call_id":"c1","name":"Bash","status":"running","detail":{"type":"shell","command":"ls","cwd":null,"output":"a\nb\n","exit_code":null},"error":null,"parent_call_id":null}}]}
event {"type":"timeline","agent_id":"<0>","items":[{"id":"tool-c1","agent_id":"<0>","seq":9,"pos":6,"turn_id":"<1>","created_at":T+61,"updated_at":T+66,"kind":{"type":"tool_call","call_id":"c1","name":"Bash","status":"running","detail":{"type":"shell","command":"ls","cwd":null,"output":"a\nb\nc\n","exit_code":null},"error":null,"parent_call_id":null}}]}
event {"type":"timeline","agent_id":"<0>","items":[{"id":"tool-c1","agent_id":"<0>","seq":10,"pos":6,"turn_id":"<1>","created_at":T+61,"updated_at":T+66,"kind":{"type":"tool_call","call_id":"c1","name":"Bash","status":"completed","detail":{"type":"shell","command":"ls","cwd":null,"output":"a\nb\nc\n","exit_code":null},"error":null,"parent_call_id":null}}]}
event {"type":"agent_upsert","agent":{"id":"<0>","provider":"claude","title":"t","short_name":"Do it","cwd":"<dir>","model":null,"effort":null,"mode":"ask","status":"running","session_ref":null,"preview":"Do it","last_error":null,"job_id":null,"created_at":T+0,"updated_at":T+66,"archived_at":null,"usage":{"input_tokens":0,"output_tokens":0,"cache_read_tokens":0,"cost_usd":0.0,"turns":0},"attention":null,"activity":null,"progress":null,"queued":[]}}
event {"type":"timeline","agent_id":"<0>","items":[{"id":"msg-<3>","agent_id":"<0>","seq":11,"pos":11,"turn_id":"<1>","created_at":T+66,"updated_at":T+66,"kind":{"type":"assistant_message","text":"","streaming":true}}]}
event {"type":"text_delta","agent_id":"<0>","item_id":"msg-<3>","seq":12,"offset":0,"delta":"Hel"}
event {"type":"text_delta","agent_id":"<0>","item_id":"msg-<3>","seq":13,"offset":3,"delta":"lo there"}
event {"type":"agent_upsert","agent":{"id":"<0>","provider":"claude","title":"t","short_name":"Do it","cwd":"<dir>","model":null,"effort":null,"mode":"ask","status":"running","session_ref":null,"preview":"Hello there","last_error":null,"job_id":null,"created_at":T+0,"updated_at":T+127,"archived_at":null,"usage":{"input_tokens":0,"output_tokens":0,"cache_read_tokens":0,"cost_usd":0.0,"turns":0},"attention":null,"activity":null,"progress":null,"queued":[]}}
event {"type":"timeline","agent_id":"<0>","items":[{"id":"msg-<3>","agent_id":"<0>","seq":14,"pos":11,"turn_id":"<1>","created_at":T+66,"updated_at":T+127,"kind":{"type":"assistant_message","text":"Hello there","streaming":false}}]}
event {"type":"timeline","agent_id":"<0>","items":[{"id":"turn-<4>","agent_id":"<0>","seq":15,"pos":15,"turn_id":"<1>","created_at":T+127,"updated_at":T+127,"kind":{"type":"turn_ended","outcome":"completed","duration_ms":null,"input_tokens":10,"output_tokens":5,"files_work_id":"u1","files_complete":false,"files_unknown":0,"cost_usd":null,"error":null,"continues":false}}]}
event {"type":"agent_upsert","agent":{"id":"<0>","provider":"claude","title":"t","short_name":"Do it","cwd":"<dir>","model":null,"effort":null,"mode":"ask","status":"idle","session_ref":null,"preview":"Hello there","last_error":null,"job_id":null,"created_at":T+0,"updated_at":T+127,"archived_at":null,"usage":{"cache_read_unknown_turns":1,"cost_unknown_turns":1,"input_tokens":10,"output_tokens":5,"cache_read_tokens":0,"cost_usd":0.0,"turns":1},"attention":null,"activity":null,"progress":null,"queued":[]}}
event {"type":"agent_upsert","agent":{"id":"<0>","provider":"claude","title":"t","short_name":"Do it","cwd":"<dir>","model":null,"effort":null,"mode":"ask","status":"idle","session_ref":null,"preview":"Hello there","last_error":null,"job_id":null,"created_at":T+0,"updated_at":T+1127,"archived_at":null,"usage":{"cache_read_unknown_turns":1,"cost_unknown_turns":1,"input_tokens":10,"output_tokens":5,"cache_read_tokens":0,"cost_usd":0.0,"turns":1},"attention":null,"activity":null,"progress":null,"queued":[]}}
event {"type":"agent_upsert","agent":{"id":"<0>","provider":"claude","title":"t","short_name":"Do it","cwd":"<dir>","model":null,"effort":null,"mode":"ask","status":"closed","session_ref":null,"preview":"Hello there","last_error":null,"job_id":null,"created_at":T+0,"updated_at":T+1127,"archived_at":null,"usage":{"cache_read_unknown_turns":1,"cost_unknown_turns":1,"input_tokens":10,"output_tokens":5,"cache_read_tokens":0,"cost_usd":0.0,"turns":1},"attention":null,"activity":null,"progress":null,"queued":[]}}
row 1 {"id":"u1","agent_id":"<0>","seq":1,"pos":1,"turn_id":"<1>","created_at":T+0,"updated_at":T+0,"kind":{"type":"user_message","text":"Do it","image_count":0,"source":null}}
row 2 {"id":"think-<2>","agent_id":"<0>","seq":5,"pos":2,"turn_id":"<1>","created_at":T+0,"updated_at":T+61,"kind":{"type":"reasoning","text":"Thinking more","streaming":false}}
row 6 {"id":"tool-c1","agent_id":"<0>","seq":10,"pos":6,"turn_id":"<1>","created_at":T+61,"updated_at":T+66,"kind":{"type":"tool_call","call_id":"c1","name":"Bash","status":"completed","detail":{"type":"shell","command":"ls","cwd":null,"output":"a\nb\nc\n","exit_code":null},"error":null,"parent_call_id":null}}
row 11 {"id":"msg-<3>","agent_id":"<0>","seq":14,"pos":11,"turn_id":"<1>","created_at":T+66,"updated_at":T+127,"kind":{"type":"assistant_message","text":"Hello there","streaming":false}}
row 15 {"id":"turn-<4>","agent_id":"<0>","seq":15,"pos":15,"turn_id":"<1>","created_at":T+127,"updated_at":T+127,"kind":{"type":"turn_ended","outcome":"completed","duration_ms":null,"input_tokens":10,"output_tokens":5,"files_work_id":"u1","files_complete":false,"files_unknown":0,"cost_usd":null,"error":null,"continues":false}}
card {"id":"<0>","provider":"claude","title":"t","short_name":"Do it","cwd":"<dir>","model":null,"effort":null,"mode":"ask","status":"closed","session_ref":null,"preview":"Hello there","last_error":null,"job_id":null,"created_at":T+0,"updated_at":T+1127,"archived_at":null,"usage":{"cache_read_unknown_turns":1,"cost_unknown_turns":1,"input_tokens":10,"output_tokens":5,"cache_read_tokens":0,"cost_usd":0.0,"turns":1},"attention":null,"activity":null,"progress":null,"queued":[]}
)";
  const std::string got = write_path_transcript();
  EXPECT_EQ(got, expected);
  // Prints the whole transcript in the shape of the literal above, so it can be compared line by
  // line when a change is intended.
  if (got != expected) std::cout << got;
}


// A second message to an agent whose program still runs after its first
// turn: what the send leaves behind, from the first event after the first
// turn to the program's stop. With `card_fails`, the store refuses every
// write of the card that carries the new message's preview.
std::string second_message_transcript(bool card_fails) {
  // A new scene for each call, so a trigger set up for one case cannot reach the other.
  WritePathScene scene;
  auto& [r, id, rx, names, a] = scene;
  // What the sender of the second message gets back: "started", "queued" or the text of the error.
  std::string reply;
  std::function<Task<int>()> body = [&]() -> Task<int> {
    {
      auto op = a->send(actor::Outgoing{"u1", "Do it", {}, std::nullopt});
      co_await std::move(op);
    }
    // The elements of a braced list are const, so each is copied into e, which can then be moved
    // into the actor. The answer comes without deltas and is stored once, already closed, which is
    // why its row has seq and pos both 2. The empty summary leaves all four usage figures unknown
    // for this turn.
    for (E e : {E{E::TurnStarted{}}, E{E::TextDone{"k", std::string("Done"), false}}, E{E::TurnEnded{{}}}}) {
      auto op = a->on_event(std::move(e));
      co_await std::move(op);
    }
    // Drops the first turn's events without naming them. The ids of the second turn are thus seen
    // first and the first turn's ids get later numbers from the rows: with no failure the second
    // turn is <1> and the first is <3>.
    drain(rx);
    // The trigger is temporary, so it exists just on the connection that created it and has to be
    // made through the store's own. It compares the new preview: the card that queues u2 still
    // says "Done" and passes, while the next one says "Go on" and is refused. It is never dropped,
    // so later cards with that preview are refused as well, and the stored card stays idle with u2
    // in its queue.
    if (card_fails) {
      r.ctx->store.with([](store::sql::Connection& c) {
        c.exec(
            "CREATE TEMP TRIGGER refuse_card BEFORE UPDATE ON agents WHEN NEW.preview = 'Go on' "
            "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
      });
    }
    // Sets the second message apart from the first turn: what it causes is stamped T+7, the first
    // turn's rows T+0.
    r.h.clock.advance(7ms);
    // A refused card makes the send throw. By then the message's own row is stored and published,
    // as row 4 of the failing case shows, but the program was not given the message: its log has
    // no "send:Go on".
    try {
      auto op = a->send(actor::Outgoing{"u2", "Go on", {}, std::nullopt});
      reply = (co_await std::move(op)) ? "queued" : "started";
    } catch (const tw::Error& e) {
      // The chain holds the outer and the inner cause, here "storage unavailable: disk I/O error".
      // The same text is the card's last_error.
      reply = e.chain();
    }
    // Fed in both cases. After the failed send these events leave nothing behind: the expected
    // text has no event after the error card and no row for a second turn's end.
    for (E e : {E{E::TurnStarted{}}, E{E::TurnEnded{{}}}}) {
      auto op = a->on_event(std::move(e));
      co_await std::move(op);
    }
    // Moves to T+12, the updated_at of the closing cards when the store works. No T+12 appears in
    // the failing case, since no later card gets through.
    r.h.clock.advance(5ms);
    {
      auto op = a->stop_driver(AgentStatus::Closed);
      co_await std::move(op);
    }
    co_return 0;
  };
  r.run(body, 0ns);

  // The groups are joined by kind and not by time: the driver's lines come before the events
  // although the two happened interleaved.
  std::string out = "reply " + reply + "\n";
  for (const auto& line : r.fakes->log->all()) out += "driver " + line + "\n";
  out += scene.transcript();
  // Tells whether the manager holds something for this agent that the store lacks. It is "yes"
  // after the refused card, where clients were shown status error and preview "Go on" but the
  // stored card has idle and "Done".
  out += std::string("held ") + (r.manager->unsaved(id) ? "yes" : "no") + "\n";
  return out;
}

// Runs the same conversation against a store that works and one that refuses the card. The two
// agree up to the stored message; then one goes on to running, an emptied queue and a second
// turn's end, and the other stops at an error card with u2 still queued.
TEST(AgentWritePath, SecondMessageToARunningProgramPublishesAndStoresExactly) {
  // Recorded from the actor that wrote every change of the card at once.
  struct Case {
    // Passed on to the transcript function and used to label the case.
    bool card_fails;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {false, R"(reply started
driver start
driver send:Do it
driver send:Go on
driver shutdown
event {"type":"agent_upsert","agent":{"id":"<0>","provider":"claude","title":"t","short_name":"Do it","cwd":"<dir>","model":null,"effort":null,"mode":"ask","status":"idle","session_ref":null,"preview":"Done","last_error":null,"job_id":null,"created_at":T+0,"updated_at":T+7,"archived_at":null,"usage":{"input_unknown_turns":1,"output_unknown_turns":1,"cache_read_unknown_turns":1,"cost_unknown_turns":1,"input_tokens":0,"output_tokens":0,"cache_read_tokens":0,"cost_usd":0.0,"turns":1},"attention":null,"activity":null,"progress":null,"queued":[{"id":"u2","text":"Go on","image_count":0,"created_at":T+7}]}}
event {"type":"timeline","agent_id":"<0>","items":[{"id":"u2","agent_id":"<0>","seq":4,"pos":4,"turn_id":"<1>","created_at":T+7,"updated_at":T+7,"kind":{"type":"user_message","text":"Go on","image_count":0,"source":null}}]}
event {"type":"agent_upsert","agent":{"id":"<0>","provider":"claude","title":"t","short_name":"Do it","cwd":"<dir>","model":null,"effort":null,"mode":"ask","status":"idle","session_ref":null,"preview":"Go on","last_error":null,"job_id":null,"created_at":T+0,"updated_at":T+7,"archived_at":null,"usage":{"input_unknown_turns":1,"output_unknown_turns":1,"cache_read_unknown_turns":1,"cost_unknown_turns":1,"input_tokens":0,"output_tokens":0,"cache_read_tokens":0,"cost_usd":0.0,"turns":1},"attention":null,"activity":null,"progress":null,"queued":[{"id":"u2","text":"Go on","image_count":0,"created_at":T+7}]}}
event {"type":"agent_upsert","agent":{"id":"<0>","provider":"claude","title":"t","short_name":"Do it","cwd":"<dir>","model":null,"effort":null,"mode":"ask","status":"running","session_ref":null,"preview":"Go on","last_error":null,"job_id":null,"created_at":T+0,"updated_at":T+7,"archived_at":null,"usage":{"input_unknown_turns":1,"output_unknown_turns":1,"cache_read_unknown_turns":1,"cost_unknown_turns":1,"input_tokens":0,"output_tokens":0,"cache_read_tokens":0,"cost_usd":0.0,"turns":1},"attention":null,"activity":null,"progress":null,"queued":[{"id":"u2","text":"Go on","image_count":0,"created_at":T+7}]}}
event {"type":"agent_upsert","agent":{"id":"<0>","provider":"claude","title":"t","short_name":"Do it","cwd":"<dir>","model":null,"effort":null,"mode":"ask","status":"running","session_ref":null,"preview":"Go on","last_error":null,"job_id":null,"created_at":T+0,"updated_at":T+7,"archived_at":null,"usage":{"input_unknown_turns":1,"output_unknown_turns":1,"cache_read_unknown_turns":1,"cost_unknown_turns":1,"input_tokens":0,"output_tokens":0,"cache_read_tokens":0,"cost_usd":0.0,"turns":1},"attention":null,"activity":null,"progress":null,"queued":[]}}
event {"type":"timeline","agent_id":"<0>","items":[{"id":"turn-<2>","agent_id":"<0>","seq":5,"pos":5,"turn_id":"<1>","created_at":T+7,"updated_at":T+7,"kind":{"type":"turn_ended","outcome":"completed","duration_ms":null,"input_tokens":null,"output_tokens":null,"files_work_id":"u2","files_complete":false,"files_unknown":0,"cost_usd":null,"error":null,"continues":false}}]}
event {"type":"agent_upsert","agent":{"id":"<0>","provider":"claude","title":"t","short_name":"Do it","cwd":"<dir>","model":null,"effort":null,"mode":"ask","status":"idle","session_ref":null,"preview":"Go on","last_error":null,"job_id":null,"created_at":T+0,"updated_at":T+7,"archived_at":null,"usage":{"input_unknown_turns":2,"output_unknown_turns":2,"cache_read_unknown_turns":2,"cost_unknown_turns":2,"input_tokens":0,"output_tokens":0,"cache_read_tokens":0,"cost_usd":0.0,"turns":2},"attention":null,"activity":null,"progress":null,"queued":[]}}
event {"type":"agent_upsert","agent":{"id":"<0>","provider":"claude","title":"t","short_name":"Do it","cwd":"<dir>","model":null,"effort":null,"mode":"ask","status":"idle","session_ref":null,"preview":"Go on","last_error":null,"job_id":null,"created_at":T+0,"updated_at":T+12,"archived_at":null,"usage":{"input_unknown_turns":2,"output_unknown_turns":2,"cache_read_unknown_turns":2,"cost_unknown_turns":2,"input_tokens":0,"output_tokens":0,"cache_read_tokens":0,"cost_usd":0.0,"turns":2},"attention":null,"activity":null,"progress":null,"queued":[]}}
event {"type":"agent_upsert","agent":{"id":"<0>","provider":"claude","title":"t","short_name":"Do it","cwd":"<dir>","model":null,"effort":null,"mode":"ask","status":"closed","session_ref":null,"preview":"Go on","last_error":null,"job_id":null,"created_at":T+0,"updated_at":T+12,"archived_at":null,"usage":{"input_unknown_turns":2,"output_unknown_turns":2,"cache_read_unknown_turns":2,"cost_unknown_turns":2,"input_tokens":0,"output_tokens":0,"cache_read_tokens":0,"cost_usd":0.0,"turns":2},"attention":null,"activity":null,"progress":null,"queued":[]}}
row 1 {"id":"u1","agent_id":"<0>","seq":1,"pos":1,"turn_id":"<3>","created_at":T+0,"updated_at":T+0,"kind":{"type":"user_message","text":"Do it","image_count":0,"source":null}}
row 2 {"id":"msg-<4>","agent_id":"<0>","seq":2,"pos":2,"turn_id":"<3>","created_at":T+0,"updated_at":T+0,"kind":{"type":"assistant_message","text":"Done","streaming":false}}
row 3 {"id":"turn-<5>","agent_id":"<0>","seq":3,"pos":3,"turn_id":"<3>","created_at":T+0,"updated_at":T+0,"kind":{"type":"turn_ended","outcome":"completed","duration_ms":null,"input_tokens":null,"output_tokens":null,"files_work_id":"u1","files_complete":false,"files_unknown":0,"cost_usd":null,"error":null,"continues":false}}
row 4 {"id":"u2","agent_id":"<0>","seq":4,"pos":4,"turn_id":"<1>","created_at":T+7,"updated_at":T+7,"kind":{"type":"user_message","text":"Go on","image_count":0,"source":null}}
row 5 {"id":"turn-<2>","agent_id":"<0>","seq":5,"pos":5,"turn_id":"<1>","created_at":T+7,"updated_at":T+7,"kind":{"type":"turn_ended","outcome":"completed","duration_ms":null,"input_tokens":null,"output_tokens":null,"files_work_id":"u2","files_complete":false,"files_unknown":0,"cost_usd":null,"error":null,"continues":false}}
card {"id":"<0>","provider":"claude","title":"t","short_name":"Do it","cwd":"<dir>","model":null,"effort":null,"mode":"ask","status":"closed","session_ref":null,"preview":"Go on","last_error":null,"job_id":null,"created_at":T+0,"updated_at":T+12,"archived_at":null,"usage":{"input_unknown_turns":2,"output_unknown_turns":2,"cache_read_unknown_turns":2,"cost_unknown_turns":2,"input_tokens":0,"output_tokens":0,"cache_read_tokens":0,"cost_usd":0.0,"turns":2},"attention":null,"activity":null,"progress":null,"queued":[]}
held no
)"},
      {true, R"(reply storage unavailable: disk I/O error
driver start
driver send:Do it
driver shutdown
event {"type":"agent_upsert","agent":{"id":"<0>","provider":"claude","title":"t","short_name":"Do it","cwd":"<dir>","model":null,"effort":null,"mode":"ask","status":"idle","session_ref":null,"preview":"Done","last_error":null,"job_id":null,"created_at":T+0,"updated_at":T+7,"archived_at":null,"usage":{"input_unknown_turns":1,"output_unknown_turns":1,"cache_read_unknown_turns":1,"cost_unknown_turns":1,"input_tokens":0,"output_tokens":0,"cache_read_tokens":0,"cost_usd":0.0,"turns":1},"attention":null,"activity":null,"progress":null,"queued":[{"id":"u2","text":"Go on","image_count":0,"created_at":T+7}]}}
event {"type":"timeline","agent_id":"<0>","items":[{"id":"u2","agent_id":"<0>","seq":4,"pos":4,"turn_id":"<1>","created_at":T+7,"updated_at":T+7,"kind":{"type":"user_message","text":"Go on","image_count":0,"source":null}}]}
event {"type":"agent_upsert","agent":{"id":"<0>","provider":"claude","title":"t","short_name":"Do it","cwd":"<dir>","model":null,"effort":null,"mode":"ask","status":"error","session_ref":null,"preview":"Go on","last_error":"storage unavailable: disk I/O error","job_id":null,"created_at":T+0,"updated_at":T+7,"archived_at":null,"usage":{"input_unknown_turns":1,"output_unknown_turns":1,"cache_read_unknown_turns":1,"cost_unknown_turns":1,"input_tokens":0,"output_tokens":0,"cache_read_tokens":0,"cost_usd":0.0,"turns":1},"attention":null,"activity":null,"progress":null,"queued":[{"id":"u2","text":"Go on","image_count":0,"created_at":T+7}]}}
row 1 {"id":"u1","agent_id":"<0>","seq":1,"pos":1,"turn_id":"<2>","created_at":T+0,"updated_at":T+0,"kind":{"type":"user_message","text":"Do it","image_count":0,"source":null}}
row 2 {"id":"msg-<3>","agent_id":"<0>","seq":2,"pos":2,"turn_id":"<2>","created_at":T+0,"updated_at":T+0,"kind":{"type":"assistant_message","text":"Done","streaming":false}}
row 3 {"id":"turn-<4>","agent_id":"<0>","seq":3,"pos":3,"turn_id":"<2>","created_at":T+0,"updated_at":T+0,"kind":{"type":"turn_ended","outcome":"completed","duration_ms":null,"input_tokens":null,"output_tokens":null,"files_work_id":"u1","files_complete":false,"files_unknown":0,"cost_usd":null,"error":null,"continues":false}}
row 4 {"id":"u2","agent_id":"<0>","seq":4,"pos":4,"turn_id":"<1>","created_at":T+7,"updated_at":T+7,"kind":{"type":"user_message","text":"Go on","image_count":0,"source":null}}
card {"id":"<0>","provider":"claude","title":"t","short_name":"Do it","cwd":"<dir>","model":null,"effort":null,"mode":"ask","status":"idle","session_ref":null,"preview":"Done","last_error":null,"job_id":null,"created_at":T+0,"updated_at":T+7,"archived_at":null,"usage":{"input_unknown_turns":1,"output_unknown_turns":1,"cache_read_unknown_turns":1,"cost_unknown_turns":1,"input_tokens":0,"output_tokens":0,"cache_read_tokens":0,"cost_usd":0.0,"turns":1},"attention":null,"activity":null,"progress":null,"queued":[{"id":"u2","text":"Go on","image_count":0,"created_at":T+7}]}
held yes
)"},
  };
  for (const auto& c : cases) {
    // Both cases fail on the same source line, so the trace tells which one it was.
    SCOPED_TRACE(c.card_fails ? "the card's write fails" : "the store takes every write");
    const std::string got = second_message_transcript(c.card_fails);
    EXPECT_EQ(got, c.expected);
    if (got != c.expected) std::cout << got;
  }
}

// A shell call's output that the store refuses midway: what the clients
// learn, and the call's version that the store's recovery closes.
TEST(AgentWritePath, RefusedToolOutputLeavesTheStoredVersion) {
  // Follows one tool call through a refused write. Clients must end up with the version the store
  // really has, output "a\n", closed as canceled, and not with output that was never stored.
  WritePathScene scene;
  auto& [r, id, rx, names, a] = scene;
  // Switches the refusal on and off. It applies to updates of an existing row whose JSON contains
  // BBB, so the start of the call and its first output are unaffected. Output accumulates within
  // the item, so a version that had taken in BBB would keep matching with later pieces added.
  auto trigger = [&](bool on) {
    r.ctx->store.with([on](store::sql::Connection& c) {
      c.exec(on ? "CREATE TEMP TRIGGER refuse_output BEFORE UPDATE ON timeline_items "
                  "WHEN instr(NEW.item_json, 'BBB') > 0 BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END"
                : "DROP TRIGGER refuse_output");
    });
  };
  tl::ToolCall call{"c1", "Bash", tl::ToolStatus::Running,
                    tl::ToolDetail{tl::ToolDetail::Shell{"ls", std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
                    std::nullopt, std::nullopt};
  // Set inside the coroutine and checked after the run, so that a recovery reporting failure fails
  // the test even if the texts agree.
  bool recovered = false;
  std::function<Task<int>()> body = [&]() -> Task<int> {
    {
      auto op = a->send(actor::Outgoing{"u1", "Do it", {}, std::nullopt});
      co_await std::move(op);
    }
    // Brings the call to the state the store will keep: running, with output "a\n".
    for (E e : {E{E::TurnStarted{}}, E{E::ToolStarted{call}}, E{E::ToolOutput{"c1", "a\n"}}}) {
      auto op = a->on_event(std::move(e));
      co_await std::move(op);
    }
    // Leaves in the transcript only what follows from the refusal.
    drain(rx);
    trigger(true);
    // There is no try here: unlike the refused send in the test above, a refused output is
    // expected to reach clients as an error card and not as an exception. The piece "c\n" comes
    // after the failure and must show up neither in an event nor in the row.
    for (E e : {E{E::ToolOutput{"c1", "BBB\n"}}, E{E::ToolOutput{"c1", "c\n"}}}) {
      auto op = a->on_event(std::move(e));
      co_await std::move(op);
    }
    // The store takes writes again before recovery starts.
    trigger(false);
    // Stamps what recovery writes with T+3, apart from the error card at T+0.
    r.h.clock.advance(3ms);
    {
      // Recovery publishes the error card again, closes the call as canceled, ends the turn as
      // failed with the storage error as its reason, and then counts that turn in the card and
      // clears its activity. The status stays error throughout.
      auto op = a->recover_storage();
      recovered = co_await std::move(op);
    }
    co_return 0;
  };
  r.run(body, 0ns);
  EXPECT_TRUE(recovered);

  // Keeps the call's row and leaves out the message, the turn's end and the card; the events are
  // not filtered.
  const std::string got = scene.transcript("tool_call", false);
  // The canceled call keeps pos 2 and has seq 5. The message, the call's start and its first
  // output account for 1 to 3, so a number was skipped: clients must accept gaps in seq. The
  // turn's end follows with 6. Row and event agree on seq, time and output, which is the point of
  // the test.
  const std::string expected = R"(event {"type":"agent_upsert","agent":{"id":"<0>","provider":"claude","title":"t","short_name":"Do it","cwd":"<dir>","model":null,"effort":null,"mode":"ask","status":"error","session_ref":null,"preview":"Do it","last_error":"storage unavailable: disk I/O error","job_id":null,"created_at":T+0,"updated_at":T+0,"archived_at":null,"usage":{"input_tokens":0,"output_tokens":0,"cache_read_tokens":0,"cost_usd":0.0,"turns":0},"attention":null,"activity":{"kind":"shell","target":"ls"},"progress":null,"queued":[]}}
event {"type":"agent_upsert","agent":{"id":"<0>","provider":"claude","title":"t","short_name":"Do it","cwd":"<dir>","model":null,"effort":null,"mode":"ask","status":"error","session_ref":null,"preview":"Do it","last_error":"storage unavailable: disk I/O error","job_id":null,"created_at":T+0,"updated_at":T+3,"archived_at":null,"usage":{"input_tokens":0,"output_tokens":0,"cache_read_tokens":0,"cost_usd":0.0,"turns":0},"attention":null,"activity":{"kind":"shell","target":"ls"},"progress":null,"queued":[]}}
event {"type":"timeline","agent_id":"<0>","items":[{"id":"tool-c1","agent_id":"<0>","seq":5,"pos":2,"turn_id":"<1>","created_at":T+0,"updated_at":T+3,"kind":{"type":"tool_call","call_id":"c1","name":"Bash","status":"canceled","detail":{"type":"shell","command":"ls","cwd":null,"output":"a\n","exit_code":null},"error":null,"parent_call_id":null}}]}
event {"type":"timeline","agent_id":"<0>","items":[{"id":"turn-<2>","agent_id":"<0>","seq":6,"pos":6,"turn_id":"<1>","created_at":T+3,"updated_at":T+3,"kind":{"type":"turn_ended","outcome":"failed","duration_ms":null,"input_tokens":null,"output_tokens":null,"files_work_id":"u1","files_complete":false,"files_unknown":0,"cost_usd":null,"error":"storage unavailable: disk I/O error","continues":false}}]}
event {"type":"agent_upsert","agent":{"id":"<0>","provider":"claude","title":"t","short_name":"Do it","cwd":"<dir>","model":null,"effort":null,"mode":"ask","status":"error","session_ref":null,"preview":"Do it","last_error":"storage unavailable: disk I/O error","job_id":null,"created_at":T+0,"updated_at":T+3,"archived_at":null,"usage":{"input_unknown_turns":1,"output_unknown_turns":1,"cache_read_unknown_turns":1,"cost_unknown_turns":1,"input_tokens":0,"output_tokens":0,"cache_read_tokens":0,"cost_usd":0.0,"turns":1},"attention":null,"activity":null,"progress":null,"queued":[]}}
row 2 {"id":"tool-c1","agent_id":"<0>","seq":5,"pos":2,"turn_id":"<1>","created_at":T+0,"updated_at":T+3,"kind":{"type":"tool_call","call_id":"c1","name":"Bash","status":"canceled","detail":{"type":"shell","command":"ls","cwd":null,"output":"a\n","exit_code":null},"error":null,"parent_call_id":null}}
)";
  EXPECT_EQ(got, expected);
  if (got != expected) std::cout << got;
}

}  // namespace

}  // namespace TW_UNIT_ID
