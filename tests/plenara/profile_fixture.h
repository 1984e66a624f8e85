// A host on a profile of three stores (the mailbox "Mailbox - Ann" with the default calendar,
// "Public Folders", the personal store "Archive"), with its error logger, the language file of
// the sources, a merge database and a merge context on them whose forms are scripted: what the
// forms that show the profile's folders need.
#pragma once

#include <memory>
#include <string>

#include "app/settings.h"
#include "com/bstr.h"
#include "fake_dialogs.h"
#include "host_fixture.h"
#include "merge/merge_context.h"
#include "merge/database.h"
#include "rdo_fixture.h"

namespace plenara_test {

class ProfileTest : public HostTestOn<rdo_test::RdoFixture> {
  protected:
    void SetUp() override {
        HostTestOn::SetUp();
        host_->logger = std::make_unique<plenara::CErrorLogger>(*host_);
        host_->registry.SetValue(plenara::kPlenaraKey, "MyDir", root_.path().string() + "/data/");
        host_->registry.SetValue(plenara::kPlenaraKey, "InstDir", std::string(PLENARA_SOURCE_DIR "/"));
        database_ = std::make_unique<plenara::CDatabase>(*host_, "Outlook");
        database_->UpgradeDB();
        context_ = std::make_unique<plenara::MergeContext>(*host_, *database_);
        context_->session = session_.Get();
        context_->dialogs = &dialogs_;
    }
    void TearDown() override {
        context_.reset();
        database_.reset();
        HostTestOn::TearDown();
    }

    com::ComPtr<rdo::IRDOFolder> Folder(const std::u16string& path) {
        com::ComPtr<rdo::IRDOFolder> folder;
        EXPECT_EQ(session_->GetFolderFromPath(com::Bstr(path).get(), folder.Put()), com::S_OK)
            << com::Utf16ToUtf8(path);
        return folder;
    }
    // A new folder `name` below `parent`; it holds what its parent holds.
    com::ComPtr<rdo::IRDOFolder> AddFolder(const std::u16string& parent, const char16_t* name) {
        com::ComPtr<rdo::IRDOFolders> folders;
        com::ComPtr<rdo::IRDOFolder> added;
        EXPECT_EQ(Folder(parent)->get_Folders(folders.Put()), com::S_OK);
        EXPECT_EQ(folders->Add(com::Bstr(std::u16string_view(name)).get(), added.Put()), com::S_OK);
        return added;
    }
    template <class Getter>
    static std::string Id(rdo::IRDOFolder* folder, Getter getter) {
        return com::Utf16ToUtf8(Text(folder, getter));
    }

    std::unique_ptr<plenara::CDatabase> database_;
    ScriptedDialogs dialogs_;
    std::unique_ptr<plenara::MergeContext> context_;
};

}  // namespace plenara_test
