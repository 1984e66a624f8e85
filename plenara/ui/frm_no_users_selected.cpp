/*
 * Asks whether an appointment given to no member may stay in its Plenara folder, and records a
 * choice to stop asking. The form takes its texts from the language section kSection. Yes and No
 * both close it and differ only in yes_, and answer() reads the check box by its object name.
 * CreateBlankAppointment asks only when the folder's Groups row has Blank = 0. It stores Blank
 * when the box is checked and logs any exception with the step reached. The QWidget overload
 * passes the real form as the question.
 */
#include "ui/frm_no_users_selected.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>

#include "app/host.h"
#include "app/language.h"
#include "app/window.h"
#include "merge/database.h"
#include "merge/merge_sql.h"

namespace plenara {
namespace {

constexpr char kSection[] = "frmNoUsersSelected";

}  // namespace

// Each text is looked up under kSection, so a missing key in the language file shows up as a
// missing caption here.
FrmNoUsersSelected::FrmNoUsersSelected(Host& host, QWidget* parent) : QDialog(parent) {
    auto text = [&](const char* key) {
        return QString::fromStdString(GetString(host, kSection, key));
    };
    setObjectName(kSection);
    setWindowTitle("Plenara" + text("Caption"));

    auto* icon = new QLabel;
    // The icon takes the style's message-box size, so it matches the icons of standard message
    // boxes.
    int size = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
    icon->setPixmap(
        style()->standardIcon(QStyle::SP_MessageBoxQuestion, nullptr, this).pixmap(size));
    icon->setAlignment(Qt::AlignTop);
    auto* label1 = new QLabel(text("Label1.Caption"));
    label1->setObjectName("Label1");
    label1->setWordWrap(true);
    auto* label2 = new QLabel(text("Label2.Caption"));
    label2->setObjectName("Label2");
    label2->setWordWrap(true);
    // One line each where the text is short enough; longer texts wrap.
    for (QLabel* label : {label1, label2})
        label->setMinimumWidth(
            std::min(label->fontMetrics().horizontalAdvance(label->text()) + 8, 420));
    auto* again = new QCheckBox(text("optDoNotShowAgain.Caption"));
    // answer() finds the check box by this name; if the name changes, findChild returns null
    // there.
    again->setObjectName("optDoNotShowAgain");

    auto* yes = new QPushButton(text("cmdYes.Caption"));
    yes->setObjectName("cmdYes");
    // Enter answers Yes.
    yes->setDefault(true);
    auto* no = new QPushButton(text("cmdNo.Caption"));
    no->setObjectName("cmdNo");
    // Both buttons call accept, so exec's return value cannot tell them apart; answer() reads yes_
    // instead.
    connect(yes, &QPushButton::clicked, this, [this] {
        yes_ = true;
        accept();
    });
    connect(no, &QPushButton::clicked, this, [this] {
        yes_ = false;
        accept();
    });

    auto* texts = new QVBoxLayout;
    texts->addWidget(label1);
    texts->addWidget(label2);
    texts->addSpacing(8);
    texts->addWidget(again);
    auto* top = new QHBoxLayout;
    top->addWidget(icon);
    top->addLayout(texts, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(yes);
    buttons->addWidget(no);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addLayout(buttons);
    OnTop(host, this);
}

NoUsersAnswer FrmNoUsersSelected::answer() const {
    // Called after exec has returned but before the form is destroyed, while the check box still
    // exists.
    return NoUsersAnswer{yes_, findChild<QCheckBox*>("optDoNotShowAgain")->isChecked()};
}

NoUsersAnswer AskNoUsersSelected(Host& host, QWidget* parent) {
    FrmNoUsersSelected form(host, parent);
    form.exec();
    return form.answer();
}

bool CreateBlankAppointment(Host& host, CDatabase& database, const std::string& groupId,
                            const std::string& storeId, const NoUsersQuestion& ask) {
    // The step reached for the log: 10 while reading Blank, 20 while asking, 30 while storing.
    long line = 10;
    try {
        // A folder without a row, or whose Blank is set, keeps the appointment unasked.
        auto records = database.OpenRecordset(sql::SelectBlank(groupId, storeId));
        // Three cases return true without asking: no recordset, no row (eof), or Blank nonzero.
        // For example, Blank = 1 gives true at once.
        if (!records || records->eof() || FieldShort(*records, 0) != 0) return true;
        line = 20;
        NoUsersAnswer answer = ask();
        line = 30;
        // This runs whatever the answer was. If SetBlank throws, the answer is lost and the catch
        // returns false.
        if (answer.doNotShowAgain) database.Execute(sql::SetBlank(groupId, storeId));
        return answer.yes;
    } catch (const std::exception& error) {
        host.LogException(error, "frmNoUsersSelected_CreateBlankAppointment()", line,
                          LineComment(line));
        // Any exception, including one from the question itself, counts as No.
        return false;
    }
}

bool CreateBlankAppointment(Host& host, CDatabase& database, const std::string& groupId,
                            const std::string& storeId, QWidget* parent) {
    // The lambda captures host and parent by reference; this is sound because it is called only
    // inside this call.
    return CreateBlankAppointment(host, database, groupId, storeId,
                                  [&] { return AskNoUsersSelected(host, parent); });
}

}  // namespace plenara
