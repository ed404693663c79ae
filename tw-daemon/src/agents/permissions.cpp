// Permission requests on the actor's side: arrival, automatic approval (away
// mode's safe steps, then trust rules), the user's answer, the close of a
// request, and computer-use consents that wait for the user the same way.
// Everything runs on the actor's task; the runner-files check of away mode
// runs on a blocking worker.
#include "tw-daemon/src/agents/permissions.hpp"

#include "tw-daemon/src/agents/actor.hpp"
#include "tw-daemon/src/agents/stamps.hpp"
#include "tw-daemon/src/notify/texts.hpp"
#include "tw-daemon/src/trust.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/log.hpp"
#include "tw-protocol/src/base/runtime.hpp"
#include "tw-protocol/src/base/text.hpp"
#include "tw-protocol/src/base/text_case.hpp"
#include "tw-protocol/src/base/uuid.hpp"
#include "tw-protocol/src/push_crypto.hpp"

namespace tarnwell::agents {

namespace tl = tw_protocol::timeline;

namespace {

// The range from tab to carriage return also holds newline, vertical tab and form feed. A no-break
// space is not in it and counts as part of a word.
bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The words of `text` joined by one space.
std::string normalise(std::string_view text) {
  // For example "  Which\n  port? " becomes "Which port?".
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && ascii_space(text[i])) ++i;
    const size_t start = i;
    while (i < text.size() && !ascii_space(text[i])) ++i;
    // Trailing white space leaves an empty last word, which would otherwise add a space at the
    // end.
    if (i > start) {
      if (!out.empty()) out += ' ';
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

// True for a character below U+0020 or from U+007F to U+009F.
bool has_control(std::string_view text) {
  // Read as unsigned, since with a signed `char` each byte of a non-ASCII character would be
  // negative and so below 0x20.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size(); ++i) {
    if (p[i] < 0x20 || p[i] == 0x7F) return true;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8. C2 A0, the no-break space, is just outside and
    // passes.
    if (p[i] == 0xC2 && i + 1 < text.size() && p[i + 1] >= 0x80 && p[i + 1] <= 0x9F) return true;
  }
  return false;
}

}  // namespace

namespace answers {

// Finds the question an answer belongs to, from the strictest match to the loosest. None means
// either that the text is already exact or that nothing fits; `canonical` keeps the pair as it
// came in both cases.
std::optional<std::string> resolve(const std::vector<Question>& questions, std::string_view text) {
  for (const auto& q : questions)
    if (q.question == text) return std::nullopt;
  const std::string wanted = normalise(text);
  std::string prefix;
  constexpr std::string_view kEllipsis = "…";
  // A client may send a shortened question: "Which database …" gives the prefix "Which database",
  // which matches "Which database should we use?". If several questions share the prefix, the
  // first wins. A lone "…" leaves an empty prefix, which would match every question and is
  // therefore skipped below.
  if (wanted.size() >= kEllipsis.size() && wanted.ends_with(kEllipsis)) {
    prefix = wanted.substr(0, wanted.size() - kEllipsis.size());
    while (!prefix.empty() && ascii_space(prefix.back())) prefix.pop_back();
  }
  for (const auto& q : questions)
    if (normalise(q.question) == wanted) return q.question;
  if (!prefix.empty())
    for (const auto& q : questions)
      if (normalise(q.question).starts_with(prefix)) return q.question;
  // With a single question there is nothing to confuse, so its answer is accepted under whatever
  // text it came.
  if (questions.size() == 1) return questions.front().question;
  return std::nullopt;
}

// Only the question texts change; the number and order of the pairs and the answers stay.
std::vector<AnswerPair> canonical(const std::vector<Question>& questions, std::vector<AnswerPair> pairs) {
  for (auto& p : pairs)
    if (auto q = resolve(questions, p.question)) p.question = std::move(*q);
  return pairs;
}

}  // namespace answers

// The identity is lower-cased first, so spellings that differ only in case share one consent. The
// hash gives a fixed length whatever the identity holds, and the agent id keeps one agent's
// consent from counting for another.
std::string consent_key(std::string_view agent_id, std::string_view identity) {
  namespace crypto = tw_protocol::push::crypto;
  const auto digest = crypto::sha256(tw::lower_case(identity));
  return "computer_consent:" + std::string(agent_id) + ":" + crypto::hex(tw_protocol::push::crypto::bytes(digest));
}

// The limit of 256 is in bytes, so a name in a non-Latin script reaches it with fewer characters.
void validate_consent(std::string_view identity, std::string_view name) {
  for (std::string_view text : {identity, name}) {
    if (text.size() > 256 || tw::is_blank(text) || has_control(text))
      throw tw::Error("invalid application identity");
  }
}

}  // namespace tarnwell::agents

namespace tarnwell::agents::actor {

namespace tl = tw_protocol::timeline;
using tl::PermissionItem;
using tl::PermissionKind;

namespace {

// Null both for an item without detail and for another kind of detail; callers take it as "not a
// shell command". The pointer is into `item` and lives no longer than it.
const tl::ToolDetail::Shell* shell_of(const PermissionItem& item) {
  return item.detail ? std::get_if<tl::ToolDetail::Shell>(&item.detail->value) : nullptr;
}

PermissionDecision deny(bool interrupt) { return tl::DecisionDeny{std::nullopt, interrupt}; }

bool is_allow(const PermissionDecision& d) { return d.get_if<tl::DecisionAllow>() != nullptr; }

}  // namespace

// ---- Arrival ------------------------------------------------------------------------

tw::Task<void> Actor::on_permission(PermissionItem item) {
  // Computed here from the tool name and input and stored with the item. `respond` compares it
  // with the digest a client sends back, which ties the answer to the request that was shown.
  item.digest = tl::permission_digest(item.tool_name, item.input);
  if (item.kind == PermissionKind::Tool) item.human = ctx_->human(item, summary_.cwd);
  std::string item_id = "perm-" + item.request_id;
  // Entered before any approval is tried, because `resolve_permission` ignores an id it does not
  // find here.
  pending_[item.request_id] = item_id;

  tw_protocol::agent::Attention a;
  const auto* shell = shell_of(item);
  if (shell) a.command_len = tw::char_count(shell->command);
  a.digest = item.digest;
  a.request_id = item.request_id;
  a.kind = item.kind;
  a.tool_name = item.tool_name;
  a.title = shell ? shell->command : item.title;
  a.option_count = item.questions.empty() ? 0 : static_cast<uint32_t>(item.questions.front().options.size());
  attentions_.push_back(std::move(a));
  // The card shows the oldest open request; `resolve_permission` moves it on to the next one.
  summary_.attention = attentions_.front();

  commit_new(std::move(item_id), item);
  // With a storage error set, nothing is approved automatically. It is tested again after
  // `auto_allow`, which writes to the store too.
  if (storage_error_) co_return;
  // Tried before the status changes, so a request approved automatically never puts the agent into
  // `NeedsInput`.
  auto op = auto_allow(item);
  if (co_await std::move(op)) co_return;
  if (storage_error_) co_return;
  set_status(AgentStatus::NeedsInput);
  touch_summary();
}

// ---- Automatic approval -------------------------------------------------------------

tw::Task<bool> Actor::auto_allow(const PermissionItem& item) {
  {
    auto op = allow_safe_step(item);
    if (co_await std::move(op)) co_return true;
  }
  if (item.kind != PermissionKind::Tool) co_return false;
  const auto* shell = shell_of(item);
  // Trust rules are about commands. A computer-use consent also arrives as a `Tool` item, but has
  // no shell detail and ends here.
  if (!shell) co_return false;
  // The command's own folder selects the rule; the agent's folder stands in when the command names
  // none.
  const std::string folder = shell->cwd.value_or(summary_.cwd);
  auto rule = trust::find_match(ctx_->store, folder, shell->command);
  if (!rule || !driver_) co_return false;
  const PermissionDecision allow = tl::DecisionAllow{false};
  try {
    // Stored before the driver hears of it, so an answer on its way is on record;
    // `resolve_permission` clears it. If it cannot be stored, nothing is sent and the user is
    // asked.
    ctx_->store.pend_decision(summary_.id, item.request_id, allow);
  } catch (const tw::Error&) {
    co_return false;
  }
  std::optional<tw::Error> refused;
  try {
    auto op = driver_->respond(item.request_id, allow);
    co_await std::move(op);
  } catch (const tw::Error& e) {
    refused = e;
  }
  if (refused) {
    tw::log::write_event(tw::log::Level::warn, kTarget,
                         "trusted command could not be approved: " + refused->chain(),
                         {tw::log::field("agent", summary_.id)});
    co_return false;
  }
  resolve_permission(item.request_id, allow, "trust");
  // The command is already approved, so a failure to mark the rule as used is ignored.
  try {
    ctx_->store.touch_trust_rule(rule->id);
  } catch (const tw::Error&) {
  }
  // Leaves a visible trace of the approval; the fresh id makes each one a timeline item of its
  // own.
  commit_new("notice-" + tw::uuid_v7(),
             tl::KindNotice{tl::NoticeLevel::Info, "trusted_command", notify::texts::trusted_notice(tw_protocol::language::Language::Turkish, shell->command)});
  co_return true;
}

// False leaves the request open, and `auto_allow` goes on to the trust rules. The checks before
// `pend_decision` approve nothing, and an exception in them counts as a no.
tw::Task<bool> Actor::allow_safe_step(const PermissionItem& item) {
  auto away = ctx_->away;
  if (!away) co_return false;
  const std::string folder = summary_.cwd;
  const auto* shell = shell_of(item);
  std::optional<away::SafeStep> step;
  std::optional<std::vector<AwayRules::Session>> sessions;
  int64_t since = 0;
  try {
    if (!away->active()) co_return false;
    step = away->classify(item, folder);
    if (!step) co_return false;
    // A read-only agent gets reads approved here, but neither edits nor tests.
    if (*step != away::SafeStep::Read && summary_.mode == AccessMode::ReadOnly) co_return false;
    sessions = away->safe_sessions();
    if (!sessions || sessions->empty()) co_return false;
    // The earliest start among the sessions counts. With starts at 1000 and 4000, `since` is 1000,
    // so an edit at 2500 still holds back a test run although the second session began later.
    since = sessions->front().started_at;
    for (const auto& s : *sessions) since = std::min(since, s.started_at);
    if (*step == away::SafeStep::Test) {
      if (!shell) co_return false;
      const std::string cwd = shell->cwd.value_or(folder);
      // A test command must be known already, through an earlier approval (see
      // `learn_from_answer`) or a trust rule for the same folder.
      if (!trust::approved_before(ctx_->store, cwd, shell->command) &&
          !trust::find_match(ctx_->store, cwd, shell->command))
        co_return false;
      // A test run after an edit approved while nobody watched would run
      // code nobody has seen: it waits for the owner.
      if (away->edited(summary_.id, since)) co_return false;
    }
  } catch (const std::exception&) {
    co_return false;
  }
  if (*step == away::SafeStep::Test) {
    // Starts as true and is set so again on an error: when the check cannot be made, the files
    // count as changed and the test is not approved.
    bool changed = true;
    try {
      // The lambda holds copies, so the worker thread does not touch the actor's members.
      auto op = tw::run_blocking([away, folder, since] { return away->runner_files_changed(folder, since); });
      changed = co_await std::move(op);
    } catch (const std::exception&) {
      changed = true;
    }
    if (changed) co_return false;
  }
  if (!driver_) co_return false;
  const PermissionDecision allow = tl::DecisionAllow{false};
  try {
    ctx_->store.pend_decision(summary_.id, item.request_id, allow);
  } catch (const tw::Error&) {
    co_return false;
  }
  bool refused = false;
  try {
    auto op = driver_->respond(item.request_id, allow);
    co_await std::move(op);
  } catch (const tw::Error&) {
    refused = true;
  }
  if (refused) co_return false;
  resolve_permission(item.request_id, allow, "away");
  const bool edit = *step == away::SafeStep::Edit;
  const bool test = *step == away::SafeStep::Test;
  // Each session counts the step for itself, and a failure for one does not keep the others from
  // counting. The approval already stands.
  for (const auto& s : *sessions) {
    try {
      ctx_->store.count_away_step(s.device_id, s.started_at, edit, test);
    } catch (const tw::Error& e) {
      tw::log::write_event(tw::log::Level::warn, kTarget, "cannot count away approval: " + e.chain(),
                           {tw::log::field("device", s.device_id)});
    }
  }
  co_return true;
}

// ---- Answers ------------------------------------------------------------------------

tw::Task<void> Actor::respond(std::string request_id, PermissionDecision decision, std::optional<std::string> digest) {
  if (storage_error_) throw tw::Error("storage unavailable: " + *storage_error_);
  if (!driver_) throw tw::Error("the agent is not running");
  const auto found = pending_.find(request_id);
  if (found == pending_.end()) throw tw::Error("request expired");
  // Copied, because `resolve_permission` removes the map entry.
  const std::string item_id = found->second;
  // A given digest must equal the stored one; a mismatch is audited and leaves the request
  // pending.
  if (digest) {
    auto stored = ctx_->store.item(summary_.id, item_id);
    if (!stored) throw tw::Error("request expired");
    const auto* p = stored->kind.get_if<PermissionItem>();
    if (!p || !p->digest || *p->digest != *digest) {
      ctx_->store.audit("user", "permission.digest_mismatch", summary_.id + " " + request_id);
      throw tw::Error("permission request digest mismatch");
    }
  }

  // Taken out of the map first: `resolve_permission` erases the entry, which would drop the
  // waiters before they get their answer.
  if (auto node = pending_consents_.extract(request_id)) {
    PendingConsent consent = std::move(node.mapped());
    const bool allow = is_allow(decision);
    // Callers may have given up in the meantime. If none is left, an allow grants nothing and
    // stores no consent.
    const bool waiting = std::any_of(consent.waiters.begin(), consent.waiters.end(),
                                     [](const auto& w) { return !w.receiver_gone(); });
    // Judged at the time of the answer: a control request is not granted if the agent was switched
    // to `ReadOnly` while the user was deciding.
    const bool granted = allow && Clock::now() < consent.deadline &&
                         !(consent.control && summary_.mode == AccessMode::ReadOnly) && waiting;
    if (granted) {
      const auto* a = decision.get_if<tl::DecisionAllow>();
      std::optional<tw::Error> failed;
      try {
        // A consent to view is stored in any case, one to control only with `remember`; otherwise
        // it is kept in the actor's memory and ends with it. `computer_consent` looks in both
        // places.
        if (!consent.control)
          ctx_->store.set_setting(consent.key, "read");
        else if (a->remember)
          ctx_->store.set_setting(consent.key, "control");
        else
          granted_consents_.insert(consent.key);
      } catch (const tw::Error& e) {
        failed = e;
      }
      if (failed) {
        // A consent that cannot be stored is closed as denied, and the caller gets the error.
        resolve_permission(request_id, deny(false), "storage");
        throw *failed;  // the waiters are dropped with `consent`
      }
    }
    // An allow that came too late or was not permitted is recorded as a denial, so the timeline
    // shows what the waiters were told. A denial is recorded as it was given.
    resolve_permission(request_id, granted || !allow ? decision : deny(false), "user");
    storage_ok();
    for (auto& w : consent.waiters) w.send(granted);
    co_return;
  }

  decision = with_exact_questions(request_id, std::move(decision));
  ctx_->store.pend_decision(summary_.id, request_id, decision);
  {
    // An error here leaves the method before `resolve_permission`, so the request stays pending.
    auto op = driver_->respond(request_id, decision);
    co_await std::move(op);
  }
  // Must come before `resolve_permission`, since it finds the stored item through `pending_`.
  learn_from_answer(request_id, decision);
  resolve_permission(request_id, decision, "user");
  storage_ok();
  if (!summary_.queued.empty()) {
    // The answer has already been delivered, so a failure to pass on queued messages does not fail
    // it.
    try {
      auto op = steer_queued();
      co_await std::move(op);
    } catch (const tw::Error&) {
    }
  }
}

PermissionDecision Actor::with_exact_questions(const std::string& request_id, PermissionDecision decision) {
  auto* answer = std::get_if<tl::DecisionAnswer>(&decision.value);
  if (!answer) return decision;
  std::vector<tl::Question> questions;
  if (auto it = pending_.find(request_id); it != pending_.end()) {
    // If the item cannot be read, `questions` stays empty, nothing resolves, and the answers go on
    // with their texts unchanged.
    try {
      if (auto stored = ctx_->store.item(summary_.id, it->second))
        if (const auto* p = stored->kind.get_if<PermissionItem>()) questions = p->questions;
    } catch (const tw::Error&) {
    }
  }
  answer->answers.pairs = answers::canonical(questions, std::move(answer->answers.pairs));
  return decision;
}

void Actor::learn_from_answer(const std::string& request_id, const PermissionDecision& decision) {
  const auto* allow = decision.get_if<tl::DecisionAllow>();
  if (!allow) return;
  auto it = pending_.find(request_id);
  if (it == pending_.end()) return;
  std::optional<tl::TimelineItem> stored;
  try {
    stored = ctx_->store.item(summary_.id, it->second);
  } catch (const tw::Error&) {
    return;
  }
  const auto* p = stored ? stored->kind.get_if<PermissionItem>() : nullptr;
  const auto* shell = p ? shell_of(*p) : nullptr;
  if (!shell) return;
  const std::string folder = shell->cwd.value_or(summary_.cwd);
  // Recorded for each allowed command, even without `remember`; `allow_safe_step` relies on it for
  // tests. Only `remember` goes on to add a trust rule.
  trust::record_approval(ctx_->store, folder, shell->command);
  if (!allow->remember) return;
  // A refused rule is only logged: this one approval holds, and the command will be asked about
  // again.
  try {
    trust::add(ctx_->store, folder, shell->command, "remember");
  } catch (const tw::Error& e) {
    tw::log::debug(kTarget, "not trusting {:?}: {}", shell->command, e.chain());
  }
}

// ---- Closing ------------------------------------------------------------------------

void Actor::resolve_permission(const std::string& request_id, const PermissionDecision& decision,
                               const std::string& by) {
  pending_consents_.erase(request_id);  // its waiters see no grant
  // A second close of the same request finds no entry and changes nothing more, so callers need
  // not check first.
  auto node = pending_.extract(request_id);
  if (!node) return;
  const std::string item_id = std::move(node.mapped());
  std::erase_if(attentions_, [&](const auto& a) { return a.request_id == request_id; });
  if (attentions_.empty())
    summary_.attention.reset();
  else
    summary_.attention = attentions_.front();

  std::optional<tl::TimelineItem> stored;
  try {
    stored = ctx_->store.item(summary_.id, item_id);
  } catch (const tw::Error&) {
  }
  if (stored) {
    if (auto* p = std::get_if<PermissionItem>(&stored->kind.value)) {
      // The stored item is read back and written under its own id, so the request and its outcome
      // remain one timeline entry.
      p->resolution = tl::PermissionResolution{decision, wall_ms(), by};
      commit_upsert(item_id, std::move(stored->kind));
    }
  }
  if (!storage_error_) {
    try {
      ctx_->store.clear_decision(summary_.id, request_id);
    } catch (const tw::Error& e) {
      storage_failed(e);
    }
  }
  // With two requests open, closing one keeps `NeedsInput`; only the last one returns the agent to
  // `Running`. Other statuses are left alone.
  if (pending_.empty() && summary_.status == AgentStatus::NeedsInput) set_status(AgentStatus::Running);
  summary_.updated_at = wall_ms();
  try {
    save_summary();
  } catch (const tw::Error&) {
  }
}

void Actor::resolve_all_turn_ended() {
  // The ids are copied first, because `resolve_permission` erases from the map being walked.
  std::vector<std::string> ids;
  for (const auto& [id, item] : pending_) ids.push_back(id);
  for (const auto& id : ids) resolve_permission(id, deny(true), "turn_ended");
}

// ---- Computer-use consents ----------------------------------------------------------

tw::Task<void> Actor::computer_consent(ConsentRequest request, tw::sync::ReplySender<bool> reply) {
  if (!driver_) {
    reply.send(false);
    co_return;
  }
  try {
    validate_consent(request.identity, request.name);
  } catch (const tw::Error&) {
    reply.send(false);
    co_return;
  }
  // The mode settles most cases without asking: `Full` grants both kinds, `ReadOnly` grants
  // viewing and refuses control, and `Auto` grants viewing. What remains needs a consent.
  const AccessMode mode = summary_.mode;
  if (mode == AccessMode::Full) {
    reply.send(true);
    co_return;
  }
  if (request.control && mode == AccessMode::ReadOnly) {
    reply.send(false);
    co_return;
  }
  if (!request.control && (mode == AccessMode::ReadOnly || mode == AccessMode::Auto)) {
    reply.send(true);
    co_return;
  }
  std::string key = consent_key(summary_.id, request.identity);
  std::optional<std::string> setting;
  try {
    setting = ctx_->store.setting(key);
  } catch (const tw::Error&) {
  }
  // A consent to control covers viewing as well, but "read" does not cover control. A setting that
  // could not be read counts as absent, so the user is asked.
  if (granted_consents_.count(key) || setting == "control" || (setting == "read" && !request.control)) {
    reply.send(true);
    co_return;
  }
  // An agent that belongs to a job or has no turn running is refused instead of leaving a question
  // open.
  if (summary_.job_id || !turn_id_) {
    reply.send(false);
    co_return;
  }
  // A repeated request for the same application and kind joins the open one, so the user answers
  // once for all waiters. Joining does not extend the deadline.
  for (auto& [id, pc] : pending_consents_) {
    if (pc.key != key || pc.control != request.control) continue;
    if (pc.waiters.size() >= kMaxConsentWaiters)
      reply.send(false);
    else
      pc.waiters.push_back(std::move(reply));
    co_return;
  }
  if (pending_consents_.size() >= kMaxPendingConsents) {
    reply.send(false);
    co_return;
  }
  std::string request_id = "desktop-" + tw::uuid_v7();
  PendingConsent pc;
  pc.key = std::move(key);
  pc.waiters.push_back(std::move(reply));
  pc.deadline = Clock::now() + kConsentLife;
  pc.control = request.control;
  // Held under the same id that `on_permission` enters in `pending_`, which is how `respond` tells
  // a consent from a request of the driver.
  pending_consents_.emplace(request_id, std::move(pc));

  PermissionItem item;
  item.request_id = request_id;
  item.kind = PermissionKind::Tool;
  item.tool_name = request.control ? "computer_control" : "computer_view";
  item.title = request.name;
  item.input = nlohmann::json{{"app", request.name}};
  auto op = on_permission(std::move(item));
  co_await std::move(op);
}

// Closes consents past their deadline and, before it, those whose callers have all gone. The ids
// are collected first because closing erases from the map.
void Actor::expire_consents() {
  const auto now = Clock::now();
  std::vector<std::string> ids;
  for (const auto& [id, pc] : pending_consents_) {
    const bool listening =
        std::any_of(pc.waiters.begin(), pc.waiters.end(), [](const auto& w) { return !w.receiver_gone(); });
    if (pc.deadline <= now || !listening) ids.push_back(id);
  }
  // A consent that never reached the timeline (store failure) is only dropped.
  for (const auto& id : ids) resolve_permission(id, deny(false), "expired");
}

}  // namespace tarnwell::agents::actor
