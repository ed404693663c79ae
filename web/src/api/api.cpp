// The panel's HTTP calls (see api.hpp).
#include "web/src/api/api.hpp"

#include "web/src/core/panel.hpp"
#include "web/src/dom.hpp"

namespace web::api {
namespace {

using emscripten::val;

// Sends each request through dom::fetch and folds the answer into one Outcome for the caller's
// done, which the callback holds by copy. Status 0 means that no HTTP answer came and gets its own
// text. Calls that return data need status 200 and a JSON object, while the sign-in calls look at
// the status alone.
Outcome failure(const dom::HttpAnswer& a) {
  return {false, a.status == 0 ? std::string(core::kUnreachable) : core::http_failure(a.status), val::undefined()};
}

// The answer's JSON object, or undefined with `error` set to the reason.
val parse(const std::string& body, std::string& error) {
  // Callers test error and not the value, so it must be empty on entry. Valid JSON of another
  // type, such as a number, is an error too.
  val v = dom::parse_json(body);
  if (!dom::is_object(v)) {
    error = core::unexpected_answer("not a JSON object");
    return val::undefined();
  }
  return v;
}

}  // namespace

void session(std::function<void(Outcome, Session)> done) {
  dom::fetch("GET", "/api/auth/session", std::nullopt, [done](dom::HttpAnswer a) {
    if (a.status != 200) return done(failure(a), {});
    std::string error;
    val v = parse(a.body, error);
    if (!error.empty()) return done({false, error, val::undefined()}, {});
    Session s;
    // Only a JSON true counts: a missing field or the number 1 reads as false.
    s.authenticated = v["authenticated"].isTrue();
    s.password_set = v["password_set"].isTrue();
    s.local = v["local"].isTrue();
    done({true, {}, v}, s);
  });
}

void ticket(const std::string& ticket, std::function<void(Outcome)> done) {
  // The result of json_string is placed without quotes around it, so it has to bring its own.
  dom::fetch("POST", "/api/auth/ticket", "{\"ticket\":" + dom::json_string(ticket) + "}", [done](dom::HttpAnswer a) {
    done(a.status == 204 ? Outcome{true, {}, val::undefined()} : failure(a));
  });
}

void login(const std::string& password, std::function<void(Outcome)> done) {
  dom::fetch("POST", "/api/auth/login", "{\"password\":" + dom::json_string(password) + "}", [done](dom::HttpAnswer a) {
    if (a.status == 204) return done({true, {}, val::undefined()});
    // Handled first, so login_failure only sees the status of a real answer.
    if (a.status == 0) return done(failure(a));
    done({false, core::login_failure(a.status, a.retry_after), val::undefined()});
  });
}

void logout(std::function<void(Outcome)> done) {
  dom::fetch("POST", "/api/auth/logout", std::nullopt, [done](dom::HttpAnswer a) {
    done(a.status >= 200 && a.status < 300 ? Outcome{true, {}, val::undefined()} : failure(a));
  });
}

void update(bool install, std::function<void(Outcome)> done) {
  // Of the two paths, "check" is the one that installs.
  dom::fetch("POST", install ? "/api/update/check" : "/api/update/look", std::nullopt, [done](dom::HttpAnswer a) {
    if (a.status != 200) return done(failure(a));
    std::string error;
    val v = parse(a.body, error);
    if (!error.empty()) return done({false, error, val::undefined()});
    done({true, {}, v});
  });
}

}  // namespace web::api
