// plenaractl: Plenara folders from the command line, before the wizard and the panel exist.
// It writes the rows the wizard writes (Groups, Users) and makes the first copies through
// CopyItems, lists the Plenara folders with their members, and removes them.
#include <QCoreApplication>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/automation.h"
#include "app/event_pump.h"
#include "app/host.h"
#include "app/prompt.h"
#include "app/settings.h"
#include "app/system.h"
#include "app/vb_timer.h"
#include "com/apartment.h"
#include "com/bstr.h"
#include "merge/database.h"
#include "merge/lib_addin.h"
#include "merge/m_plenara.h"
#include "merge/merge_context.h"
#include "merge/merge_sql.h"

namespace {

constexpr const char* kUsage =
    "plenaractl: Plenara folders of the default profile, from the command line.\n"
    "\n"
    "  plenaractl create FOLDERPATH --member SOURCEPATH=NAME[:COLOUR] ... [--schema 1|2|3]\n"
    "      makes FOLDERPATH (a calendar folder; made when missing) a Plenara folder showing\n"
    "      each member's calendar SOURCEPATH: its rows are written as the wizard writes them\n"
    "      and every appointment is copied, marked \"[NAME] \". A NAME beginning with \"@\" is\n"
    "      a resource (\"[@NAME] \"). COLOUR is the member's label 0..10 (default: its\n"
    "      position); --schema: 1 no colours, 2 the members' own labels, 3 the colours given\n"
    "      (default 3).\n"
    "  plenaractl list        the Plenara folders and their members\n"
    "  plenaractl remove FOLDERPATH\n"
    "      forgets the Plenara folder (its rows and pairings); the folder and its copies stay\n"
    "\n"
    "Paths are Outlook paths: \"\\\\\\\\Personal Folders\\\\Calendar\\\\Team\". A running Plenara\n"
    "merges a new folder from its next start. Exit code 0 on success, 1 on a failure (with a\n"
    "message), 2 for bad arguments.\n";

int BadArguments(const std::string& why) {
    std::fprintf(stderr, "plenaractl: %s\n\n%s", why.c_str(), kUsage);
    return 2;
}

int Fail(const std::string& what) {
    std::fprintf(stderr, "plenaractl: %s\n", what.c_str());
    return 1;
}

// Every question the host asks is printed to stderr and answered kOk at once, so no command ever
// stops to wait for input.
class ConsolePrompt : public plenara::Prompt {
  public:
    plenara::PromptAnswer Ask(const plenara::PromptRequest& request) override {
        std::fprintf(stderr, "plenaractl: %s\n", request.text.c_str());
        return plenara::PromptAnswer::kOk;
    }
};

// One parsed --member value. The type stays kMemberUser unless the NAME began with "@".
struct MemberArgument {
    std::string path, name;
    short type = plenara::kMemberUser;
    short colour = 0;
};

// SOURCEPATH=NAME[:COLOUR]; false when it does not read so.
bool ParseMember(const std::string& text, short position, MemberArgument* member) {
    // Splits at the last "=", so SOURCEPATH may itself contain "=". An empty path ("=Ann") or an
    // empty name ("Cal=") is refused. For example, "\\Store\Cal=Ann:3" gives the path
    // "\\Store\Cal" and the name part "Ann:3".
    const size_t equals = text.rfind('=');
    if (equals == std::string::npos || equals == 0 || equals + 1 == text.size()) return false;
    member->path = text.substr(0, equals);
    std::string name = text.substr(equals + 1);
    // The default colour comes from the 1-based position that main passes, taken modulo 11. The
    // first member gets 1, the tenth gets 10, the eleventh wraps to 0 and the twelfth to 1.
    member->colour = static_cast<short>(position % 11);
    const size_t colon = name.rfind(':');
    // The colour is checked to be one or two digits before std::stoi runs, so stoi cannot throw
    // here. "Ann:3" gives colour 3, while "Ann:", "Ann:x" and "Ann:12" are refused.
    if (colon != std::string::npos) {
        const std::string colour = name.substr(colon + 1);
        if (colour.empty() || colour.size() > 2 ||
            colour.find_first_not_of("0123456789") != std::string::npos || std::stoi(colour) > 10)
            return false;
        member->colour = static_cast<short>(std::stoi(colour));
        name = name.substr(0, colon);
    }
    // The "@" is stripped after the colour, so "@Room:2" gives the resource "Room" with colour 2.
    // A NAME of just "@" or "@:2" leaves an empty name and is refused.
    if (!name.empty() && name[0] == '@') {
        member->type = plenara::kMemberResource;
        name = name.substr(1);
    }
    member->name = name;
    return !name.empty();
}

// What the commands work with: the host's services, the session, the merge database and the
// sharing library, logged on as the program does.
class Workspace {
    // An object by ProgID; null when its class is not registered (said by the caller).
    static com::ComPtr<com::IDispatch> Activate(std::u16string_view progId) {
        // Any std::exception from CreateObject becomes a null pointer. Open turns that null into
        // its own message for each ProgID.
        try {
            return plenara::CreateObject(progId);
        } catch (const std::exception&) {
            return {};
        }
    }

  public:
    // host_ is given prompt_ by reference. This works only because prompt_ is declared before
    // host_, so it is constructed first and destroyed last.
    Workspace() : host_(prompt_, std::make_unique<plenara::CLibVelmora>(PLENARA_FOLDER)) {}

    // Returns "" on success, otherwise the first problem met. The steps build on each other:
    // registry, apartment, Redemption logon, merge database, merge context, add-in, sharing
    // library, library logon. The context gets korrelSession only at the very end.
    std::string Open() {
        host_.programFolder = PLENARA_FOLDER;
        try {
            host_.registry.Init(win::HKEY_CURRENT_USER);
            host_.instDir = plenara::ReadInstDir(host_.registry, host_.programFolder);
        } catch (const std::exception& error) {
            return std::string("the registry cannot be read: ") + error.what();
        }
        // pump_ is constructed as a member before Open runs. Its status is checked before any COM
        // object is created on this thread.
        if (com::FAILED(pump_.status())) return "no apartment for this thread";
        session_ = com::QueryTo<rdo::IRDOSession>(Activate(u"Redemption.RDOSession").Get());
        com::Variant missing = com::Variant::Missing();
        const com::VARIANT& m = missing.get();
        // Logon with every argument missing. The session pointer is null when
        // Redemption.RDOSession could not be activated or does not answer as IRDOSession.
        if (!session_ || com::FAILED(session_->Logon(m, m, m, m, m, m)))
            return "no logon to the default profile (regsvr32 libredemption.so; store demo)";
        const std::string profile = plenara::GetProfileName();
        database_ = std::make_unique<plenara::CDatabase>(host_, profile);
        // The database is upgraded before isOpen is checked, so a failed open is reported only
        // after the upgrade has been attempted.
        database_->UpgradeDB();
        if (!database_->isOpen()) return "the merge database cannot be opened";
        context_ = std::make_unique<plenara::MergeContext>(host_, *database_);
        context_->session = session_.Get();
        context_->timerManageItems = &timer_;
        plenara::LibAddinLinks links;
        // The lambda captures this and a copy of profile. The add-in must not outlive the
        // Workspace, which is why the destructor releases addin_ explicitly.
        links.databasePath = [this, profile] { return plenara::KorrelDatabasePath(host_, profile); };
        addin_ = com::MakeObject<plenara::CLibAddin>(host_, std::move(links));
        library_ = com::QueryTo<korrel3::ILibrary>(Activate(u"korrel3.Library").Get());
        if (!library_) return "the sharing library is not registered (korrelctl register)";
        plenara::CheckKorrelDB(host_, profile);
        // Both a failed HRESULT and a successful call that leaves korrel_ null count as no logon.
        if (com::FAILED(library_->Logon(addin_.Get(), korrel_.Put())) || !korrel_)
            return "no logon to the sharing library (" + plenara::KorrelDatabasePath(host_, profile) + ")";
        context_->korrelSession = korrel_.Get();
        return "";
    }
    // Teardown runs in a fixed order. The context goes first because it holds the raw session and
    // library-session pointers. Then the library is forced off, its session, the library and the
    // add-in are released, and only then is Redemption logged off.
    ~Workspace() {
        context_.reset();
        if (library_) library_->ForceLogoff();
        korrel_.Reset();
        library_.Reset();
        addin_.Reset();
        if (session_) session_->Logoff();
    }

    // database() and context() dereference pointers that stay null until Open has reached those
    // steps. Call them only after Open returned "".
    rdo::IRDOSession* session() { return session_.Get(); }
    plenara::CDatabase& database() { return *database_; }
    plenara::MergeContext& context() { return *context_; }
    korrel3::ISession2* korrel() { return korrel_.Get(); }

  private:
    ConsolePrompt prompt_;
    plenara::Host host_;
    plenara::ApartmentPump pump_;
    com::ComPtr<rdo::IRDOSession> session_;
    std::unique_ptr<plenara::CDatabase> database_;
    plenara::VbTimer timer_;
    std::unique_ptr<plenara::MergeContext> context_;
    com::ComPtr<plenara::CLibAddin> addin_;
    com::ComPtr<korrel3::ILibrary> library_;
    com::ComPtr<korrel3::ISession2> korrel_;
};

// Returns null when Redemption cannot resolve the path.
com::ComPtr<rdo::IRDOFolder> FolderAt(rdo::IRDOSession* session, const std::string& path) {
    com::ComPtr<rdo::IRDOFolder> folder;
    if (com::FAILED(session->GetFolderFromPath(com::Bstr(path).get(), folder.Put()))) return {};
    return folder;
}

// The folder at `path`, made (as a calendar) under its parent when it is missing.
com::ComPtr<rdo::IRDOFolder> FolderMadeAt(rdo::IRDOSession* session, const std::string& path) {
    if (auto folder = FolderAt(session, path)) return folder;
    // Only the last level is made, under a parent that must already exist. A last backslash at
    // index below 3, as in "\\Store", is a store root with no parent and gives null.
    const size_t slash = path.rfind('\\');
    if (slash == std::string::npos || slash < 3) return {};
    auto parent = FolderAt(session, path.substr(0, slash));
    com::ComPtr<rdo::IRDOFolders> children;
    com::ComPtr<rdo::IRDOFolder> made;
    if (!parent || com::FAILED(parent->get_Folders(children.Put())) ||
        com::FAILED(children->Add(com::Bstr(path.substr(slash + 1)).get(), made.Put())))
        return {};
    return made;
}

std::string Text(rdo::IRDOFolder* folder, com::HRESULT (rdo::IRDOFolder::*get)(com::BSTR*)) {
    return plenara::FolderText(folder, get);
}

// Every member's source is resolved before anything is written, so a missing source leaves the
// database unchanged. After that come the Groups row, the library registration, and then each
// member's Users row followed by its copies.
int Create(Workspace& work, const std::string& path, const std::vector<MemberArgument>& members,
           short schema) {
    std::vector<com::ComPtr<rdo::IRDOFolder>> sources;
    for (const MemberArgument& member : members) {
        sources.push_back(FolderAt(work.session(), member.path));
        if (!sources.back()) return Fail("no folder at " + member.path);
    }
    auto target = FolderMadeAt(work.session(), path);
    if (!target) return Fail("no folder at " + path + ", and it cannot be made there");
    // The target's EntryID and StoreID together are the key by which the merge database identifies
    // this Plenara folder.
    const std::string groupId = Text(target.Get(), &rdo::IRDOFolder::get_EntryID);
    const std::string storeId = Text(target.Get(), &rdo::IRDOFolder::get_StoreID);
    if (work.database().IsGroupFolder(groupId, storeId))
        return Fail(path + " is a Plenara folder already (plenaractl remove it first)");
    work.database().AddGroup(groupId, storeId, schema);
    // The library watches the Plenara folder under the ID its row got.
    auto rows = work.database().OpenRecordset(
        plenara::sql::Bind("SELECT ID FROM Groups WHERE GroupID = ?", {groupId}));
    const std::string id = rows && !rows->eof() ? plenara::FieldText(*rows, 0) : plenara::NewGUID();
    com::ComPtr<korrel3::IFolders> folders;
    com::ComPtr<korrel3::IFolder> registered;
    // The folder is added to the library only when Find fails, so an existing registration is kept
    // as it is.
    work.korrel()->get_Folders(folders.Put());
    if (folders && com::FAILED(folders->Find(com::Variant(id.c_str()).get(), com::Variant(groupId.c_str()).get(),
                                             com::Variant(storeId.c_str()).get(), registered.Put())))
        folders->Add(com::Bstr(groupId).get(), com::Bstr(storeId).get(), com::Variant(id.c_str()).get(),
                     com::Variant::Missing().get(), registered.Put());
    // sources[i] belongs to members[i]; both vectors were filled in the same order above.
    for (size_t i = 0; i < members.size(); ++i) {
        plenara::CUser user;
        user.UserName = members[i].name;
        user.UserType = members[i].type;
        user.Color = members[i].colour;
        user.FolderID = Text(sources[i].Get(), &rdo::IRDOFolder::get_EntryID);
        user.fStoreID = Text(sources[i].Get(), &rdo::IRDOFolder::get_StoreID);
        user.GroupID = groupId;
        user.gStoreID = storeId;
        work.database().AddUser(user);
        // CopyItems runs right after this member's Users row is added, so it copies from the row
        // just written.
        plenara::CopyItems(work.context(), user);
        std::printf("%s: %s (%s, colour %d)\n", path.c_str(), members[i].path.c_str(),
                    members[i].name.c_str(), members[i].colour);
    }
    std::printf("made %s a Plenara folder of %zu member(s)\n", path.c_str(), members.size());
    return 0;
}

// Prints one line per Groups row, with its schema taken from the color column, followed by an
// indented line per member. Any folder that cannot be opened shows "(cannot be opened)" in place
// of its path.
int List(Workspace& work) {
    auto groups = work.database().OpenRecordset("SELECT GroupID, StoreID, color FROM Groups");
    int count = 0;
    for (; groups && !groups->eof(); groups->MoveNext(), ++count) {
        const std::string groupId = plenara::FieldText(*groups, 0);
        const std::string storeId = plenara::FieldText(*groups, 1);
        auto folder = plenara::OpenFolder(work.context(), groupId, storeId);
        std::printf("%s (schema %d)\n",
                    folder ? Text(folder.Get(), &rdo::IRDOFolder::get_FolderPath).c_str() : "(cannot be opened)",
                    plenara::FieldShort(*groups, 2));
        auto members = work.database().OpenRecordset(plenara::sql::SelectMembersOfGroup(groupId, storeId));
        for (; members && !members->eof(); members->MoveNext()) {
            auto source = plenara::OpenFolder(work.context(), plenara::FieldText(*members, 1),
                                              plenara::FieldText(*members, 2));
            // Member columns are read as name, folder EntryID, StoreID, colour and type. A type of
            // 2 is shown with a leading "@".
            std::printf("  %s%s  colour %d  %s\n", plenara::FieldShort(*members, 4) == 2 ? "@" : "",
                        plenara::FieldText(*members, 0).c_str(), plenara::FieldShort(*members, 3),
                        source ? Text(source.Get(), &rdo::IRDOFolder::get_FolderPath).c_str() : "(cannot be opened)");
        }
    }
    // count grows once per Groups row read, so this line appears only when the table yielded no
    // rows.
    if (count == 0) std::printf("no Plenara folders\n");
    return 0;
}

int Remove(Workspace& work, const std::string& path) {
    auto folder = FolderAt(work.session(), path);
    if (!folder) return Fail("no folder at " + path);
    const std::string groupId = Text(folder.Get(), &rdo::IRDOFolder::get_EntryID);
    const std::string storeId = Text(folder.Get(), &rdo::IRDOFolder::get_StoreID);
    if (!work.database().IsGroupFolder(groupId, storeId)) return Fail(path + " is no Plenara folder");
    plenara::RemovePlenaraFolder(work.database(), groupId, storeId);
    std::printf("forgot the Plenara folder %s (the folder and its copies stay)\n", path.c_str());
    return 0;
}

}  // namespace

// Every argument is checked before Qt or COM is set up, so bad arguments never cause a logon.
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // --help or -h anywhere on the line prints the usage and exits 0, even after a command.
    for (const std::string& arg : args)
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
    if (args.empty()) return BadArguments("a command is needed");
    const std::string command = args[0];
    std::vector<std::string> positional;
    std::vector<MemberArgument> members;
    short schema = plenara::kSchemaMyColors;
    // --member and --schema are accepted with any command, though only create uses them.
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--member" || args[i] == "--schema") {
            if (i + 1 == args.size()) return BadArguments(args[i] + " needs a value");
            // The next argument is taken as the value even when it begins with "--".
            const std::string value = args[++i];
            if (args[i - 1] == "--schema") {
                if (value != "1" && value != "2" && value != "3") return BadArguments("--schema is 1, 2 or 3");
                // "2" becomes schema 2 through value[0] - '0'. Only "1", "2" and "3" reach this
                // line.
                schema = static_cast<short>(value[0] - '0');
                continue;
            }
            MemberArgument member;
            // members.size() + 1 makes the position 1-based for ParseMember's default colour.
            if (!ParseMember(value, static_cast<short>(members.size() + 1), &member))
                return BadArguments("--member is SOURCEPATH=NAME[:COLOUR] (COLOUR 0..10): " + value);
            members.push_back(member);
        } else if (args[i].rfind("--", 0) == 0) {
            return BadArguments("unknown option " + args[i]);
        } else {
            positional.push_back(args[i]);
        }
    }
    if (command == "create" && (positional.size() != 1 || members.empty()))
        return BadArguments("create needs FOLDERPATH and at least one --member");
    if (command == "remove" && positional.size() != 1) return BadArguments("remove needs FOLDERPATH");
    if (command == "list" && !positional.empty()) return BadArguments("list takes no argument");
    if (command != "create" && command != "remove" && command != "list")
        return BadArguments("unknown command " + command);

    // application is declared before work, so the Workspace is destroyed while the Qt application
    // still exists.
    QCoreApplication application(argc, argv);
    Workspace work;
    const std::string problem = work.Open();
    // When Open fails, work's destructor still runs at return and releases whatever Open had
    // obtained.
    if (!problem.empty()) return Fail(problem);
    if (command == "create") return Create(work, positional[0], members, schema);
    if (command == "remove") return Remove(work, positional[0]);
    return List(work);
}
