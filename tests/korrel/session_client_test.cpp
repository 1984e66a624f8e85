// The session reaches its client from any thread: the client's object is parked in the
// global interface table and each call runs in the client's apartment.
#include <gtest/gtest.h>

#include <thread>

#include "com/apartment.h"
#include "module.h"
#include "session.h"
#include "temp_root.h"
#include "test_client.h"
#include "win/kernel.h"

namespace {

using com::HRESULT;
using com::S_OK;

class SessionClientTest : public testing_support::RootTest {
  protected:
    void SetUp() override {
        ASSERT_EQ(com::CoInitializeEx(nullptr, com::COINIT_APARTMENTTHREADED), S_OK);
    }
    void TearDown() override { com::CoUninitialize(); }
};

TEST_F(SessionClientTest, AWorkerThreadReadsASettingThroughTheClientsApartment) {
    auto client = com::MakeObject<korrel_test::TestClient>("unused.mdb");
    auto session = com::MakeObject<korrel::Session2>(korrel::Module());
    ASSERT_EQ(session->RegisterClient(static_cast<korrel3::IKorrelExt*>(client.Get())), S_OK);

    win::UniqueHandle done(win::CreateEvent(win::TRUE, win::FALSE, nullptr));
    HRESULT missingKey = S_OK;
    com::Variant value;
    std::thread worker([&] {
        com::CoInitializeEx(nullptr, com::COINIT_MULTITHREADED);
        missingKey = session->GetRegSetting("Logs", &value);
        com::CoUninitialize();
        win::SetEvent(done.get());
    });
    win::HANDLE handles[] = {done.get()};
    com::ULONG index = 0;
    ASSERT_EQ(com::CoWaitForMultipleHandles(0, 10000, 1, handles, &index), S_OK);
    worker.join();

    EXPECT_EQ(missingKey, korrel::HresultFromWin32(win::ERROR_FILE_NOT_FOUND));  // no settings
    ASSERT_EQ(client->calls(), std::vector<std::string>{"ProductCode"});
    EXPECT_EQ(client->threads()[0], std::this_thread::get_id());  // the client's apartment
}

}  // namespace
