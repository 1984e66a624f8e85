// A library logged on in the test's own process: the mailbox of MapiFixture, a fresh library
// database, the test thread in a single-threaded apartment (as a client's is), a Library
// and its session.
#pragma once

#include <gtest/gtest.h>

#include "com/apartment.h"
#include "library.h"
#include "library_schema.h"
#include "mapi/entryid.h"
#include "mapi_fixture.h"
#include "module.h"
#include "session.h"
#include "test_client.h"

namespace korrel_test {

class LoggedOnTest : public mapi_test::MapiFixture {
  protected:
    void SetUp() override {
        MapiFixture::SetUp();
        database_ = (root_.path() / "korrel.mdb").string();
        ASSERT_EQ(jetdb::CreateLibraryDatabase(database_).number, 0);
        ASSERT_EQ(com::CoInitializeEx(nullptr, apartmentModel_), com::S_OK);
        library_ = com::MakeObject<korrel::Library>(korrel::Module());
        client_ = com::MakeObject<TestClient>(database_);
        com::ComPtr<korrel3::ISession2> session;
        ASSERT_EQ(library_->Logon(client_.Get(), session.Put()), com::S_OK);
        session_ = static_cast<korrel::Session2*>(session.Get());
    }
    void TearDown() override {
        EndSession();
        com::CoUninitialize();
        MapiFixture::TearDown();
    }
    // The client lets go of the session and the library, as at its end.
    void EndSession() {
        session_.Reset();
        library_.Reset();
    }

    // An identifier as the library writes it: upper-case hex.
    static std::string Hex(const mapi::Binary& bytes) {
        return mapi::HexFromBin(bytes.data(), bytes.size());
    }
    // Serves the apartment (the client's callbacks arrive as calls into it) until `done`
    // holds or ten seconds have passed.
    template <typename Done>
    bool ServeUntil(Done done) {
        win::UniqueHandle never(win::CreateEvent(win::TRUE, win::FALSE, nullptr));
        const win::HANDLE handle = never.get();
        for (int round = 0; round < 500 && !done(); ++round) {
            com::DWORD index = 0;
            com::CoWaitForMultipleHandles(0, 20, 1, &handle, &index);
        }
        return done();
    }
    // Serves for half a second: long enough for a spurious callback to show (a notification
    // batch takes at least its 50 ms pause).
    void ServeForQuietPeriod() {
        int rounds = 0;
        ServeUntil([&] { return ++rounds > 25; });
    }

    // The test's thread, and so the client, joins this apartment (set by a fixture's
    // constructor).
    com::DWORD apartmentModel_ = com::COINIT_APARTMENTTHREADED;
    std::string database_;
    com::ComPtr<TestClient> client_;
    com::ComPtr<korrel::Library> library_;
    com::ComPtr<korrel::Session2> session_;
};

}  // namespace korrel_test
