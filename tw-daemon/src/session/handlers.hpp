#pragma once
// Inside the session dispatcher (dispatch.cpp): what a method handler gets
// besides its params, and the tables of handlers that live in handlers.cpp
// and agent_handlers.cpp. Nothing outside the session code includes this.
//
// A handler decodes its own params (failing with "invalid params: ..." as
// an RpcFailure), runs on the request's own task, and answers its result's
// compact text with sorted keys. Failures are thrown (tw::Error, or an
// RpcFailure that carries its own code) and become the request's error
// through `internal`. Work that blocks goes to the blocking pool.
#include <memory>
#include <optional>
#include <string>

#include "tw-daemon/src/app.hpp"
#include "tw-daemon/src/session/session.hpp"
#include "tw-protocol/src/json/json.hpp"
#include "tw-protocol/src/rpc/catalogue.hpp"
#include "tw-protocol/src/rpc/frames.hpp"

namespace tarnwell::jobs {
class Jobs;
}

namespace tarnwell::session {

// What a handler may use besides its params.
struct Ctx {
  std::shared_ptr<App> app;
  std::shared_ptr<Subscriptions> subs;
  std::shared_ptr<const Peer> peer;
  std::shared_ptr<Caps> caps;
  std::optional<store::DeviceAccess> access;

  const store::Store& store() const {
    if (!app->store) throw tw::Error("the database is not open");
    return *app->store;
  }
  // The agent manager (the application state keeps it for the daemon's life).
  agents::AgentManager& agents() const {
    if (!app->agents) throw tw::Error("agents are not available");
    return *app->agents;
  }
};

using Handler = tw::Task<std::string> (*)(Ctx&, const tw_protocol::json::RawText&);

// The calling phone's device id; callers that are not phones are refused
// with "paired phone identity missing".
inline const std::string& phone_id(const Ctx& c) {
  const std::string* id = c.peer->device_id();
  if (!id) throw tw::Error("paired phone identity missing");
  return *id;
}

template <class R>
std::string result(const R& r) {
  return tw_protocol::json::write_sorted_text(r);
}
inline std::string empty() { return "{}"; }

// Who the caller is in audit entries and journal lines: "panel" for any
// caller that is not a paired phone, else the phone's device id cut to its
// first 10 bytes (whole when shorter).
std::string caller_label(const Peer& peer);

// The table of the methods handled in handlers.cpp; a method it does not
// name gets null.
Handler more_handler_of(tw_protocol::rpc::Method m);

// The table of the device and pairing methods (device_handlers.cpp); a
// method it does not name gets null.
Handler device_handler_of(tw_protocol::rpc::Method m);
// The table of the screen and clipboard methods (screen_handlers.cpp); a
// method it does not name gets null.
Handler screen_handler_of(tw_protocol::rpc::Method m);

// The table of the agent, provider and timeline methods (agent_handlers.cpp);
// a method it does not name gets null.
Handler agent_handler_of(tw_protocol::rpc::Method m);

// The table of the usage-limit, interest-profile and image methods
// (insight_handlers.cpp); a method it does not name gets null.
Handler insight_handler_of(tw_protocol::rpc::Method m);

// Away mode: the table of the away methods (away_handlers.cpp); a method it
// does not name gets null.
Handler away_handler_of(tw_protocol::rpc::Method m);

// Scheduled jobs (job_handlers.cpp): the table of the job methods that change
// jobs or start runs (a method it does not name gets null), and the job
// service of the application state, failing with "scheduled jobs are not
// available" when it has none.
Handler job_handler_of(tw_protocol::rpc::Method m);
jobs::Jobs& job_service(const Ctx& c);
// The params of a job method: as `decode_params`, but a key given twice in
// one object is refused ("duplicate field `id`") rather than read as its
// last value.
template <class P>
P decode_job_params(const tw_protocol::json::RawText& params) {
  try {
    return tw_protocol::json::read_text<P>(params.text.empty() ? std::string_view("null") : std::string_view(params.text),
                                           tw_protocol::json::Options{tw_protocol::json::Duplicates::Refuse});
  } catch (const tw_protocol::json::ReadError& e) {
    throw tw_protocol::rpc::RpcFailure(tw_protocol::rpc::invalid_params(e.bare()));
  }
}

}  // namespace tarnwell::session
