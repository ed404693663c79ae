#include "tw-protocol/src/push_live.hpp"

namespace tw_protocol::push {

namespace json = tw_protocol::json;
using json::non_empty;
using json::omitted;
using json::required;

namespace {
const json::Record<LiveLine> kLiveLine{"LiveLine", {
    required<&LiveLine::id>("id"),
    omitted<&LiveLine::title>("title"),
    omitted<&LiveLine::provider>("provider"),
    omitted<&LiveLine::kind>("kind"),
    omitted<&LiveLine::target>("target"),
    omitted<&LiveLine::started>("started"),
    omitted<&LiveLine::waiting>("waiting"),
}};
const json::Record<LiveSealed> kLiveSealed{"LiveSealed", {
    omitted<&LiveSealed::command_changed>("command_changed"),
    omitted<&LiveSealed::command_len>("command_len"),
    omitted<&LiveSealed::digest>("digest"),
    omitted<&LiveSealed::away_mode>("away_mode"),
    omitted<&LiveSealed::away_label>("away_label"),
    omitted<&LiveSealed::waiting_line>("waiting_line"),
    omitted<&LiveSealed::title>("title"),
    omitted<&LiveSealed::computer>("computer"),
    omitted<&LiveSealed::kind>("kind"),
    omitted<&LiveSealed::target>("target"),
    omitted<&LiveSealed::command>("command"),
    omitted<&LiveSealed::provider>("provider"),
    non_empty<&LiveSealed::agents>("agents"),
    omitted<&LiveSealed::summary>("summary"),
    omitted<&LiveSealed::request>("request"),
    omitted<&LiveSealed::agent>("agent"),
    omitted<&LiveSealed::phase>("phase"),
}};

}  // namespace

TW_JSON_RECORD(LiveLine, kLiveLine)
TW_JSON_RECORD(LiveSealed, kLiveSealed)

}  // namespace tw_protocol::push
