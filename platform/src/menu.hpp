#pragma once
// The status-bar menu loop. Linux has no menu bar: the loop only waits on the
// calling thread until it is stopped, so the daemon thread can end it the same
// way as on macOS.
namespace tw::platform {

// Runs until `stop_menu` is called (a stop that came first ends it at once).
void run_menu();
// Stops the menu loop; safe from any thread, any number of times.
void stop_menu();

}  // namespace tw::platform
