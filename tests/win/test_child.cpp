// Second process for the platform tests. Commands:
//   hold-mutex NAME READY        create mutex NAME owned, set event READY, wait to be killed
//   consume-event NAME READY DONE  open auto-reset event NAME, set READY, wait for NAME, set DONE
//   set-event NAME               open event NAME and set it
//   reg-write PREFIX COUNT       write COUNT values PREFIX0.. under HKCU\Test
//   reg-write-forever READY      keep rewriting large values under HKCU\Test; set READY after the
//   first
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "win/kernel.h"
#include "win/registry.h"

using namespace win;

namespace {

bool Signal(const char* name) {
    UniqueHandle event(OpenEvent(EVENT_MODIFY_STATE, FALSE, name));
    return event && SetEvent(event.get()) == TRUE;
}

bool WriteValue(const std::string& name, const std::string& data) {
    RegKey key;
    if (key.Create(HKEY_CURRENT_USER, "Test") != ERROR_SUCCESS) return false;
    std::vector<BYTE> bytes = RegStringBytes(data);
    return RegSetValueEx(key.get(), name, REG_SZ, bytes.data(), static_cast<DWORD>(bytes.size())) ==
           ERROR_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "hold-mutex") {
        UniqueHandle mutex(CreateMutex(TRUE, args[1].c_str()));
        if (!mutex || !Signal(args[2].c_str())) return 2;
        for (;;)
            pause();
    }
    if (args.size() == 4 && args[0] == "consume-event") {
        UniqueHandle event(OpenEvent(SYNCHRONIZE, FALSE, args[1].c_str()));
        if (!event || !Signal(args[2].c_str())) return 2;
        if (WaitForSingleObject(event.get(), INFINITE) != WAIT_OBJECT_0) return 3;
        return Signal(args[3].c_str()) ? 0 : 4;
    }
    if (args.size() == 2 && args[0] == "set-event") return Signal(args[1].c_str()) ? 0 : 2;
    if (args.size() == 3 && args[0] == "reg-write") {
        int count = std::atoi(args[2].c_str());
        for (int i = 0; i < count; ++i) {
            if (!WriteValue(args[1] + std::to_string(i), "value " + std::to_string(i))) return 2;
        }
        return 0;
    }
    if (args.size() == 2 && args[0] == "reg-write-forever") {
        for (unsigned round = 0;; ++round) {
            // Every round writes the same round number into all values of one generation.
            std::string data(20000, static_cast<char>('a' + round % 26));
            if (!WriteValue("big" + std::to_string(round % 8), data)) return 2;
            if (round == 0 && !Signal(args[1].c_str())) return 3;
        }
    }
    std::fprintf(stderr, "test_child: unknown command\n");
    return 1;
}
