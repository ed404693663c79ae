#pragma once
// The system screen (machine.cpp) and the setup screen (setup.cpp), drawn
// into the shell's pane (WebAssembly build). Each polls while its root is
// in the page (system.snapshot every 3 s, the setup status every 2 s) and
// stops by itself once the shell clears the pane.
#include <emscripten/val.h>

#include "web/src/state/state.hpp"

namespace web::ui {

void show_machine(emscripten::val pane, state::Rpc& rpc, state::AppState& state);
void show_setup(emscripten::val pane, state::AppState& state);

}  // namespace web::ui
