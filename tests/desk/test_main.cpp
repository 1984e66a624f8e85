// Widget tests run without a display: the offscreen platform, one QApplication for the run.
#include <gtest/gtest.h>

#include <QApplication>

#if defined(__SANITIZE_THREAD__)
// Qt comes from the distribution without ThreadSanitizer's instrumentation, so its locks (the
// posted-event queue, the offscreen platform's thread pool) are invisible and every hand-over
// through Qt looks like a race. Reports whose stacks pass through Qt's libraries are dropped;
// races in desk and the platform are still reported.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libQt6Core.so\n"
           "race:libQt6Gui.so\n"
           "race:libQt6Widgets.so\n";
}
#endif

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
