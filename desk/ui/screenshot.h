// Pictures of desk's windows, for --screenshot and the driver.
#pragma once

#include <QImage>

class QWidget;

namespace desk {

// A window as the screen shows it (the X server's pixels, with a menu open over it), or as the
// window draws itself where the platform cannot read the screen (offscreen).
QImage WindowPicture(QWidget* window);

}  // namespace desk
