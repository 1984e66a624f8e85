// Folder copies and moves through IMAPIFolder::CopyFolder, within a store and between two
// mailboxes whose named-property maps differ.
#include <gtest/gtest.h>

#include <algorithm>

#include "db/sqlite.h"
#include "message_helpers.h"

namespace {

using namespace mapi;
using namespace mapi_test;

constexpr GUID PSETID_Appointment = MakeGuid("00062002-0000-0000-C000-000000000046");
constexpr LONG kLocationLid = 0x8208;

// The string tag of appointment property `lid` in the store of `object`.
ULONG AppointmentTag(IMAPIProp* object, LONG lid) {
    // The name is built by identifier, so lID is set after the brace initialisation; the GUID is
    // cast to non-const only because MAPINAMEID holds a non-const pointer.
    MAPINAMEID name{const_cast<GUID*>(&PSETID_Appointment), MNID_ID, {}};
    name.Kind.lID = lid;
    MAPINAMEID* names[] = {&name};
    SPropTagArray* tags = nullptr;
    // MAPI_CREATE makes the store assign an identifier when it has none for the name, so each
    // first call adds to that store's map. The order of calls therefore decides the numbers each
    // store gives out.
    EXPECT_EQ(object->GetIDsFromNames(1, names, MAPI_CREATE, &tags), S_OK);
    // Whatever type the store reports is replaced by PT_UNICODE, and a failed lookup that leaves
    // tags null gives 0.
    ULONG tag = tags ? PROP_TAG(PT_UNICODE, PROP_ID(tags->aulPropTag[0])) : 0;
    MAPIFreeBuffer(tags);
    return tag;
}
ULONG LocationTag(IMAPIProp* object) {
    return AppointmentTag(object, kLocationLid);
}

std::vector<std::vector<Property>> Rows(IMAPITable* table, std::vector<ULONG> columns) {
    // SetColumns takes a count followed by the tags, so the count is put at the front to make the
    // vector laid out as an SPropTagArray: {PR_ENTRYID} becomes {1, PR_ENTRYID}. The vector is
    // taken by value, so the caller's list stays as it was.
    columns.insert(columns.begin(), static_cast<ULONG>(columns.size()));
    EXPECT_EQ(table->SetColumns(reinterpret_cast<SPropTagArray*>(columns.data()), 0), S_OK);
    // Each row then holds the columns in the order given, which ReadTree and Child rely on when
    // they index row[0].
    return AllRows(table);
}

// What a folder tree holds, to compare a copy with its source: names, classes, each message
// as text (subject, location read by name, recipients, attachments) and the subfolders.
struct Tree {
    std::u16string name, folderClass;
    std::vector<std::u16string> messages;
    std::vector<Tree> children;
    // The defaulted comparison goes member by member and recurses into children, so one EXPECT_EQ
    // compares whole trees. Messages are sorted by ReadTree, but children stay in hierarchy-table
    // order.
    bool operator==(const Tree&) const = default;
};

class FolderCopyTest : public MapiFixture {
  protected:
    void SetUp() override {
        bob_ = (root_.path() / "bob.store").string();
        // Bob's store file is created before the base fixture sets up, and is added to the profile
        // only after it.
        ASSERT_EQ(CreateStore(bob_, u"Mailbox - Bob", kStoreKindMailbox), S_OK);
        MapiFixture::SetUp();
        ASSERT_EQ(AddProfileStore("Outlook", {bob_, "Mailbox - Bob", kStoreKindMailbox}), S_OK);
        session_.Reset();  // log on again to see Bob's store
        ASSERT_EQ(
            MAPILogonEx(0, nullptr, nullptr, MAPI_EXTENDED | MAPI_USE_DEFAULT, session_.Put()),
            S_OK);
        // Stores are opened by position, with Ann's first and Bob's second, as the profile lists
        // them.
        annStore_ = OpenStoreAt(0);
        bobStore_ = OpenStoreAt(1);
        ASSERT_TRUE(annStore_ && bobStore_);
        annCalendar_ = DefaultFolder(annStore_.Get(), PR_IPM_APPOINTMENT_ENTRYID);
        annTop_ = DefaultFolder(annStore_.Get(), PR_IPM_SUBTREE_ENTRYID);
        bobCalendar_ = DefaultFolder(bobStore_.Get(), PR_IPM_APPOINTMENT_ENTRYID);
        // The returned tag is dropped: the call is made only for its MAPI_CREATE effect on Bob's
        // map, which the assertion below depends on.
        AppointmentTag(bobStore_.Get(), 0x8215);  // Bob's store numbers another name first
        // MakeProject maps the location name in Ann's store through LocationTag on the meeting,
        // which must happen before the tags are compared.
        MakeProject();
        // If both stores gave the location the same tag, a copy that carried raw tags across
        // stores would still read back correctly. The cross-store cases would then prove nothing
        // about remapping names.
        ASSERT_NE(LocationTag(annStore_.Get()), LocationTag(bobStore_.Get()));
    }

    ComPtr<IMAPIFolder> DefaultFolder(IMsgStore* store, ULONG tag) {
        // Reads the store's entry-ID property named by tag and opens that entry as a folder.
        return Open<IMAPIFolder>(BinaryProp(store, tag), MAPI_FOLDER);
    }

    // Ann's calendar folder "Project": a meeting with a location, a recipient and a file,
    // a message holding a forwarded one, and a subfolder "Notes" with minutes.
    void MakeProject() {
        ComPtr<IMAPIFolder> notes;
        ASSERT_EQ(annCalendar_->CreateFolder(FOLDER_GENERIC, const_cast<char16_t*>(u"Project"),
                                             nullptr, nullptr, 0, project_.Put()),
                  S_OK);
        ASSERT_EQ(project_->CreateFolder(FOLDER_GENERIC, const_cast<char16_t*>(u"Notes"), nullptr,
                                         nullptr, 0, notes.Put()),
                  S_OK);
        ComPtr<IMessage> meeting, forward;
        ASSERT_EQ(project_->CreateMessage(nullptr, 0, meeting.Put()), S_OK);
        SetText(meeting.Get(), PR_SUBJECT_W, u"Kick-off");
        // The tag is resolved through the meeting itself, which means through Ann's store.
        SetText(meeting.Get(), LocationTag(meeting.Get()), u"Room 4");
        ASSERT_EQ(Modify(meeting.Get(), MODRECIP_ADD, u"Bob", MAPI_TO), S_OK);
        ULONG number = 0;
        ComPtr<IAttach> file;
        ASSERT_EQ(meeting->CreateAttach(nullptr, 0, &number, file.Put()), S_OK);
        SetText(file.Get(), PR_ATTACH_LONG_FILENAME_W, u"agenda.txt");
        // The attachment is saved before its message, and the message's save then commits both.
        ASSERT_EQ(file->SaveChanges(0), S_OK);
        ASSERT_EQ(meeting->SaveChanges(0), S_OK);
        ASSERT_EQ(project_->CreateMessage(nullptr, 0, forward.Put()), S_OK);
        SetText(forward.Get(), PR_SUBJECT_W, u"Fw: budget");
        // ReadTree expects this attachment to have no long filename, and to hold a message that
        // holds another message, two subjects deep.
        AttachMessage(forward.Get(), u"budget", u"figures");
        ASSERT_EQ(forward->SaveChanges(0), S_OK);
        // Keeps the entry ID of Minutes so that the half-way failure test can find its database
        // row.
        minutes_ = SaveMessage(notes.Get(), u"Minutes");
        projectId_ = BinaryProp(project_.Get(), PR_ENTRYID);
        // Taken after every save; each test compares copies and sources against this snapshot.
        before_ = ReadTree(project_.Get());
    }

    // Walks the tree depth-first. When ids is given, it receives the folder's entry ID before
    // those of its messages and subfolders, so ids[0] is always the folder that was read.
    Tree ReadTree(IMAPIFolder* folder, std::vector<Binary>* ids = nullptr) {
        Tree tree;
        tree.name = TextOf(folder, PR_DISPLAY_NAME_W);
        tree.folderClass = TextOf(folder, PR_CONTAINER_CLASS_W);
        if (ids) ids->push_back(BinaryProp(folder, PR_ENTRYID));
        ComPtr<IMAPITable> contents, hierarchy;
        EXPECT_EQ(folder->GetContentsTable(0, contents.Put()), S_OK);
        for (const auto& row : Rows(contents.Get(), {PR_ENTRYID})) {
            const Binary& id = std::get<Binary>(row[0].value);
            if (ids) ids->push_back(id);
            auto message = Open<IMessage>(id, MAPI_MESSAGE);
            // The location tag is looked up through the message's own store, so a copy in Bob's
            // store is read with Bob's tag. For example, the meeting reads "Kick-off at Room 4 to
            // Bob with agenda.txt".
            std::u16string text = TextOf(message.Get(), PR_SUBJECT_W) + u" at " +
                                  TextOf(message.Get(), LocationTag(message.Get())) + u" to";
            for (const auto& recipient : Recipients(message.Get()))
                text += u" " + NameOf(recipient);
            ComPtr<IMAPITable> attachments;
            EXPECT_EQ(message->GetAttachmentTable(0, attachments.Put()), S_OK);
            for (const auto& attached : Rows(attachments.Get(), {PR_ATTACH_LONG_FILENAME_W})) {
                // A row with no filename column, or with one whose tag reports an error type, is
                // taken to be the forwarded message.
                if (PROP_TYPE(attached.empty() ? PT_ERROR : attached[0].tag) == PT_UNICODE) {
                    text += u" with " + std::get<std::u16string>(attached[0].value);
                } else {  // a message forwarded as an attachment, holding another
                    auto embedded = Embedded(message.Get());
                    text += u" with " + TextOf(embedded.Get(), PR_SUBJECT_W) + u"/" +
                            TextOf(Embedded(embedded.Get()).Get(), PR_SUBJECT_W);
                }
            }
            tree.messages.push_back(text);
        }
        // Sorting makes the comparison independent of contents-table order.
        std::sort(tree.messages.begin(), tree.messages.end());
        EXPECT_EQ(folder->GetHierarchyTable(0, hierarchy.Put()), S_OK);
        for (const auto& row : Rows(hierarchy.Get(), {PR_ENTRYID}))
            tree.children.push_back(ReadTree(
                Open<IMAPIFolder>(std::get<Binary>(row[0].value), MAPI_FOLDER).Get(), ids));
        return tree;
    }

    // The subfolder `name` of `parent`, or null.
    ComPtr<IMAPIFolder> Child(IMAPIFolder* parent, const std::u16string& name) {
        ComPtr<IMAPITable> hierarchy;
        EXPECT_EQ(parent->GetHierarchyTable(0, hierarchy.Put()), S_OK);
        for (const auto& row : Rows(hierarchy.Get(), {PR_ENTRYID, PR_DISPLAY_NAME_W}))
            if (NameOf(row) == name)
                return Open<IMAPIFolder>(std::get<Binary>(row[0].value), MAPI_FOLDER);
        return {};
    }

    HRESULT CopyProject(IMAPIFolder* target, ULONG flags, const char16_t* newName = nullptr) {
        // The source is always Ann's calendar and the Project entry. A null newName keeps the
        // folder's name, and no progress object is passed.
        return annCalendar_->CopyFolder(static_cast<ULONG>(projectId_.size()),
                                        reinterpret_cast<ENTRYID*>(projectId_.data()), nullptr,
                                        target, const_cast<char16_t*>(newName), 0, nullptr, flags);
    }

    // Decodes an entry ID to its provider GUID, which the tests compare with the target store's
    // own entry ID.
    static GUID ProviderOf(const Binary& id) {
        EntryId decoded;
        EXPECT_EQ(EntryId::Decode(id.data(), static_cast<ULONG>(id.size()), &decoded), S_OK);
        return decoded.provider;
    }

    std::string bob_;
    ComPtr<IMsgStore> annStore_, bobStore_;
    ComPtr<IMAPIFolder> annCalendar_, annTop_, bobCalendar_, project_;
    Binary projectId_, minutes_;
    Tree before_;
};

struct CopyCase {
    const char* what;
    bool otherStore;
    ULONG flags;
    const char16_t* newName;
};

// Lets gtest print each parameter by its description.
void PrintTo(const CopyCase& c, std::ostream* out) {
    *out << c.what;
}

class FolderCopyCases : public FolderCopyTest, public testing::WithParamInterface<CopyCase> {};

// The copy or moved folder holds what the source held, with identifiers of the store it is
// in; a copy leaves the source as it was, a move takes it away.
TEST_P(FolderCopyCases, CarriesTheContentsWithTheTargetStoresIdentifiers) {
    const CopyCase& c = GetParam();
    const bool move = c.flags & FOLDER_MOVE;
    // A copy within Ann's store goes to the IPM subtree rather than the calendar, because Project
    // already sits in the calendar.
    IMAPIFolder* target = c.otherStore ? bobCalendar_.Get() : annTop_.Get();
    ASSERT_EQ(CopyProject(target, c.flags, c.newName), S_OK);

    Tree expected = before_;
    if (c.newName) expected.name = c.newName;
    // Only a copy without COPY_SUBFOLDERS leaves Notes behind; a move carries it whatever the
    // flags.
    if (!move && !(c.flags & COPY_SUBFOLDERS)) expected.children.clear();
    // The result is found by its expected name, so a rename that was ignored fails here.
    ComPtr<IMAPIFolder> result = Child(target, expected.name);
    ASSERT_TRUE(result) << c.what;
    std::vector<Binary> ids;
    EXPECT_EQ(ReadTree(result.Get(), &ids), expected) << c.what;
    Binary targetStore = BinaryProp(c.otherStore ? bobStore_.Get() : annStore_.Get(), PR_ENTRYID);
    for (const Binary& id : ids) {
        // Every folder and message in the result, including those in Notes, must carry an
        // identifier of the target store.
        EXPECT_EQ(ProviderOf(id), ProviderOf(targetStore)) << c.what;
    }
    // Only a move within the store keeps the folder's identifier.
    EXPECT_EQ(ids[0] == projectId_, move && !c.otherStore) << c.what;

    ComPtr<IMAPIFolder> source = Child(annCalendar_.Get(), u"Project");
    // The source must still exist after a copy and be gone after a move.
    ASSERT_EQ(static_cast<bool>(source), !move) << c.what;
    if (source) {
        EXPECT_EQ(ReadTree(source.Get()), before_) << c.what;
    }
}

// There are seven cases: copies and moves, each within Ann's store and into Bob's, with and
// without a new name or COPY_SUBFOLDERS.
INSTANTIATE_TEST_SUITE_P(
    Table, FolderCopyCases,
    testing::Values(CopyCase{"copy within the store", false, 0, nullptr},
                    CopyCase{"copy with subfolders within the store", false, COPY_SUBFOLDERS,
                             u"Project (copy)"},
                    CopyCase{"copy into another store", true, 0, nullptr},
                    CopyCase{"copy renamed with subfolders into another store", true,
                             COPY_SUBFOLDERS, u"Project 2"},
                    CopyCase{"move within the store", false, FOLDER_MOVE, nullptr},
                    CopyCase{"move into another store", true, FOLDER_MOVE, nullptr},
                    CopyCase{"move renamed into another store", true, FOLDER_MOVE,
                             u"Old project"}));

// A name the target already has (compared without regard to case), a copy into the
// folder's own subtree and a move of a default folder out of its store are refused before
// anything is written.
TEST_F(FolderCopyTest, CollisionsAndCyclesAreRefusedWithNothingWritten) {
    ComPtr<IMAPIFolder> existing;
    // The upper-case name tests that the collision check ignores case.
    ASSERT_EQ(bobCalendar_->CreateFolder(FOLDER_GENERIC, const_cast<char16_t*>(u"PROJECT"), nullptr,
                                         nullptr, 0, existing.Put()),
              S_OK);
    // Gives Bob's folder content, so that a copy merged into it would show in the comparison.
    SaveMessage(existing.Get(), u"Bob's own");
    const Tree bobBefore = ReadTree(bobCalendar_.Get());
    // The collision must be refused for a plain copy, a copy with subfolders and a move alike.
    for (ULONG flags : {ULONG{0}, COPY_SUBFOLDERS, FOLDER_MOVE})
        EXPECT_EQ(CopyProject(bobCalendar_.Get(), flags), MAPI_E_COLLISION) << flags;
    EXPECT_EQ(ReadTree(bobCalendar_.Get()), bobBefore);

    ComPtr<IMAPIFolder> notes = Child(project_.Get(), u"Notes");
    ASSERT_TRUE(notes);
    // Copying into Project's own subfolder, and below at the next step into Project itself, must
    // both be refused.
    EXPECT_EQ(CopyProject(notes.Get(), COPY_SUBFOLDERS), MAPI_E_FOLDER_CYCLE);
    EXPECT_EQ(CopyProject(project_.Get(), 0), MAPI_E_FOLDER_CYCLE);
    EXPECT_EQ(ReadTree(project_.Get()), before_);

    Binary calendarId = BinaryProp(annCalendar_.Get(), PR_ENTRYID);
    // Moves Ann's default calendar out of her store. The call is made on annTop_, with the
    // calendar's entry ID.
    EXPECT_EQ(annTop_->CopyFolder(static_cast<ULONG>(calendarId.size()),
                                  reinterpret_cast<ENTRYID*>(calendarId.data()), nullptr,
                                  bobCalendar_.Get(), nullptr, 0, nullptr, FOLDER_MOVE),
              MAPI_E_NO_ACCESS);
    EXPECT_EQ(ReadTree(bobCalendar_.Get()), bobBefore);
    // Ann's store still names the same folder as its calendar.
    EXPECT_EQ(
        BinaryProp(DefaultFolder(annStore_.Get(), PR_IPM_APPOINTMENT_ENTRYID).Get(), PR_ENTRYID),
        calendarId);
}

// A move whose copy fails half-way (a message in the subfolder cannot be read) removes
// what it had written into the target store, and the source stays whole.
TEST_F(FolderCopyTest, AMoveThatFailsHalfWayLeavesTheSourceWholeAndNoPartialCopy) {
    // The decoded key is the row id of Minutes in the store's messages table.
    EntryId minutes;
    ASSERT_EQ(EntryId::Decode(minutes_.data(), static_cast<ULONG>(minutes_.size()), &minutes),
              S_OK);
    db::Connection file;
    ASSERT_EQ(file.Open(ann_, db::Connection::Mode::kReadWrite), SQLITE_OK);
    // Overwrites the stored properties of Minutes directly in the database file, bypassing MAPI.
    auto setProps = [&](const Binary& blob) {
        db::Statement update;
        ASSERT_EQ(file.Prepare("UPDATE messages SET props = ? WHERE id = ?", &update), SQLITE_OK);
        update.BindBlob(1, blob.data(), blob.size());
        update.Bind(2, static_cast<std::int64_t>(minutes.key));
        ASSERT_EQ(update.Step(), SQLITE_DONE);
    };
    db::Statement select;
    ASSERT_EQ(file.Prepare("SELECT props FROM messages WHERE id = ?", &select), SQLITE_OK);
    select.Bind(1, static_cast<std::int64_t>(minutes.key));
    ASSERT_EQ(select.Step(), SQLITE_ROW);
    // The original blob is kept so that the source can be restored and read afterwards.
    const Binary intact = select.Blob(0);
    select.Reset();
    // Replaces the properties of Minutes with a short blob that the store's reader must reject as
    // corrupt.
    setProps(Binary{0xFF, 0xFF, 0xFF, 0x7F, 0x01});

    // Both a move and a copy with subfolders descend into Notes and reach Minutes only after
    // writing Project and its messages into Bob's store.
    for (ULONG flags : {FOLDER_MOVE, ULONG{COPY_SUBFOLDERS}}) {
        EXPECT_EQ(CopyProject(bobCalendar_.Get(), flags), MAPI_E_CORRUPT_DATA) << flags;
        EXPECT_FALSE(Child(bobCalendar_.Get(), u"Project")) << flags;
        // Bob's calendar must have no subfolders left at all, not merely no folder named Project.
        EXPECT_EQ(ReadTree(bobCalendar_.Get()).children.size(), 0u) << flags;
    }
    // Restored before reading the source, because ReadTree has to open Minutes.
    setProps(intact);
    ComPtr<IMAPIFolder> source = Child(annCalendar_.Get(), u"Project");
    ASSERT_TRUE(source);
    EXPECT_EQ(ReadTree(source.Get()), before_);
    // An unchanged entry ID shows that the failed move did not take the source away and put it
    // back.
    EXPECT_EQ(BinaryProp(source.Get(), PR_ENTRYID), projectId_);
}

}  // namespace
