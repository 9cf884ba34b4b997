/*
 * Dispatches window events by hand from inside a test, until a condition holds or a time limit
 * passes.
 */
#include "tests/gui/window_support.h"

#include <chrono>

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/utils.h>

bool PumpUntil(const std::function<bool()>& Done, int LimitMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(LimitMs);
  wxEventLoopBase* loop = wxEventLoopBase::GetActive();
  while (std::chrono::steady_clock::now() < end) {
    while (loop != nullptr && loop->Pending()) loop->Dispatch();
    wxTheApp->ProcessPendingEvents();
    wxTheApp->ProcessIdle();
    if (Done && Done()) return true;
    wxMilliSleep(10);
  }
  // With a limit of 0 the loop body never runs, so this is the only check; an empty Done just
  // waits and yields true.
  return Done ? Done() : true;
}

void Pump(int Ms) { PumpUntil(nullptr, Ms); }
