// Calls between processes: the test client (this process) against local_server.
#include "com/remote.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "child_process.h"
#include "com/activation.h"
#include "com/apartment.h"
#include "com/errorinfo.h"
#include "com/registrar.h"
#include "com/safearray.h"
#include "echo.h"
#include "serve_until.h"
#include "temp_root.h"
#include "win/guid.h"
#include "win/kernel.h"

namespace {

using namespace com;
using comtest::CLSID_Echo;
using testing_support::ChildProcess;
using testing_support::ProcessRuns;
using testing_support::ServeUntil;

// Registers the local server in the current root.
void RegisterServer() {
    ChildProcess registrar(LOCAL_SERVER, {"-RegServer"});
    ASSERT_EQ(registrar.Wait(), 0);
}

ComPtr<IDispatch> CreateEcho(DWORD context = CLSCTX_ALL) {
    CLSID clsid{};
    EXPECT_EQ(CLSIDFromProgID(u"ComTest.Echo", &clsid), S_OK);
    ComPtr<IDispatch> echo;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, context, IDispatch::kIid, echo.PutVoid()), S_OK);
    return echo;
}

Variant Call(IDispatch* object, const char16_t* name, std::vector<Variant> args = {},
             WORD flags = DISPATCH_METHOD, HRESULT expected = S_OK) {
    Variant result;
    EXPECT_EQ(InvokeByName(object, name, flags, args, result.ptr()), expected) << Utf16ToUtf8(name);
    return result;
}

LONG Pid(IDispatch* echo) {
    return Call(echo, u"Pid", {}, DISPATCH_PROPERTYGET).get().lVal;
}

bool SameValue(const VARIANT& a, const VARIANT& b);

bool SameArray(SAFEARRAY* a, SAFEARRAY* b, VARTYPE element) {
    if (a->rgsabound[0].cElements != b->rgsabound[0].cElements ||
        a->rgsabound[0].lLbound != b->rgsabound[0].lLbound)
        return false;
    for (LONG i = 0; i < static_cast<LONG>(a->rgsabound[0].cElements); ++i) {
        LONG index = a->rgsabound[0].lLbound + i;
        Variant x, y;
        if (element == VT_VARIANT) {
            SafeArrayGetElement(a, &index, x.Put());
            SafeArrayGetElement(b, &index, y.Put());
        } else {
            x.Put()->vt = element;
            y.Put()->vt = element;
            SafeArrayGetElement(a, &index, &x.ptr()->lVal);
            SafeArrayGetElement(b, &index, &y.ptr()->lVal);
        }
        if (!SameValue(x.get(), y.get())) return false;
    }
    return true;
}

bool SameValue(const VARIANT& a, const VARIANT& b) {
    if (a.vt != b.vt) return false;
    if (a.vt & VT_ARRAY) return SameArray(a.parray, b.parray, a.vt & VT_TYPEMASK);
    switch (a.vt) {
        case VT_EMPTY:
        case VT_NULL:
            return true;
        case VT_BSTR:
            return (a.bstrVal == nullptr) == (b.bstrVal == nullptr) &&
                   BstrView(a.bstrVal) == BstrView(b.bstrVal);
        case VT_I1:
        case VT_UI1:
            return a.bVal == b.bVal;
        case VT_I2:
        case VT_UI2:
        case VT_BOOL:
            return a.iVal == b.iVal;
        case VT_R4:
            return a.fltVal == b.fltVal;
        case VT_R8:
        case VT_DATE:
            return a.dblVal == b.dblVal;
        case VT_CY:
        case VT_I8:
        case VT_UI8:
            return a.llVal == b.llVal;
        default:
            return a.lVal == b.lVal;
    }
}

Variant Typed(VARTYPE type, std::int64_t bits) {
    Variant v;
    v.Put()->vt = type;
    v.ptr()->llVal = bits;
    return v;
}

class RemoteTest : public testing_support::RootTest {
  protected:
    void SetUp() override {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        RegisterServer();
    }
    void TearDown() override { CoUninitialize(); }
};

TEST_F(RemoteTest, ProgIdStartsTheServerOnceAndEachRootHasItsOwn) {
    auto first = CreateEcho();
    ASSERT_TRUE(first);
    LONG pid = Pid(first.Get());
    EXPECT_NE(pid, static_cast<LONG>(getpid()));
    auto second = CreateEcho(CLSCTX_LOCAL_SERVER);  // the running server answers
    EXPECT_EQ(Pid(second.Get()), pid);
    ComPtr<IDispatch> none;
    EXPECT_EQ(CoCreateInstance(CLSID_Echo, nullptr, CLSCTX_INPROC_SERVER, IDispatch::kIid,
                               none.PutVoid()),
              REGDB_E_CLASSNOTREG);

    {
        testing_support::TempRoot other;  // a second root: its own server
        RegisterServer();
        auto elsewhere = CreateEcho();
        EXPECT_NE(Pid(elsewhere.Get()), pid);
    }
    // Started with -Embedding, the server ends once its clients have let go.
    first.Reset();
    second.Reset();
    EXPECT_TRUE(ServeUntil([&] { return !ProcessRuns(pid); }));
}

TEST_F(RemoteTest, TheContextChoosesTheServerAndAMissingProgramIsAClearError) {
    // Echo's class also names an in-process library (one that does not offer it).
    std::string script = "HKCR { NoRemove CLSID { " + win::GuidToString(CLSID_Echo) +
                         " { InprocServer32 = s '" COM_TEST_SERVER "' } } }";
    ASSERT_EQ(RunRegistrationScript(script, {}, true), S_OK);
    ComPtr<IDispatch> object;
    EXPECT_EQ(CoCreateInstance(CLSID_Echo, nullptr, CLSCTX_INPROC_SERVER, IDispatch::kIid,
                               object.PutVoid()),
              CLASS_E_CLASSNOTAVAILABLE);
    ASSERT_EQ(CoCreateInstance(CLSID_Echo, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::kIid,
                               object.PutVoid()),
              S_OK);
    EXPECT_NE(Pid(object.Get()), static_cast<LONG>(getpid()));

    constexpr CLSID kMissing = MakeGuid("0B7A3C51-2E4D-4F60-8A19-3C5D7E9F1A2F");
    ASSERT_EQ(RunRegistrationScript("HKCR { NoRemove CLSID { " + win::GuidToString(kMissing) +
                                        " { LocalServer32 = s '/nonexistent/server' } } }",
                                    {}, true),
              S_OK);
    EXPECT_EQ(CoCreateInstance(kMissing, nullptr, CLSCTX_ALL, IDispatch::kIid, object.PutVoid()),
              CO_E_SERVER_EXEC_FAILURE);
}

TEST_F(RemoteTest, EveryVariantTypeCrossesAndComesBack) {
    auto echo = CreateEcho();
    const char16_t odd[] = {u'a', 0, 0xD800, u'z'};  // an embedded NUL and a lone surrogate
    Variant oddText;
    oddText.Put()->vt = VT_BSTR;
    oddText.ptr()->bstrVal = SysAllocStringLen(odd, 4);
    Variant nullText;
    nullText.Put()->vt = VT_BSTR;

    Variant numbers;
    numbers.Put()->vt = VT_ARRAY | VT_I4;
    numbers.ptr()->parray = SafeArrayCreateVector(VT_I4, 1, 3);
    for (LONG i = 1; i <= 3; ++i) {
        LONG value = i * 100;
        SafeArrayPutElement(numbers.get().parray, &i, &value);
    }
    Variant mixed;
    mixed.Put()->vt = VT_ARRAY | VT_VARIANT;
    mixed.ptr()->parray = SafeArrayCreateVector(VT_VARIANT, 0, 3);
    Variant items[] = {Variant("text"), numbers, Variant::Null()};
    for (LONG i = 0; i < 3; ++i)
        SafeArrayPutElement(mixed.get().parray, &i, items[i].ptr());

    const Variant cases[] = {
        Variant(),
        Variant::Null(),
        Variant(SHORT{-7}),
        Variant(LONG{-70000}),
        Variant(2.5),
        Variant::Date(46000.25),
        Variant(true),
        Variant(false),
        Variant::Error(MakeHresult(0x800A0005)),
        Variant(BYTE{200}),
        Variant(ULONG{4000000000}),
        Typed(VT_R4, 0x3FC00000),
        Typed(VT_CY, 123456789),
        Typed(VT_I1, 0x80),
        Typed(VT_UI2, 65535),
        Typed(VT_I8, INT64_MIN),
        Typed(VT_UI8, -1),
        Typed(VT_INT, -5),
        Typed(VT_UINT, 7),
        Variant(u"héllo"),
        oddText,
        nullText,
        numbers,
        mixed,
    };
    for (const auto& value : cases) {
        Variant back = Call(echo.Get(), u"Echo", {value});
        EXPECT_TRUE(SameValue(back.get(), value.get())) << "type " << value.type();
    }
}

TEST_F(RemoteTest, ByReferenceArgumentsAreWrittenBack) {
    auto echo = CreateEcho();
    LONG counter = 41;
    Variant typed;
    typed.Put()->vt = VT_BYREF | VT_I4;
    typed.ptr()->plVal = &counter;
    Call(echo.Get(), u"Bump", {typed});
    EXPECT_EQ(counter, 42);

    Variant first("left"), second(LONG{9});
    Variant refFirst, refSecond;
    refFirst.Put()->vt = VT_BYREF | VT_VARIANT;
    refFirst.ptr()->pvarVal = first.ptr();
    refSecond.Put()->vt = VT_BYREF | VT_VARIANT;
    refSecond.ptr()->pvarVal = second.ptr();
    Call(echo.Get(), u"Swap", {refFirst, refSecond});
    EXPECT_EQ(first.type(), VT_I4);
    EXPECT_EQ(first.get().lVal, 9);
    ASSERT_EQ(second.type(), VT_BSTR);
    EXPECT_EQ(BstrView(second.get().bstrVal), u"left");
}

// A call the server refuses (here: more named arguments than arguments; an argument it
// cannot take) never ran: the caller gets the server's result, not a transport error, and
// its by-reference arguments stay as they were.
TEST_F(RemoteTest, ARefusedCallKeepsItsResultAndLeavesByReferenceArgumentsAlone) {
    auto echo = CreateEcho();
    Variant first("left"), second(LONG{9});
    VARIANT args[2];
    args[0].vt = VT_BYREF | VT_VARIANT;
    args[0].pvarVal = first.ptr();
    args[1].vt = VT_BYREF | VT_VARIANT;
    args[1].pvarVal = second.ptr();
    DISPID names[3] = {0, 1, 2};
    DISPPARAMS tooManyNames{args, names, 2, 3};
    Variant result;
    EXPECT_TRUE(FAILED(
        echo->Invoke(3, IID{}, 0, DISPATCH_METHOD, &tooManyNames, result.ptr(), nullptr, nullptr)));
    ASSERT_EQ(first.type(), VT_BSTR);
    EXPECT_EQ(BstrView(first.get().bstrVal), u"left");
    ASSERT_EQ(second.type(), VT_I4);
    EXPECT_EQ(second.get().lVal, 9);

    VARIANT emptyArray;
    VariantInit(&emptyArray);
    emptyArray.vt = VT_ARRAY | VT_EMPTY;  // no element type the server can make
    DISPPARAMS untakeable{&emptyArray, nullptr, 1, 0};
    EXPECT_EQ(echo->Invoke(1, IID{}, 0, DISPATCH_METHOD, &untakeable, result.ptr(), nullptr, nullptr),
              DISP_E_BADVARTYPE);
}

// An object of this process, handed over and called from the server.
class LocalObject final : public ComObject<LocalObject, IDispatch> {
  public:
    HRESULT GetTypeInfoCount(UINT* count) override {
        *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPCOLESTR*, UINT, LCID, DISPID* ids) override {
        ids[0] = 1;
        return S_OK;
    }
    // Click(ctrl, cancelDefault): sets cancelDefault and, from inside the event, calls the
    // server back (its Name).
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                   UINT*) override {
        if (id != comtest::kClickId || params->cArgs != 2) return DISP_E_MEMBERNOTFOUND;
        ++clicks;
        *params->rgvarg[0].pboolVal = VARIANT_TRUE;
        std::vector<Variant> name{Variant("set from the sink")};
        return InvokeByName(params->rgvarg[1].pdispVal, u"Name", DISPATCH_PROPERTYPUT, name,
                            nullptr);
    }
    std::atomic<int> clicks{0};  // counted on the thread that runs the event

  private:
    void* QueryExtra(REFIID iid) {
        return iid == comtest::DIID_EchoEvents ? static_cast<IDispatch*>(this) : nullptr;
    }
    friend class ComObject<LocalObject, IDispatch>;
};

// A sink advised from its own apartment whose thread does not serve until it is let go:
// an event fired to it waits. The thread lets go after 30 s at the latest, so that a server
// that waits for it fails a test instead of hanging it.
class SilentSink {
  public:
    explicit SilentSink(IConnectionPoint* point)
        : advised_(win::CreateEvent(win::TRUE, win::FALSE, nullptr)),
          release_(win::CreateEvent(win::TRUE, win::FALSE, nullptr)),
          thread_([this, point] {
              CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
              auto sink = MakeObject<LocalObject>();
              point->Advise(static_cast<IDispatch*>(sink.Get()), &cookie_);
              win::SetEvent(advised_.get());
              win::WaitForSingleObject(release_.get(), 30000);
              sink.Reset();
              CoUninitialize();  // the event still queued fails
          }) {
        win::WaitForSingleObject(advised_.get(), 10000);
    }
    ~SilentSink() { LetGo(); }
    SilentSink(const SilentSink&) = delete;
    SilentSink& operator=(const SilentSink&) = delete;

    // Written by the thread before advised_ is set.
    DWORD cookie() const { return cookie_; }
    void LetGo() {
        win::SetEvent(release_.get());
        if (thread_.joinable()) thread_.join();
    }

  private:
    win::UniqueHandle advised_;
    win::UniqueHandle release_;
    DWORD cookie_ = 0;
    std::thread thread_;
};

TEST_F(RemoteTest, ObjectsCrossBothWaysAndKeepTheirIdentity) {
    auto echo = CreateEcho();
    auto mine = MakeObject<LocalObject>();
    Call(echo.Get(), u"Keep", {Variant(static_cast<IDispatch*>(mine.Get()))});
    Variant kept = Call(echo.Get(), u"Kept", {}, DISPATCH_PROPERTYGET);
    ASSERT_EQ(kept.type(), VT_DISPATCH);
    EXPECT_EQ(kept.get().pdispVal, static_cast<IDispatch*>(mine.Get()));  // the original

    // The server's own object handed back to it is its own again, and one proxy stands
    // for one object here.
    Call(echo.Get(), u"Keep", {Variant(echo.Get())});
    Variant self = Call(echo.Get(), u"Kept", {}, DISPATCH_PROPERTYGET);
    EXPECT_EQ(QueryTo<IUnknown>(self.get().pdispVal).Get(), QueryTo<IUnknown>(echo.Get()).Get());
    Call(echo.Get(), u"Keep", {Variant(static_cast<IDispatch*>(nullptr))});
}

TEST_F(RemoteTest, ErrorInformationArrives) {
    auto echo = CreateEcho();
    std::vector<Variant> args{Variant("the reason")};
    Variant result;
    EXCEPINFO exception{};
    HRESULT hr = InvokeByName(echo.Get(), u"Fail", DISPATCH_METHOD, args, result.ptr(), &exception);
    EXPECT_TRUE(FAILED(hr));
    if (hr == DISP_E_EXCEPTION) {
        EXPECT_EQ(BstrView(exception.bstrDescription), u"the reason");
        EXPECT_EQ(BstrView(exception.bstrSource), u"EchoServer");
    }
    SysFreeString(exception.bstrSource);
    SysFreeString(exception.bstrDescription);
    SysFreeString(exception.bstrHelpFile);
    LPCOLESTR unknown[] = {u"NoSuchMember"};
    DISPID id = 0;
    EXPECT_EQ(echo->GetIDsOfNames(IID{}, unknown, 1, 0, &id), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(id, DISPID_UNKNOWN);
}

TEST_F(RemoteTest, EventsCarryByReferenceArgumentsAndNestCallsBack) {
    auto echo = CreateEcho();
    auto sink = MakeObject<LocalObject>();
    auto container = QueryTo<IConnectionPointContainer>(echo.Get());
    ASSERT_TRUE(container);
    ComPtr<IConnectionPoint> point;
    ASSERT_EQ(container->FindConnectionPoint(comtest::DIID_EchoEvents, point.Put()), S_OK);
    IID source{};
    EXPECT_EQ(point->GetConnectionInterface(&source), S_OK);
    EXPECT_EQ(source, comtest::DIID_EchoEvents);
    DWORD cookie = 0;
    ASSERT_EQ(point->Advise(static_cast<IDispatch*>(sink.Get()), &cookie), S_OK);

    Variant cancelled = Call(echo.Get(), u"FireClick");
    EXPECT_EQ(sink->clicks.load(), 1);
    EXPECT_EQ(cancelled.type(), VT_BOOL);
    EXPECT_EQ(cancelled.get().boolVal, VARIANT_TRUE);  // written by the sink, back in the server
    Variant name = Call(echo.Get(), u"Name", {}, DISPATCH_PROPERTYGET);
    EXPECT_EQ(BstrView(name.get().bstrVal), u"set from the sink");

    EXPECT_EQ(point->Unadvise(cookie), S_OK);
    Call(echo.Get(), u"FireClick");
    EXPECT_EQ(sink->clicks.load(), 1);
}

// The server calls this process back over a connection on which this process's own calls
// are over: no thread of it waits for an answer there, and the call has to be read all the
// same (the I/O thread takes a connection up again after its last caller left it). Another
// client process has the server fire the event; the sink lives in this process's MTA, so
// the call runs on a worker while the test thread waits for that process.
TEST_F(RemoteTest, ACallArrivingAfterTheLastCallOnItsConnectionIsServed) {
    std::thread client([] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        {
            auto echo = CreateEcho();
            auto sink = MakeObject<LocalObject>();
            auto container = QueryTo<IConnectionPointContainer>(echo.Get());
            ASSERT_TRUE(container);
            ComPtr<IConnectionPoint> point;
            ASSERT_EQ(container->FindConnectionPoint(comtest::DIID_EchoEvents, point.Put()), S_OK);
            DWORD cookie = 0;
            ASSERT_EQ(point->Advise(static_cast<IDispatch*>(sink.Get()), &cookie), S_OK);
            Call(echo.Get(), u"Publish");
            // Without an answer the server gives up on the sink after the event call limit.
            ChildProcess firer(LOCAL_SERVER, {"-FireActive"});
            EXPECT_EQ(firer.Wait(), 0);
            EXPECT_EQ(sink->clicks.load(), 1);
            // The sink called the server back from inside the event.
            Variant name = Call(echo.Get(), u"Name", {}, DISPATCH_PROPERTYGET);
            EXPECT_EQ(BstrView(name.get().bstrVal), u"set from the sink");
            EXPECT_EQ(point->Unadvise(cookie), S_OK);
        }
        CoUninitialize();
    });
    client.join();
}

// Runs the servers started while it lives with their standard error in `file`, and with the
// environment entry `name`=`value`.
class ServerOutput {
  public:
    ServerOutput(const std::filesystem::path& file, const char* name, const char* value)
        : name_(name), saved_(dup(STDERR_FILENO)) {
        setenv(name, value, 1);
        int log = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(log, STDERR_FILENO);  // inherited by the servers this process starts
        close(log);
    }
    ~ServerOutput() {
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        unsetenv(name_);
    }
    ServerOutput(const ServerOutput&) = delete;
    ServerOutput& operator=(const ServerOutput&) = delete;

  private:
    const char* name_;
    int saved_;
};

// A client whose thread advises a sink and then stops serving its apartment (it waits
// without pumping until released): the server's event call to that sink gives up after the
// event call limit, the sink is dropped and the server says so; a sink advised after it
// still hears the event, and the caller that fired it gets its answer.
TEST_F(RemoteTest, ASinkThatNeverAnswersIsDroppedAfterTheEventCallLimit) {
    using namespace std::chrono_literals;
    const auto log = root_.path() / "server.err";
    ComPtr<IDispatch> echo;
    {
        ServerOutput output(log, "STANDIN_EVENT_CALL_LIMIT_MS", "1000");
        echo = CreateEcho();
    }
    ASSERT_TRUE(echo);
    auto container = QueryTo<IConnectionPointContainer>(echo.Get());
    ComPtr<IConnectionPoint> point;
    ASSERT_EQ(container->FindConnectionPoint(comtest::DIID_EchoEvents, point.Put()), S_OK);

    SilentSink silent(point.Get());
    const DWORD silentCookie = silent.cookie();
    ASSERT_NE(silentCookie, 0u);
    auto answering = MakeObject<LocalObject>();
    DWORD answeringCookie = 0;
    ASSERT_EQ(point->Advise(static_cast<IDispatch*>(answering.Get()), &answeringCookie), S_OK);

    auto start = std::chrono::steady_clock::now();
    Variant cancelled = Call(echo.Get(), u"FireClick");
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 1000ms);
    EXPECT_LT(took, 1000ms + 15s);  // the limit plus a wide margin, well below the release
    EXPECT_EQ(answering->clicks.load(), 1);
    EXPECT_EQ(cancelled.get().boolVal, VARIANT_TRUE);  // the answering sink's word arrived

    // The silent sink is gone: its cookie is unknown, and the next event reaches the other.
    EXPECT_EQ(point->Unadvise(silentCookie), CONNECT_E_NOCONNECTION);
    Call(echo.Get(), u"FireClick");
    EXPECT_EQ(answering->clicks.load(), 2);

    // Written before the first FireClick answered.
    std::ifstream file(log);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The line names the sink, its source interface and the client (this process).
    std::string expected = "com: dropped event sink " + std::to_string(silentCookie) + " of " +
                           win::GuidToString(comtest::DIID_EchoEvents) + " on connection #peer";
    EXPECT_NE(text.find(expected), std::string::npos) << text;
    EXPECT_NE(text.find(" (process " + std::to_string(getpid()) +
                        "): no answer to an event call within 1000 ms\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(point->Unadvise(answeringCookie), S_OK);
}

// An STA whose host has an event loop waits for its calls there: the modal wait is what
// blocks (the event's call back from the sink waits in it too), and when it says the host
// is ending, the call fails as cancelled and the answer that comes later is dropped.
TEST_F(RemoteTest, CallsWaitInTheModalWaitWhichMayCancelThem) {
    auto echo = CreateEcho();
    auto sink = MakeObject<LocalObject>();
    auto container = QueryTo<IConnectionPointContainer>(echo.Get());
    ComPtr<IConnectionPoint> point;
    ASSERT_EQ(container->FindConnectionPoint(comtest::DIID_EchoEvents, point.Put()), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(point->Advise(static_cast<IDispatch*>(sink.Get()), &cookie), S_OK);

    int waits = 0;
    ASSERT_EQ(CoSetModalWait([&](const std::vector<pollfd>& fds, int timeoutMs) {
                  ++waits;
                  std::vector<pollfd> watched = fds;
                  poll(watched.data(), watched.size(), timeoutMs);
                  return true;
              }),
              S_OK);
    // FireClick cannot answer before this thread has served the event, so it waits.
    Variant cancelled = Call(echo.Get(), u"FireClick");
    EXPECT_EQ(cancelled.get().boolVal, VARIANT_TRUE);
    EXPECT_EQ(sink->clicks.load(), 1);
    EXPECT_GT(waits, 0);

    // The next FireClick waits for a sink on a thread that does not serve, so the answer
    // cannot come before the modal wait is asked, and the wait says the host is ending.
    EXPECT_EQ(point->Unadvise(cookie), S_OK);
    SilentSink silent(point.Get());
    ASSERT_NE(silent.cookie(), 0u);
    LPCOLESTR name[] = {u"FireClick"};
    DISPID fireClick = 0;
    ASSERT_EQ(echo->GetIDsOfNames(IID{}, name, 1, 0, &fireClick), S_OK);
    ASSERT_EQ(CoSetModalWait([](const std::vector<pollfd>&, int) { return false; }), S_OK);
    DISPPARAMS none{};
    Variant result;
    EXPECT_EQ(
        echo->Invoke(fireClick, IID{}, 0, DISPATCH_METHOD, &none, result.ptr(), nullptr, nullptr),
        RPC_E_CALL_CANCELED);
    silent.LetGo();
    ASSERT_EQ(CoSetModalWait(nullptr), S_OK);
    // The answers that were cancelled arrive now and are dropped; calls go on as before.
    EXPECT_EQ(Call(echo.Get(), u"Add", {Variant(LONG{2}), Variant(LONG{3})}).get().lVal, 5);
}

TEST_F(RemoteTest, EnumeratorsCross) {
    auto echo = CreateEcho();
    Variant items = Call(echo.Get(), u"Items", {}, DISPATCH_PROPERTYGET);
    auto each = QueryTo<IEnumVARIANT>(items.get().punkVal);
    ASSERT_TRUE(each);
    VARIANT got[4];
    ULONG fetched = 0;
    EXPECT_EQ(each->Next(4, got, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 3u);
    EXPECT_EQ(BstrView(got[2].bstrVal), u"three");
    for (ULONG i = 0; i < fetched; ++i)
        VariantClear(&got[i]);
}

TEST_F(RemoteTest, AKilledClientsReferencesAreReleased) {
    auto echo = CreateEcho();
    auto live = [&] {
        return Call(echo.Get(), u"LiveObjects", {}, DISPATCH_PROPERTYGET).get().lVal;
    };
    ASSERT_EQ(live(), 1);
    win::UniqueHandle held(win::CreateEvent(win::TRUE, win::FALSE, "EchoHeld"));
    ChildProcess client(LOCAL_SERVER, {"-Hold", "EchoHeld"});
    ASSERT_EQ(win::WaitForSingleObject(held.get(), 10000), win::WAIT_OBJECT_0);
    EXPECT_EQ(live(), 2);
    client.Kill();
    EXPECT_TRUE(ServeUntil([&] { return live() == 1; }));
}

TEST_F(RemoteTest, CallsToAKilledServerFailAtOnce) {
    auto echo = CreateEcho();
    LONG pid = Pid(echo.Get());
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    // The next call fails, whether or not the dropped connection was noticed before it.
    VARIANT arguments[2];
    arguments[0].vt = arguments[1].vt = VT_I4;
    arguments[0].lVal = arguments[1].lVal = 1;
    DISPPARAMS params{arguments, nullptr, 2, 0};
    Variant sum;
    HRESULT hr = echo->Invoke(12, IID{}, 0, DISPATCH_METHOD, &params, sum.ptr(), nullptr, nullptr);
    EXPECT_TRUE(hr == RPC_E_DISCONNECTED || hr == CO_E_OBJNOTCONNECTED) << std::hex << hr;
    // A new object of the class starts a new server.
    auto again = CreateEcho();
    EXPECT_NE(Pid(again.Get()), pid);
}

// A peer that calls a member with arguments it cannot take hears what was wrong, not that
// the member does not exist; a member that does not exist is named as such.
TEST_F(RemoteTest, AWrongSignatureIsSaidToBeOneAndAnUnknownMemberUnknown) {
    auto echo = CreateEcho();
    const std::string socket =
        "unix:path=" +
        (root_.path() / "com" / (std::to_string(Pid(echo.Get())) + ".sock")).string();
    sd_bus* bus = nullptr;
    ASSERT_GE(sd_bus_new(&bus), 0);
    std::unique_ptr<sd_bus, decltype(&sd_bus_flush_close_unref)> owned(bus,
                                                                       sd_bus_flush_close_unref);
    ASSERT_GE(sd_bus_set_address(bus, socket.c_str()), 0);
    ASSERT_GE(sd_bus_start(bus), 0);
    const struct {
        const char* member;
        const char* errorName;
        const char* said;
    } cases[] = {
        {"Invoke", SD_BUS_ERROR_INVALID_ARGS, "Invoke cannot take arguments of signature \"s\""},
        {"Frobnicate", SD_BUS_ERROR_UNKNOWN_METHOD, "No member Frobnicate"},
    };
    for (const auto& c : cases) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        EXPECT_LT(sd_bus_call_method(bus, "org.standin.Com1", "/com", "org.standin.Com1", c.member,
                                     &error, &reply, "s", "Add"),
                  0);
        EXPECT_STREQ(error.name, c.errorName) << c.member;
        EXPECT_NE(std::string(error.message ? error.message : "").find(c.said), std::string::npos)
            << (error.message ? error.message : "");
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
    }
}

// The byte array of an Invoke as the peer sends it (host byte order, unaligned): the fixed
// head (member, locale, count of named arguments, flags, whether a result is wanted), the
// named arguments' DISPIDs, whether the list of other values follows, and the records of the
// arguments (a VARTYPE and what follows it).
struct Records {
    std::string bytes;
    // Echo's Add (member 12) as a method, result wanted.
    Records& Head(std::uint32_t named = 0) {
        return U32(12).U32(0).U32(named).Raw(&kMethod, sizeof kMethod).Raw("\x01\x00", 2);
    }
    Records& Flag(std::uint8_t others) { return Raw(&others, 1); }
    Records& Type(VARTYPE vt) { return Raw(&vt, sizeof vt); }
    Records& U32(std::uint32_t value) { return Raw(&value, sizeof value); }
    Records& Raw(const void* data, size_t size) {
        bytes.append(static_cast<const char*>(data), size);
        return *this;
    }
    static constexpr WORD kMethod = DISPATCH_METHOD;
};

// A peer that sends Invoke with a head or argument records that are cut short, overlong or
// at odds with the list of other values is answered RPC_E_INVALID_DATA: the bytes are read
// within their length and checked against the list; the server goes on serving.
TEST_F(RemoteTest, MalformedArgumentRecordsAreRefusedAndTheServerGoesOn) {
    auto echo = CreateEcho();
    const std::string socket =
        "unix:path=" +
        (root_.path() / "com" / (std::to_string(Pid(echo.Get())) + ".sock")).string();
    sd_bus* bus = nullptr;
    ASSERT_GE(sd_bus_new(&bus), 0);
    std::unique_ptr<sd_bus, decltype(&sd_bus_flush_close_unref)> owned(bus,
                                                                       sd_bus_flush_close_unref);
    ASSERT_GE(sd_bus_set_address(bus, socket.c_str()), 0);
    ASSERT_GE(sd_bus_start(bus), 0);

    const std::int32_t one = 1, two = 2;
    const std::uint64_t pi = 0x400921FB54442D18;
    const char16_t text[] = u"abcd";
    Records manyEmpty = Records().Head().Flag(0);
    for (int i = 0; i < 4097; ++i)
        manyEmpty.Type(VT_EMPTY);
    const Records twoI4 = Records().Type(VT_I4).Raw(&two, 4).Type(VT_I4).Raw(&one, 4);
    // What follows the byte array: nothing, or the list of other values with what it holds.
    enum class Other { kAbsent, kEmpty, kI4, kDispatchAsI4 };
    const struct {
        const char* what;
        Records records;
        Other other;
        HRESULT expected;
    } cases[] = {
        {"two whole records", Records().Head().Flag(0).Raw(twoI4.bytes.data(), twoI4.bytes.size()),
         Other::kAbsent, S_OK},
        {"two whole records and an empty list",
         Records().Head().Flag(1).Raw(twoI4.bytes.data(), twoI4.bytes.size()), Other::kEmpty, S_OK},
        {"no bytes at all", Records(), Other::kAbsent, RPC_E_INVALID_DATA},
        {"a head cut short", Records().U32(12).U32(0).Raw("\x00", 1), Other::kAbsent,
         RPC_E_INVALID_DATA},
        {"a head without the list's flag", Records().Head(), Other::kAbsent, RPC_E_INVALID_DATA},
        {"a flag that is neither 0 nor 1",
         Records().Head().Flag(2).Raw(twoI4.bytes.data(), twoI4.bytes.size()), Other::kAbsent,
         RPC_E_INVALID_DATA},
        {"a list the flag does not announce",
         Records().Head().Flag(0).Raw(twoI4.bytes.data(), twoI4.bytes.size()), Other::kEmpty,
         RPC_E_INVALID_DATA},
        {"a flag announcing a list that is not there",
         Records().Head().Flag(1).Raw(twoI4.bytes.data(), twoI4.bytes.size()), Other::kAbsent,
         RPC_E_INVALID_DATA},
        {"named arguments beyond the bytes", Records().Head(3).Flag(0), Other::kAbsent,
         RPC_E_INVALID_DATA},
        {"more named arguments than a call takes", Records().Head(0x40000000).Flag(0),
         Other::kAbsent, RPC_E_INVALID_DATA},
        {"more named arguments than arguments", Records().Head(1).U32(0xFFFFFFFD).Flag(0),
         Other::kAbsent, RPC_E_INVALID_DATA},
        {"half a VARTYPE", Records().Head().Flag(0).Raw("\x03", 1), Other::kAbsent,
         RPC_E_INVALID_DATA},
        {"an I4 cut short", Records().Head().Flag(0).Type(VT_I4).Raw(&one, 3), Other::kAbsent,
         RPC_E_INVALID_DATA},
        {"an R8 cut short", Records().Head().Flag(0).Type(VT_R8).Raw(&pi, 7), Other::kAbsent,
         RPC_E_INVALID_DATA},
        {"a string length cut short", Records().Head().Flag(0).Type(VT_BSTR).Raw(&one, 2),
         Other::kAbsent, RPC_E_INVALID_DATA},
        {"a string longer than its bytes",
         Records().Head().Flag(0).Type(VT_BSTR).U32(5).Raw(text, 8), Other::kAbsent,
         RPC_E_INVALID_DATA},
        {"a string of 2^32 - 2 units",
         Records().Head().Flag(0).Type(VT_BSTR).U32(0xFFFFFFFE).Raw(text, 8), Other::kAbsent,
         RPC_E_INVALID_DATA},
        {"an object with no list", Records().Head().Flag(0).Type(VT_DISPATCH), Other::kAbsent,
         RPC_E_INVALID_DATA},
        {"an object with no value in the list", Records().Head().Flag(1).Type(VT_DISPATCH),
         Other::kEmpty, RPC_E_INVALID_DATA},
        {"an object whose value is an I4", Records().Head().Flag(1).Type(VT_DISPATCH),
         Other::kDispatchAsI4, RPC_E_INVALID_DATA},
        {"a value in the list no record names", Records().Head().Flag(1).Type(VT_I4).Raw(&one, 4),
         Other::kI4, RPC_E_INVALID_DATA},
        {"a type that cannot cross", Records().Head().Flag(0).Type(0x0FFF), Other::kAbsent,
         RPC_E_INVALID_DATA},
        {"more arguments than a call takes", manyEmpty, Other::kAbsent, RPC_E_INVALID_DATA},
    };
    for (const auto& c : cases) {
        sd_bus_message* call = nullptr;
        ASSERT_GE(sd_bus_message_new_method_call(bus, &call, "org.standin.Com1", "/com",
                                                 "org.standin.Com1", "Invoke"),
                  0);
        std::unique_ptr<sd_bus_message, decltype(&sd_bus_message_unref)> callOwned(
            call, sd_bus_message_unref);
        // The first object the server exported.
        const std::uint64_t firstObject = 1;
        ASSERT_GE(sd_bus_message_append_basic(call, 't', &firstObject), 0);
        ASSERT_GE(
            sd_bus_message_append_array(call, 'y', c.records.bytes.data(), c.records.bytes.size()),
            0);
        if (c.other != Other::kAbsent) {
            ASSERT_GE(sd_bus_message_open_container(call, 'a', "(qv)"), 0);
            if (c.other != Other::kEmpty) {
                VARTYPE vt = c.other == Other::kI4 ? VT_I4 : VT_DISPATCH;
                ASSERT_GE(sd_bus_message_append(call, "(qv)", vt, "i", 7), 0);
            }
            ASSERT_GE(sd_bus_message_close_container(call), 0);
        }
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        ASSERT_GE(sd_bus_call(bus, call, 0, &error, &reply), 0) << c.what << ": " << error.message;
        std::unique_ptr<sd_bus_message, decltype(&sd_bus_message_unref)> replyOwned(
            reply, sd_bus_message_unref);
        HRESULT hr = E_FAIL;
        ASSERT_GE(sd_bus_message_read_basic(reply, 'i', &hr), 0) << c.what;
        EXPECT_EQ(hr, c.expected) << c.what;
        if (SUCCEEDED(c.expected)) {
            // The sum comes back as the first record of the reply, with no list after it.
            const void* data = nullptr;
            size_t size = 0;
            ASSERT_GE(sd_bus_message_read_array(reply, 'y', &data, &size), 0);
            Records sum = Records().Flag(0).Type(VT_I4).U32(3);
            EXPECT_EQ(std::string(static_cast<const char*>(data), size), sum.bytes);
        }
    }
    EXPECT_EQ(Call(echo.Get(), u"Add", {Variant(LONG{40}), Variant(LONG{2})}).get().lVal, 42);
}

// A peer that lays an Invoke's arguments out as one "(qv)" each (the layout before the
// records) hears that the signature is wrong rather than having its arguments misread.
TEST_F(RemoteTest, AnInvokeOfTheEarlierLayoutIsRefusedByItsSignature) {
    auto echo = CreateEcho();
    const std::string socket =
        "unix:path=" +
        (root_.path() / "com" / (std::to_string(Pid(echo.Get())) + ".sock")).string();
    sd_bus* bus = nullptr;
    ASSERT_GE(sd_bus_new(&bus), 0);
    std::unique_ptr<sd_bus, decltype(&sd_bus_flush_close_unref)> owned(bus,
                                                                       sd_bus_flush_close_unref);
    ASSERT_GE(sd_bus_set_address(bus, socket.c_str()), 0);
    ASSERT_GE(sd_bus_start(bus), 0);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    EXPECT_LT(
        sd_bus_call_method(bus, "org.standin.Com1", "/com", "org.standin.Com1", "Invoke", &error,
                           &reply, "tiuqba(qv)ai", std::uint64_t{1}, 12, 0,
                           std::uint16_t{DISPATCH_METHOD}, 1, 2, VT_I4, "i", 2, VT_I4, "i", 1, 0),
        0);
    EXPECT_STREQ(error.name, SD_BUS_ERROR_INVALID_ARGS);
    EXPECT_NE(std::string(error.message ? error.message : "")
                  .find("Invoke cannot take arguments of signature \"tiuqba(qv)ai\""),
              std::string::npos)
        << (error.message ? error.message : "");
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
}

TEST_F(RemoteTest, RunningObjectsAreFoundByClass) {
    IUnknown* none = nullptr;
    EXPECT_EQ(GetActiveObject(CLSID_Echo, nullptr, &none), MK_E_UNAVAILABLE);
    auto mine = MakeObject<LocalObject>();
    DWORD registration = 0;
    ASSERT_EQ(RegisterActiveObject(static_cast<IDispatch*>(mine.Get()), CLSID_Echo,
                                   ACTIVEOBJECT_STRONG, &registration),
              S_OK);
    ComPtr<IUnknown> found;
    EXPECT_EQ(GetActiveObject(CLSID_Echo, nullptr, found.Put()), S_OK);
    EXPECT_EQ(found.Get(), static_cast<IUnknown*>(static_cast<IDispatch*>(mine.Get())));
    EXPECT_EQ(RevokeActiveObject(registration, nullptr), S_OK);
    EXPECT_EQ(GetActiveObject(CLSID_Echo, nullptr, found.Put()), MK_E_UNAVAILABLE);
}

// Another process asks for the running object, and the object is revoked while the request
// waits in its owner's queue (a server that is ending): the request finds none. Handed the
// object, the client would call a server that is going away.
TEST_F(RemoteTest, ARunningObjectRevokedWhileARequestForItWaitsIsNotHandedOut) {
    auto mine = MakeObject<LocalObject>();
    DWORD registration = 0;
    ASSERT_EQ(RegisterActiveObject(static_cast<IDispatch*>(mine.Get()), CLSID_Echo,
                                   ACTIVEOBJECT_STRONG, &registration),
              S_OK);
    win::UniqueHandle queued(win::CreateEvent(win::TRUE, win::FALSE, nullptr));
    win::HANDLE queuedHandle = queued.get();
    ASSERT_EQ(CoSetCallNotifier([queuedHandle] { win::SetEvent(queuedHandle); }), S_OK);
    ChildProcess finder(LOCAL_SERVER, {"-FindActive"});
    // The request is queued for this apartment; a plain wait leaves it there until the
    // object is revoked.
    ASSERT_EQ(win::WaitForSingleObject(queuedHandle, 20000), win::WAIT_OBJECT_0);
    EXPECT_EQ(RevokeActiveObject(registration, nullptr), S_OK);
    CoRunPendingCalls();
    // The finder makes no further call into this apartment, whatever it got.
    EXPECT_EQ(finder.Wait(), 3);
    CoSetCallNotifier(nullptr);
}

// A process that listened in a platform root that is gone and registers a running object in
// another is found there: the note names a socket of the root it is in.
TEST_F(RemoteTest, ARunningObjectIsFoundAfterTheRootTheProcessFirstListenedInWent) {
    auto mine = MakeObject<LocalObject>();
    auto registerAndFind = [&] {
        DWORD registration = 0;
        ASSERT_EQ(RegisterActiveObject(static_cast<IDispatch*>(mine.Get()), CLSID_Echo,
                                       ACTIVEOBJECT_STRONG, &registration),
                  S_OK);
        ChildProcess finder(LOCAL_SERVER, {"-FindActive"});
        EXPECT_TRUE(ServeUntil([&] { return !ProcessRuns(finder.pid()); }));
        EXPECT_EQ(finder.Wait(), 0);  // found
        EXPECT_EQ(RevokeActiveObject(registration, nullptr), S_OK);
    };
    {
        testing_support::TempRoot first;
        registerAndFind();
    }
    registerAndFind();
}

// Several client threads of the MTA call the server at once.
TEST_F(RemoteTest, ManyClientThreadsShareAProxy) {
    auto echo = CreateEcho();  // the server runs
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            ComPtr<IDispatch> own = CreateEcho(CLSCTX_LOCAL_SERVER);
            for (LONG i = 0; i < 50; ++i) {
                std::vector<Variant> args{Variant(LONG{t}), Variant(i)};
                Variant sum;
                if (InvokeByName(own.Get(), u"Add", DISPATCH_METHOD, args, sum.ptr()) != S_OK ||
                    sum.get().lVal != t + i)
                    ++failures;
            }
            own.Reset();
            CoUninitialize();
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
}

// The resident memory of process `pid`, in kB (0 when it is gone).
long ResidentKb(long pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// A method call in little-endian D-Bus framing; `body` is what `signature` says, aligned as
// if it started at an offset of 8.
std::string MethodCall(std::uint32_t serial, const std::string& interface,
                       const std::string& member, const std::string& signature = "",
                       const std::string& body = "") {
    std::string out{'l', 1, 0, 1};
    auto pad = [&out](size_t to) { out.resize((out.size() + to - 1) / to * to, '\0'); };
    auto u32 = [&](std::uint32_t value) {
        pad(4);
        out.append(reinterpret_cast<const char*>(&value), sizeof value);
    };
    auto field = [&](char code, char type, const std::string& value) {
        pad(8);
        out += {code, 1, type, 0};
        if (type == 'g')
            out += static_cast<char>(value.size());
        else
            u32(static_cast<std::uint32_t>(value.size()));
        out += value;
        out += '\0';
    };
    u32(static_cast<std::uint32_t>(body.size()));
    u32(serial);
    u32(0);  // the length of the header fields, known below
    field(1, 'o', "/com");
    field(2, 's', interface);
    field(3, 's', member);
    if (!signature.empty()) field(8, 'g', signature);
    const auto fields = static_cast<std::uint32_t>(out.size() - 16);
    std::memcpy(&out[12], &fields, sizeof fields);
    pad(8);
    return out + body;
}

// Calls the server answers at once, with a reply of a couple of kB.
std::string IntrospectCall(std::uint32_t serial) {
    return MethodCall(serial, "org.freedesktop.DBus.Introspectable", "Introspect");
}

// Calls its apartment answers: QueryInterface(IDispatch) of the first object it exported.
std::string QueryInterfaceCall(std::uint32_t serial) {
    std::string body(8, '\0');
    body[0] = 1;  // "t": the object's number
    const std::uint32_t size = sizeof(GUID);
    body.append(reinterpret_cast<const char*>(&size), sizeof size);
    body.append(reinterpret_cast<const char*>(&IDispatch::kIid), sizeof(GUID));
    return MethodCall(serial, "org.standin.Com1", "QueryInterface", "tay", body);
}

// A peer on a plain socket: it writes calls and reads what comes back only when told to.
class RawPeer {
  public:
    struct Message {
        std::uint8_t type = 0;  // 2: a method return
        std::uint32_t replySerial = 0;
        std::string body;
    };

    explicit RawPeer(const std::string& path)
        : fd_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     Authenticate();
    }
    ~RawPeer() { Close(); }
    bool connected() const { return connected_; }
    void Close() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

    bool Write(const std::string& bytes) {
        for (size_t done = 0; done < bytes.size();) {
            ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    bool Read(Message* message) {
        std::string head(16, '\0');
        if (!ReadExactly(&head[0], head.size())) return false;
        std::uint32_t bodySize = 0, fieldsSize = 0;
        std::memcpy(&bodySize, &head[4], 4);
        std::memcpy(&fieldsSize, &head[12], 4);
        std::string fields((fieldsSize + 7) / 8 * 8, '\0');
        message->type = static_cast<std::uint8_t>(head[1]);
        message->body.assign(bodySize, '\0');
        if (!ReadExactly(fields.data(), fields.size()) ||
            !ReadExactly(message->body.data(), bodySize))
            return false;
        message->replySerial = ReplySerial(head + fields, 16 + fieldsSize);
        return true;
    }

  private:
    bool Authenticate() {
        std::string uid = std::to_string(geteuid()), hex;
        for (char c : uid)
            hex += "3" + std::string(1, c);  // the digits, as hex of ASCII
        if (!Write(std::string(1, '\0') + "AUTH EXTERNAL " + hex + "\r\n")) return false;
        std::string line;
        for (char c = 0; c != '\n';) {
            if (!ReadExactly(&c, 1)) return false;
            line += c;
        }
        return line.rfind("OK ", 0) == 0 && Write("BEGIN\r\n");
    }
    bool ReadExactly(char* data, size_t size) {
        for (size_t done = 0; done < size;) {
            ssize_t n = read(fd_, data + done, size - done);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // The REPLY_SERIAL header field (code 5, "u") of a message whose fields end at `end`.
    static std::uint32_t ReplySerial(const std::string& m, size_t end) {
        for (size_t at = 16; at + 4 <= end;) {
            at = (at + 7) / 8 * 8;
            const char code = m[at], type = m[at + 2];
            at += 4;
            if (type == 'g') {
                at += size_t{2} + static_cast<std::uint8_t>(m[at]);
                continue;
            }
            at = (at + 3) / 4 * 4;
            std::uint32_t value = 0;
            std::memcpy(&value, &m[at], 4);
            if (code == 5) return value;
            at += 4 + (type == 'u' ? 0 : value + 1);
        }
        return 0;
    }

    int fd_;
    bool connected_ = false;
};

// A peer that sends call after call and does not read the replies is no longer read once
// its backlog is large: the server's memory stays bounded and other clients are served
// meanwhile; when the peer reads at last, every reply is there, in order. The backlog is
// the replies waiting to be written or, while the server's apartment is busy, the calls
// waiting for it.
// GCC defines __SANITIZE_ADDRESS__; clang answers __has_feature.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define REMOTE_TEST_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(REMOTE_TEST_ADDRESS_SANITIZER)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

TEST_F(RemoteTest, APeerThatDoesNotReadItsRepliesIsHeldBackNotBuffered) {
    constexpr std::uint32_t kCalls = 200000;
    constexpr long kGrowthKb = 200 * 1024;  // well below what the calls or replies take
    const struct {
        const char* what;
        std::string (*call)(std::uint32_t serial);
        bool busy;  // the server's apartment runs a long call meanwhile
    } cases[] = {
        {"answered at once, large replies", IntrospectCall, false},
        {"answered by the server's apartment", QueryInterfaceCall, false},
        {"waiting for the server's busy apartment", QueryInterfaceCall, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto echo = CreateEcho();  // the server's first export: QueryInterfaceCall's object
        const LONG pid = Pid(echo.Get());
        auto heldBack = [&] {
            return Call(echo.Get(), u"HeldBackPeers", {}, DISPATCH_PROPERTYGET).get().lVal;
        };
        const long before = ResidentKb(pid);

        std::atomic<bool> busyDone{false};
        VARIANT_BOOL busySawHold = VARIANT_FALSE;
        std::thread busy;
        if (c.busy) {
            win::UniqueHandle started(win::CreateEvent(win::TRUE, win::FALSE, "EchoBusy"));
            busy = std::thread([&] {
                CoInitializeEx(nullptr, COINIT_MULTITHREADED);
                {
                    ComPtr<IDispatch> own = CreateEcho(CLSCTX_LOCAL_SERVER);
                    std::vector<Variant> args{Variant("EchoBusy")};
                    Variant seen;
                    if (InvokeByName(own.Get(), u"BusyUntilHeldBack", DISPATCH_METHOD, args,
                                     seen.ptr()) == S_OK)
                        busySawHold = seen.get().boolVal;
                }
                CoUninitialize();
                busyDone = true;
            });
            ASSERT_EQ(win::WaitForSingleObject(started.get(), 10000), win::WAIT_OBJECT_0);
        }

        RawPeer peer((root_.path() / "com" / (std::to_string(pid) + ".sock")).string());
        ASSERT_TRUE(peer.connected());
        std::atomic<bool> written{false};
        std::thread writer([&] {
            std::string batch;
            for (std::uint32_t serial = 1; serial <= kCalls; ++serial) {
                batch += c.call(serial);
                if (batch.size() < 65536 && serial < kCalls) continue;
                if (!peer.Write(batch)) return;
                batch.clear();
            }
            written = true;
        });
        // The server stops reading the peer, or (without a bound) takes every call; a busy
        // apartment answers nothing until then.
        if (c.busy) {
            EXPECT_TRUE(ServeUntil([&] { return busyDone.load(); }, std::chrono::seconds(60)));
            EXPECT_EQ(busySawHold, VARIANT_TRUE);
        } else {
            EXPECT_TRUE(
                ServeUntil([&] { return written || heldBack() > 0; }, std::chrono::seconds(60)));
        }
        EXPECT_LT(ResidentKb(pid) - before, kGrowthKb);
        EXPECT_EQ(Call(echo.Get(), u"Add", {Variant(LONG{2}), Variant(LONG{3})}).get().lVal, 5);

        std::uint32_t inOrder = 0;
        RawPeer::Message reply;
        while (inOrder < kCalls && peer.Read(&reply) && reply.type == 2 &&
               reply.replySerial == inOrder + 1)
            ++inOrder;
        EXPECT_EQ(inOrder, kCalls)
            << "type " << int{reply.type} << ", serial " << reply.replySerial;
        HRESULT last = E_FAIL;
        if (c.call == QueryInterfaceCall) std::memcpy(&last, reply.body.data(), sizeof last);
        EXPECT_TRUE(c.call != QueryInterfaceCall || last == S_OK) << std::hex << last;
        writer.join();
        if (busy.joinable()) busy.join();
        EXPECT_TRUE(written);

        // Once the server notices the peer went, what it took is given back.
        peer.Close();
        EXPECT_TRUE(ServeUntil([&] { return heldBack() == 0; }));
        // AddressSanitizer keeps freed memory in its quarantine (256 MB) by design.
        if (!kAddressSanitizer) {
            EXPECT_TRUE(ServeUntil([&] { return ResidentKb(pid) - before < kGrowthKb / 4; }))
                << ResidentKb(pid) - before << " kB more than before";
        }
        // The next case starts a server of its own (its first export is the new object).
        echo.Reset();
        EXPECT_TRUE(ServeUntil([&] { return !ProcessRuns(pid); }));
    }
}

}  // namespace

// A client that lets go of everything while its threads still finish calls, and then
// stays alive and quiet: the server must learn of every release and end.
TEST_F(RemoteTest, ReleasesOfALiveClientReachTheServer) {
    for (int round = 0; round < 20; ++round) {
        auto echo = CreateEcho(CLSCTX_LOCAL_SERVER);
        LONG pid = Pid(echo.Get());
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; ++t) {
            threads.emplace_back([round, t] {
                CoInitializeEx(nullptr, COINIT_MULTITHREADED);
                ComPtr<IDispatch> own = CreateEcho(CLSCTX_LOCAL_SERVER);
                for (LONG i = 0; i < 20; ++i) {
                    // Objects the server keeps and hands back: proxies come and go.
                    ComPtr<IDispatch> other = CreateEcho(CLSCTX_LOCAL_SERVER);
                    Call(own.Get(), u"Keep", {Variant(other.Get())});
                    other.Reset();
                    Call(own.Get(), u"Add", {Variant(LONG{round}), Variant(LONG{t})});
                }
                own.Reset();
                CoUninitialize();
            });
        }
        echo.Reset();
        for (auto& thread : threads)
            thread.join();
        ASSERT_TRUE(ServeUntil([&] { return !ProcessRuns(pid); })) << "round " << round;
    }
}
