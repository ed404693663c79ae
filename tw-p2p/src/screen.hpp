#pragma once
// The records of a live screen stream on the phone link. The phone opens a
// further bidirectional stream and sends `StreamOpen`; the daemon answers
// once with `StreamReply`, then writes one encoded packet per frame while the
// phone sends `ScreenControl` messages (acknowledgements, keyframe requests
// and input). All three are JSON inside the link's frames.
//
// Plain values. Reading fails with the JSON reader's errors (a missing or
// duplicate field, a wrong type, an unknown "kind" or "t").
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tw-protocol/src/json/json.hpp"
#include "tw-protocol/src/rpc/frames.hpp"

namespace tw_p2p {

// The first frame of a screen stream, tagged "kind" = "screen" (the only
// kind). Numbers are kept as sent; the daemon clamps them.
struct StreamOpen {
  std::uint32_t display = 0;  // counted from 1; 0 means 1
  std::uint32_t max_width = 0;
  std::uint32_t fps = 0;
  std::optional<tw_protocol::approval::ApprovalProof> auth;
  bool operator==(const StreamOpen&) const = default;
};
void read_json(tw_protocol::json::Reader& r, StreamOpen& v);
void write_json(tw_protocol::json::Writer& w, const StreamOpen& v);

// The daemon's one answer: "screen" with the encoded size and the number of
// active displays, or "error" with a message.
struct ScreenReply {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t displays = 1;
  bool operator==(const ScreenReply&) const = default;
};
struct ErrorReply {
  std::string message;
  bool operator==(const ErrorReply&) const = default;
};
struct StreamReply {
  using Screen = ScreenReply;
  using Error = ErrorReply;
  std::variant<Screen, Error> kind;
  bool operator==(const StreamReply&) const = default;
};
void read_json(tw_protocol::json::Reader& r, StreamReply& v);
void write_json(tw_protocol::json::Writer& w, const StreamReply& v);

enum class DragPhase : std::uint8_t { down, move, up };
void read_json(tw_protocol::json::Reader& r, DragPhase& v);
void write_json(tw_protocol::json::Writer& w, DragPhase v);

// The messages from the phone, tagged "t". Coordinates are fractions of the
// chosen display (0 left or top, 1 right or bottom).
namespace control {
struct Ack {
  std::uint64_t n = 0;  // packets received since the reply
  bool operator==(const Ack&) const = default;
};
struct Keyframe {
  bool operator==(const Keyframe&) const = default;
};
struct Click {
  double x = 0, y = 0;
  std::uint32_t count = 1;  // 0 counts as 1, more than 3 as 3
  bool right = false;
  bool operator==(const Click&) const = default;
};
struct Drag {
  DragPhase phase = DragPhase::down;
  double x = 0, y = 0;
  bool operator==(const Drag&) const = default;
};
struct Scroll {
  double x = 0, y = 0, dx = 0, dy = 0;  // dx, dy: fractions of the display's size
  bool operator==(const Scroll&) const = default;
};
struct Key {
  std::string key;
  std::vector<std::string> mods;
  bool operator==(const Key&) const = default;
};
struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
};
}  // namespace control
struct ScreenControl {
  using Ack = control::Ack;
  using Keyframe = control::Keyframe;
  using Click = control::Click;
  using Drag = control::Drag;
  using Scroll = control::Scroll;
  using Key = control::Key;
  using Text = control::Text;
  std::variant<Ack, Keyframe, Click, Drag, Scroll, Key, Text> kind;
  bool operator==(const ScreenControl&) const = default;
};
void read_json(tw_protocol::json::Reader& r, ScreenControl& v);
void write_json(tw_protocol::json::Writer& w, const ScreenControl& v);

}  // namespace tw_p2p
