// ProgressBar: the plain progress window, a label (Label1) above a bar (ProgressBar1). Its
// caller sets the range, the value and the label text; destroying it closes the window.
//
// User-interface thread only.
#pragma once

#include <QWidget>
#include <memory>
#include <string>

#include "ui/dialogs.h"

class QLabel;
class QProgressBar;

namespace plenara {

struct Host;

class FrmProgressBar : public QWidget {
  public:
    explicit FrmProgressBar(Host& host, QWidget* parent = nullptr);
    QLabel* Label1 = nullptr;
    QProgressBar* ProgressBar1 = nullptr;
};

// The window behind the Dialogs interface; every change is painted at once, since the caller
// works on the user-interface thread without returning to the event loop in between.
class ProgressBarWindow : public ProgressWindow {
  public:
    explicit ProgressBarWindow(Host& host, QWidget* parent = nullptr);
    void SetRange(int minimum, int maximum) override;
    void SetValue(int value) override;
    void SetLabel(const std::string& text) override;
    FrmProgressBar& form() { return *form_; }

  private:
    std::unique_ptr<FrmProgressBar> form_;
};

// Shows the progress window, titled "Plenara" and the language file's caption, with `label`
// as its first text.
std::unique_ptr<ProgressWindow> ShowProgress(Host& host, const std::string& label, QWidget* parent);

}  // namespace plenara
