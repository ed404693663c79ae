// The sign-in screen.
#include "web/src/api/api.hpp"
#include "web/src/core/panel.hpp"
#include "web/src/dom.hpp"
#include "web/src/ui/ui.hpp"

namespace web::ui {

using dom::append;
using dom::el;
using emscripten::val;

// Replaces the whole page body with a password form and wires its submit event to api::login. The
// submit handler and the login callback hold the same input, button and error box, so the callback
// can undo the waiting state and show the result. On success show_shell takes over; on failure the
// form stays for another try. password_set only decides whether a warning is shown.
void show_login(bool password_set) {
  val body = dom::document()["body"];
  dom::clear(body);
  val page = append(body, el("main", {{"class", "login"}}));
  val card = append(page, el("div", {{"class", "login-card"}}));
  append(card, el("img", {{"src", "/assets/app-icon.png"}, {"alt", ""}, {"width", "64"}, {"height", "64"}, {"class", "login-icon"}}));
  append(card, el("h1", {}, "Tarnwell"));
  append(card, el("p", {{"class", "muted"}}, "Panel oturumu"));
  if (!password_set) append(card, el("div", {{"class", "warning"}, {"role", "status"}}, std::string(core::kNoPassword)));
  val form = append(card, el("form", {{"class", "login-form"}}));
  // The account name password managers pair the password with; never shown.
  append(form, el("input", {{"type", "text"}, {"name", "username"}, {"autocomplete", "username"}, {"value", "tarnwell"},
                            {"hidden", ""}, {"aria-hidden", "true"}}));
  append(form, el("label", {{"for", "password"}}, "Parola"));
  val input = append(form, el("input", {{"id", "password"}, {"name", "password"}, {"type", "password"},
                                        {"autocomplete", "current-password"}, {"required", ""}}));
  val button = append(form, el("button", {{"type", "submit"}, {"class", "primary wide"}}, "Giriş yap"));
  val error = append(form, el("div", {{"class", "error-box"}, {"role", "alert"}, {"hidden", ""}}));
  val language = val::global("navigator")["language"];
  // A browser language that is not a string reaches open_hint as empty text.
  append(card, el("p", {{"class", "hint"}}, std::string(core::open_hint(language.isString() ? language.as<std::string>() : ""))));
  input.call<void>("focus");

  dom::on(form, "submit", [input, button, error](val event) mutable {
    // Without this the browser would submit the form itself and load a page, ending the running
    // app.
    event.call<void>("preventDefault");
    // The disabled button doubles as the in-flight flag, so a second submit during a pending login
    // ends here.
    if (button["disabled"].isTrue()) return;
    button.set("disabled", true);
    button.set("textContent", std::string("Giriş yapılıyor…"));
    error.set("hidden", true);
    api::login(input["value"].as<std::string>(), [input, button, error](api::Outcome out) mutable {
      // Restored before the outcome is checked, so a failed login can be sent again.
      button.set("disabled", false);
      button.set("textContent", std::string("Giriş yap"));
      if (out.ok) return show_shell();
      error.set("textContent", out.error);
      error.set("hidden", false);
      input.set("value", std::string());
      input.call<void>("focus");
    });
  });
}

}  // namespace web::ui
