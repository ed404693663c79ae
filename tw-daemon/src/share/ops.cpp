// The share manager's operations behind the share methods: the person's
// decisions on the session (confirm the digits, accept the terms, change the
// rules, extend, end, dismiss), the book of known computers and the share
// log's pages. Each checks in a fixed order; a failing step keeps what the
// earlier steps changed and publishes nothing.
#include <algorithm>
#include <cctype>
#include <limits>

#include "tw-daemon/src/share/log.hpp"
#include "tw-daemon/src/share/manager.hpp"
#include "tw-daemon/src/share/peers.hpp"
#include "tw-daemon/src/share/rules.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/uuid.hpp"

namespace tarnwell {

// The defaults of the seam: a daemon without a share manager.
void service::ShareManager::verify(const tw_protocol::share::ShareVerify&) {
  throw tw::Error("shared sessions are unavailable");
}
tw_protocol::share::ShareState service::ShareManager::accept_terms(const tw_protocol::share::ShareAccept&) {
  throw tw::Error("shared sessions are unavailable");
}
tw_protocol::share::ShareState service::ShareManager::set_rules(const tw_protocol::share::ShareSetRules&) {
  throw tw::Error("shared sessions are unavailable");
}
tw_protocol::share::ShareState service::ShareManager::extend(const tw_protocol::share::ShareExtend&) {
  throw tw::Error("shared sessions are unavailable");
}
void service::ShareManager::end() { throw tw::Error("shared sessions are unavailable"); }
void service::ShareManager::dismiss() { throw tw::Error("shared sessions are unavailable"); }
std::vector<tw_protocol::share::SharePeer> service::ShareManager::peers() {
  throw tw::Error("shared sessions are unavailable");
}
std::vector<tw_protocol::share::SharePeer> service::ShareManager::update_peer(
    const tw_protocol::share::UpdateSharePeer&) {
  throw tw::Error("shared sessions are unavailable");
}
tw_protocol::share::ShareLogPage service::ShareManager::log_page(const tw_protocol::share::GetShareLog&) {
  throw tw::Error("shared sessions are unavailable");
}

namespace share::manager {
namespace {

namespace ts = tw_protocol::share;
namespace wire = tw_protocol::share::wire;

// Reads the book's row of `key` again into the snapshot (none when gone).
void reread_peer(const store::Store& st, Session& s, std::string_view key) {
  const auto row = peers::get(st, key);
  if (row) {
    s.state.peer = peers::to_protocol(*row);
  } else {
    s.state.peer.reset();
  }
}

// Goes through unsigned char because std::tolower is undefined for the negative values a plain
// char may hold.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

// Takes the person's answer to the digit comparison. A mismatch blocks the other computer and ends
// the session; a match is written to the book first and only then marked on the session, so a
// store error leaves `confirmed_here` unset and the call can be repeated.
void Manager::verify(const ts::ShareVerify& params) {
  std::lock_guard lock(mu_);
  if (!session_ || session_->state.stage != ShareStage::Verifying)
    throw tw::Error("no shared verification is waiting");
  Session& s = *session_;
  if (!s.state.peer) throw tw::Error("no other computer is present");
  // A copy, not a reference: `reread_peer` below replaces or clears `state.peer` while the key is
  // still in use.
  const std::string key = s.state.peer->key;
  const std::int64_t now = tw::now_ms();
  // Handled before the deadline and the repeat check, so a mismatch still blocks and ends the
  // session when it is reported late or after an earlier confirmation.
  if (!params.matches) {
    peers::block(store_, key, now);
    if (s.link) (void)s.link->send(wire::Abort{ShareEnd::Mismatch});
    s.end(ShareEnd::Mismatch, Where::Here);
    publish(s);
    return;
  }
  // The deadline itself is already too late: at `now == *verify_deadline` the confirmation is
  // refused.
  if (!s.verify_deadline || now >= *s.verify_deadline) throw tw::Error("the shared verification expired");
  // A repeated confirmation does nothing more: its nickname and remember choice are ignored, and
  // neither `Verified` nor the terms go out twice.
  if (s.confirmed_here) return;
  if (params.nickname) peers::rename(store_, key, *params.nickname);
  // Throws for a computer that is blocked in the book, which stops the confirmation here, after
  // any nickname was already stored.
  peers::set_remembered(store_, key, params.remember);
  reread_peer(store_, s, key);
  // The two sides differ: the guest tells the host with `Verified`, while the host sends no
  // confirmation of its own and offers the terms once both flags are set.
  if (s.state.side == ShareSide::Guest) {
    s.send(wire::Verified{});
    s.confirmed_here = true;
  } else {
    s.confirmed_here = true;
    if (s.confirmed_there) offer_terms(s);
  }
  publish(s);
}

// Sends the guest's signed acceptance. The stage is not changed here; `terms_accepted` marks the
// wait and makes a second call fail.
ShareState Manager::accept_terms(const ts::ShareAccept& params) {
  std::lock_guard lock(mu_);
  if (!session_ || session_->state.stage != ShareStage::Reviewing || session_->state.side == ShareSide::Host)
    throw tw::Error("review the shared session first");
  Session& s = *session_;
  if (s.terms_accepted) throw tw::Error("the decision is already pending");
  // The person must have decided on the rules now in force: if the screen showed version 2 and the
  // session holds version 3, the acceptance is refused rather than signed for text nobody read.
  if (params.rules_version != s.state.rules.version) throw tw::Error("the session rules changed");
  if (!params.grants.all_off() || params.folder || params.provider)
    throw tw::Error("this computer can join as a viewer");
  // The signature, the message and the local state all use this same all-off value, so they cannot
  // disagree.
  const ts::Grants off{};
  const std::string sig = terms_signature(s, off);
  s.send(wire::Accept{params.rules_version, off, std::nullopt, sig});
  s.state.here = off;
  s.terms_accepted = true;
  publish(s);
  return s.state;
}

// Replaces the rules of an open session. The text is validated before the lock is taken, so
// invalid text fails the same way whatever state the session is in.
ShareState Manager::set_rules(const ts::ShareSetRules& params) {
  std::string text = rules::validate(params.text);
  std::lock_guard lock(mu_);
  if (!session_ || session_->state.stage != ShareStage::Open || session_->state.side != ShareSide::Host ||
      !session_->state.ends_at || tw::now_ms() >= *session_->state.ends_at)
    throw tw::Error("only the host can edit rules in an open session");
  Session& s = *session_;
  // Unchanged text uses up no version and causes no message, audit entry or publish.
  if (text == s.state.rules.text) return s.state;
  // Stops before the increment below could wrap to 0 and make a new version look older than the
  // previous ones.
  if (s.state.rules.version == std::numeric_limits<std::uint32_t>::max())
    throw tw::Error("shared rules version exhausted");
  // With version 3 in force, the new text becomes version 4 and the audit entry reads "v4".
  ts::SessionRules next{s.state.rules.version + 1, std::move(text), tw::now_ms()};
  // Sent before the local state changes, so a throwing send leaves the old rules in force here.
  s.send(wire::RulesChange{next});
  s.state.rules = std::move(next);
  audit(s, LogEvent::RulesChanged, fmt::format("v{}", s.state.rules.version));
  publish(s);
  return s.state;
}

// Serves two requests: with `accept` set it answers the other side's proposal, without it it makes
// a new one. Both need an open, connected session whose end has not been reached.
ShareState Manager::extend(const ts::ShareExtend& params) {
  std::lock_guard lock(mu_);
  const std::int64_t now = tw::now_ms();
  if (!session_ || session_->state.stage != ShareStage::Open || !session_->state.link.connected ||
      !session_->state.ends_at || now >= *session_->state.ends_at)
    throw tw::Error("the shared session is not connected");
  Session& s = *session_;
  if (params.accept) {
    const auto& pending = s.state.extension;
    // The answer must name the proposal still pending, so a click on a replaced one is not applied
    // to its successor; nobody can answer their own proposal.
    if (!pending || !params.id || *params.id != pending->id || pending->asked_by == Where::Here)
      throw tw::Error("the shared extension proposal changed");
    if (s.extension_accepted) throw tw::Error("the answer is already pending");
    if (*params.accept && s.state.side == ShareSide::Host) {
      // Copied because `pending` refers to the session's own field, which `extend_deadline` is
      // free to change.
      const ts::ShareExtension ext = *pending;
      extend_deadline(s, ext);
    } else {
      // Reached by any refusal and by a guest's acceptance; only the host's acceptance moves the
      // deadline directly.
      Wire answer = wire::ExtendReply{pending->id, *params.accept};
      s.send(answer);
      if (*params.accept) {
        // The proposal stays in place after a guest accepts, and this flag rejects a second answer
        // to it.
        s.extension_accepted = true;
      } else {
        s.last_extension_answer = std::move(answer);
        // Clears the field `pending` refers to, so the reply had to take its id beforehand.
        s.state.extension.reset();
        s.extension_accepted = false;
      }
    }
    publish(s);
    return s.state;
  }
  if (s.state.extension) throw tw::Error("an extension is already pending");
  (void)s.proposed_end(params.minutes);
  std::string id = tw::uuid_v7();
  // Carries the current end along with the minutes, so the proposal states which deadline it would
  // extend.
  s.send(wire::Extend{id, params.minutes, *s.state.ends_at});
  s.state.extension = ts::ShareExtension{std::move(id), params.minutes, Where::Here, now};
  publish(s);
  return s.state;
}

// Ends the session with a reason and a farewell that depend on the stage. Send results are
// ignored, since the session ends here whether or not the other side hears of it.
void Manager::end() {
  std::lock_guard lock(mu_);
  if (!session_) throw tw::Error("no shared session");
  Session& s = *session_;
  ShareEnd reason = ShareEnd::InviteClosed;
  switch (s.state.stage) {
    case ShareStage::Ended:
      // Ending twice is harmless: the first reason stays and nothing is published again.
      return;
    case ShareStage::Inviting:
      break;
    case ShareStage::Verifying:
    case ShareStage::Reviewing:
      reason = ShareEnd::Declined;
      if (s.link) (void)s.link->send(wire::Abort{reason});
      break;
    case ShareStage::Open:
      reason = ShareEnd::Ended;
      // Of the stages handled here only an open session gets an end entry in the audit, written
      // before `s.end` changes the stage.
      audit_end(s, reason);
      if (s.link) (void)s.link->send(wire::Bye{reason});
      break;
  }
  s.end(reason, Where::Here);
  publish(s);
}

// Removes an ended session from view. Without any session it still publishes the empty state, so
// the call can be repeated.
void Manager::dismiss() {
  std::lock_guard lock(mu_);
  if (session_ && session_->state.stage != ShareStage::Ended) throw tw::Error("end the shared session first");
  session_.reset();
  hub_.global(ts::share_changed(nullptr));
}

std::vector<ts::SharePeer> Manager::peers() { return peers::list(store_); }

// Writes the book first, without the manager's lock, then takes the lock to bring a session with
// that same computer in line. A forget request ignores the other fields.
std::vector<ts::SharePeer> Manager::update_peer(const ts::UpdateSharePeer& params) {
  if (params.forget) {
    peers::forget(store_, params.key);
    return peers::list(store_);
  }
  const std::int64_t now = tw::now_ms();
  if (params.nickname) peers::rename(store_, params.key, *params.nickname);
  if (params.remembered) peers::set_remembered(store_, params.key, *params.remembered);
  // Applied after the remember choice: asking for both on an unblocked computer leaves it blocked
  // and not remembered, since blocking clears the flag.
  if (params.blocked) {
    if (*params.blocked) {
      peers::block(store_, params.key, now);
    } else {
      peers::unblock(store_, params.key);
    }
  }
  {
    std::lock_guard lock(mu_);
    // The snapshot's key is in the book's lower case while the request may use any case, so "AB…"
    // has to match "ab…".
    if (session_ && session_->state.peer && session_->state.peer->key == lower(params.key)) {
      Session& s = *session_;
      reread_peer(store_, s, params.key);
      // Blocking the computer of a running session also ends that session; an ended one only gets
      // its peer data refreshed.
      if (params.blocked.value_or(false) && s.state.stage != ShareStage::Ended) {
        audit_end(s, ShareEnd::Refused);
        if (s.link) {
          // An open session is closed with `Bye`, an earlier stage with `Abort`, as in `end`.
          const Wire last = s.state.stage == ShareStage::Open ? Wire(wire::Bye{ShareEnd::Refused})
                                                              : Wire(wire::Abort{ShareEnd::Refused});
          (void)s.link->send(last);
        }
        s.end(ShareEnd::Refused, Where::Here);
      }
      publish(s);
    }
  }
  return peers::list(store_);
}

// Picks the session in order: the requested id, the current session, then the first one the store
// lists. With nothing stored the page is empty, not an error.
ts::ShareLogPage Manager::log_page(const ts::GetShareLog& params) {
  const ts::ShareLogPage nothing{{}, false, true};
  std::string id;
  if (params.session_id) {
    id = *params.session_id;
  } else if (const auto current = state()) {
    id = current->session_id;
  } else {
    const auto stored = store_.load_share_sessions();
    if (stored.empty()) return nothing;
    id = stored.front().first;
  }
  // Checked whichever way the id was found, before it is used for any lookup.
  if (!log::valid_session_id(id)) throw tw::Error("invalid shared session id");
  const auto stored = store_.share_session_state(id);
  if (!stored) return nothing;
  const log::Identity identity = log::read_identity(*stored);
  // Checked again on each request against the two identities in the stored state, and the result
  // is passed on with the page.
  const bool intact = log::verify(store_, id, identity.host, identity.guest);
  return log::page(store_, id, identity.side, params.filter, params.before, params.limit, intact);
}

}  // namespace share::manager
}  // namespace tarnwell
