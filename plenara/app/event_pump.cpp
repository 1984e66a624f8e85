#include "app/event_pump.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include "com/apartment.h"

namespace plenara {

ApartmentPump::ApartmentPump()
    : status_(com::CoInitializeEx(nullptr, com::COINIT_APARTMENTTHREADED)),
      alive_(std::make_shared<Alive>()) {
    if (com::FAILED(status_)) return;
    // The notifier runs on the queuing thread: it only posts a run to the application
    // object, which lives on this thread and outlives the pump.
    std::weak_ptr<Alive> alive = alive_;
    com::CoSetCallNotifier([alive] {
        QCoreApplication* application = QCoreApplication::instance();
        if (application == nullptr) return;
        QMetaObject::invokeMethod(
            application,
            [alive] {
                if (alive.lock()) com::CoRunPendingCalls();
            },
            Qt::QueuedConnection);
    });
}

ApartmentPump::~ApartmentPump() {
    if (com::FAILED(status_)) return;
    com::CoSetCallNotifier(nullptr);
    alive_.reset();
    com::CoUninitialize();
}

void DoEvents() {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    if (com::CoIsInitialized()) com::CoRunPendingCalls();
}

void WaitLettingEventsRun(int milliseconds) {
    QEventLoop loop;
    QTimer::singleShot(milliseconds, Qt::PreciseTimer, &loop, &QEventLoop::quit);  // never early
    loop.exec();
    if (com::CoIsInitialized()) com::CoRunPendingCalls();
}

}  // namespace plenara
