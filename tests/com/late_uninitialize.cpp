// A client that leaves COM from a static object's destructor, after the runtime's own state of
// the main thread has ended (thread-local objects end before static ones): the late call must
// not crash the program at exit. Exits 0 when the program ends normally.
//   com_late_uninitialize sta|mta
#include <cstring>

#include "com/apartment.h"

namespace {

struct LateClient {
    bool initialised = false;
    ~LateClient() {
        if (initialised) com::CoUninitialize();
    }
};

LateClient client;

}  // namespace

int main(int argc, char** argv) {
    const bool sta = argc > 1 && std::strcmp(argv[1], "sta") == 0;
    client.initialised = com::SUCCEEDED(
        com::CoInitializeEx(nullptr, sta ? com::COINIT_APARTMENTTHREADED : com::COINIT_MULTITHREADED));
    return client.initialised ? 0 : 1;
}
