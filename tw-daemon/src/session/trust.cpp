// The trust rules (trust.hpp): which shell commands run without asking,
// listed, added from a phone or by hand, removed, and a suggestion dismissed.
#include "tw-daemon/src/session/handlers.hpp"
#include "tw-daemon/src/trust.hpp"
#include "tw-protocol/src/rpc/records.hpp"

namespace tarnwell::session {
namespace {

namespace rpc = tw_protocol::rpc;
namespace json = tw_protocol::json;

}  // namespace

tw::Task<std::string> trust_list(Ctx& c, const json::RawText& raw) {
  rpc::decode_params<tw_protocol::trust::ListTrust>(raw);
  co_return result(trust::list(c.store()));
}

tw::Task<std::string> trust_add(Ctx& c, const json::RawText& raw) {
  auto p = rpc::decode_params<tw_protocol::trust::AddTrust>(raw);
  const std::string_view source = c.peer->is_device() ? "phone" : "manual";
  co_return result(trust::add(c.store(), p.cwd, p.command, source));
}

tw::Task<std::string> trust_remove(Ctx& c, const json::RawText& raw) {
  auto p = rpc::decode_params<tw_protocol::trust::RemoveTrust>(raw);
  trust::remove(c.store(), p.id);
  co_return empty();
}

tw::Task<std::string> trust_dismiss(Ctx& c, const json::RawText& raw) {
  auto p = rpc::decode_params<tw_protocol::trust::DismissTrust>(raw);
  trust::dismiss(c.store(), p.cwd, p.command);
  co_return empty();
}

}  // namespace tarnwell::session
