// What the Codex app server reports: notifications and thread items as
// provider events, its requests as permission items, and the pieces that
// go back to it (question answers, image files, sandbox settings).
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "tw-agent/src/codex.hpp"
#include "tw-agent/src/tools.hpp"
#include "tw-protocol/src/json/lenient.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/uuid.hpp"
#include "tw-protocol/src/json/members.hpp"

namespace tw_agent::codex {

namespace json = tw_protocol::json;
using tw_protocol::timeline::DecisionAnswer;
using tw_protocol::timeline::PermissionKind;
using tw_protocol::timeline::QuestionOption;
using tw_protocol::timeline::truncate_text;

namespace {

using tw_protocol::json::member;

// The value at a path of object members, or null.
const Value& at(const Value& v, std::initializer_list<const char*> path) {
  // The walk copies nothing: the result is a reference, so `v` must outlive it. A path such as
  // {"turn", "id"} is followed one member at a time, and a missing step ends as null instead of
  // throwing.
  const Value* cur = &v;
  for (const char* k : path) cur = &member(*cur, k);
  return *cur;
}

// Only a JSON string counts. A number or null at the path gives none, which keeps "missing" apart
// from an empty string for callers that choose a default text.
std::optional<std::string> str_at(const Value& v, std::initializer_list<const char*> path) {
  const Value& x = at(v, path);
  if (!x.is_string()) return std::nullopt;
  return x.get<std::string>();
}

std::string str_or_empty(const Value& v, const char* key) { return str_field(v, key).value_or(""); }

// The unsigned test comes first because a value above the signed 64-bit range would change when
// read as int64_t. So 5 gives 5, while -1, 2.5 and "5" give none.
std::optional<uint64_t> non_negative(const Value& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

std::optional<std::string> cut(std::optional<std::string> s) {
  if (s) return truncate_text(*s, kToolTextLimit);
  return s;
}

// Anything but the two named statuses, a missing one included, counts as completed. That also
// holds for an item that has just started, which is why `report_tool` puts Running into its
// started event itself and uses this status only when the item finishes.
ToolStatus status_of(const std::optional<std::string>& s) {
  if (s == "failed") return ToolStatus::Failed;
  if (s == "declined") return ToolStatus::Canceled;
  return ToolStatus::Completed;
}
ToolStatus item_status(const Value& item) { return status_of(str_field(item, "status")); }

// An exit code: an integer that fits 32 bits, else none.
std::optional<int32_t> exit_code_of(const Value& code) {
  if (!code.is_number_integer()) return std::nullopt;
  // An unsigned value too large for int64_t is held at INT64_MAX so that the range check below
  // rejects it. A plain cast would turn 18446744073709551615 into -1, which would then pass as a
  // real exit code.
  int64_t c = code.is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(code.get<uint64_t>(), INT64_MAX))
                                        : code.get<int64_t>();
  if (c < INT32_MIN || c > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(c);
}

// Both ways a command item can arrive, as a parsed value through `codex_tool` and as members read
// from the text through `on_command_item`, end here, so the same item gives the same detail. Only
// the output is cut to the text limit; the command and folder stay whole.
ToolDetail::Shell shell_detail(CommandItem item) {
  ToolDetail::Shell sh;
  sh.command = std::move(item.command).value_or("");
  sh.cwd = std::move(item.cwd);
  sh.output = cut(std::move(item.output));
  sh.exit_code = item.exit_code;
  return sh;
}

// Tokens used since the turn began: total 1500 with base 1200 gives 300. The subtraction is
// unsigned, so a total below its base gives none instead of wrapping round to a huge number.
std::optional<uint64_t> delta(std::optional<uint64_t> total, std::optional<uint64_t> base) {
  if (!total || !base || *total < *base) return std::nullopt;
  return *total - *base;
}

}  // namespace

// ---------------------------------------------------------------------------
// Tables

Value sandbox_policy(AccessMode mode) {
  switch (AccessMode::Value(mode)) {
    case AccessMode::ReadOnly:
      return Value{{"type", "readOnly"}};
    case AccessMode::Ask:
      return Value{{"type", "workspaceWrite"}};
    case AccessMode::Auto:
      return Value{{"type", "workspaceWrite"}, {"networkAccess", true}};
    case AccessMode::Full:
      return Value{{"type", "dangerFullAccess"}};
  }
  // Reached when the mode holds none of the four named values, as `State::mode` does at its start
  // value of 255. The policy is then the one for Ask.
  return Value{{"type", "workspaceWrite"}};
}

std::vector<std::string> mcp_overrides(const std::vector<McpServer>& servers) {
  std::vector<std::string> out;
  for (const auto& s : servers) {
    // Values are written as JSON text so that spaces, quotes and backslashes stay inside one
    // argument: a server `x` with the command `/opt/my tool` gives mcp_servers.x.command="/opt/my
    // tool". A server with environment entries gets a third "-c" pair after the command and args
    // pairs.
    Value command = lossy_utf8(s.command.string());
    Value args = Value::array();
    for (const auto& a : s.args) args.push_back(a);
    out.push_back("-c");
    out.push_back("mcp_servers." + s.name + ".command=" + json::dump(command));
    out.push_back("-c");
    out.push_back("mcp_servers." + s.name + ".args=" + json::dump(args));
    if (!s.env.empty()) {
      // Only the names: the values reach the server from Codex's own environment.
      Value names = Value::array();
      for (const auto& [name, value] : s.env) names.push_back(name);
      out.push_back("-c");
      out.push_back("mcp_servers." + s.name + ".env_vars=" + json::dump(names));
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Tool details

std::optional<std::tuple<ToolDetail, ToolStatus, std::optional<std::string>>> codex_tool(const Value& item) {
  auto type = str_field(item, "type");
  if (!type) return std::nullopt;
  // Set once for all branches; only the MCP branch changes it afterwards.
  ToolStatus status = item_status(item);
  std::optional<std::string> error;
  ToolDetail detail;
  const std::string& t = *type;
  if (t == "commandExecution") {
    CommandItem c;
    c.command = str_field(item, "command");
    c.cwd = str_field(item, "cwd");
    c.output = str_field(item, "aggregatedOutput");
    c.exit_code = exit_code_of(member(item, "exitCode"));
    detail = shell_detail(std::move(c));
  } else if (t == "fileChange") {
    const Value& changes = member(item, "changes");
    // Only the first change is described, and an item without a usable first path is no tool call
    // at all. `on_item` therefore splits a multi-file item into items of one change each before it
    // calls this function.
    if (!changes.is_array() || changes.empty()) return std::nullopt;
    auto path = str_field(changes[0], "path");
    if (!path) return std::nullopt;
    ToolDetail::Edit e;
    e.path = *path;
    if (auto d = str_field(changes[0], "diff"); d && !d->empty()) e.diff = truncate_text(*d, kToolTextLimit);
    detail = std::move(e);
  } else if (t == "mcpToolCall") {
    ToolDetail::Mcp m;
    m.server = str_or_empty(item, "server");
    m.tool = str_or_empty(item, "tool");
    m.input = preview_json(member(item, "arguments"));
    m.output = cut(content_text(at(item, {"result", "content"})));
    // An error message outranks the item's own status: the call is reported as failed even if
    // "status" is missing or says otherwise.
    if (auto msg = str_at(item, {"error", "message"})) {
      status = ToolStatus::Failed;
      error = std::move(msg);
    }
    detail = std::move(m);
  } else if (t == "webSearch") {
    detail = ToolDetail::Search{str_or_empty(item, "query"), "web"};
  } else if (t == "plan") {
    detail = ToolDetail::Plan{str_or_empty(item, "text")};
  } else if (t == "subAgentActivity" || t == "collabAgentToolCall") {
    ToolDetail::SubAgent s;
    // The prompt is the preferred description; the agent path stands in when the item has no
    // prompt.
    s.description = str_field(item, "prompt").value_or(str_or_empty(item, "agentPath"));
    detail = std::move(s);
  } else if (t == "dynamicToolCall") {
    ToolDetail::Other o;
    o.input = preview_json(member(item, "arguments"));
    detail = std::move(o);
  } else if (t == "imageView" || t == "imageGeneration" || t == "enteredReviewMode" || t == "exitedReviewMode" ||
             t == "functionCallOutput" || t == "sleep") {
    ToolDetail::Other o;
    // These types have no detail of their own, so a preview of the whole item is shown instead of
    // a single member.
    o.input = preview_json(item);
    detail = std::move(o);
  } else {
    // An unknown type gives none, and `on_item` then reports nothing for it, so a new item type
    // from the program passes without an event.
    return std::nullopt;
  }
  return std::make_tuple(std::move(detail), status, std::move(error));
}

// ---------------------------------------------------------------------------
// Notifications

bool is_delta_method(std::string_view method) {
  // This list and the branches of `on_delta` must name the same methods: one added only here would
  // reach `on_delta`, match no branch and be dropped silently.
  return method == "item/agentMessage/delta" || method == "item/reasoning/summaryTextDelta" ||
         method == "item/commandExecution/outputDelta";
}

bool is_item_method(std::string_view method) { return method == "item/started" || method == "item/completed"; }

namespace {

// The integer rule of `exit_code_of`, on the pull reader.
std::optional<int32_t> read_exit_code(json::Reader& r) {
  // Each path has to consume exactly one value, or the caller's key loop would go on reading in
  // the wrong place. That is why a value of another type is skipped and not just ignored.
  if (r.peek() != json::Token::Number) {
    r.skip_value(true);
    return std::nullopt;
  }
  json::Number n = r.read_number("");
  if (n.kind == json::Number::Unsigned) {
    if (n.u <= static_cast<uint64_t>(INT32_MAX)) return static_cast<int32_t>(n.u);
  } else if (n.kind == json::Number::Signed) {
    if (n.i >= INT32_MIN) return static_cast<int32_t>(n.i);
  }
  return std::nullopt;
}

// Reads an item object's members; false when its type is not a command.
bool read_command_item(json::Reader& r, CommandItem& v) {
  // "type" may come after the other members, so they are all read in one pass and the type is
  // judged at the end. Each key overwrites its member, so a repeated key keeps its last value, and
  // a last value of the wrong type clears an earlier good one.
  r.begin_object("");
  std::optional<std::string> type;
  std::string_view key;
  while (r.next_key(key)) {
    if (key == "type") type = json::string_or_none(r);
    else if (key == "id") v.id = json::string_or_none(r);
    else if (key == "command") v.command = json::string_or_none(r);
    else if (key == "cwd") v.cwd = json::string_or_none(r);
    else if (key == "aggregatedOutput") v.output = json::string_or_none(r);
    else if (key == "status") v.status = json::string_or_none(r);
    else if (key == "exitCode") v.exit_code = read_exit_code(r);
    else r.skip_value(true);
  }
  // On false `v` may already hold members of the foreign item. The caller marks the result as
  // `Other`, and those members must then not be used.
  return type == "commandExecution";
}

}  // namespace

void read_json(json::Reader& r, ItemParams& v) {
  // Params that are not an object are consumed and leave `v` as it was, so a fresh `ItemParams`
  // keeps the kind Missing.
  if (r.peek() != json::Token::Object) return r.skip_value(true);
  r.begin_object("");
  std::string_view key;
  while (r.next_key(key)) {
    if (key == "turnId") {
      v.turn_id = json::string_or_none(r).value_or("");
    } else if (key == "item") {
      // Cleared first so that a repeated "item" key does not mix two items: if the first had
      // exitCode 1 and the second has none, the 1 would otherwise stay.
      v.item = {};
      if (r.peek() != json::Token::Object) {
        // Not an object: nothing to report, as on the value path.
        r.skip_value(true);
        v.kind = ItemParams::Kind::Other;
      } else {
        v.kind = read_command_item(r, v.item) ? ItemParams::Kind::Command : ItemParams::Kind::Other;
      }
    } else {
      r.skip_value(true);
    }
  }
}

void read_json(json::Reader& r, DeltaParams& v) {
  if (r.peek() != json::Token::Object) return r.skip_value(true);
  r.begin_object("");
  std::string_view key;
  while (r.next_key(key)) {
    if (key == "turnId") {
      v.turn_id = json::string_or_none(r).value_or("");
    } else if (key == "itemId") {
      auto id = json::string_or_none(r);
      // Tells a missing id from an empty one. Command output without an id is dropped in
      // `on_delta`, while message and reasoning text is still sent with an empty id in its key.
      v.has_item_id = id.has_value();
      v.item_id = id.value_or("");
    } else if (key == "delta") {
      v.delta = json::string_or_none(r);
    } else if (key == "summaryIndex") {
      // An integer as a parsed value's get<int64_t>() gives it.
      v.summary_index = 0;
      if (r.peek() != json::Token::Number) {
        r.skip_value(true);
        continue;
      }
      json::Number n = r.read_number("");
      if (n.kind == json::Number::Unsigned) v.summary_index = static_cast<int64_t>(n.u);
      else if (n.kind == json::Number::Signed) v.summary_index = n.i;
    } else {
      r.skip_value(true);
    }
  }
}

// Turns one notification into events for the actor. State changes happen in short locked blocks,
// and each lock is released before the matching `emit`, which may suspend. A method without a
// branch is ignored.
Task<void> Shared::on_notification(const std::string& method, const Value& params) {
  const std::string turn_id = str_or_empty(params, "turnId");

  if (method == "turn/started") {
    auto id = str_at(params, {"turn", "id"});
    {
      std::lock_guard lk(state_mu);
      // The base is taken only when no turn is marked as running, so a repeated "turn/started"
      // does not lose tokens already counted. With 1000 at the start and 1400 at the end the turn
      // used 400; moving the base at 1200 would report 200.
      if (!state.turn_running) {
        state.input_base = state.input_total;
        state.output_base = state.output_total;
        state.cached_base = state.cached_total;
        state.usage_seen = false;
      }
      state.turn_running = true;
      // A notification without an id leaves the known turn id in place instead of clearing it.
      if (id) state.turn_id = std::move(id);
    }
    ProviderEvent::TurnStarted ev;
    co_await emit(std::move(ev));
  } else if (method == "turn/completed") {
    co_await on_turn_completed(params);
  } else if (method == "item/started" || method == "item/completed") {
    // An item notification without an "item" member produces no event.
    if (params.is_object() && params.contains("item"))
      co_await on_item(turn_id, params["item"], method == "item/completed");
  } else if (is_delta_method(method)) {
    // The value goes through the same `read_json` rules as a delta read straight from the text, so
    // both routes treat missing and wrongly typed members alike.
    DeltaParams delta = json::read_value<DeltaParams>(params);
    co_await on_delta(method, std::move(delta));
  } else if (method == "turn/plan/updated") {
    std::vector<TodoItem> items;
    const Value& plan = member(params, "plan");
    if (plan.is_array())
      for (const auto& step : plan) {
        TodoItem t;
        t.text = str_or_empty(step, "step");
        auto s = str_field(step, "status");
        // An unknown or missing status counts as pending, so a step is not shown as done unless
        // the program says so.
        t.status = s == "inProgress"  ? TodoStatus::InProgress
                   : s == "completed" ? TodoStatus::Completed
                                      : TodoStatus::Pending;
        items.push_back(std::move(t));
      }
    // Sent even when empty: a "plan" that is missing or not an array gives an event with no items.
    ProviderEvent::Todos ev{std::move(items)};
    co_await emit(std::move(ev));
  } else if (method == "thread/tokenUsage/updated") {
    const Value& total = at(params, {"tokenUsage", "total"});
    // Only stores the running totals; no event is sent. `on_turn_completed` later subtracts the
    // base taken at the turn's start. The three totals are replaced together, so a member missing
    // from the latest report becomes none and does not keep its older value.
    std::lock_guard lk(state_mu);
    state.usage_seen = total.is_object();
    state.input_total = non_negative(member(total, "inputTokens"));
    state.output_total = non_negative(member(total, "outputTokens"));
    state.cached_total = non_negative(member(total, "cachedInputTokens"));
  } else if (method == "serverRequest/resolved") {
    const Value& rid = member(params, "requestId");
    std::string id = request_id(rid);
    bool removed;
    {
      std::lock_guard lk(approvals_mu);
      // The erase also tells whether the request was still waiting. One already taken by
      // `cancel_approvals` is gone from the map, so it is not reported as resolved twice.
      removed = approvals.erase(id) > 0;
    }
    if (removed) {
      ProviderEvent::PermissionResolved ev{id};
      co_await emit(std::move(ev));
    }
  } else if (method == "error") {
    std::string text = str_at(params, {"error", "message"}).value_or("Codex error");
    const Value& retry = member(params, "willRetry");
    // Only a real boolean true makes this a warning about a retry; a missing or differently typed
    // "willRetry" gives an error event. Neither case ends the turn here, which is left to
    // "turn/completed".
    if (retry.is_boolean() && retry.get<bool>()) {
      ProviderEvent::Notice ev{"api_retry", std::move(text), NoticeLevel::Warning};
      co_await emit(std::move(ev));
    } else {
      ProviderEvent::Error ev{std::move(text)};
      co_await emit(std::move(ev));
    }
  }
}

Task<void> Shared::on_delta(const std::string& method, DeltaParams params) {
  if (method == "item/agentMessage/delta") {
    if (params.delta) {
      // The key "turn:item" must be built just as in `on_item`, because the finished text is sent
      // under the same key as its pieces.
      ProviderEvent::TextDelta ev{params.turn_id + ":" + params.item_id, std::move(*params.delta), false};
      co_await emit(std::move(ev));
    }
  } else if (method == "item/reasoning/summaryTextDelta") {
    const int64_t index = params.summary_index;
    std::optional<int64_t> replaced;
    {
      std::lock_guard lk(state_mu);
      // Remembers the last summary part seen for each item. `try_emplace` leaves an existing entry
      // alone, so the old index can be compared before it is replaced.
      auto [it, inserted] = state.summary_index.try_emplace(params.item_id, index);
      if (!inserted) {
        replaced = it->second;
        it->second = index;
      }
    }
    if (params.delta) {
      // A change of index starts a new paragraph: "A" at index 0 followed by "B" at index 1 sends
      // "A" and then "\n\nB", which matches how `on_item` joins the parts of the finished summary.
      // The first piece of an item gets no break, whatever its index.
      std::string text = (replaced && *replaced != index) ? "\n\n" + *params.delta : std::move(*params.delta);
      ProviderEvent::TextDelta ev{params.turn_id + ":" + params.item_id, std::move(text), true};
      co_await emit(std::move(ev));
    }
  } else if (method == "item/commandExecution/outputDelta") {
    if (params.has_item_id && params.delta) {
      ProviderEvent::ToolOutput ev{std::move(params.item_id), std::move(*params.delta)};
      co_await emit(std::move(ev));
    }
  }
}

// Ends a turn in a fixed order: take what is needed out of the state, close open approvals, delete
// the turn's images and report the end last. The state is copied out under one lock because the
// later steps send events, which must not happen while it is held.
Task<void> Shared::on_turn_completed(const Value& params) {
  const Value& turn = member(params, "turn");
  auto status = str_field(turn, "status");
  bool interrupted, usage;
  std::optional<uint64_t> din, dout, dcached;
  std::vector<std::string> images;
  {
    std::lock_guard lk(state_mu);
    state.turn_running = false;
    state.turn_id.reset();
    // Read and cleared in one step, so an interrupt asked for in this turn cannot mark the next
    // one as interrupted.
    interrupted = std::exchange(state.interrupt_requested, false);
    usage = state.usage_seen;
    din = delta(state.input_total, state.input_base);
    dout = delta(state.output_total, state.output_base);
    dcached = delta(state.cached_total, state.cached_base);
    // Takes the paths and leaves an empty list for the next turn; the files are then removed
    // without holding the lock.
    images.swap(state.images);
  }
  // Done before the turn's end is sent, so the actor hears that the open requests are resolved
  // before it hears that the turn is over.
  co_await cancel_approvals();
  TurnSummary s;
  // A failure wins over an interrupt. Without one, a requested interrupt is enough to call the
  // turn interrupted, even if the program reports it as completed.
  if (status == "failed") s.outcome = TurnOutcome::Failed;
  else if (status == "interrupted" || interrupted) s.outcome = TurnOutcome::Interrupted;
  else s.outcome = TurnOutcome::Completed;
  if (s.outcome == TurnOutcome::Failed) s.error = str_at(turn, {"error", "message"});
  s.duration_ms = non_negative(member(turn, "durationMs"));
  if (usage) {
    s.output_tokens = dout;
    s.cache_read_tokens = dcached;
    // The input count includes the cached tokens, so they are taken off to avoid counting them
    // twice: 1000 input with 800 cached reports 200 input and 800 cache reads. If cached exceeds
    // input, the input count stays unset.
    if (din && dcached && *din >= *dcached) s.input_tokens = *din - *dcached;
  }
  // The turn's images are no longer needed once it has ended.
  for (const auto& p : images) {
    std::error_code ec;
    // The form with an error code does not throw on a file system error, so a file that is already
    // gone does not keep the end of the turn from being reported.
    fs::remove(p, ec);
  }
  ProviderEvent::TurnEnded ev{std::move(s)};
  co_await emit(std::move(ev));
}

// ---------------------------------------------------------------------------
// Thread items

Task<void> Shared::report_tool(const std::string& call_id, const std::string& name, ToolDetail detail,
                               ToolStatus status, std::optional<std::string> error, bool completed) {
  // Copies `detail` instead of moving it, because both paths below still need it after the event
  // has been built.
  auto started = [&] {
    ToolCall call;
    call.call_id = call_id;
    call.name = name;
    call.status = ToolStatus::Running;
    call.detail = detail;
    return ProviderEvent::ToolStarted{std::move(call)};
  };
  if (!completed) {
    ProviderEvent::ToolStarted ev = started();
    {
      std::lock_guard lk(state_mu);
      // Marks the call as started for the later completion, and keeps its detail for an approval
      // request that may refer to it. It is stored before the event is sent.
      state.tool_details.insert_or_assign(call_id, std::move(detail));
    }
    co_await emit(std::move(ev));
    co_return;
  }
  bool seen;
  {
    std::lock_guard lk(state_mu);
    // The erase both drops the stored detail and tells whether a start was reported for this call.
    seen = state.tool_details.erase(call_id) > 0;
  }
  // An item that completes without a start seen here gets one now, so the actor receives a started
  // event ahead of the finished one.
  if (!seen) co_await emit(started());
  ProviderEvent::ToolFinished fin;
  fin.call_id = call_id;
  fin.error = std::move(error);
  fin.detail = std::move(detail);
  fin.status = status;
  co_await emit(std::move(fin));
}

Task<void> Shared::on_command_item(CommandItem item, bool completed) {
  const std::string item_id = std::move(item.id).value_or("");
  // Worked out before the call below, which moves `item` away; the id above is taken out early for
  // the same reason.
  const ToolStatus status = status_of(item.status);
  static const std::string kName = "commandExecution";
  co_await report_tool(item_id, kName, shell_detail(std::move(item)), status, std::nullopt, completed);
}

Task<void> Shared::on_item(const std::string& turn_id, const Value& item, bool completed) {
  const std::string item_id = str_or_empty(item, "id");
  const std::string key = turn_id + ":" + item_id;
  const std::string type = str_or_empty(item, "type");
  if (type == "agentMessage") {
    if (completed) {
      // Carries the whole text and not just the last piece, so the message is complete even if no
      // deltas came before it.
      ProviderEvent::TextDone ev{key, str_field(item, "text"), false};
      co_await emit(std::move(ev));
    }
  } else if (type == "reasoning") {
    if (completed) {
      std::string text;
      const Value& summary = member(item, "summary");
      bool first = true;
      if (summary.is_array())
        for (const auto& part : summary)
          if (part.is_string()) {
            if (!first) text += "\n\n";
            text += part.get<std::string>();
            first = false;
          }
      // A summary without text is sent as none, not as an empty string, and still marks the
      // reasoning as done.
      ProviderEvent::TextDone ev{key, text.empty() ? std::nullopt : std::optional<std::string>(text), true};
      co_await emit(std::move(ev));
    }
  } else if (type == "contextCompaction") {
    if (completed) {
      ProviderEvent::Notice ev{"compacted", "Conversation context was compacted", NoticeLevel::Info};
      co_await emit(std::move(ev));
    }
  } else if (type == "userMessage" || type == "hookPrompt") {
    // Nothing to report.
  } else if (type == "fileChange") {
    const Value& changes_v = member(item, "changes");
    Value changes = changes_v.is_array() ? changes_v : Value::array();
    {
      std::lock_guard lk(state_mu);
      if (completed) {
        // Erases the entries kept under the plain item id. The per-file entries have ids of their
        // own and are erased by `report_tool` in the loop below.
        state.file_changes.erase(item_id);
        state.tool_details.erase(item_id);
      } else {
        // An approval request for a file change names only the item, so the changes and the detail
        // are kept under the item id for `on_server_request` to find.
        state.file_changes.insert_or_assign(item_id, changes);
        if (auto whole = codex_tool(item)) state.tool_details.insert_or_assign(item_id, std::get<0>(*whole));
      }
    }
    for (const auto& change : changes) {
      auto path = str_field(change, "path");
      if (!path || path->empty()) continue;
      // Builds an item with just this change, since `codex_tool` looks only at the first one. The
      // status is copied over because it applies to each file.
      Value single = Value::object();
      single["type"] = "fileChange";
      single["status"] = member(item, "status");
      single["changes"] = Value::array({change});
      auto tool = codex_tool(single);
      if (!tool) continue;
      auto& [detail, status, error] = *tool;
      // Each file becomes a call of its own: item 7 with a.txt and b.txt gives "7:file:a.txt" and
      // "7:file:b.txt". The id depends only on the item and the path, so start and completion of
      // one file meet under the same id.
      co_await report_tool(item_id + ":file:" + *path, type, detail, status, error, completed);
    }
  } else if (auto tool = codex_tool(item)) {
    auto& [detail, status, error] = *tool;
    co_await report_tool(item_id, type, detail, status, error, completed);
  }
}

// ---------------------------------------------------------------------------
// Server requests

std::vector<Question> parse_questions(const Value& params) {
  std::vector<Question> out;
  const Value& qs = member(params, "questions");
  if (!qs.is_array()) return out;
  for (const auto& q : qs) {
    Question question;
    // This text is also what `user_input_answers` compares to find the answer, so it must be
    // passed on unchanged.
    question.question = str_or_empty(q, "question");
    question.header = str_field(q, "header");
    const Value& options = member(q, "options");
    if (options.is_array())
      for (const auto& o : options) question.options.push_back(QuestionOption{str_or_empty(o, "label"), str_field(o, "description")});
    question.multi_select = false;
    out.push_back(std::move(question));
  }
  return out;
}

Task<void> Shared::on_server_request(const Value& id, const std::string& method, Value params) {
  // The text form is the key for the map and the events. The original `id` is kept as well,
  // because an answer has to repeat it with its JSON type intact.
  const std::string rid = request_id(id);
  if (method == "mcpServer/elicitation/request") {
    Value answer = Value::object();
    answer["id"] = id;
    answer["result"] = Value{{"_meta", nullptr}, {"action", "decline"}, {"content", nullptr}};
    // A failed write is swallowed so that the notice below still reaches the user.
    try {
      co_await write(answer);
    } catch (...) {
    }
    ProviderEvent::Notice ev{"mcp_elicitation_declined", "An MCP server asked for input; declined (not supported yet)",
                             NoticeLevel::Warning};
    co_await emit(std::move(ev));
    co_return;
  }
  PermissionItem item;
  item.request_id = rid;
  item.kind = PermissionKind::Tool;
  if (method == "item/commandExecution/requestApproval") {
    item.tool_name = "commandExecution";
    item.title = str_or_empty(params, "command");
    ToolDetail::Shell sh;
    sh.command = item.title;
    sh.cwd = str_field(params, "cwd");
    item.detail = std::move(sh);
  } else if (method == "item/fileChange/requestApproval") {
    item.tool_name = "fileChange";
    const std::string item_id = str_or_empty(params, "itemId");
    {
      std::lock_guard lk(state_mu);
      // The request itself does not hold the changes, so those kept by `on_item` are added to it.
      // They then appear both in the item shown to the user and in the pending entry. Only an
      // object can take a new member, hence the check on `params`.
      if (auto c = state.file_changes.find(item_id); c != state.file_changes.end() && params.is_object())
        params["_file_changes"] = c->second;
      if (auto d = state.tool_details.find(item_id); d != state.tool_details.end()) item.detail = d->second;
    }
    // The path of the stored edit makes the clearest title. Without one the title falls back to
    // "grantRoot", and then to a fixed text.
    if (const auto* edit = item.detail ? item.detail->get_if<ToolDetail::Edit>() : nullptr)
      item.title = edit->path;
    else
      item.title = str_field(params, "grantRoot").value_or("file change");
  } else if (method == "item/permissions/requestApproval") {
    item.tool_name = "permissions";
    item.title = str_field(params, "reason").value_or("extra permissions");
    ToolDetail::Other o;
    o.input = preview_json(member(params, "permissions"));
    item.detail = std::move(o);
  } else if (method == "item/tool/requestUserInput") {
    item.tool_name = "requestUserInput";
    item.kind = PermissionKind::Question;
    item.questions = parse_questions(params);
    item.title = item.questions.empty() ? "" : item.questions.front().question;
  } else {
    // An unknown request is answered with an error and not left open, as the program may be
    // waiting for a reply. No permission is shown to the user.
    Value answer = Value::object();
    answer["id"] = id;
    answer["error"] = Value{{"code", -32601}, {"message", "tarnwell does not handle " + method}};
    try {
      co_await write(answer);
    } catch (...) {
    }
    co_return;
  }
  // Has to be a copy made here, since `params` is moved into the pending entry next.
  item.input = params;
  {
    std::lock_guard lk(approvals_mu);
    // Stored before the event is sent: the user's decision can arrive as soon as the actor has the
    // permission, and the entry must be there by then. A second request with the same id replaces
    // the first.
    approvals.insert_or_assign(rid, PendingApproval{id, method, std::move(params)});
  }
  ProviderEvent::Permission ev{std::move(item)};
  co_await emit(std::move(ev));
}

Task<void> Shared::cancel_approvals() {
  std::map<std::string, PendingApproval> taken;
  {
    std::lock_guard lk(approvals_mu);
    // Empties the map in one step, so a request is reported from here or from
    // "serverRequest/resolved", not from both. The events go out after the lock is released, and
    // an empty map sends none.
    taken.swap(approvals);
  }
  for (const auto& [rid, entry] : taken) {
    (void)entry;
    ProviderEvent::PermissionResolved ev{rid};
    co_await emit(std::move(ev));
  }
}

// ---------------------------------------------------------------------------
// Question answers

std::vector<std::string> legacy_selected_answers(const std::string& answer, const std::vector<std::string>& labels) {
  // A full match is tried first, so a label that contains the separator itself, such as "Yes,
  // always", is not split.
  for (const auto& l : labels)
    if (l == answer) return {answer};
  std::vector<std::string> sorted = labels;
  // Longest first, so a label is not cut short by another that begins it. With "A", "A, B" and
  // "C", the answer "A, B, C" reads as "A, B" and "C"; trying "A" first would leave "B, C", which
  // fits no label.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  std::vector<std::string> taken;
  std::string_view rest = answer;
  while (true) {
    bool fitted = false;
    for (const auto& l : sorted) {
      if (rest == l) {
        taken.push_back(l);
        return taken;
      }
      // The size check makes sure two characters follow the label before they are compared with
      // the separator. A match removes the label and the separator, so `rest` shrinks each round
      // and the loop ends.
      if (rest.size() > l.size() + 1 && rest.substr(0, l.size()) == l && rest.substr(l.size(), 2) == ", ") {
        taken.push_back(l);
        rest.remove_prefix(l.size() + 2);
        fitted = true;
        break;
      }
    }
    // A remainder that fits no label discards the labels taken so far: free text that merely
    // starts with a label is returned whole.
    if (!fitted) return {answer};
  }
}

Value user_input_answers(const PermissionDecision& decision, const Value& params) {
  Value answers = Value::object();
  // Any decision other than an answer gives an empty "answers" object, so the request still gets a
  // well-formed result.
  const auto* given = decision.get_if<DecisionAnswer>();
  if (given) {
    const Value& qs = member(params, "questions");
    if (qs.is_array())
      for (const auto& q : qs) {
        auto id = str_field(q, "id");
        auto text = str_field(q, "question");
        if (!id || !text) continue;
        std::vector<std::string> texts;
        // Answers are matched by the question's text, while the result is keyed by its id. Several
        // answers to one question are kept in order as separate entries.
        for (const auto& pair : given->answers.pairs)
          if (pair.question == *text) texts.push_back(pair.answer);
        // An unanswered question is left out of the result instead of being sent with an empty
        // list.
        if (texts.empty()) continue;
        // Only a single text can be several labels joined together; two or more texts are already
        // separate and are sent as they are.
        if (texts.size() == 1) {
          std::vector<std::string> labels;
          const Value& options = member(q, "options");
          if (options.is_array())
            for (const auto& o : options)
              if (auto l = str_field(o, "label"); l && !l->empty()) labels.push_back(*l);
          texts = legacy_selected_answers(texts.front(), labels);
        }
        Value list = Value::array();
        for (auto& t : texts) list.push_back(std::move(t));
        // The answers sit one level deeper than the ids: question q1 answered with A gives
        // {"answers": {"q1": {"answers": ["A"]}}}.
        answers[*id] = Value{{"answers", std::move(list)}};
      }
  }
  return Value{{"answers", std::move(answers)}};
}

// ---------------------------------------------------------------------------
// Images

namespace {

// Closes its descriptor at the end of the scope, also when an exception leaves it; -1 means there
// is nothing to close. It must not be copied, as both copies would close the same number.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens the image folder, creating it when missing, and makes sure it is a
// real folder of ours that nobody else can use.
int open_image_folder(const fs::path& dir) {
  // A folder that exists already is fine here, because the checks below apply to old and new
  // folders alike.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw tw::sys_error(errno, "cannot create " + dir.string());
  // Fails on a link or on anything that is not a folder. The owner and mode are then checked on
  // this descriptor and not on the path, so the checks cover the very folder the image is created
  // in.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw tw::sys_error(errno, "cannot open " + dir.string());
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
    ::close(fd);
    throw tw::errorf("image folder is not private to this user: {}", dir.string());
  }
  // The mask takes in the special bits as well as the usual ones. A folder of ours with mode 0755
  // is set back to 0700, not refused.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    // Saved before the close, which may itself change errno.
    int err = errno;
    ::close(fd);
    throw tw::sys_error(err, "cannot restrict " + dir.string());
  }
  // The caller owns the descriptor and has to close it.
  return fd;
}

}  // namespace

fs::path image_folder() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  // The user id in the name gives each user a separate folder, so the owner check does not fail
  // merely because another user came first.
  return tmp / ("tarnwell-images-" + std::to_string(::geteuid()));
}

std::string write_temp_image(const ImageAttachment& image) {
  const std::string& b64 = image.data_base64;
  // Four characters hold three bytes, and the extra three cover a shorter last group: 10
  // characters give room for 9 bytes, while they can hold at most 7. The string is cut to the
  // decoded length afterwards.
  std::string bytes(b64.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  // Because an end pointer is passed, the decoder can succeed after stopping at a foreign
  // character. Comparing `end` with the end of the text rejects input that is only valid at its
  // beginning. No characters are ignored, so line breaks fail too.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), b64.data(), b64.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != b64.data() + b64.size())
    throw tw::Error("image is not valid base64");
  bytes.resize(len);

  // The extension follows the declared media type alone; the bytes are not examined, and an
  // unlisted type is named png.
  std::string_view ext = "png";
  if (image.media_type == "image/jpeg") ext = "jpg";
  else if (image.media_type == "image/gif") ext = "gif";
  else if (image.media_type == "image/webp") ext = "webp";
  const fs::path dir = image_folder();
  const std::string name = tw::uuid_v4() + "." + std::string(ext);

  Fd dirfd{open_image_folder(dir)};
  // Created relative to the open folder, so the path is not looked up again. O_EXCL makes the call
  // fail if the name exists, so no earlier file is overwritten.
  Fd file{::openat(dirfd.fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (file.fd < 0) throw tw::sys_error(errno, "cannot create " + (dir / name).string());
  size_t done = 0;
  // One write may take only part of the data, so the loop goes on from `done`. A call interrupted
  // by a signal is repeated; any other failure removes the partial file before throwing.
  while (done < bytes.size()) {
    ssize_t n = ::write(file.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::unlinkat(dirfd.fd, name.c_str(), 0);
      throw tw::sys_error(err, "cannot write " + (dir / name).string());
    }
    done += static_cast<size_t>(n);
  }
  // The file stays on disk after this returns. `on_turn_completed` removes only paths listed in
  // `State::images`, so the caller has to record this one there.
  return lossy_utf8((dir / name).string());
}

}  // namespace tw_agent::codex
