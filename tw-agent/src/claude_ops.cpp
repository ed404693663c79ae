// The driver front's operations for Claude Code: sending and steering user
// messages, interrupting the running turn, answering the program's pending
// permission, plan and question requests, and stopping the program.
#include "tw-agent/src/claude.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/log.hpp"

namespace tw_agent {

namespace {

// The tool input with the owner's answers merged in as "answers".
Value merged_answers(const Value& input, const tw_protocol::timeline::Answers& answers) {
  // Works on a copy, so the pending entry keeps its input; an input that is not an object is
  // replaced by an empty one.
  Value out = input.is_object() ? input : Value::object();
  if (auto qs = out.find("questions"); qs != out.end() && qs->is_array()) {
    for (auto& q : *qs)
      if (q.is_object()) q.erase("allowOther");
  }
  Value map = Value::object();
  for (const auto& pair : answers.pairs) {
    auto it = map.find(pair.question);
    // Several pairs may carry the same question: "A" then "B" become "A, B". An empty earlier
    // answer is overwritten, which avoids a leading comma.
    if (it == map.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
      map[pair.question] = pair.answer;
    } else {
      map[pair.question] = it->get<std::string>() + ", " + pair.answer;
    }
  }
  out["answers"] = std::move(map);
  return out;
}

}  // namespace

Value claude_reply(const PendingPermission& entry, const PermissionDecision& decision) {
  if (const auto* allow = decision.get_if<PermissionDecision::Allow>()) {
    Value out = {{"behavior", "allow"}, {"updatedInput", entry.input}};
    // Suggestions go back as the program sent them, and only if the decision asks to remember and
    // the request carried them.
    if (allow->remember && entry.suggestions) out["updatedPermissions"] = *entry.suggestions;
    return out;
  }
  if (const auto* answer = decision.get_if<PermissionDecision::Answer>())
    return Value{{"behavior", "allow"}, {"updatedInput", merged_answers(entry.input, answer->answers)}};
  const auto& deny = std::get<PermissionDecision::Deny>(decision.value);
  return Value{{"behavior", "deny"},
               {"interrupt", deny.interrupt},
               {"message", deny.message.value_or("The user denied this action.")}};
}

tw::Task<void> ClaudeDriver::send(TurnInput input) const {
  {
    // The turn is marked open before the line is written, so an interrupt() arriving during the
    // write is recorded as pending and not dropped.
    std::lock_guard lock(shared->state_mu);
    shared->state.turn_open = true;
    shared->state.turn_started = false;
    shared->state.interrupt_pending = false;
    shared->state.interrupted = false;
  }
  std::string line = user_line(input);
  std::exception_ptr failure;
  try {
    co_await process->write_line(std::move(line));
  } catch (...) {
    // Kept aside so that the flags are reset before the caller sees the exception; a failed write
    // leaves no turn open.
    failure = std::current_exception();
  }
  if (failure) {
    std::lock_guard lock(shared->state_mu);
    shared->state.turn_open = false;
    shared->state.turn_started = false;
    shared->state.interrupt_pending = false;
    shared->state.interrupted = false;
  }
  if (failure) std::rethrow_exception(failure);
}

// Unlike send(), leaves the turn flags alone, so a failed write does not end the running turn.
tw::Task<void> ClaudeDriver::steer(TurnInput input) const {
  std::string line = user_line(input);
  co_await process->write_line(std::move(line));
}

tw::Task<void> ClaudeDriver::interrupt() const {
  bool now;
  {
    std::lock_guard lock(shared->state_mu);
    if (!shared->state.turn_open) co_return;
    shared->state.interrupted = true;
    // Decided under the same lock that on_system takes to set turn_started, so the request is
    // either sent here or left pending for the init message, not both.
    now = shared->state.turn_started;
    if (!now) shared->state.interrupt_pending = true;
  }
  if (!now) co_return;  // sent right after the turn's announcement
  Value request = {{"subtype", "interrupt"}};
  co_await control(std::move(request));
}

tw::Task<void> ClaudeDriver::respond(std::string request_id, PermissionDecision decision) const {
  std::optional<PendingPermission> entry;
  {
    std::lock_guard lock(shared->permissions_mu);
    // Copied, not removed: the entry is erased only after the reply is written, so a failed write
    // leaves the request pending and it can be answered again.
    if (auto it = shared->pending_permissions.find(request_id); it != shared->pending_permissions.end())
      entry = it->second;
  }
  if (!entry) throw tw::Error("permission request is no longer pending");
  ControlResult reply(claude_reply(*entry, decision));
  co_await write_control_response(*process, request_id, std::move(reply));
  {
    std::lock_guard lock(shared->permissions_mu);
    shared->pending_permissions.erase(request_id);
  }
  if (entry->kind != PermissionKind::Plan || !decision.get_if<PermissionDecision::Allow>()) co_return;
  AccessMode mode;
  {
    std::lock_guard lock(shared->state_mu);
    mode = shared->state.mode;
  }
  // Only an allowed plan request in ReadOnly mode goes on to switch to Auto; a mode changed
  // meanwhile is left as it is.
  if (mode != AccessMode::ReadOnly) co_return;
  std::optional<std::string> failure;
  try {
    co_await set_mode(AccessMode::Auto);
  } catch (...) {
    failure = tw::to_error(std::current_exception()).chain();
  }
  if (failure) {
    // The reply has already been delivered, so a failed mode switch is logged and not thrown, and
    // no ModeChanged event is sent.
    tw::log::warn("tw_agent::claude", "approved plan delivered, but leaving plan mode failed: {}", *failure);
    co_return;
  }
  ProviderEvent ev = ProviderEvent::ModeChanged{AccessMode::Auto};
  co_await shared->emit(std::move(ev));
}

tw::Task<void> ClaudeDriver::shutdown() const { co_await process->kill(); }

}  // namespace tw_agent
