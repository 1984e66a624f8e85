/*
 * Tests that register the in-process test server library and run registration scripts inside the
 * temporary root that RootTest sets up. One test registers the library through a regsvr32 child
 * process, checks its keys, creates the class by ProgID, follows DllCanUnloadNow as the object is
 * released, and then unregisters, checking that unrelated keys survive. One test checks regsvr32's
 * exit codes, and one checks the script keywords, % replacements, quoting and malformed input.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "calculator.h"
#include "child_process.h"
#include "com/activation.h"
#include "com/apartment.h"
#include "com/registrar.h"
#include "temp_root.h"
#include "win/registry.h"

namespace {

using namespace com;
using comtest::ICalculator;

class RegistrationTest : public testing_support::RootTest {
  protected:
    // Each test gets a fresh STA, and the ASSERT stops the test unless initialisation returns
    // exactly S_OK.
    void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK); }
    void TearDown() override { CoUninitialize(); }

    static bool KeyExists(const std::string& path) {
        win::RegKey key;
        return key.Open(win::HKEY_CLASSES_ROOT, path) == win::ERROR_SUCCESS;
    }
    // Returns the child's exit code; the tests expect 0 on success, 3 when the library cannot be
    // loaded or used, and 1 with no arguments.
    static int Regsvr32(std::vector<std::string> args) {
        testing_support::ChildProcess tool(REGSVR32, args);
        return tool.Wait();
    }
};

TEST_F(RegistrationTest, ServerRegistersIsCreatedByProgIdAndUnregistersCleanly) {
    win::RegKey shared;
    ASSERT_EQ(
        shared.Create(win::HKEY_CLASSES_ROOT, "CLSID\\{00000000-1111-2222-3333-444444444444}"),
        win::ERROR_SUCCESS);
    ASSERT_EQ(Regsvr32({"/s", COM_TEST_SERVER}), 0);
    const std::string clsidKey = "CLSID\\" + win::GuidToString(comtest::CLSID_Calculator);
    EXPECT_TRUE(KeyExists(clsidKey + "\\InprocServer32"));
    EXPECT_TRUE(
        KeyExists("TypeLib\\" + win::GuidToString(comtest::LIBID_ComTest) + "\\1.0\\0\\win64"));

    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID(u"ComTest.Calculator", &clsid), S_OK);  // through CurVer
    EXPECT_EQ(clsid, comtest::CLSID_Calculator);
    EXPECT_EQ(CLSIDFromProgID(u"ComTest.Missing", &clsid), CO_E_CLASSSTRING);
    ComPtr<ICalculator> calculator;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, ICalculator::kIid,
                               calculator.PutVoid()),
              S_OK);
    LONG sum = 0;
    EXPECT_EQ(calculator->Add(20, 22, &sum), S_OK);
    EXPECT_EQ(sum, 42);

    // With RTLD_NOLOAD, dlopen returns a handle only if the file is already loaded, so a non-null
    // result shows activation loaded this file; dlclose below drops this extra reference.
    void* library = dlopen(COM_TEST_SERVER, RTLD_NOW | RTLD_NOLOAD);  // the copy activation loaded
    ASSERT_NE(library, nullptr);
    auto canUnload = reinterpret_cast<DllCanUnloadNowFn>(dlsym(library, "DllCanUnloadNow"));
    // S_FALSE while the Calculator lives and S_OK after Reset: the library counts its live
    // objects.
    EXPECT_EQ(canUnload(), S_FALSE);
    calculator.Reset();
    EXPECT_EQ(canUnload(), S_OK);
    dlclose(library);
    CoFreeUnusedLibraries();

    ASSERT_EQ(Regsvr32({"/u", "/s", COM_TEST_SERVER}), 0);
    EXPECT_FALSE(KeyExists(clsidKey));
    EXPECT_FALSE(KeyExists("ComTest.Calculator"));
    EXPECT_FALSE(KeyExists("ComTest.Calculator.1"));
    EXPECT_FALSE(KeyExists("AppID\\ComTestServer.DLL"));
    EXPECT_FALSE(KeyExists("TypeLib\\" + win::GuidToString(comtest::LIBID_ComTest)));
    EXPECT_FALSE(KeyExists("Interface\\" + win::GuidToString(ICalculator::kIid)));
    EXPECT_TRUE(KeyExists("CLSID\\{00000000-1111-2222-3333-444444444444}"));
    EXPECT_TRUE(KeyExists("AppID"));
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, ICalculator::kIid,
                               calculator.PutVoid()),
              REGDB_E_CLASSNOTREG);
}

TEST_F(RegistrationTest, Regsvr32ReportsLoadAndEntryFailures) {
    EXPECT_EQ(Regsvr32({"/s", "/nonexistent/library.so"}), 3);
    EXPECT_EQ(Regsvr32({"/s", REGSVR32}), 3);  // a program, not a library
    EXPECT_EQ(Regsvr32({}), 1);
}

TEST_F(RegistrationTest, ScriptsHonourNoRemoveForceRemoveAndReplacements) {
    // NoRemove keeps Software when unregistering, ForceRemove deletes any existing Demo subtree
    // before writing, '' is a quote inside a name, %% is a literal percent, d '0x10' is the DWORD
    // 16 and Delete removes Stale during registration.
    const char* script = R"(
HKCU
{
    NoRemove Software
    {
        ForceRemove Demo = s 'Demo %NAME%'
        {
            val Count = d '0x10'
            val 'It''s' = s '100%%'
            Sub { val List = m 'a\0b' }
        }
        Delete Stale
    }
})";
    win::RegKey stale;
    ASSERT_EQ(stale.Create(win::HKEY_CURRENT_USER, "Software\\Stale\\Deep"), win::ERROR_SUCCESS);
    ASSERT_EQ(RunRegistrationScript(script, {{"NAME", "server"}}, true), S_OK);
    win::RegKey demo;
    ASSERT_EQ(demo.Open(win::HKEY_CURRENT_USER, "Software\\Demo"), win::ERROR_SUCCESS);
    DWORD type = 0;
    std::vector<BYTE> data;
    ASSERT_EQ(demo.QueryValue("", &type, &data), win::ERROR_SUCCESS);
    EXPECT_STREQ(reinterpret_cast<char*>(data.data()), "Demo server");
    ASSERT_EQ(demo.QueryValue("It's", &type, &data), win::ERROR_SUCCESS);
    EXPECT_STREQ(reinterpret_cast<char*>(data.data()), "100%");
    ASSERT_EQ(demo.QueryValue("Count", &type, &data), win::ERROR_SUCCESS);
    EXPECT_EQ(type, win::REG_DWORD);
    // The DWORD comes back as its bytes, and 0x10 is expected in the first one.
    EXPECT_EQ(data[0], 0x10);
    EXPECT_NE(win::RegKey().Open(win::HKEY_CURRENT_USER, "Software\\Stale"), win::ERROR_SUCCESS);

    // Unregistering removes the ForceRemove key Demo but keeps Software because it is marked
    // NoRemove.
    ASSERT_EQ(RunRegistrationScript(script, {{"NAME", "server"}}, false), S_OK);
    EXPECT_EQ(win::RegKey().Open(win::HKEY_CURRENT_USER, "Software\\Demo"),
              win::ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(win::RegKey().Open(win::HKEY_CURRENT_USER, "Software"), win::ERROR_SUCCESS);

    // An unclosed brace and a %UNKNOWN% name missing from the replacement map both fail with
    // E_INVALIDARG.
    EXPECT_EQ(RunRegistrationScript("HKCU { Broken ", {}, true), E_INVALIDARG);
    EXPECT_EQ(RunRegistrationScript("HKCU { A = s '%UNKNOWN%' }", {}, true), E_INVALIDARG);
}

}  // namespace
