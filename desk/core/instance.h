// Outlook runs once per user, and so does desk: the first start holds the mutex
// "_outlook_mutex_" until it ends, and a later start hands its request over and ends.
//
// The hand-over is a queue. A newcomer leaves a request file in <AppData>/Desk/requests,
// named by its process id and holding what it wants ("window": open an explorer; "ping":
// only answer, for a start by COM, whose client then reaches the running desk's objects),
// wakes the running desk through the event "DeskNewExplorer" and waits for the answer, the
// event "DeskAnswer.<pid>", which the running desk sets once the window is open. A request
// stays queued until the running desk can act on it, so a desk that is still starting serves
// it later. When the running desk ends meanwhile, the newcomer gets the mutex and runs
// itself. When the running desk does not answer within kAnswerTimeoutMs (a survivor whose
// event loop no longer runs), the newcomer ends that process (its id is in
// <AppData>/Desk/desk.pid, and it must be this same program) and takes its place.
//
// Everything here runs on the thread that starts desk (its user-interface thread).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "win/kernel.h"

namespace desk {

enum class StartRequest { kWindow, kPing };

inline constexpr win::DWORD kAnswerTimeoutMs = 5000;

struct Instance {
    win::UniqueHandle mutex;  // owned while this process is the running desk
    bool handedOver = false;  // the running desk took the request; this process ends
    ~Instance();              // the running desk lets go of its published process id
};

// Makes this process the running desk (the mutex owned, the process id published) or hands
// `request` to the running one. False with the reason in `error` when neither worked.
bool StartInstance(StartRequest request, Instance* instance, std::string* error);

// The running desk's side of the queue.
class RequestQueue {
  public:
    struct Request {
        pid_t from = 0;
        StartRequest what = StartRequest::kWindow;
    };
    // Takes every queued request off the queue (those of newcomers that have gone are
    // dropped).
    static std::vector<Request> Take();
    // Tells newcomer `from` that its request has been served.
    static void Answer(pid_t from);
};

}  // namespace desk
