// A platform root with a default profile "Outlook" of three stores (the mailbox "Mailbox -
// Ann", "Public Folders" and the personal store "Archive"), the RDO server registered, the
// test thread in a single-threaded apartment and a session created by ProgID and logged on.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "com/activation.h"
#include "com/apartment.h"
#include "com/variant.h"
#include "mapi/session.h"
#include "outlook/rdo.h"
#include "temp_root.h"

namespace rdo_test {

using namespace rdo;
using com::ComPtr;
using com::S_OK;

// Loads the server library, calls one of its no-argument exports and unloads it again; a missing
// export gives E_FAIL.
inline HRESULT CallExport(const char* name) {
    void* handle = dlopen(REDEMPTION_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    auto function = reinterpret_cast<HRESULT (*)()>(dlsym(handle, name));
    HRESULT hr = function ? function() : com::E_FAIL;
    if (handle) dlclose(handle);
    return hr;
}

// Returns an empty pointer when the ProgID is unknown or creation fails, so callers test the
// pointer instead of an HRESULT.
template <class I>
ComPtr<I> CreateByProgId(const char16_t* progId) {
    com::CLSID clsid;
    ComPtr<I> object;
    if (com::CLSIDFromProgID(progId, &clsid) != S_OK) return object;
    com::CoCreateInstance(clsid, nullptr, com::CLSCTX_INPROC_SERVER, I::kIid, object.PutVoid());
    return object;
}

class RdoFixture : public testing_support::RootTest {
  protected:
    // Stores and the default profile come first, then the apartment. The server must be registered
    // before its ProgID resolves, and Logon with every argument missing opens the default profile.
    void SetUp() override {
        AddStore("ann.store", u"Mailbox - Ann", mapi::kStoreKindMailbox);
        AddStore("public.store", u"Public Folders", mapi::kStoreKindPublicFolders);
        AddStore("archive.store", u"Archive", 0);
        ASSERT_EQ(mapi::SetDefaultProfile("Outlook"), S_OK);
        ASSERT_EQ(com::CoInitializeEx(nullptr, com::COINIT_APARTMENTTHREADED), S_OK);
        ASSERT_EQ(CallExport("DllRegisterServer"), S_OK);
        session_ = CreateByProgId<IRDOSession>(u"Redemption.RDOSession");
        ASSERT_TRUE(session_);
        com::Variant missing = com::Variant::Missing();
        const VARIANT& m = missing.get();
        ASSERT_EQ(session_->Logon(m, m, m, m, m, m), S_OK);
    }
    void TearDown() override {
        // The session is released before CoUninitialize so that its last release happens while the
        // apartment is still up.
        if (session_) session_->Logoff();
        session_.Reset();
        com::CoUninitialize();
    }
    void AddStore(const std::string& file, const std::u16string& name, LONG kind) {
        std::string path = (root_.path() / file).string();
        ASSERT_EQ(mapi::CreateStore(path, name, kind), S_OK);
        // The first call creates the profile and later calls meet MAPI_E_COLLISION, which is
        // accepted, so stores can be added one at a time.
        HRESULT created = mapi::CreateProfile("Outlook");
        ASSERT_TRUE(created == S_OK || created == mapi::MAPI_E_COLLISION);
        ASSERT_EQ(mapi::AddProfileStore("Outlook", {path, com::Utf16ToUtf8(name), kind}), S_OK);
    }

    ComPtr<IRDOFolder> Calendar() {
        ComPtr<IRDOFolder> folder;
        // The session's default calendar, which the tests find under the mailbox store.
        EXPECT_EQ(session_->GetDefaultFolder(olFolderCalendar, folder.Put()), S_OK);
        return folder;
    }
    // A saved appointment with a subject in `folder`.
    static ComPtr<IRDOMail> SaveAppointment(IRDOFolder* folder, const char16_t* subject) {
        ComPtr<IRDOItems> items;
        ComPtr<IRDOMail> item;
        EXPECT_EQ(folder->get_Items(items.Put()), S_OK);
        // Item type 1 makes an appointment, which appears in the folder only after Save.
        EXPECT_EQ(items->Add(com::Variant(LONG{1}).get(), item.Put()), S_OK);
        com::Bstr text(std::u16string_view{subject});
        EXPECT_EQ(item->put_Subject(text.get()), S_OK);
        EXPECT_EQ(item->Save(), S_OK);
        return item;
    }
    // Calls a BSTR getter through a member pointer, expects S_OK, and returns the text as a UTF-16
    // string.
    template <class Object, class Getter>
    static std::u16string Text(Object* object, Getter getter) {
        com::Bstr text;
        EXPECT_EQ((object->*getter)(text.Put()), S_OK);
        return std::u16string(text.view());
    }

    ComPtr<IRDOSession> session_;
};

}  // namespace rdo_test
