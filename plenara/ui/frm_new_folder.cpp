/*
 * Asks for the name of a new subfolder and creates it under a given folder. NewFolder opens the
 * parent from its EntryID and StoreID, puts the parent's name into the label and runs the dialog
 * modally. Create, reached by the button or by Enter, looks the name up under the parent's path,
 * refuses a name that is taken and otherwise adds the folder, keeping it in created_ and
 * accepting. After exec, NewFolder returns the EntryID of created_, or an empty string when
 * nothing was created or an exception was logged.
 */
#include "ui/frm_new_folder.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/host.h"
#include "app/language.h"
#include "com/bstr.h"
#include "com/variant.h"
#include "merge/m_plenara.h"

namespace plenara {
namespace {

QString ToQt(const std::string& text) {
    return QString::fromStdString(text);
}


}  // namespace

FrmNewFolder::FrmNewFolder(Host& host, rdo::IRDOSession* session, QWidget* parent)
    : QDialog(parent),
      host_(host),
      session_(session),
      label_(new QLabel(this)),
      name_(new QLineEdit(this)),
      create_(new QPushButton(this)),
      cancel_(new QPushButton(this)) {
    setObjectName("frmNewFolder");
    label_->setObjectName("Label1");
    name_->setObjectName("txtName");
    create_->setObjectName("cmdCreate");
    cancel_->setObjectName("cmdCancel");
    setWindowTitle("Plenara" + ToQt(GetString(host, "frmNewFolder", "Caption")));
    create_->setText(ToQt(GetString(host, "frmNewFolder", "cmdCreate")));
    cancel_->setText(ToQt(GetString(host, "frmNewFolder", "cmdCancel")));
    label_->setBuddy(name_);
    // Enter in the name box is handled below, never by a default button.
    create_->setAutoDefault(false);
    cancel_->setAutoDefault(false);
    // Create starts disabled and is enabled by NameChanged once the name is not empty.
    create_->setEnabled(false);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(create_);
    buttons->addWidget(cancel_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(label_);
    layout->addWidget(name_);
    layout->addLayout(buttons);
    setMinimumWidth(360);

    connect(name_, &QLineEdit::textChanged, this, [this] { NameChanged(); });
    // Enter creates only when Create is enabled, that is, when the name is not empty.
    connect(name_, &QLineEdit::returnPressed, this, [this] {
        if (create_->isEnabled()) Create();
    });
    connect(create_, &QPushButton::clicked, this, [this] { Create(); });
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
}

std::string FrmNewFolder::NewFolder(const std::string& parentEntryId,
                                    const std::string& parentStoreId) {
    long line = 10;
    try {
        // Both are reset so that a dialog used for a second call never returns the previous folder
        // or works on the previous parent.
        created_.Reset();
        parent_.Reset();
        if (session_ == nullptr)
            throw HostError(ErrorInfo{91, "Object variable not set", "Plenara", line});
        CheckRedemption(session_->GetFolderFromID(com::Bstr(parentEntryId).get(),
                                        com::Variant(parentStoreId.c_str()).get(), parent_.Put()),
              "The parent folder cannot be opened", line);
        line = 20;
        com::Bstr name;
        CheckRedemption(parent_->get_Name(name.Put()), "The parent folder has no name", line);
        label_->setText(ToQt(GetString(host_, "frmNewFolder", "Label1")) +
                        QString::fromStdString(name.utf8()));
        name_->clear();
        line = 30;
        // Blocks until Create accepts or Cancel or closing rejects. The result code is not used,
        // because created_ alone tells whether a folder was made.
        exec();
        line = 40;
        com::Bstr entryId;
        // When nothing was created, entryId stays empty and an empty string is returned.
        if (created_) CheckRedemption(created_->get_EntryID(entryId.Put()), "No EntryID", line);
        return entryId.utf8();
    } catch (const std::exception& error) {
        host_.LogException(error, "frmNewFolder_NewFolder()", line, LineComment(line));
        return "";
    }
}

void FrmNewFolder::NameChanged() {
    // Any non-empty text counts, spaces only included.
    create_->setEnabled(!name_->text().isEmpty());
}

void FrmNewFolder::Create() {
    long line = 10;
    try {
        // Everything is disabled while the name is checked and the folder created, so Create
        // cannot run twice at once.
        for (QWidget* widget : {static_cast<QWidget*>(name_), static_cast<QWidget*>(cancel_),
                                static_cast<QWidget*>(create_), static_cast<QWidget*>(this)})
            widget->setEnabled(false);
        line = 20;
        const std::string name = name_->text().toStdString();
        com::Bstr parentPath;
        CheckRedemption(parent_->get_FolderPath(parentPath.Put()), "The parent folder has no path", line);
        com::ComPtr<rdo::IRDOFolder> existing;
        // The candidate path is the parent's path, a backslash and the name: for a parent path
        // \\Box\Calendar and the name Team, \\Box\Calendar\Team. If a folder is found there, the
        // name is taken.
        session_->GetFolderFromPath(com::Bstr(parentPath.utf8() + "\\" + name).get(),
                                    existing.Put());
        line = 30;
        if (existing) {
            host_.prompt.Ask(PromptRequest{GetString(host_, "frmNewFolder", "msgbox"), "Plenara",
                                           PromptButtons::kOk, PromptIcon::kInformation, true});
            // Create stays disabled until the name changes.
            for (QWidget* widget : {static_cast<QWidget*>(this), static_cast<QWidget*>(name_),
                                    static_cast<QWidget*>(cancel_)})
                widget->setEnabled(true);
            name_->setFocus();
            return;
        }
        line = 40;
        com::ComPtr<rdo::IRDOFolders> folders;
        CheckRedemption(parent_->get_Folders(folders.Put()), "The subfolders cannot be read", line);
        CheckRedemption(folders->Add(com::Bstr(name).get(), created_.Put()), "The folder cannot be created",
              line);
        // Accepting ends the exec in NewFolder, which then reads created_.
        accept();
    } catch (const std::exception& error) {
        host_.LogException(error, "frmNewFolder_cmdCreate_Click()", line, LineComment(line));
        // On failure the dialog is rejected so that NewFolder returns, after the error has been
        // logged.
        reject();
    }
}

}  // namespace plenara
