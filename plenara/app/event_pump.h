// The host's user-interface thread is a single-threaded COM apartment whose message loop is
// Qt's event loop. ApartmentPump joins the thread to its apartment and has every call that
// other threads queue for it (events from desk, the sharing library's callbacks) run inside
// Qt's event loop. DoEvents is "let pending messages run": Qt's queued events and the
// apartment's queued calls.
#pragma once

#include <memory>

#include "com/hresult.h"

namespace plenara {

// Lives on the user-interface thread, after the QApplication is made and before it goes.
class ApartmentPump {
  public:
    ApartmentPump();
    ~ApartmentPump();
    ApartmentPump(const ApartmentPump&) = delete;
    ApartmentPump& operator=(const ApartmentPump&) = delete;

    // S_OK (or S_FALSE when the thread was in its apartment already).
    com::HRESULT status() const { return status_; }

  private:
    struct Alive {};
    com::HRESULT status_;
    std::shared_ptr<Alive> alive_;  // the queued runs check it: none runs after the pump went
};

// Runs the events and apartment calls that are pending now.
void DoEvents();

// Waits `milliseconds` while events and apartment calls keep running.
void WaitLettingEventsRun(int milliseconds);

}  // namespace plenara
