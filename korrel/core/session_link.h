// How the session's children (items, folders, storage files, jobs) reach their session: a
// plain back-pointer that never owns it, shared through one link that the session clears
// when it ends. A child kept past the end of its session then answers with
// RPC_E_DISCONNECTED instead of reaching a destroyed session.
//
// Threads: the link is cleared by the session's destructor after its pools have stopped, so
// no library thread is inside a child's call then; the pointer itself is atomic.
#pragma once

#include <atomic>
#include <memory>

#include "com/hresult.h"

namespace korrel {

class Session2;

// What a child gets when its session has ended.
inline constexpr com::HRESULT kSessionEnded = com::RPC_E_DISCONNECTED;

using SessionLink = std::shared_ptr<std::atomic<Session2*>>;

class SessionPointer {
  public:
    SessionPointer() = default;
    explicit SessionPointer(Session2* session);  // null: a child made without a session

    Session2* get() const { return link_ ? link_->load() : nullptr; }
    Session2* operator->() const { return get(); }
    explicit operator bool() const { return get() != nullptr; }
    // Why there is no session: never had one (E_UNEXPECTED) or it has ended.
    com::HRESULT missing() const { return link_ ? kSessionEnded : com::E_UNEXPECTED; }

  private:
    SessionLink link_;
};

}  // namespace korrel
