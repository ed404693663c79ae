#pragma once
// The setup screen's HTTP calls (WebAssembly build): GET /api/setup/status
// and POST /api/setup/action. Each reports its outcome once: the status as
// the parsed JSON object; a refused action (400, 403) with the daemon's own
// plain-text answer; other failures with the texts of web::core.
#include <functional>
#include <string>

#include "web/src/api/api.hpp"

namespace web::api {

void setup_status(std::function<void(Outcome)> done);
void setup_action(const std::string& action, std::function<void(Outcome)> done);

}  // namespace web::api
