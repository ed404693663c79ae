/*
 * Builds the description of the daemon that clients receive, and tracks the cancel signals of job
 * runs. App::server_info gathers the App's fields, HOME and the optional services into a fresh
 * ServerInfo, which to_json or to_record then converts; a new field has to go into both.
 * ActiveRuns is separate: a run enters by add or admit, its signal leaves by take and its entry by
 * remove.
 */
#include "tw-daemon/src/app.hpp"

#include <pwd.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "tw-daemon/src/push/gateway.hpp"
#include "tw-protocol/src/base/random.hpp"

namespace tarnwell {

nlohmann::json ServerInfo::to_json() const {
  nlohmann::json j = nlohmann::json::object();
  j["protocol"] = protocol;
  j["version"] = version;
  j["hostname"] = hostname;
  j["home_dir"] = home_dir;
  j["started_at"] = started_at;
  j["features"] = features;
  if (owner_name) j["owner_name"] = *owner_name;
  if (push_sender_key) j["push_sender_key"] = *push_sender_key;
  j["default_mode"] = default_mode;
  return j;
}

const std::vector<std::string>& base_features() {
  static const std::vector<std::string> words = {
      "away",          "jobs",           "permissions",     "text_delta_offsets", "p2p",
      "notify",        "trust",          "screen",          "queue",              "screen_stream",
      "limits",        "clipboard",      "images",          "acp",                "interests",
      "background",    "task_output",    "journal",         "release_notes",      "update",
      "update_manifest_v2", "provider_switch", "steer",     "respond_digest",     "command_len",
      "local_ticket",  "device_approval", "pairing_confirm"};
  return words;
}

namespace {
// Text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view in) {
  // The dump repairs the bytes and the parse strips the quotes and escapes it added: bytes 61 FF
  // 62 become 61 EF BF BD 62.
  std::string quoted = nlohmann::json(std::string(in)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return nlohmann::json::parse(quoted).get<std::string>();
}
}  // namespace

tw_protocol::system::ServerInfo ServerInfo::to_record() const {
  tw_protocol::system::ServerInfo r;
  r.protocol = static_cast<std::uint32_t>(protocol);
  r.version = version;
  r.hostname = hostname;
  r.home_dir = home_dir;
  r.started_at = started_at;
  r.features = features;
  r.owner_name = owner_name;
  r.push_sender_key = push_sender_key;
  r.default_mode = tw_protocol::agent::AccessMode::parse(default_mode);
  return r;
}

ServerInfo App::server_info() const {
  ServerInfo info;
  info.version = TW_VERSION;
  info.hostname = hostname;
  const char* home = std::getenv("HOME");
  // An invalid byte in HOME would make a default JSON dump throw, hence the repair. Unset and
  // empty both give "/".
  info.home_dir = valid_utf8(home && *home ? home : "/");
  info.started_at = started_at;
  info.features = base_features();
  if (share) info.features.emplace_back("shared_watch");
  // One reference serves the whole block, so the push words and the sender key come from the same
  // gateway, together or not at all. With sharing and push on, the list has 28 + 1 + 5 = 34 words.
  std::shared_ptr<push::Gateway> gateway = notifier ? notifier->gateway() : nullptr;
  if (gateway) {
    for (const char* w : {"push", "live_activity", "live_computer", "live_sealed", "seal_v2"}) info.features.emplace_back(w);
    info.push_sender_key = gateway->key_text();
  }
  info.owner_name = owner_name;
  info.default_mode = default_mode;
  return info;
}

std::optional<std::string> owner_full_name() {
  // The full name is the first comma-separated field of the account's
  // comment (GECOS) field.
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::string buf(16384, '\0');
  // A missing account gives return value 0 with a null result, so both are tested. The strings in
  // pw point into buf, which must outlive the copy into name.
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !pw.pw_gecos) return std::nullopt;
  std::string name = pw.pw_gecos;
  // "Sample User ,Room 4" is cut to "Sample User " and then trimmed to "Sample User".
  if (auto comma = name.find(','); comma != std::string::npos) name.resize(comma);
  auto space = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!name.empty() && space(static_cast<unsigned char>(name.back()))) name.pop_back();
  size_t start = 0;
  while (start < name.size() && space(static_cast<unsigned char>(name[start]))) ++start;
  name.erase(0, start);
  if (name.empty()) return std::nullopt;
  return valid_utf8(name);
}

namespace service {

void ActiveRuns::add(std::string run_id, Signal cancel) {
  std::lock_guard lock(mu_);
  // A repeated run id replaces the earlier entry and its signal. The empty job id keeps this run
  // from blocking admit for a job with a non-empty id.
  runs_.insert_or_assign(std::move(run_id), Entry{std::string(), std::optional<Signal>(std::move(cancel))});
}

void ActiveRuns::remove(std::string_view run_id) {
  std::lock_guard lock(mu_);
  if (auto it = runs_.find(run_id); it != runs_.end()) runs_.erase(it);
}

std::optional<ActiveRuns::Signal> ActiveRuns::take(std::string_view run_id) {
  std::lock_guard lock(mu_);
  auto it = runs_.find(run_id);
  if (it == runs_.end() || !it->second.cancel) return std::nullopt;
  // A moved-from optional still counts as set, so the reset is what makes a second take return
  // none. The entry stays until remove, so a cancelled job run still blocks admit for its job.
  std::optional<Signal> out = std::move(it->second.cancel);
  it->second.cancel.reset();
  return out;
}

// Job runs: the overlap test and the insertion in one hold of the lock.
bool ActiveRuns::admit(std::string run_id, std::string job_id, std::optional<Signal> cancel) {
  std::lock_guard lock(mu_);
  for (const auto& [id, entry] : runs_)
    if (entry.job_id == job_id) return false;
  if (cancel) runs_.insert_or_assign(std::move(run_id), Entry{std::move(job_id), std::move(cancel)});
  return true;
}

// A notifier without a push gateway reaches no phone.
tw::Task<std::optional<std::string>> Notifier::send_test(std::string) {
  co_return std::optional<std::string>("push is turned off on this computer");
}

}  // namespace service

}  // namespace tarnwell
