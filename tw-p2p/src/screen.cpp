/*
 * Maps the messages of a screen stream to and from JSON through constant tables. A Record lists
 * the fields of one struct, and a Union picks the Record by the value of a tag field. The Unions
 * are given the addresses of the Records, so each Record stands above the Union that names it. The
 * functions at the end connect these tables to the read_json and write_json overloads that the
 * JSON code calls.
 */
#include "tw-p2p/src/screen.hpp"

namespace tw_p2p {
namespace {

namespace json = tw_protocol::json;
using json::defaulted;
using json::omitted;
using json::required;

const json::Record<StreamOpen> kOpenScreen{"StreamOpen", {
    required<&StreamOpen::display>("display"),
    required<&StreamOpen::max_width>("max_width"),
    required<&StreamOpen::fps>("fps"),
    omitted<&StreamOpen::auth>("auth"),
}};
using OpenKinds = std::variant<StreamOpen>;
// A Union works on a variant, so StreamOpen is wrapped in one with a single alternative just to
// gain the "kind" tag.
const json::Union<OpenKinds> kOpen{"StreamOpen", "kind", {{"screen", &kOpenScreen}}};

const json::Record<StreamReply::Screen> kReplyScreen{"Screen", {
    required<&StreamReply::Screen::width>("width"),
    required<&StreamReply::Screen::height>("height"),
    required<&StreamReply::Screen::displays>("displays"),
}};
const json::Record<StreamReply::Error> kReplyError{"Error", {required<&StreamReply::Error::message>("message")}};
const json::Union<decltype(StreamReply::kind)> kReply{"StreamReply", "kind",
                                                      {{"screen", &kReplyScreen}, {"error", &kReplyError}}};

// The names carry no enumerator, so their order must stay that of DragPhase: down, move, up.
const json::Enum<DragPhase> kDragPhase{"DragPhase", {"down", "move", "up"}};

using C = ScreenControl;
const json::Record<C::Ack> kAck{"Ack", {required<&C::Ack::n>("n")}};
const json::Record<C::Keyframe> kKeyframe{"Keyframe", {}};
const json::Record<C::Click> kClick{"Click", {
    required<&C::Click::x>("x"),
    required<&C::Click::y>("y"),
    defaulted<&C::Click::count>("count"),
    defaulted<&C::Click::right>("right"),
}};
const json::Record<C::Drag> kDrag{"Drag", {
    required<&C::Drag::phase>("phase"),
    required<&C::Drag::x>("x"),
    required<&C::Drag::y>("y"),
}};
const json::Record<C::Scroll> kScroll{"Scroll", {
    required<&C::Scroll::x>("x"),
    required<&C::Scroll::y>("y"),
    required<&C::Scroll::dx>("dx"),
    required<&C::Scroll::dy>("dy"),
}};
const json::Record<C::Key> kKey{"Key", {required<&C::Key::key>("key"), defaulted<&C::Key::mods>("mods")}};
const json::Record<C::Text> kText{"Text", {required<&C::Text::text>("text")}};
const json::Union<decltype(C::kind)> kControl{"ScreenControl", "t", {
    {"ack", &kAck}, {"keyframe", &kKeyframe}, {"click", &kClick}, {"drag", &kDrag},
    {"scroll", &kScroll}, {"key", &kKey}, {"text", &kText},
}};

}  // namespace

TW_JSON_ENUM(DragPhase, kDragPhase)
TW_JSON_UNION(StreamReply, kind, kReply)
TW_JSON_UNION(ScreenControl, kind, kControl)

void read_json(json::Reader& r, StreamOpen& v) {
  // Reads into the one-alternative variant and moves the struct out. The std::get cannot fail,
  // because StreamOpen is the sole alternative.
  OpenKinds k;
  kOpen.read(r, k);
  v = std::move(std::get<StreamOpen>(k));
}
void write_json(json::Writer& w, const StreamOpen& v) { kOpen.write(w, OpenKinds{v}); }

}  // namespace tw_p2p
