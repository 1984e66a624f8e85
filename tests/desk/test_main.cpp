// Widget tests run without a display: the offscreen platform, one QApplication for the run.
#include <gtest/gtest.h>

#include <QApplication>

// ThreadSanitizer builds drop reports that pass through Qt: desk/qt_tsan_suppressions.cpp.

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
