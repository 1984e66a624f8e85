// Proxies for the interfaces the client implements (IKorrelExt, IKorrelRestrict,
// IKorrelProgress): the library fetches the client's object from the global interface table
// on its worker threads and calls it through them, so each call runs in the client's
// apartment.
#pragma once

namespace korrel {

// Makes the proxies available; idempotent, thread-safe.
void RegisterCallbackProxies();

}  // namespace korrel
