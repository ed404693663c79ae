#pragma once
// The panel's plain HTTP calls to the daemon (WebAssembly build): signing in
// and out and the update card's endpoints. Each reports its outcome once;
// failures carry the text to show ("sunucuya ulaşılamadı", "HTTP 500", or
// the sign-in texts of web::core).
#include <emscripten/val.h>

#include <functional>
#include <string>

namespace web::api {

struct Session {
  bool authenticated = false;
  bool password_set = false;
  bool local = false;
};
struct Outcome {
  bool ok = false;
  std::string error;
  emscripten::val body = emscripten::val::undefined();  // the parsed JSON answer, when there is one
};

void session(std::function<void(Outcome, Session)> done);
void ticket(const std::string& ticket, std::function<void(Outcome)> done);
void login(const std::string& password, std::function<void(Outcome)> done);
void logout(std::function<void(Outcome)> done);
// POST /api/update/look (find a release) or /api/update/check (install it):
// `body` is the daemon's update record.
void update(bool install, std::function<void(Outcome)> done);

}  // namespace web::api
