// comcall: calls an automation object from the command line. It creates the object by ProgID
// (through the registry, in-process or as a local server, as CoCreateInstance finds it) and
// runs statements on it through IDispatch, printing each result.
#include <cstdio>
#include <string>
#include <vector>

#include "com/activation.h"
#include "com/apartment.h"
#include "com/dispatch.h"
#include "com/errorinfo.h"
#include "com/safearray.h"
#include "script.h"

namespace {

using com::ComPtr;
using com::FAILED;
using com::HRESULT;
using com::IDispatch;
using com::SUCCEEDED;
using com::Variant;
using comcall::Argument;
using comcall::Segment;
using comcall::Statement;

// Printed to stdout with exit 0 for --help or -h, and to stderr with exit 2 when the ProgID or the
// statements are missing.
constexpr const char* kUsage =
    "Usage: comcall PROGID STATEMENT [; STATEMENT]...\n"
    "\n"
    "Creates the object PROGID names and runs the statements on it in order, printing the\n"
    "result of each (nothing for members without one). A statement is a member path with\n"
    "arguments, or an assignment to a property:\n"
    "\n"
    "  comcall Redemption.RDOSession 'Logon ; GetDefaultFolder(9).Items.Count'\n"
    "  comcall Redemption.RDOSession 'Logon; GetDefaultFolder(9).Items.Item(1).Subject = \"Hi\"'\n"
    "\n"
    "Arguments: numbers (decimal or 0x hex), \"strings\", true, false, nothing, a left-out\n"
    "argument (f(, 2)), or a member path of the created object (MoveTo(GetDefaultFolder(3))).\n"
    "A collection (an object with Count and Item) prints its items one a line; an object\n"
    "prints its Name (or Subject).\n"
    "Exit codes: 0 success, 1 a call failed, 2 bad arguments.\n";

// The HRESULT's bits are printed as unsigned, as 0x and eight uppercase hex digits, so failure
// codes do not show as negative numbers; e.g. -1 prints 0xFFFFFFFF. The eleven characters fit the
// buffer.
std::string HexCode(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
}

// What failed, with the object's own description when it gave one.
struct Failure {
    HRESULT hr = com::S_OK;
    std::string description;
};

// The description comes from the EXCEPINFO that Invoke filled when it has one, else from the
// thread's error object. GetErrorInfo must return exactly S_OK, since S_FALSE means there is no
// error object. With neither source, description stays empty and only the code is reported.
Failure Describe(HRESULT hr, const com::EXCEPINFO& exception) {
    Failure failure{hr, {}};
    if (exception.bstrDescription) {
        failure.description = com::Utf16ToUtf8(com::BstrView(exception.bstrDescription));
    } else {
        ComPtr<com::IErrorInfo> info;
        com::Bstr text;
        if (com::GetErrorInfo(0, info.Put()) == com::S_OK &&
            SUCCEEDED(info->GetDescription(text.Put())))
            failure.description = text.utf8();
    }
    return failure;
}

// Frees the three strings Invoke may have allocated and zeroes the structure; Call runs it after
// every invoke, whether it failed or not.
void ClearException(com::EXCEPINFO* exception) {
    com::SysFreeString(exception->bstrSource);
    com::SysFreeString(exception->bstrDescription);
    com::SysFreeString(exception->bstrHelpFile);
    *exception = com::EXCEPINFO{};
}

// Runs parsed statements against one created object. Every path, including one given as an
// argument, starts at root_. So in MoveTo(GetDefaultFolder(3)) the inner path is read from the
// created object, not from the owner of MoveTo.
class Runner {
  public:
    explicit Runner(ComPtr<IDispatch> root) : root_(std::move(root)) {}

    // Runs one statement; its result (VT_EMPTY for none) in `result`.
    HRESULT Run(const Statement& statement, Variant* result, Failure* failure) {
        const std::vector<Segment>& path = statement.path;
        // For an assignment: find the owner of the last segment, then that segment's own
        // arguments, then the value, stopping at the first failure. The value goes last in args,
        // after any index arguments. For Items.Item(1).Subject = "Hi", the owner is Items.Item(1)
        // and args holds only "Hi".
        if (!statement.assigned) return Evaluate(path, result, failure);
        ComPtr<IDispatch> owner;
        HRESULT hr = Owner(path, &owner, failure);
        std::vector<Variant> args;
        if (SUCCEEDED(hr)) hr = Arguments(path.back().arguments, &args, failure);
        Variant value;
        if (SUCCEEDED(hr)) hr = Load(*statement.assigned, &value, failure);
        if (FAILED(hr)) return hr;
        args.push_back(std::move(value));
        return Call(owner.Get(), path.back().name, com::DISPATCH_PROPERTYPUT, args, result,
                    failure);
    }

  private:
    HRESULT Call(IDispatch* object, const std::string& name, com::WORD flags,
                 std::vector<Variant>& args, Variant* result, Failure* failure) {
        com::EXCEPINFO exception{};
        HRESULT hr = com::InvokeByName(object, com::Utf8ToUtf16(name), flags, args, result->Put(),
                                       &exception);
        // On failure the member name leads the message, e.g. "Count: <description>", or just
        // "Count" when there is no description.
        if (FAILED(hr)) {
            *failure = Describe(hr, exception);
            failure->description =
                name + (failure->description.empty() ? "" : ": ") + failure->description;
        }
        ClearException(&exception);
        return hr;
    }
    // The object that the last segment of `path` is a member of.
    HRESULT Owner(const std::vector<Segment>& path, ComPtr<IDispatch>* owner, Failure* failure) {
        if (path.size() == 1) {
            *owner = root_;
            return com::S_OK;
        }
        Variant value;
        // Evaluates every segment but the last; for A.B.C that invokes A, then B on its result. A
        // result that is not a non-null object fails with DISP_E_TYPEMISMATCH naming B.
        HRESULT hr = Evaluate({path.begin(), path.end() - 1}, &value, failure);
        if (FAILED(hr)) return hr;
        if (value.type() != com::VT_DISPATCH || value.get().pdispVal == nullptr) {
            *failure = {com::DISP_E_TYPEMISMATCH, path[path.size() - 2].name + " is not an object"};
            return failure->hr;
        }
        *owner = value.get().pdispVal;
        return com::S_OK;
    }
    HRESULT Evaluate(const std::vector<Segment>& path, Variant* result, Failure* failure) {
        ComPtr<IDispatch> owner;
        HRESULT hr = Owner(path, &owner, failure);
        std::vector<Variant> args;
        if (SUCCEEDED(hr)) hr = Arguments(path.back().arguments, &args, failure);
        if (FAILED(hr)) return hr;
        // Methods and property reads look the same in a statement, so both flags are passed and
        // the object decides.
        return Call(owner.Get(), path.back().name, com::DISPATCH_METHOD | com::DISPATCH_PROPERTYGET,
                    args, result, failure);
    }
    HRESULT Arguments(const std::vector<Argument>& written, std::vector<Variant>* args,
                      Failure* failure) {
        // Arguments load in written order, and path arguments are evaluated now, before the call.
        // At the first failure, the partly filled args is left to the caller, which drops it.
        for (const Argument& argument : written) {
            Variant value;
            HRESULT hr = Load(argument, &value, failure);
            if (FAILED(hr)) return hr;
            args->push_back(std::move(value));
        }
        return com::S_OK;
    }
    HRESULT Load(const Argument& argument, Variant* value, Failure* failure) {
        switch (argument.kind) {
            case Argument::Kind::kValue:
                *value = argument.value;
                return com::S_OK;
            case Argument::Kind::kMissing:
                *value = Variant::Missing();
                return com::S_OK;
            case Argument::Kind::kPath:
                return Evaluate(argument.path, value, failure);
        }
        return com::E_UNEXPECTED;
    }

    ComPtr<IDispatch> root_;
};

// Declared ahead because Get, ObjectText and ArrayText format values through it, while it formats
// objects and arrays through them.
std::string Text(const Variant& value);

// Reads a property with no arguments. The raw value stays in result, and its text is returned, or
// empty text if the read fails.
std::string Get(IDispatch* object, const char16_t* name, Variant* result) {
    std::vector<Variant> none;
    HRESULT hr = com::InvokeByName(object, name, com::DISPATCH_PROPERTYGET, none, result->Put());
    return SUCCEEDED(hr) ? Text(*result) : "";
}

// An object as one line: its Name, else its Subject, else "(object)".
std::string ObjectText(IDispatch* object) {
    // A null object prints as Nothing, matching the script's nothing literal.
    if (object == nullptr) return "Nothing";
    Variant value;
    for (const char16_t* name : {u"Name", u"Subject"}) {
        std::vector<Variant> none;
        if (SUCCEEDED(
                com::InvokeByName(object, name, com::DISPATCH_PROPERTYGET, none, value.Put())))
            return Text(value);
    }
    return "(object)";
}

std::string ArrayText(const Variant& value) {
    com::SAFEARRAY* array = value.get().parray;
    // Only dimension 1 is read; the defaults low 0 and high -1 make both loops run zero times if
    // the bounds cannot be read.
    com::LONG low = 0, high = -1;
    com::SafeArrayGetLBound(array, 1, &low);
    com::SafeArrayGetUBound(array, 1, &high);
    std::string text;
    // Byte arrays print as one run of hex pairs without braces: bytes 1 and 255 give "01FF".
    if (value.type() == (com::VT_ARRAY | com::VT_UI1)) {
        void* data = nullptr;
        if (FAILED(com::SafeArrayAccessData(array, &data))) return "{}";
        const auto* bytes = static_cast<const unsigned char*>(data);
        for (com::LONG i = 0; i <= high - low; ++i) {
            char pair[3];
            std::snprintf(pair, sizeof pair, "%02X", bytes[i]);
            text += pair;
        }
        com::SafeArrayUnaccessData(array);
        return text;
    }
    for (com::LONG i = low; i <= high; ++i) {
        Variant element;
        if (value.type() == (com::VT_ARRAY | com::VT_VARIANT))
            com::SafeArrayGetElement(array, &i, element.Put());
        text += (i == low ? "" : ", ") + Text(element);
    }
    return "{" + text + "}";
}

std::string Text(const Variant& value) {
    if (value.type() == com::VT_DISPATCH) return ObjectText(value.get().pdispVal);
    // The array test checks a flag bit, so any VT_ARRAY combination goes to ArrayText. VT_EMPTY
    // and VT_NULL are named here because they have no text of their own.
    if (value.type() & com::VT_ARRAY) return ArrayText(value);
    if (value.type() == com::VT_EMPTY) return "Empty";
    if (value.type() == com::VT_NULL) return "Null";
    Variant text;
    // Everything else is converted to a BSTR; VARIANT_ALPHABOOL makes booleans read True and False
    // instead of numbers. A type that cannot convert prints its numeric VARTYPE.
    if (FAILED(
            com::VariantChangeType(text.ptr(), &value.get(), com::VARIANT_ALPHABOOL, com::VT_BSTR)))
        return "(value of type " + std::to_string(value.type()) + ")";
    return com::Utf16ToUtf8(com::BstrView(text.get().bstrVal));
}

// A result as it is printed: a collection one item a line, other values on one line.
void Print(const Variant& result) {
    // Members without a result print nothing at all.
    if (result.type() == com::VT_EMPTY) return;
    IDispatch* object = result.type() == com::VT_DISPATCH ? result.get().pdispVal : nullptr;
    Variant count;
    // An object counts as a collection only if Count reads as a VT_I4; otherwise it prints on one
    // line. Items are fetched by 1-based index: Count 2 prints "2 item(s)", then lines "1: ..."
    // and "2: ...". An item that fails shows its HRESULT in hex.
    if (object && !Get(object, u"Count", &count).empty() && count.type() == com::VT_I4) {
        std::printf("%d item(s)\n", count.get().lVal);
        for (com::LONG i = 1; i <= count.get().lVal; ++i) {
            std::vector<Variant> index{Variant(i)};
            Variant item;
            HRESULT hr =
                com::InvokeByName(object, u"Item", com::DISPATCH_METHOD | com::DISPATCH_PROPERTYGET,
                                  index, item.Put());
            std::printf("  %d: %s\n", i, SUCCEEDED(hr) ? Text(item).c_str() : HexCode(hr).c_str());
        }
        return;
    }
    std::printf("%s\n", Text(result).c_str());
}

int RunAll(const std::string& progId, const std::vector<Statement>& statements) {
    com::CLSID clsid;
    ComPtr<IDispatch> object;
    std::u16string wide = com::Utf8ToUtf16(progId);
    HRESULT hr = com::CLSIDFromProgID(wide.c_str(), &clsid);
    if (SUCCEEDED(hr))
        hr = com::CoCreateInstance(clsid, nullptr, com::CLSCTX_ALL, IDispatch::kIid,
                                   object.PutVoid());
    // A failure in either step, the lookup or the creation, gets the same message and exit code 1.
    if (FAILED(hr)) {
        std::fprintf(stderr, "comcall: %s could not be created (%s)\n", progId.c_str(),
                     HexCode(hr).c_str());
        return 1;
    }
    // All statements share this object, so state left by one (a logon, say) holds for the next.
    // The first failure ends the run with exit 1, after earlier results were already printed.
    Runner runner(object);
    for (const Statement& statement : statements) {
        Variant result;
        Failure failure;
        hr = runner.Run(statement, &result, &failure);
        if (FAILED(hr)) {
            std::fprintf(stderr, "comcall: %s: %s (%s)\n", statement.text.c_str(),
                         failure.description.empty() ? "failed" : failure.description.c_str(),
                         HexCode(failure.hr).c_str());
            return 1;
        }
        Print(result);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (args.size() < 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    std::string script;
    // Everything after the ProgID is joined with single spaces, so a script split by the shell, or
    // quoted as one word, reads the same.
    for (size_t i = 1; i < args.size(); ++i)
        script += (i > 1 ? " " : "") + args[i];
    std::vector<Statement> statements;
    std::string error;
    // The script is parsed before COM starts, so a syntax error exits 2 without creating the
    // object.
    if (!comcall::ParseScript(script, &statements, &error)) {
        std::fprintf(stderr, "comcall: %s\n", error.c_str());
        return 2;
    }
    // A single-threaded apartment is entered for the whole run; RunAll's interface pointers are
    // released when it returns, before CoUninitialize.
    if (FAILED(com::CoInitializeEx(nullptr, com::COINIT_APARTMENTTHREADED))) return 1;
    int code = RunAll(args[0], statements);
    com::CoUninitialize();
    return code;
}
