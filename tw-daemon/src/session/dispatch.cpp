// The request dispatcher and device authorisation; the method table is
// methods.cpp.
#include <charconv>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "tw-daemon/src/app.hpp"
#include "tw-daemon/src/session/access.hpp"
#include "tw-daemon/src/session/handlers.hpp"
#include "tw-daemon/src/session/session.hpp"
#include "tw-protocol/src/approval.hpp"
#include "tw-protocol/src/rpc/records.hpp"

namespace tarnwell::session {
namespace {

namespace rpc = tw_protocol::rpc;
namespace json = tw_protocol::json;
using rpc::ErrorCode;
using rpc::Method;
using rpc::RpcError;
using rpc::RpcFailure;

[[noreturn]] void refuse(std::string message) { throw RpcFailure(RpcError{ErrorCode::Unauthorized, std::move(message)}); }

tw::Task<std::string> run_method(Ctx& c, Method m, const json::RawText& params) {
  auto op = handler_of(m)(c, params);
  co_return co_await std::move(op);
}

// A request's params as device authorisation reads them: the text as it
// came, or a value already built (the screen stream's opening). The role
// check and the approval rule read single texts straight from the text; the
// value is parsed only when a signature has to be checked against it.
class ParamsView {
 public:
  explicit ParamsView(const json::RawText& text) : text_(&text) {}
  explicit ParamsView(const json::Value& value) : value_(&value) {}

  bool requires_proof(std::string_view method) const {
    return value_ ? tw_protocol::approval::requires_proof(method, *value_)
                  : tw_protocol::approval::requires_proof(method, *text_);
  }
  // The top-level text `key`, or none.
  std::optional<std::string> text(std::string_view key) const {
    if (!value_) return tw_protocol::approval::text_at(*text_, {key});
    if (!value_->is_object()) return std::nullopt;
    auto it = value_->find(key);
    if (it == value_->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  }
  const json::Value& value() const {
    if (value_) return *value_;
    if (!parsed_) parsed_ = text_->text.empty() ? json::Value(nullptr) : json::parse(text_->text);
    return *parsed_;
  }

 private:
  const json::RawText* text_ = nullptr;
  const json::Value* value_ = nullptr;
  mutable std::optional<json::Value> parsed_;
};

// Whether this phone's request may go on without a proof it cannot make
// (no approval key registered): only when no setting demands one.
void require_key_if_demanded(const App& app, const store::DeviceAccess& access) {
  std::optional<std::string> required, after;
  try {
    required = app.store->setting("devices.require_approval_key");
    after = app.store->setting("devices.keys_required_after");
  } catch (const tw::Error& e) {
    throw RpcFailure(internal(e));
  }
  bool demanded = required == std::optional<std::string>("true");
  if (!demanded && access.platform == "ios" && after) {
    std::int64_t cutoff = 0;
    const char* first = after->data();
    const char* last = first + after->size();
    auto [ptr, ec] = std::from_chars(first, last, cutoff);
    if (ec == std::errc() && ptr == last && cutoff < access.paired_at) demanded = true;
  }
  if (demanded) refuse("update Tarnwell on this phone to confirm this action");
}

}  // namespace

namespace {

store::DeviceAccess authorize(const App& app, const std::string& device_id, std::string_view method,
                              const ParamsView& params,
                              const std::optional<tw_protocol::approval::ApprovalProof>& proof) {
  if (!app.store) throw RpcFailure(internal(tw::Error("the database is not open")));
  std::optional<store::DeviceAccess> access;
  try {
    access = app.store->device_access(device_id);
  } catch (const tw::Error& e) {
    throw RpcFailure(internal(e));
  }
  if (!access) refuse("device access was removed");

  const bool self_revoke = method == "devices.revoke" && params.text("id") == device_id;
  if (!self_revoke && !access::allows_role(access->role, method)) refuse("device role does not allow this action");

  auto verify = [&] {
    try {
      app.challenges->verify(
          device_id, *access->approval_key, method, [&]() -> const json::Value& { return params.value(); }, proof);
    } catch (const RpcFailure&) {
      throw;
    } catch (const tw::Error& e) {
      refuse(e.message());
    }
  };
  if (params.requires_proof(method)) {
    if (access->approval_key)
      verify();
    else
      require_key_if_demanded(app, *access);
  } else if (method == "devices.register_approval_key" && access->approval_key) {
    // A key is replaced only with a proof made with the current one.
    verify();
  }
  return *access;
}

}  // namespace

store::DeviceAccess authorize_device(const App& app, const std::string& device_id, std::string_view method,
                                     const json::Value& params,
                                     const std::optional<tw_protocol::approval::ApprovalProof>& proof) {
  return authorize(app, device_id, method, ParamsView(params), proof);
}

store::DeviceAccess authorize_device(const App& app, const std::string& device_id, std::string_view method,
                                     const json::RawText& params,
                                     const std::optional<tw_protocol::approval::ApprovalProof>& proof) {
  return authorize(app, device_id, method, ParamsView(params), proof);
}

tw::Task<Outcome> dispatch(std::shared_ptr<App> app, std::shared_ptr<Subscriptions> subs,
                           std::shared_ptr<const Peer> peer, std::shared_ptr<Caps> caps, rpc::RequestFrame frame) {
  Outcome out;
  // 1. Which peers may call the method at all (unknown names end here).
  if (auto refused = access::check(*peer, frame.method)) {
    out.error = std::move(*refused);
    co_return out;
  }
  Ctx c{app, subs, peer, caps, std::nullopt};
  try {
    // 2. A phone's standing, from its device row as it is now. It reads the
    // params' text as it came; no value tree is built before the role check
    // (only a signature check parses them), so a large request costs about
    // its own size.
    if (const std::string* id = peer->device_id())
      c.access = authorize_device(*app, *id, frame.method, frame.params, frame.auth);
    // 3. The method table.
    const auto m = rpc::find_method(frame.method);
    if (!m) {
      out.error = rpc::unknown_method(frame.method);
      co_return out;
    }
    // 4-7. Params, handler, result.
    auto op = run_method(c, *m, frame.params);
    out.result = co_await std::move(op);
  } catch (const boost::system::system_error& e) {
    // A session that ends cancels its requests: nothing is answered then.
    if (e.code() == boost::asio::error::operation_aborted) throw;
    out.error = internal(std::current_exception());
  } catch (...) {
    out.error = internal(std::current_exception());
  }
  co_return out;
}

}  // namespace tarnwell::session
