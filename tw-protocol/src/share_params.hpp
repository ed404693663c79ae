#pragma once
// Params records of the twelve share methods, read from a request's params
// (an object, or an array of the values in key order); never written to
// clients (the writers serve tests and logs). Params reach the reader
// already parsed, so a repeated key keeps its last value at every depth.
#include <cstdint>
#include <optional>
#include <string>

#include "tw-protocol/src/json/json.hpp"
#include "tw-protocol/src/share_common.hpp"

namespace tw_protocol::share {

#define TW_SHARE_RECORD(Type)                           \
  void read_json(json::Reader& r, Type& v);             \
  void write_json(json::Writer& w, const Type& v)

struct GetShare {};
struct ShareInvite {
  std::string agent_id;
  Grants grants;
  ShareDuration duration = ShareDuration::Hour;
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
  Grants grants;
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
  LogFilter filter = LogFilter::All;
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
