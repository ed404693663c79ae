// The route table, the guard in front of every route, the session gate and
// the authentication handlers.
#include <algorithm>
#include <array>

#include "tw-daemon/src/agents/manager.hpp"
#include "tw-daemon/src/app.hpp"
#include "tw-daemon/src/computer/consent.hpp"
#include "tw-daemon/src/http/http.hpp"
#include "tw-daemon/src/setup/setup.hpp"
#include "tw-protocol/src/base/error.hpp"
#include "tw-protocol/src/base/log.hpp"
#include "tw-protocol/src/json/json.hpp"
#include "tw-protocol/src/rpc/params.hpp"
#include "tw-protocol/src/system.hpp"

namespace tarnwell::http {

namespace json = tw_protocol::json;

// The JSON bodies of the authentication routes.
struct LoginBody {
  std::string password;
};
// The ticket handler passes this text to Auth::redeem, which trades it for a session token or
// reports that it was not found.
struct TicketBody {
  std::string ticket;
};
struct SetupActionBody {
  // Value-initialised so that a new body holds a defined action until the reader fills it in.
  setup::Action action{};
};
// Declared in the body types' own namespace, so that argument-dependent lookup can find them from
// the JSON templates that read_body uses.
void read_json(json::Reader& r, LoginBody& v);
void write_json(json::Writer& w, const LoginBody& v);
void read_json(json::Reader& r, TicketBody& v);
void write_json(json::Writer& w, const TicketBody& v);
void read_json(json::Reader& r, SetupActionBody& v);
void write_json(json::Writer& w, const SetupActionBody& v);

const json::Record<LoginBody> kLoginBody{"LoginBody", {json::required<&LoginBody::password>("password")}};
const json::Record<TicketBody> kTicketBody{"TicketBody", {json::required<&TicketBody::ticket>("ticket")}};
TW_JSON_RECORD(LoginBody, kLoginBody)
const json::Record<SetupActionBody> kSetupActionBody{"SetupActionBody",
                                                     {json::required<&SetupActionBody::action>("action")}};
TW_JSON_RECORD(TicketBody, kTicketBody)
TW_JSON_RECORD(SetupActionBody, kSetupActionBody)

namespace {

// ASCII only and independent of the locale: 'A' (65) becomes 'a' (97), and bytes outside A to Z
// come back unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// The body is copied, so a caller may pass a temporary, as not_yet does with its formatted string.
Response text(unsigned status, std::string_view body) {
  Response res;
  res.status = status;
  res.set("content-type", "text/plain; charset=utf-8");
  res.body = std::string(body);
  return res;
}

// Sets no content type, for the answers whose status says everything.
Response empty(unsigned status) {
  Response res;
  res.status = status;
  return res;
}

// --- Route table

enum class Handler {
  // A new value needs a row in kRoutes to be reached and a case in run to be answered; without the
  // case, run falls through to its bare 500.
  pair_offer, open_pair_offer, pending_pairing, confirm_pairing, refuse_pairing,
  setup_status, setup_action, update_check, update_look, ws,
  computer_consent, health, session, ticket, login, logout,
};

// One method on one path. With `session` set, route() demands a live session before the handler
// runs; otherwise the handler does whatever checking it needs. HEAD has no rows of its own,
// because route() looks it up as GET.
struct Route {
  std::string_view method;
  std::string_view path;
  Handler handler;
  bool session;
};

// Rows of one path add their methods to the Allow header in table order, so PUT /api/pair/offer
// answers 405 with "GET, POST". The array size is written out and must grow with the rows.
constexpr std::array<Route, 16> kRoutes = {{
    {"GET", "/api/pair/offer", Handler::pair_offer, true},
    {"POST", "/api/pair/offer", Handler::open_pair_offer, true},
    {"GET", "/api/pair/pending", Handler::pending_pairing, true},
    {"POST", "/api/pair/confirm", Handler::confirm_pairing, true},
    {"POST", "/api/pair/refuse", Handler::refuse_pairing, true},
    {"GET", "/api/setup/status", Handler::setup_status, true},
    {"POST", "/api/setup/action", Handler::setup_action, true},
    {"POST", "/api/update/check", Handler::update_check, true},
    {"POST", "/api/update/look", Handler::update_look, true},
    {"GET", "/ws", Handler::ws, true},
    {"POST", "/internal/computer-consent", Handler::computer_consent, false},
    {"GET", "/api/health", Handler::health, false},
    {"GET", "/api/auth/session", Handler::session, false},
    {"POST", "/api/auth/ticket", Handler::ticket, false},
    {"POST", "/api/auth/login", Handler::login, false},
    {"POST", "/api/auth/logout", Handler::logout, false},
}};

// --- JSON bodies

bool json_content_type(const auth::Headers& headers) {
  auto value = headers.first("content-type");
  if (!value) return false;
  // Drops parameters: in "Application/JSON ; charset=utf-8" the part before the semicolon is kept,
  // and the loops below trim its trailing space. Without a semicolon find() gives npos and substr
  // keeps the whole value.
  std::string_view type = value->substr(0, value->find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  // Lower-cased in a copy, because `type` only views the request's header.
  std::string t(type);
  std::transform(t.begin(), t.end(), t.begin(), lower);
  if (t == "application/json") return true;
  size_t slash = t.find('/');
  // The suffix needs a subtype in front of it. In "application/vnd.api+json" the slash is at 11
  // and the size is 24, more than 17, so it passes; "application/+json" has size 17 and does not.
  return slash != std::string::npos && slash > 0 && t.size() > slash + 6 && t.ends_with("+json");
}

// The body as T, or the refusal: 415 not JSON, 400 not valid JSON, 422 not the record.
template <class T>
std::variant<T, Response> read_body(const Request& req) {
  // Checked first, so a body declared as another type is never parsed.
  if (!json_content_type(req.headers))
    return text(415, "expected request with `content-type: application/json`");
  json::Value value;
  try {
    // Parsing to a generic value first keeps bad syntax (400) apart from a wrong shape (422). With
    // LastWins a repeated key is no error: {"ticket":"a","ticket":"b"} reads as "b".
    value = json::read_text<json::Value>(req.body, json::Options{json::Duplicates::LastWins});
  } catch (const json::ReadError& e) {
    return text(400, "failed to parse the request body as JSON: " + std::string(e.message()));
  }
  try {
    // A body such as {} gets this far as valid JSON, then fails here for a record with a required
    // field.
    return json::read_value<T>(std::move(value));
  } catch (const json::ReadError& e) {
    return text(422, "failed to deserialize the JSON body into the target type: " + std::string(e.message()));
  }
}

// An unusable header counts as a missing one, so a sign-in goes ahead without it. The result is an
// owned copy, independent of the request.
std::optional<std::string> user_agent(const auth::Headers& headers) {
  auto ua = headers.first("user-agent");
  if (!ua || !auth::valid_header_text(*ua)) return std::nullopt;
  return std::string(*ua);
}

// --- Guard

bool websocket_upgrade(const auth::Headers& headers) {
  auto up = headers.first("upgrade");
  // The length is compared first because std::equal gets only the start of the literal: a longer
  // value would make it read past the nine characters of "websocket".
  if (!up || up->size() != 9) return false;
  return std::equal(up->begin(), up->end(), std::string_view("websocket").begin(),
                    [](char a, char b) { return lower(a) == b; });
}

// The guard's refusal (421 or 403), or none when the request passes.
std::optional<Response> guard(const Panel& panel, const Request& req) {
  // A second Host line would let the request name one host to this check
  // and another to whatever reads the last one (a proxy, a log).
  const auto hosts = std::count_if(req.headers.list.begin(), req.headers.list.end(),
                                   [](const auto& field) { return field.first == "host"; });
  if (hosts > 1) return text(400, "more than one host header");
  auto host = req.headers.first("host");
  // The tests run in this order so that `host` is dereferenced only when present. A missing,
  // malformed or unlisted host all give the same 421.
  if (!host || !auth::valid_header_text(*host) || !panel.config.host_allowed(*host)) return text(421, "unknown host");
  // The consent route skips the origin check but not the host checks above; its handler refuses
  // any request that has an Origin header.
  if (req.method == "POST" && req.path() == "/internal/computer-consent") return std::nullopt;
  // Reads pass without an origin check, except a WebSocket upgrade: it is a GET, yet browsers do
  // not apply the same-origin policy to it, so the server has to look at the origin itself.
  const bool safe = req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS";
  if ((websocket_upgrade(req.headers) || !safe) && !auth::origin_ok(panel.config, req.headers))
    return text(403, "cross-origin request refused");
  return std::nullopt;
}

// Runs after the handler, and set() replaces, so these values win over any the handler gave under
// the same names.
void security_headers(const Panel& panel, Response& res) {
  res.set("x-content-type-options", "nosniff");
  res.set("x-frame-options", "DENY");
  res.set("referrer-policy", "no-referrer");
  res.set("content-security-policy", panel.csp);
}

// --- Handlers

Response not_yet(std::string_view what) { return text(503, fmt::format("{} is not available in this build", what)); }

// Needs no session, so a page can ask whether to show a sign-in before it has one.
Response session_info(const Panel& panel, const Request& req) {
  const bool authenticated = panel.auth->check(req.headers);
  const bool password_set = auth::password_is_set(panel.auth->store());
  const bool local = auth::is_local_direct(req.peer, req.headers);
  Response res;
  res.set("content-type", "application/json");
  // The three values are booleans, so nothing needs JSON escaping; the doubled braces are fmt's
  // way to write one. A result looks like
  // {"authenticated":false,"password_set":true,"local":true}.
  res.body = fmt::format(R"({{"authenticated":{},"password_set":{},"local":{}}})", authenticated, password_set, local);
  return res;
}

Response ticket(const Panel& panel, const Request& req) {
  auto body = read_body<TicketBody>(req);
  if (auto* refusal = std::get_if<Response>(&body)) return std::move(*refusal);
  const auto ip = auth::client_ip(panel.config.trust_proxy_headers, req.peer, req.headers);
  try {
    auto redeemed = panel.auth->redeem(std::get<TicketBody>(body).ticket, ip, user_agent(req.headers));
    // An unredeemed ticket gets a bare 401 and no cookie.
    if (!redeemed.found) return empty(401);
    Response res = empty(204);
    res.set("set-cookie", auth::session_set_cookie(redeemed.token, panel.auth->session_lifetime(), auth::is_https(req.headers)));
    return res;
  } catch (const std::exception& e) {
    // The cause goes to the log only; the client sees a 500 without text.
    tw::log::warn("tarnwell::http", "cannot create a panel session: {}", e.what());
    return empty(500);
  }
}

// The references must stay valid across the await. handle() ensures that for the request by
// keeping it in its own coroutine frame until the answer is ready.
tw::Task<Response> login(const Panel& panel, const Request& req) {
  auto body = read_body<LoginBody>(req);
  if (auto* refusal = std::get_if<Response>(&body)) co_return std::move(*refusal);
  const auto ip = auth::client_ip(panel.config.trust_proxy_headers, req.peer, req.headers);
  auto agent = user_agent(req.headers);
  // The password is moved out of the body rather than copied, so `body` must not be read for it
  // afterwards.
  auto op = panel.auth->login(std::move(std::get<LoginBody>(body).password), ip, std::move(agent));
  auto outcome = co_await std::move(op);
  switch (outcome.kind) {
    case auth::Auth::Login::Session: {
      Response res = empty(204);
      res.set("set-cookie", auth::session_set_cookie(outcome.token, panel.auth->session_lifetime(), auth::is_https(req.headers)));
      co_return res;
    }
    case auth::Auth::Login::Blocked: {
      Response res = text(429, "too many attempts");
      // HTTP reads a plain number in Retry-After as seconds, so `retry_after` has to be a duration
      // counted in seconds.
      res.set("retry-after", std::to_string(outcome.retry_after.count()));
      co_return res;
    }
    case auth::Auth::Login::NoPassword:
      co_return text(409, "no password set; run `tarnwell set-password` on the machine");
    case auth::Auth::Login::Wrong:
      co_return text(401, "wrong password");
    case auth::Auth::Login::Internal:
      // Leaves the switch for the 500 below, which also catches a kind that has no case here.
      break;
  }
  co_return empty(500);
}

// POST /api/update/check (`install` on) and /api/update/look (off): one run
// of the updater, never waiting for a run in progress, from this computer only.
tw::Task<Response> update_run(const Panel& panel, const Request& req, bool install) {
  // Tested before the updater is looked for, so a remote caller gets 403 whether or not there is
  // one.
  if (!auth::is_local_direct(req.peer, req.headers)) co_return text(403, "updates are checked from this computer");
  if (!panel.app || !panel.app->updater) co_return not_yet("updating");
  auto op = panel.app->updater->run(panel.app, install, false);
  const tw_protocol::update::UpdateInfo info = co_await std::move(op);
  Response res;
  res.set("content-type", "application/json");
  res.body = json::write_text(info);
  co_return res;
}

// POST /internal/computer-consent, asked by the computer tools of an agent.
// Every answer is a bare status; which check failed is never told or logged.
tw::Task<Response> computer_consent(const Panel& panel, const Request& req) {
  // A browser page (any Origin) and anything not straight from this
  // computer are refused before the handle or the body is looked at.
  if (!auth::is_local_direct(req.peer, req.headers) || req.headers.has("origin")) co_return empty(403);
  auto body = read_body<computer::consent::Request>(req);
  // Keeps only the status (415, 400 or 422) and drops the explanation read_body wrote.
  if (auto* refusal = std::get_if<Response>(&body)) co_return empty(refusal->status);
  auto authorization = req.headers.first("authorization");
  constexpr std::string_view kScheme = "Bearer ";
  if (!authorization || !auth::valid_header_text(*authorization) || !authorization->starts_with(kScheme))
    co_return empty(401);
  // "Bearer abc" gives "abc". This is a view into the request's header, valid while the request
  // lives.
  const std::string_view handle = authorization->substr(kScheme.size());
  auto manager = panel.app ? panel.app->agents : nullptr;
  // The same answer as for an unknown handle, so the caller cannot tell the two apart.
  if (!manager) co_return empty(401);
  // The handle alone decides which agent is asking; the body supplies just the identity, the name
  // and the control flag.
  std::optional<std::string> agent_id = manager->ctx()->consents->agent_of(handle);
  if (!agent_id) co_return empty(401);
  auto& request = std::get<computer::consent::Request>(body);
  try {
    // Comes after the handle lookup, so an invalid request with an unknown handle answers 401, not
    // 400.
    request.validate();
  } catch (const tw::Error&) {
    co_return empty(400);
  }
  bool granted = false;
  try {
    // Moves the strings out of `request`, so validation has to come before this.
    agents::actor::ConsentRequest ask{std::move(request.identity), std::move(request.name), request.control};
    auto op = manager->computer_consent(std::move(*agent_id), std::move(ask));
    granted = co_await std::move(op);
  } catch (const std::exception&) {
    // A question that fails counts as refused: consent needs an explicit yes.
    granted = false;
  }
  co_return empty(granted ? 204 : 403);
}

// Open without a session, and the clearing cookie is sent without saying whether a session
// existed, so a browser with a stale cookie can still drop it.
Response logout(const Panel& panel, const Request& req) {
  panel.auth->logout(req.headers);
  Response res = empty(204);
  res.set("set-cookie", auth::clearing_cookie());
  return res;
}

// The setup status, computed on the blocking pool; 500 with the failure's text when that task fails.
tw::Task<Response> setup_status(const Panel& panel) {
  // A shared copy, captured by the job below, keeps the App alive while the pool thread uses it.
  std::shared_ptr<App> app = panel.app;
  if (!app || !app->setup) co_return not_yet("setup");
  Response res;
  try {
    // Writing the JSON is part of the job too, so only finished text comes back to this coroutine.
    auto op = tw::run_blocking([app] { return json::write_text(app->setup->status(setup::inputs_of(*app))); });
    res.body = co_await std::move(op);
  } catch (const std::exception& e) {
    co_return text(500, e.what());
  }
  res.set("content-type", "application/json");
  co_return res;
}

// One setup action, only for a request straight from this computer; the body is read first.
tw::Task<Response> setup_action(const Panel& panel, const Request& req) {
  auto body = read_body<SetupActionBody>(req);
  if (auto* refusal = std::get_if<Response>(&body)) co_return std::move(*refusal);
  if (!auth::is_local_direct(req.peer, req.headers)) co_return text(403, "setup actions only work on this computer");
  std::shared_ptr<setup::Setup> setup = panel.app ? panel.app->setup : nullptr;
  if (!setup) co_return not_yet("setup");
  const setup::Action action = std::get<SetupActionBody>(body).action;
  std::optional<std::string> refused;
  try {
    // The job turns a tw::Error into a returned value, which becomes a 400 with its chain of
    // causes. Any other exception passes through the await and becomes a 500. An empty result
    // means the action succeeded.
    auto op = tw::run_blocking([setup, action]() -> std::optional<std::string> {
      try {
        setup->act(action);
        return std::nullopt;
      } catch (const tw::Error& e) {
        return e.chain();
      }
    });
    refused = co_await std::move(op);
  } catch (const std::exception& e) {
    co_return text(500, e.what());
  }
  if (refused) co_return text(400, *refused);
  co_return empty(204);
}

}  // namespace

// --- Pairing

tw::Task<Response> pairing_offer(const Panel& panel, bool fresh) {
  if (!panel.app || !panel.app->p2p) co_return not_yet("pairing");
  tw_protocol::system::PairingOfferInfo info;
  try {
    auto op = panel.app->p2p->offer(fresh, false);
    info = co_await std::move(op);
  } catch (const tw::Error& e) {
    // Only a tw::Error is answered with its text; other exceptions reach handle(), which logs them
    // and sends a bare 500.
    co_return text(500, e.chain());
  }
  Response res;
  res.set("content-type", "application/json");
  res.body = json::write_text(info);
  co_return res;
}

// The GET and POST forms differ only in `fresh`. Neither is a coroutine itself: each hands back
// the task of pairing_offer.
tw::Task<Response> pair_offer(const Panel& panel) { return pairing_offer(panel, false); }
tw::Task<Response> open_pair_offer(const Panel& panel) { return pairing_offer(panel, true); }

Response pending_pairing(const Panel& panel) {
  if (!panel.app || !panel.app->p2p) return not_yet("pairing");
  Response res;
  res.set("content-type", "application/json");
  res.body = json::write_text(panel.app->p2p->pending_device());
  return res;
}

// Shared by confirm and refuse. A tw::Error from the decision becomes a 409 with its message. `id`
// views the caller's parsed body, which outlives this synchronous call.
Response pairing_decision(const Panel& panel, std::string_view id, bool approve) {
  if (!panel.app || !panel.app->p2p) return not_yet("pairing");
  try {
    panel.app->p2p->decide_pairing(id, approve);
  } catch (const tw::Error& e) {
    return text(409, e.message());
  }
  return empty(204);
}

Response confirm_pairing(const Panel& panel, const Request& req) {
  auto body = read_body<tw_protocol::rpc::ConfirmPairing>(req);
  if (auto* refusal = std::get_if<Response>(&body)) return std::move(*refusal);
  return pairing_decision(panel, std::get<tw_protocol::rpc::ConfirmPairing>(body).id, true);
}

Response refuse_pairing(const Panel& panel, const Request& req) {
  auto body = read_body<tw_protocol::rpc::RefusePairing>(req);
  if (auto* refusal = std::get_if<Response>(&body)) return std::move(*refusal);
  return pairing_decision(panel, std::get<tw_protocol::rpc::RefusePairing>(body).id, false);
}

namespace {

// Does no session check of its own, so it must be called only after route() has applied the gate
// and the body checks.
tw::Task<Response> run(const Panel& panel, const Request& req, Handler h) {
  switch (h) {
    case Handler::pair_offer: {
      auto op = http::pair_offer(panel);
      co_return co_await std::move(op);
    }
    case Handler::open_pair_offer: {
      auto op = http::open_pair_offer(panel);
      co_return co_await std::move(op);
    }
    case Handler::pending_pairing:
      co_return http::pending_pairing(panel);
    case Handler::confirm_pairing:
      co_return http::confirm_pairing(panel, req);
    case Handler::refuse_pairing:
      co_return http::refuse_pairing(panel, req);
    case Handler::setup_status: {
      auto op = setup_status(panel);
      co_return co_await std::move(op);
    }
    case Handler::setup_action: {
      auto op = setup_action(panel, req);
      co_return co_await std::move(op);
    }
    case Handler::update_check:
    case Handler::update_look: {
      // One handler serves both routes; the comparison makes `install` true for update_check and
      // false for update_look.
      auto op = update_run(panel, req, h == Handler::update_check);
      co_return co_await std::move(op);
    }
    case Handler::ws: {
      if (!panel.app) co_return not_yet("the panel session");
      // The connection loop sees `upgrade` and completes the handshake itself with these headers,
      // instead of writing this response out.
      Response res = empty(101);
      res.upgrade = true;
      co_return res;
    }
    case Handler::computer_consent: {
      auto op = computer_consent(panel, req);
      co_return co_await std::move(op);
    }
    case Handler::health:
      co_return text(200, "ok");
    case Handler::session:
      co_return session_info(panel, req);
    case Handler::ticket:
      co_return ticket(panel, req);
    case Handler::login: {
      auto op = login(panel, req);
      co_return co_await std::move(op);
    }
    case Handler::logout:
      co_return logout(panel, req);
  }
  co_return empty(500);
}

// The route's answer once the guard has passed.
tw::Task<Response> route(const Panel& panel, const Request& req) {
  const std::string_view path = req.path();
  // HEAD is answered like GET; the server leaves the body out.
  const std::string_view method = req.method == "HEAD" ? std::string_view("GET") : std::string_view(req.method);
  const Route* found = nullptr;
  // Also records whether the path is known: it stays empty only when no row has this path.
  std::string allow;
  for (const Route& r : kRoutes) {
    if (r.path != path) continue;
    allow += allow.empty() ? "" : ", ";
    allow += r.method;
    // The loop goes on after a match, since a later row may still add its method. The pointer
    // stays valid because the table is static.
    if (r.method == method) found = &r;
  }
  if (!found && !allow.empty()) {
    Response res = empty(405);
    res.set("allow", allow);
    co_return res;
  }
  if (!found) {
    // An unknown path is taken as an asset, which can only be read: POST /nothing answers 405,
    // while GET /nothing goes to the asset lookup.
    if (method != "GET") {
      Response res = empty(405);
      res.set("allow", "GET, HEAD");
      co_return res;
    }
    if (req.body_too_large) co_return text(413, "request body too large");
    if (req.body_deferred) co_return text(503, kBusyText);
    co_return asset(panel.assets, path);
  }
  // The gate comes before the body checks, so a caller without a session gets 401 even when its
  // body was too large or left unread.
  if (found->session && !panel.auth->check(req.headers)) co_return empty(401);
  if (req.body_too_large)
    co_return found->handler == Handler::computer_consent ? empty(413) : text(413, "request body too large");
  // A deferred body was never read, so running the handler would show it an empty one.
  if (req.body_deferred) co_return text(503, kBusyText);
  auto op = run(panel, req, found->handler);
  co_return co_await std::move(op);
}

}  // namespace

// "/ws?x=1" gives "/ws", and "?x=1" gives "/". The view points into `target` and must not outlive
// the request.
std::string_view Request::path() const {
  std::string_view p = std::string_view(target).substr(0, target.find('?'));
  return p.empty() ? std::string_view("/") : p;
}

// Removes every header of that name before appending, so a response built through it has at most
// one set-cookie. Names are compared exactly; the callers here write them in lower case.
void Response::set(std::string_view name, std::string_view value) {
  std::erase_if(headers, [&](const auto& h) { return h.first == name; });
  headers.emplace_back(std::string(name), std::string(value));
}

// The view points into the stored headers, so a later set() can invalidate it.
std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return std::string_view(v);
  return std::nullopt;
}

// The connection loop asks this before reading a body, so the limit depends on the method and path
// alone. Other methods on the consent path get the general limit.
size_t body_limit(std::string_view method, std::string_view path) {
  return method == "POST" && path == "/internal/computer-consent" ? kConsentBodyLimit : kBodyLimit;
}

// Takes the request by value so that the coroutine frame owns it; route() and the handlers hold
// references to it across their awaits.
tw::Task<Response> handle(const Panel& panel, Request request) {
  if (auto refused = guard(panel, request)) co_return std::move(*refused);
  Response res;
  try {
    auto op = route(panel, request);
    res = co_await std::move(op);
  } catch (const std::exception& e) {
    // Logs the path rather than the target, which keeps the query string out of the log.
    tw::log::warn("tarnwell::http", "{} {} failed: {}", request.method, request.path(), e.what());
    res = empty(500);
  }
  // Placed after the try block so that the 500 made from an exception carries these headers too.
  security_headers(panel, res);
  co_return res;
}

}  // namespace tarnwell::http
