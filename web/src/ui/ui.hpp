#pragma once
// The panel's screens (WebAssembly build). `start` runs once when the module
// loads: the start screen, the session check, a ticket from the address
// fragment, then the sign-in screen (login.cpp) or the shell (mod.cpp).
#include <functional>

namespace web::ui {

void start();
// The shell with the route's screen; opens the connection.
void show_shell();
// The sign-in screen; `password_set` false shows the no-password warning.
void show_login(bool password_set);

}  // namespace web::ui
