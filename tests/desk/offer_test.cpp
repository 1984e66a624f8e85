// desk's offers to other processes (Outlook.Application as a local server) and how they go
// when desk ends: the object model in this process, a client (comcall) in another.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "automation/object_model.h"
#include "child_process.h"
#include "com/apartment.h"
#include "com/registrar.h"
#include "com/remote.h"
#include "core/registration.h"
#include "desk_fixture.h"
#include "ui/desk_app.h"
#include "win/guid.h"
#include "win/kernel.h"

namespace {

using namespace desk;
using com::S_OK;

// The ProgID alone: no program is registered to serve the class, so a client that the
// running desk refuses finds nothing to start and says so.
constexpr const char* kProgIdScript = R"(
HKCR
{
    Outlook.Application = s 'Outlook Application'
    {
        CLSID = s '%CLSID%'
    }
}
)";

// This thread as a single-threaded apartment, as desk's user-interface thread is.
struct ApartmentThread {
    ApartmentThread() {
        EXPECT_EQ(com::CoInitializeEx(nullptr, com::COINIT_APARTMENTTHREADED), S_OK);
    }
    ~ApartmentThread() { com::CoUninitialize(); }
};

std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class OfferTest : public desk_test::DeskFixture {};

// desk ends once nobody holds one of its objects. A client whose CreateInstance already waits
// in desk's queue when desk decides so must be refused (it then starts another desk): handed
// the Application, it would call a desk that is going away (its calls fail as "disconnected",
// or as "no member" once the apartment has ended).
TEST_F(OfferTest, AClientQueuedWhileDeskDecidesToEndIsRefused) {
    ApartmentThread apartment;
    ASSERT_EQ(com::RunRegistrationScript(
                  kProgIdScript, {{"CLSID", win::GuidToString(CLSID_OutlookApplication)}}, true),
              S_OK);
    {
        DeskApp app(std::move(session_), 11);
        ObjectModel model(app);
        ASSERT_EQ(model.Offer(), S_OK);

        win::UniqueHandle queued(win::CreateEvent(win::TRUE, win::FALSE, nullptr));
        win::HANDLE queuedHandle = queued.get();
        ASSERT_EQ(com::CoSetCallNotifier([queuedHandle] { win::SetEvent(queuedHandle); }), S_OK);
        const auto output = root_.path() / "comcall.txt";
        testing_support::ChildProcess client(
            "/bin/sh", {"-c", std::string("'") + COMCALL_PROGRAM +
                                  "' Outlook.Application Version >'" + output.string() + "' 2>&1"});
        ASSERT_TRUE(client.running());
        // The client's CreateInstance is queued for this apartment. This thread does not serve
        // it yet (a plain wait, on purpose): desk's decision comes first.
        ASSERT_EQ(win::WaitForSingleObject(queuedHandle, 20000), win::WAIT_OBJECT_0);
        EXPECT_TRUE(model.WithdrawIfUnused());

        // Then the queued request is served, and whatever the client does afterwards, until it
        // has ended.
        win::UniqueHandle ended(win::CreateEvent(win::TRUE, win::FALSE, nullptr));
        int exitCode = -1;
        std::thread waiter([&client, &exitCode, endedHandle = ended.get()] {
            exitCode = client.Wait();
            win::SetEvent(endedHandle);
        });
        win::HANDLE handles[] = {ended.get()};
        com::DWORD index = 0;
        EXPECT_EQ(com::CoWaitForMultipleHandles(0, win::INFINITE, 1, handles, &index), S_OK);
        waiter.join();
        com::CoSetCallNotifier(nullptr);

        EXPECT_EQ(ReadText(output),
                  "comcall: Outlook.Application could not be created (0x80040154)\n");
        EXPECT_EQ(exitCode, 1);
        EXPECT_EQ(com::CoRemoteReferenceCount(), 0u);
    }
}

}  // namespace
