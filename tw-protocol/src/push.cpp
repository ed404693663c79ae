/*
 * Gives the push types their JSON form, mostly through static field tables that the codec macros
 * bind to `read_json` and `write_json`. The composed notification is written by hand instead, with
 * `opt` leaving out absent fields. Its nested records go through the same table-driven codecs, so
 * the tables for those come first. The order of entries and calls sets the key order of unsorted
 * output.
 */
#include "tw-protocol/src/push.hpp"

namespace tw_protocol::push {

namespace json = tw_protocol::json;
using json::non_empty;
using json::nullable;
using json::omitted;
using json::required;

namespace {
// Names are matched to enumerators by position, so this list and the enum have to change together;
// the same holds for the two enum tables below.
const json::Enum<PushEnv> kPushEnv{"PushEnv", {"sandbox", "production"}};
const json::Record<RegisterPush> kRegisterPush{"RegisterPush", {
    nullable<&RegisterPush::language>("language"),
    required<&RegisterPush::apns_token>("apns_token"),
    required<&RegisterPush::env>("env"),
    required<&RegisterPush::topic>("topic"),
    required<&RegisterPush::phone_key>("phone_key"),
    required<&RegisterPush::content_key_b64>("content_key_b64"),
    required<&RegisterPush::ts>("ts"),
    required<&RegisterPush::sig>("sig"),
}};
// A nullable field keeps its key and is written as null when absent, unlike the omitted fields of
// the tables below, whose key disappears.
const json::Record<PushStatus> kPushStatus{"PushStatus", {
    required<&PushStatus::active>("active"),
    nullable<&PushStatus::error>("error"),
}};

const json::Enum<PushType> kPushType{"PushType", {"alert", "background", "liveactivity"}};
const json::Enum<InterruptionLevel> kInterruptionLevel{"InterruptionLevel", {"passive", "active", "time-sensitive"}};

const json::Record<StateDigest> kStateDigest{"StateDigest", {
    required<&StateDigest::waiting>("waiting"),
    required<&StateDigest::running>("running"),
}};
const json::Record<NotificationFile> kNotificationFile{"NotificationFile", {
    omitted<&NotificationFile::root>("root"),
    required<&NotificationFile::path>("path"),
    required<&NotificationFile::added>("added"),
    required<&NotificationFile::removed>("removed"),
}};
const json::Record<SealV2> kSealV2{"SealV2", {
    required<&SealV2::kind>("kind"),
    required<&SealV2::computer_id>("computer_id"),
    required<&SealV2::counter>("counter"),
}};

// An optional field written only when present.
template <class T>
void opt(json::Writer& w, std::string_view key, const std::optional<T>& v) {
  // Returns before the key is written, so an absent value leaves neither a key nor a stray comma.
  if (!v) return;
  w.plain_key(key);
  write_json(w, *v);
}

}  // namespace

// These records are only written; the readers exist because the field tables
// that hold them need one.
TW_JSON_RECORD(StateDigest, kStateDigest)
TW_JSON_RECORD(NotificationFile, kNotificationFile)
TW_JSON_RECORD(SealV2, kSealV2)

namespace {
// Placed after the macros above because the `files` list needs the codec of NotificationFile,
// whose reader the header does not declare.
const json::Record<NotificationDetail> kNotificationDetail{"NotificationDetail", {
    omitted<&NotificationDetail::files_complete>("files_complete"),
    omitted<&NotificationDetail::files_unknown>("files_unknown"),
    omitted<&NotificationDetail::files_work_id>("files_work_id"),
    omitted<&NotificationDetail::command>("command"),
    omitted<&NotificationDetail::cwd>("cwd"),
    omitted<&NotificationDetail::last_action>("last_action"),
    non_empty<&NotificationDetail::files>("files"),
    omitted<&NotificationDetail::tests_passed>("tests_passed"),
    omitted<&NotificationDetail::duration_ms>("duration_ms"),
    omitted<&NotificationDetail::tokens>("tokens"),
    omitted<&NotificationDetail::cost_usd>("cost_usd"),
}};
}  // namespace

TW_JSON_RECORD(NotificationDetail, kNotificationDetail)

// Written by hand: the one-byte "v" has no codec in the field tables.
void write_json(json::Writer& w, const NotificationContent& v) {
  w.begin_object();
  opt(w, "command_len", v.command_len);
  w.plain_key("v");
  w.number(static_cast<std::uint32_t>(v.v));
  opt(w, "counter", v.counter);
  w.plain_key("kind");
  w.string(v.kind);
  w.plain_key("title");
  w.string(v.title);
  opt(w, "subtitle", v.subtitle);
  w.plain_key("body");
  w.string(v.body);
  w.plain_key("thread");
  w.string(v.thread);
  opt(w, "category", v.category);
  w.plain_key("computer_id");
  w.string(v.computer_id);
  opt(w, "agent_id", v.agent_id);
  opt(w, "request_id", v.request_id);
  opt(w, "job_id", v.job_id);
  opt(w, "device_id", v.device_id);
  // A vector has no absent state, so being empty plays that part here.
  if (!v.options.empty()) {
    w.plain_key("options");
    write_json(w, v.options);
  }
  opt(w, "question", v.question);
  opt(w, "badge", v.badge);
  opt(w, "digest", v.digest);
  opt(w, "request_digest", v.request_digest);
  opt(w, "notification_id", v.notification_id);
  opt(w, "level", v.level);
  opt(w, "relevance", v.relevance);
  opt(w, "summary_arg", v.summary_arg);
  opt(w, "provider", v.provider);
  opt(w, "provider_label", v.provider_label);
  opt(w, "detail", v.detail);
  w.end_object();
}

// The table of RegisterPush uses the PushEnv codec further up; that works because the header
// already declares it.
TW_JSON_ENUM(PushType, kPushType)
TW_JSON_ENUM(InterruptionLevel, kInterruptionLevel)
TW_JSON_ENUM(PushEnv, kPushEnv)
TW_JSON_RECORD(RegisterPush, kRegisterPush)
TW_JSON_RECORD(PushStatus, kPushStatus)

}  // namespace tw_protocol::push
