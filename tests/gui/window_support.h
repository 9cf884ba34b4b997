// What the window's test suites share: running the window's events from a
// test, without the program's main loop.
#pragma once

#include <functional>

// Runs the window's events (and its idle handling) until Done answers true
// or LimitMs have passed; answers Done's last word (true without Done).
bool PumpUntil(const std::function<bool()>& Done, int LimitMs);
// Runs the window's events for Ms milliseconds.
void Pump(int Ms);
