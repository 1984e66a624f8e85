// A timer that behaves like the timer control of the host's forms: Interval in milliseconds
// and Enabled are independent; it ticks only while enabled with an interval above 0 (an
// interval of 0 never fires); setting either restarts the count. Lives on the
// user-interface thread; the handler runs from Qt's event loop.
#pragma once

#include <QTimer>
#include <functional>

namespace plenara {

class VbTimer {
  public:
    explicit VbTimer(std::function<void()> onTimer = {});

    int Interval() const { return interval_; }
    void SetInterval(int milliseconds);
    bool Enabled() const { return enabled_; }
    void SetEnabled(bool enabled);
    void SetHandler(std::function<void()> onTimer) { onTimer_ = std::move(onTimer); }

    // Whether a tick is due at some point (enabled with an interval above 0).
    bool Armed() const { return timer_.isActive(); }

  private:
    void Restart();

    QTimer timer_;
    std::function<void()> onTimer_;
    int interval_ = 0;
    bool enabled_ = true;
};

}  // namespace plenara
