// What the GUI tests and benchmarks share: a virtual display of their own (with a tray host on
// request), the toolkit started without a main loop, and a way to let it run until something
// has happened.
#pragma once

#include <chrono>
#include <functional>

namespace gui_test {

// Starts a virtual display unless DISPLAY is set, then the toolkit without a main loop; false
// when the toolkit cannot start.
bool start_toolkit(int& argc, char** argv);
// Ends the toolkit, then the display and the tray host.
void stop_toolkit();

// Runs the toolkit's events until `done` is true; false when `timeout` passed first.
bool pump_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Runs the toolkit's events for `duration`.
void pump_for(std::chrono::milliseconds duration);

// Starts a tray host on the test's display unless one runs; it stays until the program ends.
void start_tray_host();

}  // namespace gui_test
