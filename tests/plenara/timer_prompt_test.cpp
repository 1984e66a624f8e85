// The form timer (an interval of 0 never fires) and the program's message-box prompt.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include "app/prompt.h"
#include "app/vb_timer.h"

namespace {

using namespace plenara;

// Runs the event loop until `done` or the safety limit (a failing test must not hang).
template <typename Done>
void RunUntil(Done done, int limitMs = 5000) {
    // A 1 ms timer polls `done` and quits the loop when it holds; the single-shot quits it at the
    // limit whichever comes first.
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (done()) loop.quit();
    });
    check.start(1);
    QTimer::singleShot(limitMs, &loop, &QEventLoop::quit);
    loop.exec();
}

// Armed needs both Enabled and an interval above zero: enabled by default but with interval 0 it
// stays unarmed.
TEST(VbTimer, TicksOnlyWhenEnabledWithAnInterval) {
    int ticks = 0;
    VbTimer timer([&] { ++ticks; });
    EXPECT_TRUE(timer.Enabled());
    EXPECT_FALSE(timer.Armed());  // interval 0: never fires
    timer.SetInterval(0);
    EXPECT_FALSE(timer.Armed());
    timer.SetInterval(5);
    EXPECT_TRUE(timer.Armed());
    RunUntil([&] { return ticks >= 2; });
    EXPECT_GE(ticks, 2);  // it keeps ticking until disabled
    // Disabling keeps the interval of 5; a negative interval is stored as 0, so re-enabling does
    // not arm it.
    timer.SetEnabled(false);
    EXPECT_FALSE(timer.Armed());
    EXPECT_EQ(timer.Interval(), 5);
    timer.SetInterval(-3);
    timer.SetEnabled(true);
    EXPECT_EQ(timer.Interval(), 0);
    EXPECT_FALSE(timer.Armed());
}

TEST(VbTimer, AOneShotQuietPeriodDisablesItselfInItsTick) {
    int runs = 0;
    VbTimer quiet;
    quiet.SetHandler([&] {
        quiet.SetEnabled(false);
        ++runs;
    });
    quiet.SetEnabled(false);
    // Each pass disables, sets the interval and enables again, restarting the period, so three
    // events give one pending tick.
    for (int event = 0; event < 3; ++event) {  // a burst restarts the quiet period
        quiet.SetEnabled(false);
        quiet.SetInterval(5);
        quiet.SetEnabled(true);
    }
    // The handler disables the timer inside its own tick, so exactly one run is expected.
    RunUntil([&] { return runs > 0 && !quiet.Armed(); });
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(quiet.Armed());
}

TEST(MessageBoxPrompt, AnswersWithTheButtonPressed) {
    MessageBoxPrompt prompt;
    for (auto [button, answer] : {std::pair{QMessageBox::Yes, PromptAnswer::kYes},
                                  std::pair{QMessageBox::No, PromptAnswer::kNo}}) {
        QString shownText;
        bool topMost = false;
        // Queued before Ask, this runs inside the box's modal loop, where activeModalWidget is the
        // box; the init-capture copies the button for the lambda, and ASSERT_NE leaves only the
        // lambda.
        QTimer::singleShot(0, [&, button = button] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            shownText = box->text();
            topMost = box->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
            box->button(button)->click();
        });
        // With the request's last field true, the test expects the box to be top-most.
        PromptRequest request{"Save the changes?", "Plenara", PromptButtons::kYesNo,
                              PromptIcon::kQuestion, true};
        EXPECT_EQ(prompt.Ask(request), answer);
        EXPECT_EQ(shownText, "Save the changes?");
        EXPECT_TRUE(topMost);
    }
}

}  // namespace
