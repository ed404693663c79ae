// What a client announces (its features and language, and for a phone the
// push sealing it can read) and what it writes to the daemon's journal.
#include <utility>

#include "tw-daemon/src/session/handlers.hpp"
#include "tw-protocol/src/base/log.hpp"
#include "tw-protocol/src/rpc/records.hpp"

namespace tarnwell::session {
namespace {

namespace rpc = tw_protocol::rpc;
namespace json = tw_protocol::json;

constexpr std::string_view kJournalTarget = "tarnwell::journal";

}  // namespace

std::string caller_label(const Peer& peer) {
  const std::string* id = peer.device_id();
  if (!id) return "panel";
  return id->substr(0, 10);
}

tw::Task<std::string> client_features(Ctx& c, const json::RawText& raw) {
  auto p = rpc::decode_params<rpc::SetClientFeatures>(raw);
  rpc::ClientFeaturesAck ack;
  if (const std::string* id = c.peer->device_id()) {
    const store::Store& db = c.store();
    // Version 2 sealing is asked for when the phone announces it and either
    // already seals with it or the push gateway offers it.
    bool want_v2 = false;
    if (p.has("seal_v2")) {
      want_v2 = db.device_seals_v2(*id);
      if (!want_v2 && c.app->notifier) {
        auto op = c.app->notifier->gateway_seals_v2();
        want_v2 = co_await std::move(op);
      }
    }
    ack.seal_v2 =
        db.set_push_features(*id, p.has("collapse_hmac"), p.has("live_sealed"), p.has("command_len"), want_v2);
    // The heartbeat seals its went-offline notices again.
    if (want_v2 && c.app->notifier) c.app->notifier->signal_changed();
  }
  c.caps->set(p.features, p.language && *p.language == tw_protocol::language::Language::English);
  co_return result(ack);
}

tw::Task<std::string> client_journal(Ctx& c, const json::RawText& raw) {
  auto p = rpc::decode_params<rpc::ClientJournal>(raw);
  const std::string label = caller_label(*c.peer);
  for (const rpc::JournalEntry& e : rpc::journal_lines(p)) {
    // The client's text is the message: escaped (line breaks above all) so
    // that it stays on one line and cannot pose as lines of the daemon.
    const std::string quoted = json::debug_quoted(e.text);
    const std::string_view message = std::string_view(quoted).substr(1, quoted.size() - 2);
    tw::log::event(tw::log::Level::info, kJournalTarget,
                   {tw::log::field("device", std::string_view(label)), tw::log::field("at", e.at)}, "{}", message);
  }
  co_return empty();
}

}  // namespace tarnwell::session
