/*
 * Translates between timeline items and the entries sent over the share link. The outgoing
 * direction selects what may leave and cuts its length; the incoming one treats each entry as
 * foreign text, checking ids and stripping controls before building an item. Both return no value
 * for what does not map, so a caller can skip it.
 */
#include "tw-daemon/src/share/relay.hpp"

#include <algorithm>

#include "tw-daemon/src/notify/format.hpp"
#include "tw-protocol/src/base/text.hpp"

namespace tarnwell::share::relay {
namespace {

namespace tl = tw_protocol::timeline;
namespace ts = tw_protocol::share;

}  // namespace

std::optional<SharedEntry> outgoing(const TimelineItem& item, const ShareAgent& agent_here, Where asked_by) {
  // Stops an echo: without it, a received item would be sent back to the computer it came from.
  if (item.share && item.share->on == Where::There) return std::nullopt;
  SharedEntry entry;
  if (const auto* user = item.kind.get_if<tl::KindUserMessage>()) {
    if (user->source) return std::nullopt;
    entry.kind = ts::KindPerson{tl::truncate_text(user->text, tl::kMessageTextLimit)};
  } else if (const auto* reply = item.kind.get_if<tl::KindAssistantMessage>()) {
    // A streaming reply is still growing, so it is held back until its text is final.
    if (reply->streaming || tw::is_blank(reply->text)) return std::nullopt;
    entry.kind = ts::KindAgent{agent_here, asked_by, tl::truncate_text(reply->text, tl::kMessageTextLimit)};
  } else {
    return std::nullopt;
  }
  entry.id = item.id;
  entry.at = item.updated_at;
  entry.turn = item.turn_id;
  return entry;
}

std::optional<Incoming> incoming(const SharedEntry& entry) {
  if (!printable_id(entry.id)) return std::nullopt;
  Incoming out;
  // The id is checked before the prefix is added, so the result can be 6 bytes longer than
  // `kMaxIdBytes`.
  out.id = std::string(kWatchItemPrefix) + entry.id;
  if (entry.turn && printable_id(*entry.turn)) out.turn = entry.turn;
  out.mark.on = Where::There;
  if (const auto* person = entry.kind.get_if<ts::KindPerson>()) {
    std::string text = clean(person->text, tl::kMessageTextLimit);
    // Tested after cleaning, because a text made only of control characters becomes blank there.
    if (tw::is_blank(text)) return std::nullopt;
    out.kind = tl::KindUserMessage{std::move(text), 0, std::string(kShareSource)};
  } else if (const auto* agent = entry.kind.get_if<ts::KindAgent>()) {
    std::string text = clean(agent->text, tl::kMessageTextLimit);
    if (tw::is_blank(text)) return std::nullopt;
    out.kind = tl::KindAssistantMessage{std::move(text), false};
    // The sender's "here" is this computer's "there", so the side is turned around.
    out.mark.asked_by = ts::reversed(agent->asked_by);
    out.mark.agent = ShareAgent{clean(agent->agent.provider, kAgentNameBytes), clean(agent->agent.name, kAgentNameBytes)};
  } else {
    return std::nullopt;
  }
  return out;
}

// Compacts in place: `out` never passes `i`, so no unread byte is overwritten. "a\r\nb" becomes
// "a\nb".
void strip_controls(std::string& text) {
  // Every dropped character is ASCII (one byte) or U+0080..U+009F (C2 80..C2 9F).
  std::size_t out = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b < 0x20 && b != '\t' && b != '\n') || b == 0x7F) {
      // Bytes 80..9F are dropped only right after C2; elsewhere they belong to other characters,
      // as in E2 80 A6, and must stay.
      ++i;
    } else if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      i += 2;
    } else {
      text[out++] = text[i++];
    }
  }
  text.resize(out);
}

std::string clean(std::string_view text, std::size_t limit) {
  std::string kept(text);
  strip_controls(kept);
  // Measured after stripping, so dropped controls do not use up the limit.
  return kept.size() <= limit ? kept : tl::truncate_text(kept, limit);
}

bool printable_id(std::string_view text) {
  return !text.empty() && text.size() <= kMaxIdBytes &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

}  // namespace tarnwell::share::relay
