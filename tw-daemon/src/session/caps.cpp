// Client capabilities: which optional features a client understands, and
// how events and records are cut and localised for it.
#include <string>
#include <string_view>

#include "tw-daemon/src/notify/format.hpp"
#include "tw-daemon/src/notify/texts.hpp"
#include "tw-daemon/src/session/session.hpp"

namespace tarnwell::session {
namespace {

namespace tl = tw_protocol::timeline;
using tw_protocol::language::Language;

// Passed to clip once a notice has its English prefix, which can differ in length from the Turkish
// one it replaces.
constexpr std::size_t kNoticeClip = 200;

bool has(const std::vector<std::string>& words, std::string_view w) {
  for (const auto& x : words)
    if (x == w) return true;
  return false;
}

}  // namespace

// Sets the six feature flags alike; the language flag is not among them.
Caps::Caps(bool all_on)
    : away_(all_on), acp_(all_on), background_history_(all_on), update_(all_on), shared_(all_on),
      pairing_confirm_(all_on) {}

// Replaces the earlier announcement instead of adding to it: a feature absent from the list is
// switched off, and an unknown word has no effect.
void Caps::set(const std::vector<std::string>& features, bool english) {
  english_.store(english);
  away_.store(has(features, "away"));
  acp_.store(has(features, "acp"));
  background_history_.store(has(features, "background_history"));
  update_.store(has(features, "update"));
  shared_.store(has(features, "shared"));
  pairing_confirm_.store(has(features, "pairing_confirm"));
}

// A task stays only if it has no end time and its status is "running" or absent. One still marked
// "running" but with an end time is dropped.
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

void Caps::localize_items(std::vector<tl::TimelineItem>& items, bool en) {
  for (auto& item : items) localize_item(item, en);
}

// Works in place. Permission items are handled for both languages, notices only for English. The
// two computer tools get their human text built anew from the item, in the client's language.
void Caps::localize_item(tl::TimelineItem& item, bool en) {
  if (auto* p = item.kind.get_if<tl::PermissionItem>()) {
    if (p->tool_name == "computer_view" || p->tool_name == "computer_control")
      p->human = notify::texts::human(en ? Language::English : Language::Turkish, *p, "");
    else if (p->human)
      // Records written before permission codes existed lack some fields.
      notify::texts::legacy_permission_codes(Language::Turkish, *p->human);
    return;
  }
  if (!en) return;
  if (auto* n = item.kind.get_if<tl::KindNotice>()) {
    const auto tr = notify::texts::trusted_prefix(Language::Turkish);
    // The code alone is not enough: the next step cuts off as many bytes as the Turkish prefix
    // has, so the text must really begin with it.
    if (n->code == std::optional<std::string>("trusted_command") && n->text.starts_with(tr)) {
      const std::string rest = n->text.substr(tr.size());
      n->text = notify::format::clip(std::string(notify::texts::trusted_prefix(Language::English)) + rest, kNoticeClip);
    }
  }
}

tw_protocol::rpc::Event Caps::adapt(tw_protocol::rpc::Event event, Reading r) {
  namespace ev = tw_protocol::rpc::event;
  if (auto* up = std::get_if<ev::AgentUpsert>(&event.kind)) {
    if (!r.background_history) up->agent.background = running_tasks(std::move(up->agent.background));
  } else if (auto* t = std::get_if<ev::Timeline>(&event.kind)) {
    localize_items(t->items, r.english);
  }
  return event;
}

// Clients with the same variant share one text per event. If adapt comes to read another flag for
// some kind, the variant must reflect it too, or a client could get a text made for a different
// one.
std::shared_ptr<const std::string> event_text(const hub::HubEvent& e, const Caps& caps) {
  namespace ev = tw_protocol::rpc::event;
  // Read once, so that the variant and the text stored under it come from the same flags even if
  // set runs in between.
  const Caps::Reading r = caps.reading();
  // Which flag `adapt` reads for this kind decides the variant; kinds it
  // leaves alone have one text for every client.
  std::size_t variant = 0;
  bool adapted = true;
  if (std::holds_alternative<ev::AgentUpsert>(e.event.kind))
    variant = r.background_history ? 1 : 0;
  else if (std::holds_alternative<ev::Timeline>(e.event.kind))
    variant = r.english ? 1 : 0;
  else
    adapted = false;
  return e.texts.get(variant, [&] {
    return adapted ? tw_protocol::rpc::event_frame(Caps::adapt(e.event, r)) : tw_protocol::rpc::event_frame(e.event);
  });
}

}  // namespace tarnwell::session
