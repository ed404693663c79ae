/*
 * Moves chat entries between the host's timeline and the guest's watch chat and keeps the host's
 * memory of what it sent. Both directions check the kind first and leave the mapping to `relay`;
 * the host cuts the text after mapping, the guest before it. A `Ring` is a deque plus a count per
 * id, and the two must change together.
 */
#include "tw-daemon/src/share/watch.hpp"

namespace tarnwell::share::watch {
namespace {

namespace tl = tw_protocol::timeline;
namespace ts = tw_protocol::share;

// The text of a person or agent entry.
std::string* text_of(SharedEntry& entry) {
  if (auto* p = std::get_if<ts::KindPerson>(&entry.kind.value)) return &p->text;
  if (auto* a = std::get_if<ts::KindAgent>(&entry.kind.value)) return &a->text;
  return nullptr;
}

}  // namespace

std::optional<SharedEntry> outgoing(const TimelineItem& item, const ShareAgent& agent_here) {
  if (!item.kind.get_if<tl::KindUserMessage>() && !item.kind.get_if<tl::KindAssistantMessage>()) return std::nullopt;
  auto entry = relay::outgoing(item, agent_here, relay::Where::Here);
  if (!entry) return std::nullopt;
  std::string* text = text_of(*entry);
  // Controls go before the length is measured, so removed bytes don't use up the limit.
  relay::strip_controls(*text);
  if (text->size() > tl::kShareEntryLimit) *text = tl::truncate_text(*text, tl::kShareEntryLimit);
  return entry;
}

void remember(Ring& ring, SharedEntry entry) {
  // Room is made before the append, so the deque never passes 128. The id's count falls while the
  // front entry still exists to name it: an id held twice goes from 2 to 1 and stays found.
  while (ring.entries_.size() >= kRemembered) {
    const auto held = ring.ids_.find(ring.entries_.front().id);
    if (--held->second == 0) ring.ids_.erase(held);
    ring.entries_.pop_front();
  }
  ring.entries_.push_back(std::move(entry));
  // If counting the id throws, the entry just appended is taken out again, so no entry is held
  // without a count.
  try {
    ++ring.ids_[ring.entries_.back().id];
  } catch (...) {
    ring.entries_.pop_back();
    throw;
  }
}

bool remembered(const Ring& ring, std::string_view id) { return ring.ids_.find(id) != ring.ids_.end(); }

std::optional<TimelineItem> incoming(std::string_view chat_id, const SharedEntry& entry, std::int64_t now_ms) {
  if (!entry.kind.get_if<ts::KindPerson>() && !entry.kind.get_if<ts::KindAgent>()) return std::nullopt;
  // The caller's entry is const, so the cut is made on a copy.
  SharedEntry cut = entry;
  std::string* text = text_of(cut);
  if (text->size() > tl::kShareEntryLimit) *text = tl::truncate_text(*text, tl::kShareEntryLimit);
  auto mapped = relay::incoming(cut);
  if (!mapped) return std::nullopt;
  TimelineItem item;
  item.id = std::move(mapped->id);
  item.agent_id = std::string(chat_id);
  item.turn_id = std::move(mapped->turn);
  item.created_at = item.updated_at = now_ms;
  item.kind = std::move(mapped->kind);
  item.share = std::move(mapped->mark);
  return item;
}

}  // namespace tarnwell::share::watch
