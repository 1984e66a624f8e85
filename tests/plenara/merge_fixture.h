// The merge through real processes: a program in this process on the demo profile, with
// source calendars and Plenara folders in both personal stores, and the store tool writing
// into them from another process.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/automation.h"
#include "merge/database.h"
#include "merge/m_plenara.h"
#include "program_fixture.h"
#include "tool_run.h"

namespace plenara_test {

using com::Bstr;
using com::ComPtr;

// Entry id and store id reopen the folder by id; path is kept for the store tool, which is given
// paths.
struct FolderIds {
    std::string entryId, storeId, path;
};

struct Copy {
    std::string subject;
    // Stays -1 when the label could not be read from the item.
    short label = -1;
    std::string entryId;
};

// SetUp creates every folder through the store tool in a child process and asserts an exit code of
// 0 for each, then calls Load(); any failed step stops SetUp before the load.
class StoreEventMergeTest : public ProgramTest {
  protected:
    void SetUp() override {
        ProgramTest::SetUp();
        // The demo's second personal store holds colleagues' calendars, as shared team
        // calendars are kept; Dora's is new (and empty).
        ASSERT_EQ(RunChild(STORE_TOOL, {"mkfolder", "\\\\Team Calendars\\Dora", "--class", "IPF.Appointment"}), 0);
        for (const char* path : {"\\\\Personal Folders\\Calendar\\Carol",
                                 "\\\\Personal Folders\\Calendar\\Room 2",
                                 "\\\\Personal Folders\\Calendar\\Team",
                                 "\\\\Personal Folders\\Calendar\\Leads"})
            ASSERT_EQ(RunChild(STORE_TOOL, {"mkfolder", path}), 0) << path;
        ASSERT_TRUE(Load());
    }
    plenara::CAppl& Appl() { return *form_->appl(); }
    // Resolves a path in the program's own session; a path that fails is reported by EXPECT
    // without stopping the test.
    FolderIds Folder(const std::string& path) {
        ComPtr<rdo::IRDOFolder> folder;
        EXPECT_EQ(Appl().session()->GetFolderFromPath(Bstr(path).get(), folder.Put()), com::S_OK) << path;
        Bstr entryId, storeId;
        folder->get_EntryID(entryId.Put());
        folder->get_StoreID(storeId.Put());
        return {entryId.utf8(), storeId.utf8(), path};
    }
    // Stores a member row that links a source calendar to the Plenara folder given as its group,
    // each by entry id and store id.
    void Member(const char* name, short type, short color, const FolderIds& source, const FolderIds& group) {
        plenara::CUser user;
        user.UserName = name;
        user.UserType = type;
        user.Color = color;
        user.FolderID = source.entryId;
        user.fStoreID = source.storeId;
        user.GroupID = group.entryId;
        user.gStoreID = group.storeId;
        Appl().database()->AddUser(user);
    }
    // The subjects and labels in a folder, read afresh.
    std::vector<Copy> Items(const FolderIds& folder) {
        std::vector<Copy> copies;
        ComPtr<rdo::IRDOFolder> opened;
        ComPtr<rdo::IRDOItems> items;
        // A folder that cannot be opened yields an empty list, not a failure.
        if (com::FAILED(Appl().session()->GetFolderFromID(Bstr(folder.entryId).get(),
                                                          com::Variant(folder.storeId.c_str()).get(),
                                                          opened.Put())) ||
            com::FAILED(opened->get_Items(items.Put())))
            return copies;
        com::LONG count = 0;
        items->get_Count(&count);
        // The item collection counts from 1, so indices run from 1 to count inclusive.
        for (com::LONG i = 1; i <= count; ++i) {
            ComPtr<rdo::IRDOMail> item;
            if (com::FAILED(items->Item(i, item.Put()))) continue;
            Copy copy;
            copy.subject = plenara::ItemText(item.Get(), &rdo::IRDOMail::get_Subject);
            copy.entryId = plenara::ItemText(item.Get(), &rdo::IRDOMail::get_EntryID);
            com::LONG tag = 0;
            com::Variant label;
            // The label is read as a named property and converted to a short; if the lookup, the
            // read or the conversion fails, label keeps -1.
            if (com::SUCCEEDED(item->GetIDsFromNames(Bstr(u"{00062002-0000-0000-C000-000000000046}").get(),
                                                     com::Variant(com::LONG{0x8214}).get(), &tag)) &&
                com::SUCCEEDED(item->get_Fields(tag, label.Put())) &&
                com::SUCCEEDED(label.ChangeType(com::VT_I2)))
                copy.label = label.get().iVal;
            copies.push_back(copy);
        }
        return copies;
    }
    // Every item gets the same fixed start and end; label defaults to "0".
    std::string Put(const std::string& folder, const std::string& subject, const char* label = "0") {
        auto run = testing_support::RunTool(STORE_TOOL, {"put", folder, "--subject", subject, "--start",
                                                         "2026-12-14 09:00", "--end", "2026-12-14 10:00",
                                                         "--label", label});
        EXPECT_EQ(run.code, 0) << run.out << run.err;
        // The tool prints the new item's entry id; trailing CR and LF are stripped from it.
        std::string id = run.out;
        while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
        return id;
    }
    // Sorted so that comparisons do not depend on the order in which items come back.
    static std::vector<std::string> Subjects(const std::vector<Copy>& copies) {
        std::vector<std::string> subjects;
        for (const Copy& copy : copies) subjects.push_back(copy.subject);
        std::sort(subjects.begin(), subjects.end());
        return subjects;
    }
};

}  // namespace plenara_test
