#pragma once
// The watch chat: what the host sends of its shared agent (messages only)
// and what the guest keeps of it, with the text cap of 6,144 bytes each way
// and the host's ring of the 128 entries it handed to the link most
// recently (replayed after a resumed link, and the duplicate check).
//
// Pure functions on values; the ring belongs to the session record and is
// changed only under the share manager's lock. Nothing here fails: what
// does not pass gives no value.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tw-daemon/src/share/relay.hpp"

namespace tarnwell::share::watch {

using relay::ShareAgent;
using relay::SharedEntry;
using relay::TimelineItem;

inline constexpr std::size_t kRemembered = 128;

// The remembered entries, oldest first, with an index of their ids beside
// them so that the duplicate check does not walk the ring. Only `remember`
// adds; the entries themselves are read-only.
class Ring {
 public:
  using const_iterator = std::deque<SharedEntry>::const_iterator;

  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const SharedEntry& front() const { return entries_.front(); }
  const SharedEntry& back() const { return entries_.back(); }
  void clear() {
    entries_.clear();
    ids_.clear();
  }

 private:
  friend void remember(Ring& ring, SharedEntry entry);
  friend bool remembered(const Ring& ring, std::string_view id);

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::deque<SharedEntry> entries_;
  // Id -> how many held entries carry it (an id held twice stays held until
  // both have left).
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> ids_;
};

// Host: the entry of a user or assistant message (`relay::outgoing`, asked
// by "here"), its text rid of control characters in place and cut to 6,144
// bytes; none for anything else.
std::optional<SharedEntry> outgoing(const TimelineItem& item, const ShareAgent& agent_here);

// Appends, dropping the oldest entry when 128 are held.
void remember(Ring& ring, SharedEntry entry);
// Whether an entry with this id is held.
bool remembered(const Ring& ring, std::string_view id);

// Guest: the watch chat's item of a `person` or `agent` entry received at
// `now_ms`: text cut to 6,144 bytes, then `relay::incoming`; `agent_id` the
// chat, both times `now_ms`, `seq` and `pos` 0 (the store sets them).
std::optional<TimelineItem> incoming(std::string_view chat_id, const SharedEntry& entry, std::int64_t now_ms);

}  // namespace tarnwell::share::watch
