// Content states of live activities: the agent's content, the pending
// request in it, agent lines, and the per-phone sealing.
#include "tw-daemon/src/notify/live_content.hpp"

#include <cmath>
#include <filesystem>

#include "tw-daemon/src/notify/format.hpp"
#include "tw-daemon/src/names.hpp"
#include "tw-daemon/src/notify/texts.hpp"
#include "tw-protocol/src/base/clock.hpp"
#include "tw-protocol/src/base/code_points.hpp"
#include "tw-protocol/src/push_crypto.hpp"

namespace tarnwell::notify::live {

namespace ag = tw_protocol::agent;
namespace crypto = tw_protocol::push::crypto;
using tw_protocol::json::Value;
using tw_protocol::timeline::PermissionKind;

namespace {

// Builds a live activity's content as a plain JSON object and a LiveSealed part, then joins them
// for one phone. live_state fills both from an agent's summary and record, and seal_request_text
// can replace the request with the one a notification announces; both write it through set_command
// or clip, which keep texts within their limits. sealed_state comes last, as it encrypts the
// sealed part and later changes to that part would not reach the phone.
constexpr std::string_view kAadV1 = "tarnwell-push-v1";
constexpr std::string_view kEllipsis = "\u2026";

// The name an agent without a short name goes by: made from its folder and
// the time it was created.
std::string made_name(const ag::AgentSummary& agent) {
  return names::fallback("", names::repo(std::filesystem::path(agent.cwd)), local_hhmm(agent.created_at));
}

// An agent in the error state is "failed" even if its last turn completed; without a recorded
// outcome the ending counts as "done".
std::string_view ending_phase(const ag::AgentSummary& agent, const AgentLive& record) {
  if (agent.status == ag::AgentStatus::Error) return "failed";
  if (!record.outcome) return "done";
  switch (*record.outcome) {
    case TurnOutcome::Completed:
      return "done";
    case TurnOutcome::Failed:
      return "failed";
    case TurnOutcome::Interrupted:
      return "stopped";
  }
  return "done";
}

// A missing key, a value of another type and a non-object all give none, so callers need no checks
// of their own.
std::optional<std::string> string_member(const Value& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string_view attention_phase(PermissionKind kind) {
  switch (kind) {
    case PermissionKind::Tool:
      return "permission";
    case PermissionKind::Plan:
      return "plan";
    case PermissionKind::Question:
      return "question";
  }
  return "permission";
}

std::string clip(std::string_view text, std::size_t max) {
  std::string collapsed = format::collapse(text);
  // Find where character `max` - 1 ends and whether a character `max` + 1 follows.
  std::size_t count = 0, cut = 0, i = 0;
  while (i < collapsed.size()) {
    tw::next_code_point(collapsed, i);
    ++count;
    // Remembers the byte offset after `max` - 1 characters, which leaves room for the ellipsis and
    // never splits a multi-byte character. With `max` 4, "abcdef" has its cut at 3 and becomes
    // "abc…". With `max` 1 this never matches, the cut stays 0 and only "…" remains.
    if (max > 0 && count == max - 1) cut = i;
    if (count > max) break;
  }
  if (count <= max) return collapsed;
  if (max == 0) return {};
  collapsed.resize(cut);
  collapsed.append(kEllipsis);
  return collapsed;
}

std::string provider_word(const ag::Provider& provider) {
  // The prefix keeps a custom provider's id apart from an equal built-in one.
  if (provider.is_custom()) return "acp:" + std::string(provider.id());
  return std::string(provider.id());
}

LiveContent live_state(const ag::AgentSummary& agent, const AgentLive& record, std::string_view host, bool ending) {
  LiveContent out;
  Value& plain = out.plain;
  const bool pending = !ending && agent.attention.has_value();
  if (ending) {
    plain["phase"] = std::string(ending_phase(agent, record));
  } else {
    plain["phase"] = std::string(agent.attention ? attention_phase(agent.attention->kind) : std::string_view("running"));
  }
  const double started = record.started ? *record.started : static_cast<double>(tw::now_ms() / 1000);
  if (std::isfinite(started))
    plain["started"] = started;
  else
    plain["started"] = nullptr;
  // A total of 0 leaves both members out, so the phone gets no progress with a zero denominator.
  if (agent.progress && agent.progress->total != 0) {
    plain["done"] = agent.progress->completed;
    plain["total"] = agent.progress->total;
  }
  if (pending) plain["request"] = agent.attention->request_id;

  LiveSealed& s = out.sealed;
  s.title = clip(agent.short_name ? *agent.short_name : made_name(agent), kTitleMax);
  s.computer = clip(host, kComputerMax);
  s.provider = provider_word(agent.provider);
  // Tool activity and the pending request belong to a running agent, so an ending activity leaves
  // them out even if the summary still holds them.
  if (!ending && agent.activity) {
    s.kind = agent.activity->kind;
    s.target = clip(agent.activity->target, kTargetMax);
  }
  if (pending) {
    const ag::Attention& at = *agent.attention;
    s.digest = at.digest;
    set_command(s, at.title, at.command_len);
  }
  return out;
}

void set_command(LiveSealed& sealed, std::string_view text, std::optional<std::uint64_t> command_len) {
  std::string clipped = clip(text, kCommandMax);
  // Compared with the original text, so collapsed white space counts as a change too: "a  b"
  // becomes "a b" although nothing was cut off. The flag is either true or absent, never false.
  const bool changed = clipped != text;
  sealed.command = std::move(clipped);
  sealed.command_len = command_len;
  if (command_len && changed)
    sealed.command_changed = true;
  else
    sealed.command_changed.reset();
}

void seal_request_text(LiveSealed& sealed, const ag::AgentSummary& agent,
                       const tw_protocol::push::NotificationContent& notification) {
  // The digest must match as well as the id; otherwise the agent's current text could be shown
  // under the digest of another request.
  const bool same = agent.attention && notification.request_id &&
                    *notification.request_id == agent.attention->request_id &&
                    notification.request_digest == agent.attention->digest;
  if (same) {
    set_command(sealed, agent.attention->title,
                notification.command_len ? notification.command_len : agent.attention->command_len);
  } else {
    // The body is not the agent's own request text, so whenever a command length is known the
    // command is marked as changed, even if clipping left the body as it was.
    sealed.command = clip(notification.body, kCommandMax);
    sealed.command_len = notification.command_len;
    if (notification.command_len)
      sealed.command_changed = true;
    else
      sealed.command_changed.reset();
  }
  sealed.digest = notification.request_digest;
}

std::string agent_title(const ag::AgentSummary& agent, const std::map<std::string, std::string>& names) {
  std::string name;
  if (auto it = names.find(agent.id); it != names.end())
    name = it->second;
  else if (agent.short_name)
    name = *agent.short_name;
  else
    name = made_name(agent);
  return clip(name, kLineTitleMax);
}

Value sealed_state(const Value& plain, LiveSealed sealed, const store::PushTarget& phone) {
  // Works on a copy, and anything but an object is replaced by an empty one, so members can be set
  // and erased below.
  Value out = plain.is_object() ? plain : Value::object();
  if (!phone.command_len) {
    sealed.command_len.reset();
    sealed.command_changed.reset();
  }
  // Request and phase are overwritten even with none, while an agent already in the sealed part
  // survives when `plain` names none. They are read from `plain`, so the erasures in `out` do not
  // affect them.
  sealed.request = string_member(plain, "request");
  sealed.phase = string_member(plain, "phase");
  if (auto agent = string_member(plain, "agent")) sealed.agent = std::move(agent);
  if (phone.live_sealed) {
    out.erase("request");
    out.erase("agent");
  }

  crypto::Key key;
  try {
    // The decoded length is checked against the key's size, so the copy fills the key exactly. A
    // bad key returns the plain members alone, and with `live_sealed` the request and agent are
    // then missing altogether.
    const std::string raw = crypto::decode_b64_len(phone.content_key, key.size(), "content key");
    std::copy(raw.begin(), raw.end(), key.begin());
  } catch (const tw::Error&) {
    return out;
  }
  std::string text;
  text.reserve(128);
  tw_protocol::json::append_text(text, sealed);
  // Drawn anew on each call, because using a nonce twice with the same key would break the
  // encryption.
  const crypto::Nonce nonce = crypto::random<12>();
  // kAadV1 is authenticated along with the text but not sent in it, so the phone must supply the
  // same string to decrypt.
  out["sealed"] = crypto::encode_b64(crypto::seal_aad(key, nonce, kAadV1, text));
  return out;
}

}  // namespace tarnwell::notify::live
