// mSystem's window helpers, on Qt widgets.
#pragma once

#include <string>

class QWidget;

namespace plenara {

struct Host;

// Puts a window in or out of the top-most band without moving or sizing it. Errors are
// logged ("mSystem_OnTop()").
void OnTop(Host& host, QWidget* form);
void NotOnTop(Host& host, QWidget* form);

// Disables (false) or re-enables the window's Close button; while disabled, only
// UnloadWindow closes the window (the window manager's close is refused). 0 on success,
// -1 without a window.
int EnableCloseButton(Host& host, QWidget* window, bool enable);

// Closes a window as the program does, also one whose Close button is disabled. False
// when the window's own close handler kept it open.
bool UnloadWindow(QWidget* window);

// Closes every top-level window of this program whose title contains `text` (case-sensitive).
// Other programs' windows are never touched.
void CloseWindowsByTitle(const std::string& text);

}  // namespace plenara
