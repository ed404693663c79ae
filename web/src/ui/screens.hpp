#pragma once
// The system screen (machine.cpp), the setup screen (setup.cpp) and the
// devices screen (devices.cpp), drawn into the shell's pane (WebAssembly
// build). The first two poll while their root is in the page
// (system.snapshot every 3 s, the setup status every 2 s) and stop by
// themselves once the shell clears the pane; the devices screen follows the
// device and pairing events instead, and ticks its countdown each second
// while a code is shown.
#include <emscripten/val.h>

#include "web/src/state/state.hpp"

namespace web::ui {

void show_machine(emscripten::val pane, state::Rpc& rpc, state::AppState& state);
void show_setup(emscripten::val pane, state::AppState& state);

struct Shell;
void show_devices(emscripten::val pane, Shell& shell);
// After a reconnection: the open devices screen asks for its offer and list
// again (events sent meanwhile were missed). Nothing when it is not open.
void reload_devices();

// Scheduled jobs (jobs.cpp): the jobs screen, following the job and run
// events while it is in the page; after a reconnection it asks for its lists
// again. Nothing when it is not open.
void show_jobs(emscripten::val pane, Shell& shell);
void reload_jobs();

}  // namespace web::ui
