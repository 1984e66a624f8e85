// The apartment objects behind apartment.h and the cross-apartment call.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "com/apartment.h"

namespace com::detail {

class Apartment {
  public:
    enum class Kind { kSingle, kMulti };

    explicit Apartment(Kind kind);
    ~Apartment();
    Apartment(const Apartment&) = delete;
    Apartment& operator=(const Apartment&) = delete;

    // The calling thread's apartment; null outside one.
    static std::shared_ptr<Apartment> Current();

    Kind kind() const { return kind_; }
    bool IsCurrent() const;

    // Runs `call` in this apartment and waits for its result. On the apartment's own thread
    // (or for the MTA) it runs at once; otherwise it is queued for the STA's thread, and a
    // caller that is itself in an STA serves its own calls while it waits.
    // RPC_E_DISCONNECTED when the apartment has ended; RPC_E_SERVERFAULT when `call` threw.
    HRESULT Call(const std::function<HRESULT()>& call);
    // Queues `task` for the STA's thread without waiting; false when the apartment ended.
    bool Post(std::function<void()> task);
    // As Post, but queued also when called on the apartment's own thread (for callers that
    // hold locks the task may need).
    bool Queue(std::function<void()> task);
    // A file descriptor (an eventfd) that is written whenever something is queued, for an
    // owner thread that waits in poll(); returns the one set before (-1: none).
    int SetPollWake(int fd) { return pollWake_.exchange(fd); }

    // Owner thread only.
    size_t RunPending();
    // Serves this apartment's calls until `done` answers true; whoever makes it true sets
    // wake() afterwards.
    void ServeUntil(const std::function<bool()>& done);
    win::HANDLE wake() const { return wake_.get(); }
    void SetNotifier(std::function<void()> notifier);
    void SetModalWait(ModalWait wait) { modalWait_ = std::move(wait); }
    const ModalWait& modalWait() const { return modalWait_; }
    // Ends the apartment: no more calls are accepted, and those still queued fail.
    void End();

  private:
    struct Pending;
    bool Enqueue(const std::shared_ptr<Pending>& item);

    const Kind kind_;
    win::UniqueHandle wake_;  // auto-reset; set when something is queued (or a reply came)
    std::atomic<int> pollWake_{-1};
    ModalWait modalWait_;  // owner thread only

    std::mutex mutex_;  // guards everything below
    std::deque<std::shared_ptr<Pending>> queue_;
    std::function<void()> notifier_;
    bool ended_ = false;
};

}  // namespace com::detail
