#pragma once
// The mapping between the shared agent's timeline items and the entries
// that cross the share link, in both directions, and the cleaning rule of a
// relayed text.
//
// Host: only the person's own messages (a user message without a
// `source`) and the agent's finished, non-blank replies become entries; an
// item marked as received from the other computer never goes back. Guest:
// only `person` and `agent` entries become items of the watch chat, with
// ids "share-{entry id}", `source` "share" and a share mark `on` "there".
//
// Pure functions on values, callable from any thread; nothing here fails:
// what does not map gives no value.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "tw-protocol/src/share.hpp"
#include "tw-protocol/src/timeline.hpp"

namespace tarnwell::share::relay {

using tw_protocol::share::ShareAgent;
using tw_protocol::share::SharedEntry;
using tw_protocol::share::Where;
using tw_protocol::timeline::TimelineItem;

// Entry ids and turns: 1 to 160 characters of U+0021..U+007E.
inline constexpr std::size_t kMaxIdBytes = 160;
// A received agent's provider and name, in bytes.
inline constexpr std::size_t kAgentNameBytes = 40;
inline constexpr std::string_view kWatchItemPrefix = "share-";
inline constexpr std::string_view kShareSource = "share";

// The entry of an item (see above), its text cut to 262,144 bytes; `id`,
// `at` (= `updated_at`) and `turn` from the item.
std::optional<SharedEntry> outgoing(const TimelineItem& item, const ShareAgent& agent_here, Where asked_by);

// What a received entry becomes: the item's id, share mark, turn and kind.
struct Incoming {
  std::string id;
  tw_protocol::timeline::ShareMark mark;
  std::optional<std::string> turn;
  tw_protocol::timeline::ItemKind kind;
};
// None for another kind, an id that is not 1 to 160 printable ASCII
// characters, or a text blank after cleaning (limit 262,144). A turn that
// is not a valid id is left out; the entry still maps.
std::optional<Incoming> incoming(const SharedEntry& entry);

// Drops, in place, every character below U+0020 but TAB and LF, and
// U+007F..U+009F (a CR LF becomes LF).
void strip_controls(std::string& text);
// `text` with the controls dropped, then held to `limit` bytes with
// `truncate_text`.
std::string clean(std::string_view text, std::size_t limit);

// Whether `text` is 1 to 160 characters of U+0021..U+007E.
bool printable_id(std::string_view text);

}  // namespace tarnwell::share::relay
