// The setup screen's HTTP calls (see setup.hpp).
#include "web/src/api/setup.hpp"

#include "web/src/core/panel.hpp"
#include "web/src/dom.hpp"

namespace web::api {

namespace {
// Fetches the setup state and sends setup actions, reporting both as an Outcome. The status call
// needs exactly 200 and a JSON object; an action succeeds on any 2xx and its body is then ignored.
// This helper gives the text for failures where the daemon's own words are not used.
std::string failure_text(const dom::HttpAnswer& a) {
  return a.status == 0 ? std::string(core::kUnreachable) : core::http_failure(a.status);
}
}  // namespace

void setup_status(std::function<void(Outcome)> done) {
  dom::fetch("GET", "/api/setup/status", std::nullopt, [done](dom::HttpAnswer a) {
    if (a.status != 200) return done({false, failure_text(a), emscripten::val::undefined()});
    emscripten::val v = dom::parse_json(a.body);
    if (!dom::is_object(v)) return done({false, core::unexpected_answer("not a JSON object"), emscripten::val::undefined()});
    done({true, {}, v});
  });
}

void setup_action(const std::string& action, std::function<void(Outcome)> done) {
  dom::fetch("POST", "/api/setup/action", "{\"action\":" + dom::json_string(action) + "}", [done](dom::HttpAnswer a) {
    if (a.status >= 200 && a.status < 300) return done({true, {}, emscripten::val::undefined()});
    // A 403 with a body shows that body as it is; a 403 with an empty body falls back to the
    // general HTTP text, so the error is not left blank.
    const bool refused = (a.status == 400 || a.status == 403) && !a.body.empty();
    done({false, refused ? a.body : failure_text(a), emscripten::val::undefined()});
  });
}

}  // namespace web::api
