// The creation wizard's copy (copyAllItems): every appointment of every source row into the new
// Plenara folder, marked and coloured, with the merge database's rows and the sharing library's
// records; then the Plenara folder's own row and the registration of every folder.
//
// A copy that fails or is cancelled before the Plenara folder's row is written is undone: the
// copies it made, their library records and the rows it wrote go, and so does the target folder
// when this run of the wizard created it. A target the user chose keeps what it held before.
// The library records of the source items, which the copy renewed, stay: they describe items
// that stay, and other Plenara folders may be following them.
//
// User-interface thread only; the copy lets pending messages run after every item.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "outlook/rdo.h"
#include "ui/wizard_rows.h"

namespace plenara {

struct MergeContext;

struct WizardTarget {
    com::ComPtr<rdo::IRDOFolder> folder;
    std::string entryId, storeId;
    bool createdByWizard = false;
};

class WizardCopy {
  public:
    enum class Outcome {
        kDone,           // everything copied, recorded and registered
        kNotRegistered,  // copied and recorded, but registering the folders failed
        kUndone,         // the copy failed and what it made is gone
        kCancelled,      // the user cancelled and what the copy made is gone
    };
    // After every item: the items done and their total.
    using Progress = std::function<void(int done, int total)>;

    WizardCopy(MergeContext& context, WizardTarget target, std::function<bool()> addFoldersToKorrel)
        : context_(context), target_(std::move(target)), addFoldersToKorrel_(std::move(addFoldersToKorrel)) {}

    // GetItemCount: the items of every row's folder. Errors are logged and give 0.
    int ItemCount(const std::vector<WizardRow>& rows) const;

    // copyAllItems with colour schema `schema`; `userText` is the text of "optUser", by which a
    // row is a user. `cancelled` is asked after every item.
    Outcome CopyAll(const std::vector<WizardRow>& rows, short schema, const std::string& userText,
                    const Progress& progress, const std::function<bool()>& cancelled);

    // The copies this run made (EntryIDs in the target's store).
    const std::vector<std::string>& copies() const { return copies_; }

  private:
    // Copies the appointments of one row; false when the user cancelled.
    bool CopyRow(const WizardRow& row, short schema, const std::string& userText, int total,
                 const Progress& progress, const std::function<bool()>& cancelled, long& line);
    void Undo();

    MergeContext& context_;
    WizardTarget target_;
    std::function<bool()> addFoldersToKorrel_;
    std::vector<std::string> copies_;
    int done_ = 0;
};

}  // namespace plenara
