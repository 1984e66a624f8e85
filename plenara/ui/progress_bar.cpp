/*
 * Builds the plain progress dialog and wraps it as a ProgressWindow for the Dialogs interface.
 * ShowProgress creates the window, sets its label and shows it; the caller then drives SetRange
 * and SetValue, and the window goes away when the returned pointer is destroyed, since the form is
 * held by unique_ptr.
 */
#include "ui/progress_bar.h"

#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

#include "app/host.h"
#include "app/language.h"
#include "app/window.h"

namespace plenara {

FrmProgressBar::FrmProgressBar(Host& host, QWidget* parent) : QWidget(parent, Qt::Dialog) {
    setObjectName("ProgressBar");
    // The caption is appended directly after "Plenara" with no separator, so any spacing has to
    // come from the language text.
    setWindowTitle("Plenara" + QString::fromStdString(GetString(host, "ProgressBar", "Caption")));
    Label1 = new QLabel;
    Label1->setObjectName("Label1");
    Label1->setMinimumWidth(320);
    ProgressBar1 = new QProgressBar;
    ProgressBar1->setObjectName("ProgressBar1");
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(Label1);
    layout->addWidget(ProgressBar1);
    OnTop(host, this);
}

ProgressBarWindow::ProgressBarWindow(Host& host, QWidget* parent)
    : form_(std::make_unique<FrmProgressBar>(host, parent)) {}

void ProgressBarWindow::SetRange(int minimum, int maximum) {
    form_->ProgressBar1->setRange(minimum, maximum);
    form_->ProgressBar1->repaint();
}

void ProgressBarWindow::SetValue(int value) {
    form_->ProgressBar1->setValue(value);
    form_->ProgressBar1->repaint();
}

void ProgressBarWindow::SetLabel(const std::string& text) {
    form_->Label1->setText(QString::fromStdString(text));
    form_->Label1->repaint();
}

std::unique_ptr<ProgressWindow> ShowProgress(Host& host, const std::string& label,
                                             QWidget* parent) {
    auto window = std::make_unique<ProgressBarWindow>(host, parent);
    window->SetLabel(label);
    window->form().show();
    return window;
}

}  // namespace plenara
