// korrelctl: a command-line client of the sharing library. It creates the library by ProgID
// through the registry, as every client does, and answers the library's callbacks itself.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "admin_commands.h"
#include "com/activation.h"
#include "com/apartment.h"
#include "console_client.h"
#include "db/oledb.h"
#include "receive_commands.h"
#include "resend_commands.h"

namespace {

using com::ComPtr;
using com::HRESULT;
using korrel3::ILibrary;
using korrel3::ISession2;

constexpr const char* kUsage =
    "Usage: korrelctl [options] COMMAND [ARGS]\n"
    "\n"
    "Commands:\n"
    "  register | unregister     register (unregister) the library's classes and type library\n"
    "  typelib                   print the type library as IDL\n"
    "  logon                     log on, print the session's database path and options, log off\n"
    "  call TARGET MEMBER [ARG...]\n"
    "                            call a member by name through IDispatch and print the result;\n"
    "                            TARGET is a ProgID, \"library\" or \"session\" (logs on first)\n"
    "\n"
    "Administration (each command is one session: folders it names are registered first):\n"
    "  folders add|list FOLDER...     register folders and list them [--id ID for the first];\n"
    "                                 list without FOLDER: every folder of the profile\n"
    "  folders find FOLDER... --id ID | --entry HEX\n"
    "  folders remove FOLDER          register, then remove again\n"
    "  folders send FOLDER [--id ID] [--to RECIPIENTS]\n"
    "                                 pack the folder's description into a package file\n"
    "  packages list                  the package files (recipients, path, locked, on disk)\n"
    "  packages add RECIPIENTS        a new package file; prints its path\n"
    "  packages remove|lock|unlock RECIPIENTS|N\n"
    "                                 forget one (the file stays), or set its taken flag\n"
    "  packages show RECIPIENTS|N|FILE\n"
    "                                 the folders and items a package file holds\n"
    "  item import ID ENTRYID STOREID | item get --id ID | --entry HEX | item delete ID\n"
    "  item send --id ID | --entry HEX --to RECIPIENTS\n"
    "                                 pack the item into the package file of the recipients\n"
    "  item display FOLDER --id ID | --entry HEX\n"
    "                                 open the item in desk's editor (desk starts if need be)\n"
    "  item submit FOLDER --file MSG [--id ID | --entry HEX]\n"
    "                                 write a .msg file into the folder as that item (a new\n"
    "                                 item when the library has no record of it)\n"
    "  item submit FOLDER --id ID | --entry HEX --delete\n"
    "                                 delete the item's message and record\n"
    "  packages take --to DIR         move every package file into DIR and forget it there\n"
    "  packages failed                the package files put aside because not all of them\n"
    "                                 could be applied (name, size, time)\n"
    "  send FOLDER --to RECIPIENTS    pack every item of the folder for the recipients\n"
    "  poll FOLDER [--to RECIPIENTS]  report the items changed since the last scan (packed\n"
    "                                 for the recipients with --to); both wait for the job\n"
    "                                 and show its progress on a terminal (^C cancels)\n"
    "  cancel                         cancel resend jobs and forget their records\n"
    "  share FOLDER [--id ID] --to RECIPIENTS\n"
    "                                 share the folder: its description and every item into\n"
    "                                 the recipients' package file (ID: the one the others\n"
    "                                 register their copy under; default derived as for send)\n"
    "  receive FILE [--folder FOLDER --id ID]\n"
    "                                 apply a package file from another mailbox: its items\n"
    "                                 go into FOLDER, registered under the shared folder's ID;\n"
    "                                 prints one line per folder and item received, waits\n"
    "                                 for the job (the file is then gone, or put aside);\n"
    "                                 an item older than the local copy, or written before\n"
    "                                 this mailbox deleted it, is declined and listed with\n"
    "                                 the reason (packages may come late or twice)\n"
    "  resume [--folder FOLDER --id ID]\n"
    "                                 apply what interrupted receives left unfinished (the\n"
    "                                 same items are declined)\n"
    "  watch FOLDER...                register the folders and print one line per callback\n"
    "                                 (event, item ID, entry, subject) until interrupted\n"
    "  lock|unlock|locked ENTRYID STOREID [--keep]\n"
    "                                 item locks (in memory: they last this one session)\n"
    "A FOLDER is a path \"\\\\Mailbox - Ann\\Calendar\" or --entry HEX --store HEX.\n"
    "\n"
    "Options:\n"
    "  --db PATH          the library database the client names at logon (korrel.mdb;\n"
    "                     make one with \"jetdb create-library PATH\")\n"
    "  --product CODE     the client's product code (settings key), default \"korrelctl\";\n"
    "                     its setting DeletedItemDays (default 60) says how long the library\n"
    "                     remembers the items this mailbox deleted\n"
    "  --ignore           answer TRUE to every callback's ignoreEvent (nothing is packed)\n"
    "  --no-ignore        answer FALSE (the default: changes are packed for the folder)\n"
    "  --put              call: set the property MEMBER to the one ARG\n"
    "  --library PATH     register/unregister: the library file (default: the built one)\n"
    "  --json             listings as a JSON array\n"
    "  --verbose, -v      send, share: a line per item the library hands back\n"
    "                     (onItemResend), besides the progress\n"
    "  --id ID, --entry HEX, --store HEX, --to RECIPIENTS, --keep, --file MSG, --delete,\n"
    "  --folder FOLDER    see the commands\n"
    "  --help             this text\n"
    "\n"
    "Logging on needs a default MAPI profile (\"store demo\" makes one with sample stores,\n"
    "\"store profile create NAME\" an empty one) and a library database.\n"
    "Arguments of call: a decimal number is a 32-bit integer, true/false a boolean,\n"
    "anything else a string (prefix \"s:\" to force a string).\n"
    "Exit codes: 0 success, 1 a failure (a call failed, or a wait was interrupted), 2 bad\n"
    "arguments, 3 receive/resume: a package file was put aside (not all of it could be applied).\n";

struct Command {
    std::string name;
    std::vector<std::string> args;
    std::string library = KORREL_LIBRARY;
    bool put = false;
    bool ignoreGiven = false;  // --ignore or --no-ignore on the command line
    korrelctl::ClientSettings client;
    korrelctl::AdminOptions admin;
};

std::string HexCode(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
}

int Fail(const std::string& what, HRESULT hr, const com::EXCEPINFO* exception = nullptr) {
    std::fprintf(stderr, "korrelctl: %s failed: %s", what.c_str(), HexCode(hr).c_str());
    ComPtr<com::IErrorInfo> info;
    com::Bstr description, source;
    if (exception && exception->bstrDescription) {
        description = com::Bstr(com::BstrView(exception->bstrDescription));
        source = com::Bstr(com::BstrView(exception->bstrSource));
    } else if (com::GetErrorInfo(0, info.Put()) == com::S_OK) {
        info->GetDescription(description.Put());
        info->GetSource(source.Put());
    }
    if (!description.is_null())
        std::fprintf(stderr, " (%s: %s)", source.utf8().c_str(), description.utf8().c_str());
    std::fputc('\n', stderr);
    return 1;
}

std::string VariantText(const com::VARIANT& value) {
    switch (value.vt) {
        case com::VT_EMPTY:
            return "(empty)";
        case com::VT_NULL:
            return "(null)";
        case com::VT_DISPATCH:
        case com::VT_UNKNOWN:
            return value.punkVal ? "(object)" : "(nothing)";
        case com::VT_BOOL:
            return value.boolVal ? "TRUE" : "FALSE";
        case com::VT_ERROR:
            return "(error " + HexCode(value.scode) + ")";
        case com::VT_ARRAY | com::VT_UI1:
            return "(" + std::to_string(value.parray ? value.parray->rgsabound[0].cElements : 0) +
                   " bytes)";
        default:
            break;
    }
    com::Variant text;
    if (com::FAILED(com::VariantChangeType(text.ptr(), &value, 0, com::VT_BSTR)))
        return "(value of type " + std::to_string(value.vt) + ")";
    return com::Utf16ToUtf8(com::BstrView(text.get().bstrVal));
}

com::Variant ArgumentValue(const std::string& text) {
    if (text.rfind("s:", 0) == 0) return com::Variant(text.substr(2).c_str());
    if (text == "true" || text == "false") return com::Variant(text == "true");
    char* end = nullptr;
    long number = std::strtol(text.c_str(), &end, 10);
    if (!text.empty() && *end == '\0') return com::Variant(static_cast<com::LONG>(number));
    return com::Variant(text.c_str());
}

int RunRegistration(const Command& command) {
    void* handle = dlopen(command.library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "korrelctl: cannot load %s: %s\n", command.library.c_str(), dlerror());
        return 1;
    }
    const char* entry = command.name == "register" ? "DllRegisterServer" : "DllUnregisterServer";
    auto function = reinterpret_cast<com::DllRegisterServerFn>(dlsym(handle, entry));
    HRESULT hr = function ? function() : com::CO_E_ERRORINDLL;
    dlclose(handle);
    if (com::FAILED(hr)) return Fail(entry, hr);
    std::printf("%s succeeded: %s\n", entry, command.library.c_str());
    return 0;
}

HRESULT CreateLibrary(ComPtr<ILibrary>* library) {
    com::CLSID clsid;
    HRESULT hr = com::CLSIDFromProgID(u"korrel3.Library", &clsid);
    if (com::FAILED(hr)) return hr;
    return com::CoCreateInstance(clsid, nullptr, com::CLSCTX_INPROC_SERVER, ILibrary::kIid,
                                 library->PutVoid());
}

// Whether `path` is a library database; otherwise what is wrong with it, in words.
bool IsLibraryDatabase(const std::string& path, std::string* problem) {
    const std::string make = "; make one with \"jetdb create-library " + path + "\"";
    const std::string makeNew =
        "; name another file, or make a new library database with "
        "\"jetdb create-library NEW.mdb\"";
    std::error_code error;
    if (path.empty()) {
        *problem =
            "name the library database with --db PATH (make one with \"jetdb "
            "create-library korrel.mdb\")";
        return false;
    }
    if (!std::filesystem::exists(path, error)) {
        *problem = "the library database " + path + " does not exist" + make;
        return false;
    }
    if (std::filesystem::is_directory(path, error)) {
        *problem = path + " is a folder, not a library database";
        return false;
    }
    char header[16] = {};
    std::ifstream in(path, std::ios::binary);
    in.read(header, sizeof header);
    if (in.gcount() < static_cast<std::streamsize>(sizeof header) ||
        std::string(header, sizeof header) != std::string("SQLite format 3\0", 16)) {
        *problem =
            path + " is not a database file (" +
            (std::filesystem::file_size(path, error) == 0 ? "it is empty" : "unknown content") +
            "), so not a library database" + makeNew;
        return false;
    }
    std::shared_ptr<db::oledb::DataSource> source;
    std::unique_ptr<db::oledb::Session> session;
    std::string description;
    HRESULT hr = db::oledb::DataSource::Open(
        "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=\"" + path + "\"", &source, &description);
    if (com::SUCCEEDED(hr)) hr = source->OpenSession(&session);
    if (com::FAILED(hr)) {
        *problem =
            path + " does not open as a database" + (description.empty() ? "" : ": " + description);
        return false;
    }
    for (const char* table :
         {"tblItem", "tblStorageFiles", "tblUnfinishedReceiveJob", "tblUnfinishedResendJob"}) {
        std::unique_ptr<db::oledb::Command> select;
        std::unique_ptr<db::oledb::Rowset> rows;
        long ignored = 0;
        hr = session->Prepare(std::string("SELECT * FROM ") + table, &select);
        if (com::SUCCEEDED(hr)) hr = select->Execute(&ignored, &rows);
        if (com::FAILED(hr)) {
            *problem = path + " is a database but not a library database (it has no table " +
                       table + ")" + makeNew;
            return false;
        }
    }
    return true;
}

// Creates the library and logs on with a console client.
int LogOn(const Command& command, ComPtr<ILibrary>* library, ComPtr<ISession2>* session) {
    std::string problem;
    if (!IsLibraryDatabase(command.client.databasePath, &problem))
        return korrelctl::BadArguments(problem);
    HRESULT hr = CreateLibrary(library);
    if (com::FAILED(hr)) return Fail("creating korrel3.Library (run \"korrelctl register\")", hr);
    auto client = com::MakeObject<korrelctl::ConsoleClient>(command.client);
    hr = (*library)->Logon(client.Get(), session->Put());
    constexpr HRESULT kLogonFailed = static_cast<HRESULT>(0x80040111);
    constexpr HRESULT kNotFound = static_cast<HRESULT>(0x8004010F);
    if (hr == kLogonFailed || hr == kNotFound) {
        std::fprintf(stderr,
                     "korrelctl: Logon failed (0x%08X): there is no default MAPI profile to log on "
                     "to; create one with \"store demo\" (sample stores) or \"store profile "
                     "create NAME\" and \"store profile default NAME\"\n",
                     static_cast<unsigned>(hr));
        return 1;
    }
    return com::FAILED(hr) ? Fail("Logon", hr) : 0;
}

void PrintOptions(korrel3::IOptions* options) {
    com::LONG count = 0;
    options->get_Count(&count);
    for (com::LONG i = 1; i <= count; ++i) {
        com::Variant item;
        options->get_Item(com::Variant(i).get(), item.Put());
        auto option = com::QueryTo<korrel3::IOption>(item.get().punkVal);
        if (!option) continue;
        com::Bstr name;
        com::Variant value;
        option->get_Name(name.Put());
        option->get_Value(value.Put());
        std::printf("option %s = %s\n", name.utf8().c_str(), VariantText(value.get()).c_str());
    }
}

int RunLogon(const Command& command) {
    ComPtr<ILibrary> library;
    ComPtr<ISession2> session;
    if (int code = LogOn(command, &library, &session)) return code;
    com::Bstr path;
    session->get_DBPath(path.Put());
    std::printf("DBPath %s\n", path.utf8().c_str());
    ComPtr<korrel3::IOptions> options;
    HRESULT hr = session->get_Options(options.Put());
    if (com::FAILED(hr)) return Fail("Options", hr);
    PrintOptions(options.Get());
    return 0;
}

int RunCall(const Command& command) {
    if (command.args.size() < 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const std::string& target = command.args[0];
    ComPtr<ILibrary> library;
    ComPtr<ISession2> session;
    ComPtr<com::IDispatch> object;
    HRESULT hr = com::S_OK;
    if (target == "session") {
        if (int code = LogOn(command, &library, &session)) return code;
        object = session;
    } else if (target == "library") {
        hr = CreateLibrary(&library);
        object = library;
    } else {
        com::CLSID clsid;
        hr = com::CLSIDFromString(com::Utf8ToUtf16(target).c_str(), &clsid);
        if (com::SUCCEEDED(hr))
            hr = com::CoCreateInstance(clsid, nullptr, com::CLSCTX_INPROC_SERVER,
                                       com::IDispatch::kIid, object.PutVoid());
    }
    if (com::FAILED(hr)) return Fail("creating " + target, hr);
    std::vector<com::Variant> args;
    for (size_t i = 2; i < command.args.size(); ++i)
        args.push_back(ArgumentValue(command.args[i]));
    com::WORD flags =
        command.put ? com::DISPATCH_PROPERTYPUT : com::DISPATCH_METHOD | com::DISPATCH_PROPERTYGET;
    com::Variant result;
    com::EXCEPINFO exception{};
    hr = com::InvokeByName(object.Get(), com::Utf8ToUtf16(command.args[1]), flags, args,
                           result.Put(), &exception);
    int code = com::FAILED(hr) ? Fail(command.args[1], hr, &exception) : 0;
    com::SysFreeString(exception.bstrSource);
    com::SysFreeString(exception.bstrDescription);
    com::SysFreeString(exception.bstrHelpFile);
    if (code == 0 && !command.put) std::printf("%s\n", VariantText(result.get()).c_str());
    return code;
}

int Run(const Command& command) {
    if (command.name == "register" || command.name == "unregister") return RunRegistration(command);
    if (command.name == "typelib") {
        std::fputs(korrel3::typelib::ToIdl(korrel3::typelib::TypeLibrary()).c_str(), stdout);
        return 0;
    }
    if (command.name == "logon") return RunLogon(command);
    if (korrelctl::IsAdminCommand(command.name)) {
        ComPtr<ILibrary> library;
        ComPtr<ISession2> session;
        if (int code = LogOn(command, &library, &session)) return code;
        return korrelctl::RunAdminCommand(session.Get(), command.name, command.args, command.admin);
    }
    if (korrelctl::IsResendCommand(command.name)) {
        ComPtr<ILibrary> library;
        ComPtr<ISession2> session;
        if (int code = LogOn(command, &library, &session)) return code;
        return korrelctl::RunResendCommand(session.Get(), command.name, command.args,
                                           command.admin);
    }
    if (korrelctl::IsReceiveCommand(command.name)) {
        korrelctl::ReceiveReport report;  // outlives the session and its jobs' callbacks
        Command receiving = command;
        receiving.client.receive = &report;
        ComPtr<ILibrary> library;
        ComPtr<ISession2> session;
        if (int code = LogOn(receiving, &library, &session)) return code;
        return korrelctl::RunReceiveCommand(session.Get(), report, command.name, command.args,
                                            command.admin);
    }
    if (command.name == "call") return RunCall(command);
    std::fprintf(stderr, "korrelctl: unknown command \"%s\" (see --help)\n", command.name.c_str());
    return 2;
}

// Options may stand anywhere; the first other word is the command.
bool Parse(int argc, char** argv, Command* command) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&](std::string* into) {
            if (i + 1 >= argc) return false;
            *into = argv[++i];
            return true;
        };
        bool ok = true;
        if (arg == "--db")
            ok = value(&command->client.databasePath);
        else if (arg == "--product")
            ok = value(&command->client.productCode);
        else if (arg == "--library")
            ok = value(&command->library);
        else if (arg == "--ignore" || arg == "--no-ignore") {
            command->client.ignoreEvents = arg == "--ignore";
            command->ignoreGiven = true;
        } else if (arg == "--put")
            command->put = true;
        else if (arg == "--verbose" || arg == "-v")
            command->client.itemLines = true;
        else if (arg == "--json")
            command->admin.json = true;
        else if (arg == "--keep")
            command->admin.keep = true;
        else if (arg == "--delete")
            command->admin.remove = true;
        else if (arg == "--file")
            ok = value(&command->admin.file);
        else if (arg == "--id")
            ok = value(&command->admin.id);
        else if (arg == "--to")
            ok = value(&command->admin.to);
        else if (arg == "--folder")
            ok = value(&command->admin.folder);
        else if (arg == "--entry")
            ok = value(&command->admin.entry);
        else if (arg == "--store")
            ok = value(&command->admin.store);
        else if (arg.rfind("--", 0) == 0)
            ok = false;
        else if (command->name.empty())
            command->name = arg;
        else
            command->args.push_back(arg);
        if (!ok) {
            std::fprintf(stderr,
                         arg.rfind("--", 0) == 0 && i + 1 >= argc
                             ? "korrelctl: the option \"%s\" needs a value (see --help)\n"
                             : "korrelctl: unknown option \"%s\" (see --help)\n",
                         arg.c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
    Command command;
    if (!Parse(argc, argv, &command)) return 2;
    // A poll without recipients reports what changed and packs nothing.
    if (command.name == "poll" && command.admin.to.empty() && !command.ignoreGiven)
        command.client.ignoreEvents = true;
    // A receive applies what it receives and packs nothing of what it sees change meanwhile.
    if (korrelctl::IsReceiveCommand(command.name) && !command.ignoreGiven)
        command.client.ignoreEvents = true;
    // watch prints every callback, and poll reports each changed item.
    if (command.name == "watch" || command.name == "poll") command.client.itemLines = true;
    if (command.name.empty()) {
        std::fputs("korrelctl: no command given (see --help)\n", stderr);
        return 2;
    }
    if (com::FAILED(com::CoInitializeEx(nullptr, com::COINIT_APARTMENTTHREADED))) {
        std::fputs("korrelctl: COM did not start\n", stderr);
        return 1;
    }
    int code = Run(command);
    com::CoUninitialize();
    return code;
}
