// frmWizard, the creation wizard: (1) an introduction; (2) the source calendars, one per person
// or resource, each with a name, a type and a colour; (3) the target folder, proposed under the
// default calendar or chosen; (4) the copy into it with its progress; (5) the result, with the
// choice to open the new folder in desk.
//
// Modeless from the tray, desk's menu and a second start; modal from the management panel.
// User-interface thread only.
#pragma once

#include <QDialog>
#include <functional>
#include <string>
#include <vector>

#include "outlook/rdo.h"
#include "ui/wizard_copy.h"
#include "ui/wizard_rows.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QStackedWidget;
class QTreeWidget;
class QTreeWidgetItem;

namespace plenara {

struct Host;
struct MergeContext;

// What the wizard works with besides the session and the database of `merge`.
struct WizardServices {
    Host& host;
    MergeContext& merge;
    // AddFoldersToKorrel: registers every folder of the merge database; true when it got through.
    std::function<bool()> addFoldersToKorrel;
    // Shows a folder in desk (starting desk when it does not run).
    std::function<void(const std::string& entryId, const std::string& storeId)> showFolder;
    // The folder selected in the management panel's tree; null when there is none.
    std::function<com::ComPtr<rdo::IRDOFolder>()> panelSelection;
};

class FrmWizard : public QDialog {
  public:
    // Loading the form: captions, the colour list, step 1.
    FrmWizard(WizardServices services, QWidget* parent = nullptr);
    ~FrmWizard() override;

    bool startedFromPanel() const { return bStartedFromMP_; }
    void setStartedFromPanel(bool on) { bStartedFromMP_ = on; }

    // The commands, also for tests that drive the form without a person.
    void Next();
    void Back();
    void Add();
    void Remove();
    void Browse();
    void ClickRow(int row);
    void ColorFocus();  // the colour list got the focus
    void SetRowName(const std::string& name);
    void SetRowType(bool user);
    void SetRowColor(int comboIndex);
    void Finish();
    void Cancel();
    void Help();

    int step() const { return iStep_; }
    std::vector<WizardRow> Rows() const;
    short colorSchema() const { return iColorSchema_; }
    const WizardTarget& target() const { return target_; }
    WizardCopy::Outcome outcome() const { return outcome_; }
    // Called after every item of the copy (tests cancel from here).
    void setCopyObserver(std::function<void(int done, int total)> observer) { observer_ = std::move(observer); }

  protected:
    void closeEvent(QCloseEvent* event) override;
    void reject() override;  // Esc
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QWidget* MakeStep1();
    QWidget* MakeStep2();
    QWidget* MakeStep3();
    QWidget* MakeStep4();
    bool LoadStep();  // false when the step could not be shown (logged)
    void ShowStep3();
    void RunCopy();
    void ShowResult();
    void AddFolder(rdo::IRDOFolder* folder);
    bool RefusedAsTarget(rdo::IRDOFolder* folder, const std::string& title, bool askWhenFull);
    com::ComPtr<rdo::IRDOFolder> GetSelectedFolder();
    bool IsListed(const std::string& entryId) const;
    QTreeWidgetItem* SelectedRow() const;
    std::string ShownPath(rdo::IRDOFolder* folder) const;
    void Tell(const std::string& text, const std::string& title);
    std::string Text(const char* key) const;
    void Unload();

    WizardServices services_;
    int iStep_ = 1;
    bool bSchemaChosen_ = false;
    short iColorSchema_ = 3;
    bool bSuccess_ = false;
    bool bStartedFromMP_ = false;
    bool copying_ = false;
    bool cancelRequested_ = false;
    WizardTarget target_;  // oTargetFolder
    TargetProposal proposal_;  // sNewFolderPath and where paths of the default store start
    WizardCopy::Outcome outcome_ = WizardCopy::Outcome::kUndone;
    std::function<void(int, int)> observer_;
    std::string userText_;  // the text of "optUser"

    QStackedWidget* steps_ = nullptr;
    QTreeWidget* list_ = nullptr;
    QGroupBox* settings_ = nullptr;
    QLineEdit* name_ = nullptr;
    QComboBox* color_ = nullptr;
    QRadioButton* optUser_ = nullptr;
    QRadioButton* optRes_ = nullptr;
    QLineEdit* path_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* copyLabel_ = nullptr;
    QWidget* step5_ = nullptr;
    QLabel* result_ = nullptr;
    QLabel* folderPath_ = nullptr;  // where the new folder is, under the result
    QCheckBox* open_ = nullptr;
    QPushButton *help_ = nullptr, *back_ = nullptr, *next_ = nullptr, *cancel_ = nullptr,
                *finish_ = nullptr, *remove_ = nullptr;
    bool filling_ = false;  // set while the form itself fills the settings of a row
};

}  // namespace plenara
