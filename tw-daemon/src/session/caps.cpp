// Client capabilities: which optional features a client understands, and
// how events and records are cut and localised for it.
#include <string>
#include <string_view>

#include "tw-daemon/src/notify/names.hpp"
#include "tw-daemon/src/session/session.hpp"

namespace tarnwell::session {
namespace {

namespace tl = tw_protocol::timeline;

constexpr std::string_view kTrustedPrefixTr = "G\xC3\xBCvenilen komut sormadan \xC3\xA7\x61l\xC4\xB1\xC5\x9Ft\xC4\xB1r\xC4\xB1ld\xC4\xB1: ";
constexpr std::string_view kTrustedPrefixEn = "Trusted command ran without asking: ";
constexpr std::size_t kNoticeClip = 200;
static_assert(kTrustedPrefixTr.size() == 46);

bool has(const std::vector<std::string>& words, std::string_view w) {
  for (const auto& x : words)
    if (x == w) return true;
  return false;
}

bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Collapses white space and keeps whole leading words within `limit`
// characters, marking a cut with "…". Stands in for the notification
// texts' own clip until those land.
std::string clip(std::string_view text, std::size_t limit) {
  std::string collapsed;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t j = i;
    while (j < text.size() && !is_space(static_cast<unsigned char>(text[j]))) ++j;
    if (j > i) {
      if (!collapsed.empty()) collapsed.push_back(' ');
      collapsed.append(text.substr(i, j - i));
    }
    i = j;
  }
  if (notify::names::char_count(collapsed) <= limit) return collapsed;
  if (limit == 0) return {};
  std::string kept = notify::names::cut(collapsed, limit - 1);
  return kept + "\xE2\x80\xA6";
}

// The plain sentence shown for a computer-use permission, in the client's
// language. Stands in for the notification texts until they land.
tl::PermissionHuman computer_human(std::string_view tool, bool english) {
  tl::PermissionHuman h;
  h.kind = std::string(tool);
  if (tool == "computer_view")
    h.sentence = english ? "Wants to see your screen" : "Ekran\xC4\xB1n\xC4\xB1z\xC4\xB1 g\xC3\xB6rmek istiyor";
  else
    h.sentence = english ? "Wants to control your computer" : "Bilgisayar\xC4\xB1n\xC4\xB1z\xC4\xB1 kontrol etmek istiyor";
  return h;
}

}  // namespace

Caps::Caps(bool all_on)
    : away_(all_on), acp_(all_on), background_history_(all_on), update_(all_on), shared_(all_on),
      pairing_confirm_(all_on) {}

void Caps::set(const std::vector<std::string>& features, bool english) {
  english_.store(english);
  away_.store(has(features, "away"));
  acp_.store(has(features, "acp"));
  background_history_.store(has(features, "background_history"));
  update_.store(has(features, "update"));
  shared_.store(has(features, "shared"));
  pairing_confirm_.store(has(features, "pairing_confirm"));
}

std::vector<tw_protocol::agent::BackgroundTask> running_tasks(std::vector<tw_protocol::agent::BackgroundTask> tasks) {
  std::erase_if(tasks, [](const tw_protocol::agent::BackgroundTask& t) {
    return t.ended_at.has_value() || (t.status && *t.status != "running");
  });
  return tasks;
}

tw_protocol::agent::AgentSummary Caps::agent(tw_protocol::agent::AgentSummary a) const {
  if (!background_history()) a.background = running_tasks(std::move(a.background));
  return a;
}

void Caps::localize_items(std::vector<tl::TimelineItem>& items) const {
  const bool en = english();
  for (auto& item : items) {
    if (auto* p = item.kind.get_if<tl::PermissionItem>()) {
      if (p->tool_name == "computer_view" || p->tool_name == "computer_control")
        p->human = computer_human(p->tool_name, en);
      // Older records' texts would be completed here from the notification
      // texts; until those exist they are left as stored.
      continue;
    }
    if (!en) continue;
    if (auto* n = item.kind.get_if<tl::KindNotice>()) {
      if (n->code == std::optional<std::string>("trusted_command") && n->text.starts_with(kTrustedPrefixTr)) {
        const std::string rest = n->text.substr(kTrustedPrefixTr.size());
        n->text = clip(std::string(kTrustedPrefixEn) + rest, kNoticeClip);
      }
    }
  }
}

tw_protocol::rpc::Event Caps::adapt(tw_protocol::rpc::Event event) const {
  namespace ev = tw_protocol::rpc::event;
  if (auto* up = std::get_if<ev::AgentUpsert>(&event.kind)) {
    up->agent = agent(std::move(up->agent));
  } else if (auto* t = std::get_if<ev::Timeline>(&event.kind)) {
    localize_items(t->items);
  }
  return event;
}

}  // namespace tarnwell::session
