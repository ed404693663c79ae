#include "tw-protocol/src/update.hpp"

namespace tw_protocol::update {

namespace {
std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}
}  // namespace

const json::Record<UpdateOutcome> kUpdateOutcome{"UpdateOutcome", {
    json::required<&UpdateOutcome::result>("result"),
    json::required<&UpdateOutcome::from>("from"),
    json::required<&UpdateOutcome::to>("to"),
    json::required<&UpdateOutcome::at>("at"),
}};
TW_JSON_RECORD(UpdateOutcome, kUpdateOutcome)

const json::Record<UpdateInfo> kUpdateInfo{"UpdateInfo", {
    json::required<&UpdateInfo::current>("current"),
    json::required<&UpdateInfo::enabled>("enabled"),
    json::required<&UpdateInfo::status>("status"),
    json::nullable<&UpdateInfo::latest>("latest"),
    json::nullable<&UpdateInfo::checked_at>("checked_at"),
    json::nullable<&UpdateInfo::message>("message"),
    json::omitted<&UpdateInfo::stage>("stage"),
    json::omitted<&UpdateInfo::progress>("progress"),
    json::required<&UpdateInfo::requested>("requested"),
    json::omitted<&UpdateInfo::last>("last"),
    json::omitted<&UpdateInfo::size>("size"),
    json::non_empty<&UpdateInfo::notes>("notes"),
    json::non_empty<&UpdateInfo::notes_en>("notes_en"),
}};
TW_JSON_RECORD(UpdateInfo, kUpdateInfo)

UpdateInfo initial_info(bool auto_update, std::string_view update_url) {
  UpdateInfo info;
  info.enabled = auto_update;
  if (trim(update_url).empty()) {
    info.status = "manual";
    info.message = std::string(kUpdatesOffMessage);
  }
  return info;
}

}  // namespace tw_protocol::update
