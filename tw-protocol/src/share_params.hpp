#pragma once
// Params records of the twelve share methods. The capability levels
// (`grants`), the duration and the log filter are kept as the request's JSON
// value here; the share records read them into their own types.
#include <cstdint>
#include <optional>
#include <string>

#include "tw-protocol/src/json/json.hpp"

namespace tw_protocol::share {

#define TW_SHARE_RECORD(Type)                           \
  void read_json(json::Reader& r, Type& v);             \
  void write_json(json::Writer& w, const Type& v)

struct GetShare {};
struct ShareInvite {
  std::string agent_id;
  json::Value grants;    // Grants
  json::Value duration;  // ShareDuration
  std::optional<std::string> rules;
};
struct ShareJoin { std::string invite; };
struct ShareVerify {
  bool matches = false;
  std::optional<std::string> nickname;
  bool remember = false;
};
struct ShareAccept {
  std::uint32_t rules_version = 0;
  json::Value grants;  // Grants
  std::optional<std::string> folder;
  std::optional<std::string> provider;
};
struct ShareEndNow {};
struct ShareDismiss {};
struct ShareExtend {
  std::uint32_t minutes = 0;
  std::optional<bool> accept;
  std::optional<std::string> id;
};
struct ShareSetRules { std::string text; };
struct GetShareLog {
  std::optional<std::string> session_id;
  json::Value filter;  // LogFilter
  std::optional<std::uint64_t> before;
  std::optional<std::uint32_t> limit;
};
struct ListSharePeers {};
struct UpdateSharePeer {
  std::string key;
  std::optional<std::string> nickname;
  std::optional<bool> remembered;
  std::optional<bool> blocked;
  bool forget = false;
};

TW_SHARE_RECORD(GetShare);
TW_SHARE_RECORD(ShareInvite);
TW_SHARE_RECORD(ShareJoin);
TW_SHARE_RECORD(ShareVerify);
TW_SHARE_RECORD(ShareAccept);
TW_SHARE_RECORD(ShareEndNow);
TW_SHARE_RECORD(ShareDismiss);
TW_SHARE_RECORD(ShareExtend);
TW_SHARE_RECORD(ShareSetRules);
TW_SHARE_RECORD(GetShareLog);
TW_SHARE_RECORD(ListSharePeers);
TW_SHARE_RECORD(UpdateSharePeer);

#undef TW_SHARE_RECORD

}  // namespace tw_protocol::share
