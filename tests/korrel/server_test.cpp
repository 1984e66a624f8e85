// libkorrel.so as its clients meet it: registered in the registry, created by ProgID, logged
// on with a client's callback object.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "com/activation.h"
#include "com/apartment.h"
#include "com/connection.h"
#include "db/oledb.h"
#include "korrel/type_library.h"
#include "library_schema.h"
#include "mapi_fixture.h"
#include "module.h"
#include "test_client.h"
#include "win/registry.h"

namespace {

using namespace korrel3;
using com::ComPtr;
using com::HRESULT;
using com::S_OK;
using korrel_test::TestClient;

// Reads the whole file as raw bytes, so the "\r\n" endings that the trace checks look for stay
// intact; a file that cannot be opened yields an empty string, and a count over it then comes out
// as zero.
std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The next search starts one past the previous hit, so overlapping matches are counted: "aaa"
// holds "aa" twice, once at 0 and once at 1.
size_t Count(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

// The path is relative to HKEY_CLASSES_ROOT, as it is in StringValue.
bool KeyExists(const std::string& path) {
    win::RegKey key;
    return key.Open(win::HKEY_CLASSES_ROOT, path) == win::ERROR_SUCCESS;
}

// Returns the sentinel "(missing)" when either the key or the value is absent, so a test can tell
// an absent value from an empty one. An empty name reads the key's default value. The bytes are
// cut at the first zero, which drops the stored terminator and anything after it.
std::string StringValue(const std::string& path, const std::string& name = "") {
    win::RegKey key;
    std::vector<win::BYTE> data;
    win::DWORD type = 0;
    if (key.Open(win::HKEY_CLASSES_ROOT, path) != win::ERROR_SUCCESS ||
        key.QueryValue(name, &type, &data) != win::ERROR_SUCCESS)
        return "(missing)";
    return std::string(data.begin(), std::find(data.begin(), data.end(), 0));
}

// Each call opens and closes its own handle, so tests can call DllRegisterServer,
// DllUnregisterServer and DllCanUnloadNow by name. An export that dlsym cannot find gives E_FAIL
// rather than a call through null. RTLD_NOW makes symbols that cannot be resolved fail at load
// time instead of at first use.
HRESULT CallExport(const char* name) {
    void* handle = dlopen(KORREL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    auto function = reinterpret_cast<HRESULT (*)()>(dlsym(handle, name));
    HRESULT hr = function ? function() : com::E_FAIL;
    dlclose(handle);
    return hr;
}

class ServerTest : public mapi_test::MapiFixture {
  protected:
    // The order matters. The base fixture comes first because root_ is used below. The apartment
    // must exist before activation. Registration runs in every test so that each one starts with
    // all classes registered, and the empty library database is made under the per-test root.
    void SetUp() override {
        MapiFixture::SetUp();
        ASSERT_EQ(com::CoInitializeEx(nullptr, com::COINIT_APARTMENTTHREADED), S_OK);
        ASSERT_EQ(CallExport("DllRegisterServer"), S_OK);
        database_ = (root_.path() / "korrel.mdb").string();
        ASSERT_EQ(jetdb::CreateLibraryDatabase(database_).number, 0);
    }
    // Undoes SetUp in reverse order, so the apartment is closed before the base fixture tears
    // down.
    void TearDown() override {
        com::CoUninitialize();
        MapiFixture::TearDown();
    }

    // Goes through the ProgID written by DllRegisterServer, so it also checks that registration
    // can be resolved. EXPECT is used instead of ASSERT because gtest's ASSERT macros only work in
    // functions that return void; on failure a null pointer is returned.
    static ComPtr<ILibrary> NewLibrary() {
        com::CLSID clsid;
        EXPECT_EQ(com::CLSIDFromProgID(u"korrel3.Library", &clsid), S_OK);
        ComPtr<ILibrary> library;
        EXPECT_EQ(com::CoCreateInstance(clsid, nullptr, com::CLSCTX_INPROC_SERVER, ILibrary::kIid,
                                        library.PutVoid()),
                  S_OK);
        return library;
    }
    // The default product "TestProduct" matches the product key that SetSetting writes. On a
    // failed logon the returned session is null, and callers check for that.
    ComPtr<ISession2> LogOn(ILibrary* library, const std::string& product = "TestProduct") {
        auto client = com::MakeObject<TestClient>(database_, product);
        ComPtr<ISession2> session;
        EXPECT_EQ(library->Logon(client.Get(), session.Put()), S_OK);
        return session;
    }
    // Creates the product's Settings key under HKEY_CURRENT_USER if it is absent, then writes one
    // value of the given registry type.
    static void SetSetting(const char* name, win::DWORD type, const std::vector<win::BYTE>& data) {
        win::RegKey key;
        ASSERT_EQ(key.Create(win::HKEY_CURRENT_USER,
                             "Software\\Velmora\\Korrel\\1.0\\TestProduct\\Settings"),
                  win::ERROR_SUCCESS);
        ASSERT_EQ(win::RegSetValueEx(key.get(), name, type, data.data(),
                                     static_cast<win::DWORD>(data.size())),
                  win::ERROR_SUCCESS);
    }
    // The trace file used when no Logs setting names another one; it sits under the per-test root.
    std::filesystem::path DefaultTracePath() const { return root_.path() / "C" / "KORREL.TXT"; }

    std::string database_;
};

TEST_F(ServerTest, RegistrationWritesEveryClassAndUnregistrationLeavesOnlyTheSharedKeys) {
    const auto& library = typelib::TypeLibrary();
    for (const auto& c : library.classes) {
        SCOPED_TRACE(c.name);
        const std::string clsid = win::GuidToString(c.clsid);
        EXPECT_EQ(StringValue(c.progId() + "\\CLSID"), clsid);
        EXPECT_EQ(StringValue(c.versionIndependentProgId() + "\\CurVer"), c.progId());
        EXPECT_EQ(StringValue("CLSID\\" + clsid), c.description());
        EXPECT_EQ(StringValue("CLSID\\" + clsid + "\\InprocServer32"),
                  std::filesystem::canonical(KORREL_LIBRARY).string());
        EXPECT_EQ(StringValue("CLSID\\" + clsid + "\\InprocServer32", "ThreadingModel"),
                  c.threadingModel);
        EXPECT_EQ(StringValue("CLSID\\" + clsid + "\\TypeLib"), win::GuidToString(library.libid));
        EXPECT_TRUE(KeyExists("CLSID\\" + clsid + "\\Programmable"));
    }
    EXPECT_EQ(StringValue("AppID\\korrel3.DLL", "AppID"), korrel::kModuleAppId);
    EXPECT_EQ(StringValue(std::string("AppID\\") + korrel::kModuleAppId), "korrel3");
    // The shared AppID key itself must carry no default value, both before and after
    // unregistration.
    EXPECT_EQ(StringValue("AppID"), "(missing)");  // no value on the shared key
    EXPECT_TRUE(KeyExists("TypeLib\\" + win::GuidToString(library.libid)));

    ASSERT_EQ(CallExport("DllUnregisterServer"), S_OK);
    win::RegKey root(win::HKEY_CLASSES_ROOT);
    std::vector<std::string> names;
    ASSERT_EQ(root.SubKeyNames(&names), win::ERROR_SUCCESS);
    // release() lets go of the handle without closing it, since predefined root keys are never
    // closed.
    root.release();  // a predefined key is not closed
    for (const std::string& name : names)
        EXPECT_NE(name.rfind("korrel3.", 0), 0u) << name;
    for (const auto& c : library.classes)
        EXPECT_FALSE(KeyExists("CLSID\\" + win::GuidToString(c.clsid))) << c.name;
    EXPECT_FALSE(KeyExists("TypeLib\\" + win::GuidToString(library.libid)));
    EXPECT_FALSE(KeyExists("Interface\\" + win::GuidToString(ILibrary::kIid)));
    EXPECT_TRUE(KeyExists("AppID"));
    EXPECT_TRUE(KeyExists("CLSID"));
    // Nothing of the library stays below AppID: no key, no value.
    win::RegKey appId;
    ASSERT_EQ(appId.Open(win::HKEY_CLASSES_ROOT, "AppID"), win::ERROR_SUCCESS);
    std::vector<std::string> appIdKeys;
    ASSERT_EQ(appId.SubKeyNames(&appIdKeys), win::ERROR_SUCCESS);
    EXPECT_TRUE(appIdKeys.empty());
    EXPECT_EQ(StringValue("AppID"), "(missing)");
}

TEST_F(ServerTest, EveryClassHasAFactoryAndTheModuleCountsWhatLives) {
    for (const auto& c : typelib::TypeLibrary().classes) {
        ComPtr<com::IClassFactory> factory;
        EXPECT_EQ(com::CoGetClassObject(c.clsid, com::CLSCTX_INPROC_SERVER, nullptr,
                                        com::IClassFactory::kIid, factory.PutVoid()),
                  S_OK)
            << c.name;
        ComPtr<com::IDispatch> object;
        // Only creatable classes are instantiated. Each object is released at the end of its
        // iteration, which is why the module can be unloaded right after the loop.
        if (c.creatable) {
            EXPECT_EQ(factory->CreateInstance(nullptr, com::IDispatch::kIid, object.PutVoid()),
                      S_OK)
                << c.name;
        }
    }
    EXPECT_EQ(CallExport("DllCanUnloadNow"), S_OK);  // everything made above is gone

    ComPtr<ILibrary> library = NewLibrary();
    ComPtr<ISession2> session = LogOn(library.Get());
    ASSERT_TRUE(session);
    library.Reset();  // the client's reference keeps the session
    EXPECT_EQ(CallExport("DllCanUnloadNow"), com::S_FALSE);
    session.Reset();
    EXPECT_EQ(CallExport("DllCanUnloadNow"), S_OK);

    ComPtr<com::IClassFactory> factory;
    ASSERT_EQ(com::CoGetClassObject(CLSID_Library, com::CLSCTX_INPROC_SERVER, nullptr,
                                    com::IClassFactory::kIid, factory.PutVoid()),
              S_OK);
    factory->LockServer(com::TRUE);
    // The extra reference keeps the factory usable for the unlock call after the ComPtr drops its
    // own.
    com::IClassFactory* locked = factory.Get();
    locked->AddRef();
    factory.Reset();
    EXPECT_EQ(CallExport("DllCanUnloadNow"), com::S_FALSE);  // the lock alone holds it
    locked->LockServer(com::FALSE);
    locked->Release();
    EXPECT_EQ(CallExport("DllCanUnloadNow"), S_OK);
}

TEST_F(ServerTest, SessionBeforeLogonIsAnExceptionFromTheLibrary) {
    ComPtr<ILibrary> library = NewLibrary();
    ComPtr<ISession2> session;
    EXPECT_EQ(library->get_Session(session.Put()), com::DISP_E_EXCEPTION);
    ComPtr<com::IErrorInfo> info;
    // GetErrorInfo(0) takes the error object that the failing get_Session left on this thread, so
    // it must be read before any other call that might replace it.
    ASSERT_EQ(com::GetErrorInfo(0, info.Put()), S_OK);
    com::Bstr description, source;
    com::GUID guid{};
    info->GetDescription(description.Put());
    info->GetSource(source.Put());
    info->GetGUID(&guid);
    EXPECT_EQ(description.utf8(), "Please login first.");
    EXPECT_EQ(source.utf8(), "korrel3.Library.1");
    EXPECT_EQ(guid, com::GUID_NULL);

    // By name, as a script calls it.
    std::vector<com::Variant> none;
    com::Variant result;
    com::EXCEPINFO exception{};
    EXPECT_EQ(com::InvokeByName(library.Get(), u"Session", com::DISPATCH_PROPERTYGET, none,
                                result.Put(), &exception),
              com::DISP_E_EXCEPTION);
    // Attach takes ownership of the BSTRs that the call filled in, so they are freed when the
    // temporaries end.
    EXPECT_EQ(com::Bstr::Attach(exception.bstrDescription).utf8(), "Please login first.");
    EXPECT_EQ(com::Bstr::Attach(exception.bstrSource).utf8(), "korrel3.Library.1");

    EXPECT_EQ(library->ForceLogoff(), S_OK);
    // ForceLogoff and Test both succeed without a logon. The lower-case "test" still reaches Test
    // by name.
    EXPECT_EQ(library->Test(), S_OK);
    EXPECT_EQ(com::InvokeByName(library.Get(), u"test", com::DISPATCH_METHOD, none, nullptr), S_OK);
}

TEST_F(ServerTest, ALogonThatFailsLeavesNoSessionAndMayBeRetried) {
    // The missing database is opened directly through the provider first, so the expected failure
    // code is the provider's own, whatever its value.
    std::string missing = (root_.path() / "missing.mdb").string();
    std::shared_ptr<db::oledb::DataSource> source;
    std::string description;
    HRESULT providerCode = db::oledb::DataSource::Open(
        "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=\"" + missing + "\"", &source, &description);
    ASSERT_TRUE(com::FAILED(providerCode));

    ComPtr<ILibrary> library = NewLibrary();
    auto client = com::MakeObject<TestClient>(missing);
    ComPtr<ISession2> session;
    EXPECT_EQ(library->Logon(client.Get(), session.Put()), providerCode);
    EXPECT_FALSE(session);
    EXPECT_EQ(library->get_Session(session.Put()), com::DISP_E_EXCEPTION);
    // The default trace is written even when the logon fails, and it names the step that failed.
    std::string trace = ReadText(DefaultTracePath());
    EXPECT_NE(trace.find("Startup"), std::string::npos);
    EXPECT_NE(trace.find("CSession2::OpenDataSource"), std::string::npos) << trace;

    // The same Library takes a second, good logon after the failed one, and its Session property
    // then returns that new session.
    session = LogOn(library.Get());
    ASSERT_TRUE(session);
    ComPtr<ISession2> held;
    EXPECT_EQ(library->get_Session(held.Put()), S_OK);
    EXPECT_EQ(held.Get(), session.Get());
}

TEST_F(ServerTest, TheSettingsOfTheClientsProductChooseTheTraceFileAndTheConsole) {
    struct Case {
        const char* what;
        std::function<void()> settings;
        std::filesystem::path trace;
        bool console;
    };
    const std::filesystem::path chosen = root_.path() / "chosen.log";
    const std::string chosenText = chosen.string();
    // Nothing removes the settings between cases, so they build up: the last case still has
    // EnableConsole at 0, and its string Logs replaces the DWORD one.
    const std::vector<Case> cases{
        {"no settings key", [] {}, DefaultTracePath(), false},
        {"EnableConsole as a DWORD 0",
         [] {
             SetSetting("EnableConsole", win::REG_DWORD, {0, 0, 0, 0});
         },
         DefaultTracePath(), true},
        {"Logs as a DWORD",
         [] {
             SetSetting("Logs", win::REG_DWORD, {1, 0, 0, 0});
         },
         DefaultTracePath(), true},
        {"Logs as a string",
         [&] { SetSetting("Logs", win::REG_SZ, win::RegStringBytes(chosenText)); }, chosen, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.settings();
        // The expected trace file is removed before each logon, so exactly one banner line refers
        // to this logon alone.
        std::filesystem::remove(c.trace);
        // Stdout is captured only around the library's creation and logon, which is where the
        // Startup line may be echoed to the console.
        testing::internal::CaptureStdout();
        ComPtr<ILibrary> library = NewLibrary();
        ComPtr<ISession2> session = LogOn(library.Get());
        std::string console = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(session);
        EXPECT_EQ(Count(ReadText(c.trace), "CLibrary::Logon(9) Startup\r\n"), 1u);
        EXPECT_EQ(console.find("Startup") != std::string::npos, c.console) << console;
    }
}

TEST_F(ServerTest, ASecondLibraryAppendsToTheTraceWithoutASecondBanner) {
    // Each round releases its session and library at the end of the loop body, so the trace gets
    // two full startup-and-shutdown sequences.
    for (int round = 0; round < 2; ++round) {
        ComPtr<ILibrary> library = NewLibrary();
        ComPtr<ISession2> session = LogOn(library.Get());
        ASSERT_TRUE(session);
    }
    std::string trace = ReadText(DefaultTracePath());
    EXPECT_EQ(Count(trace, "Startup\r\n"), 2u);
    EXPECT_EQ(Count(trace, "Shutdown\r\n"), 2u);
    EXPECT_EQ(Count(trace, "Session shutdown\r\n"), 2u);
    // At most one, because the trace file is appended to across libraries within one process.
    EXPECT_LE(Count(trace, "Library Compiled: "), 1u);  // one per process
}

TEST_F(ServerTest, OptionsAreOneCollectionReachedByNameOrPosition) {
    ComPtr<ILibrary> library = NewLibrary();
    ComPtr<ISession2> session = LogOn(library.Get());
    ASSERT_TRUE(session);
    ComPtr<IOptions> first, second;
    ASSERT_EQ(session->get_Options(first.Put()), S_OK);
    ASSERT_EQ(session->get_Options(second.Put()), S_OK);
    // Both calls return the same collection object, so a change made through one is seen through
    // the other.
    EXPECT_EQ(first.Get(), second.Get());
    com::LONG count = 0;
    EXPECT_EQ(first->get_Count(&count), S_OK);
    EXPECT_EQ(count, 2);

    com::Variant byName, byPosition, firstOption, beyond;
    ASSERT_EQ(first->get_Item(com::Variant("NoListeners").get(), byName.Put()), S_OK);
    // Positions start at 1: position 2 is NoListeners, position 1 is
    // IgnoreModificationTimeChanges, and position 3 lies past the count of 2.
    ASSERT_EQ(first->get_Item(com::Variant(com::LONG{2}).get(), byPosition.Put()), S_OK);
    EXPECT_EQ(com::QueryTo<com::IUnknown>(byName.get().pdispVal),
              com::QueryTo<com::IUnknown>(byPosition.get().pdispVal));
    // A string is a name, even when it reads as a number.
    EXPECT_EQ(first->get_Item(com::Variant("1").get(), firstOption.Put()), com::E_INVALIDARG);
    EXPECT_EQ(first->get_Item(com::Variant(com::LONG{3}).get(), beyond.Put()), com::E_INVALIDARG);

    auto noListeners = com::QueryTo<IOption>(byName.get().pdispVal);
    com::Variant value;
    ASSERT_EQ(noListeners->get_Value(value.Put()), S_OK);
    EXPECT_EQ(value.type(), com::VT_I4);
    EXPECT_EQ(value.get().lVal, 0);
    std::vector<com::Variant> newValue{com::Variant(com::LONG{1})};
    // The value is set through IDispatch by name, the way a script would set it, and then read
    // back through the second reference.
    ASSERT_EQ(com::InvokeByName(noListeners.Get(), u"Value", com::DISPATCH_PROPERTYPUT, newValue,
                                nullptr),
              S_OK);

    com::Variant again;
    ASSERT_EQ(second->get_Item(com::Variant("NoListeners").get(), again.Put()), S_OK);
    ASSERT_EQ(com::QueryTo<IOption>(again.get().pdispVal)->get_Value(value.Put()), S_OK);
    EXPECT_EQ(value.get().lVal, 1);

    com::Variant ignoreChanges;
    ASSERT_EQ(second->get_Item(com::Variant(com::LONG{1}).get(), ignoreChanges.Put()), S_OK);
    auto option = com::QueryTo<IOption>(ignoreChanges.get().pdispVal);
    com::Bstr name;
    option->get_Name(name.Put());
    option->get_Value(value.Put());
    EXPECT_EQ(name.utf8(), "IgnoreModificationTimeChanges");
    EXPECT_EQ(value.type(), com::VT_BOOL);
    EXPECT_EQ(value.get().boolVal, com::VARIANT_TRUE);

    ComPtr<com::IUnknown> enumerator;
    ASSERT_EQ(first->get__NewEnum(enumerator.Put()), S_OK);
    auto items = com::QueryTo<com::IEnumVARIANT>(enumerator.Get());
    ASSERT_TRUE(items);
    com::VARIANT fetched[3];
    com::ULONG got = 0;
    // Asking for 3 items when only 2 exist gives S_FALSE with got set to 2. Only the fetched
    // entries hold references, and those are cleared.
    EXPECT_EQ(items->Next(3, fetched, &got), com::S_FALSE);
    EXPECT_EQ(got, 2u);
    for (com::ULONG i = 0; i < got; ++i)
        com::VariantClear(&fetched[i]);
}

TEST_F(ServerTest, TheSessionAnswersItsPropertiesAndInterfaces) {
    ComPtr<ILibrary> library = NewLibrary();
    ComPtr<ISession2> session = LogOn(library.Get());
    ASSERT_TRUE(session);
    com::Bstr path;
    ASSERT_EQ(session->get_DBPath(path.Put()), S_OK);
    EXPECT_EQ(path.utf8(), database_);
    ComPtr<com::IUnknown> raw;
    ASSERT_EQ(session->get_Raw(raw.Put()), S_OK);
    EXPECT_TRUE(com::QueryTo<mapi::IMAPISession>(raw.Get()));

    auto errors = com::QueryTo<com::ISupportErrorInfo>(session.Get());
    ASSERT_TRUE(errors);
    // Of the interfaces asked about, only ISession2 reports rich error info.
    EXPECT_EQ(errors->InterfaceSupportsErrorInfo(ISession2::kIid), S_OK);
    EXPECT_EQ(errors->InterfaceSupportsErrorInfo(ILibrary::kIid), com::S_FALSE);
    auto container = com::QueryTo<com::IConnectionPointContainer>(session.Get());
    ASSERT_TRUE(container);
    ComPtr<com::IConnectionPoint> point;
    EXPECT_EQ(container->FindConnectionPoint(DIID__ISession2Events, point.Put()), S_OK);
    EXPECT_TRUE(com::QueryTo<mapi::IMAPIAdviseSink>(session.Get()));

    // LockItem is reached by name.
    std::vector<com::Variant> two{com::Variant("entry"), com::Variant("store")};
    EXPECT_EQ(com::InvokeByName(session.Get(), u"LockItem", com::DISPATCH_METHOD, two, nullptr),
              S_OK);
}

TEST_F(ServerTest, ItemsColAndMDBImportAnswerTheirInterfaces) {
    ComPtr<IItemsCol> itemsCol;
    ASSERT_EQ(com::CoCreateInstance(CLSID_ItemsCol, nullptr, com::CLSCTX_INPROC_SERVER,
                                    IItemsCol::kIid, itemsCol.PutVoid()),
              S_OK);
    ComPtr<com::IUnknown> table;
    // A directly created ItemsCol has no table of its own, so the call returns E_POINTER instead
    // of a null table.
    EXPECT_EQ(itemsCol->get_RawTable(table.Put()), com::E_POINTER);  // a client's holds none
    EXPECT_FALSE(com::QueryTo<com::ISupportErrorInfo>(itemsCol.Get()));

    ComPtr<IMDBImport> import;
    ASSERT_EQ(com::CoCreateInstance(CLSID_MDBImport, nullptr, com::CLSCTX_INPROC_SERVER,
                                    IMDBImport::kIid, import.PutVoid()),
              S_OK);
    auto errors = com::QueryTo<com::ISupportErrorInfo>(import.Get());
    ASSERT_TRUE(errors);
    // Unlike ItemsCol, MDBImport supports error info, but only for its own interface.
    EXPECT_EQ(errors->InterfaceSupportsErrorInfo(IMDBImport::kIid), S_OK);
    EXPECT_EQ(errors->InterfaceSupportsErrorInfo(IItemsCol::kIid), com::S_FALSE);
}

}  // namespace
