// Calendar files in desk: another program's events come in and go out again as the same
// events (their UIDs kept), so the other program does not show them twice.
#include "core/calendar_files.h"

#include <gtest/gtest.h>

#include "desk_fixture.h"

namespace {

using namespace desk;
using com::S_OK;
using desk_test::DeskFixture;

using CalendarFilesTest = DeskFixture;

TEST_F(CalendarFilesTest, AnotherProgramsEventGoesOutWithItsUid) {
    const QByteArray file =
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Example//EN\r\n"
        "BEGIN:VEVENT\r\nUID:5f1d8a2c-0b7e-4c9a-8e3f-6a2b1c0d9e8f\r\nDTSTAMP:20250301T120000Z\r\n"
        "SUMMARY:Dentist\r\nDTSTART:20250305T150000Z\r\nDURATION:PT45M\r\nEND:VEVENT\r\n"
        "END:VCALENDAR\r\n";
    int count = 0;
    QString why;
    ASSERT_EQ(ImportCalendarFile(*session_, *calendar_, file, &count, &why), S_OK)
        << why.toStdString();
    ASSERT_EQ(count, 1);
    // One of desk's own has no meeting identity: its UID comes from its entry identifier.
    const Appointment own = Put(QStringLiteral("Planning"), 9, 10);

    QByteArray out;
    ASSERT_EQ(ExportCalendarFile(*session_, *calendar_, &out), S_OK);
    const std::string text = out.toStdString();
    EXPECT_NE(text.find("UID:5f1d8a2c-0b7e-4c9a-8e3f-6a2b1c0d9e8f\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("UID:" + own.entryId.toHex().toUpper().toStdString()), std::string::npos)
        << text;

    // Imported again, the event keeps its UID: a third file names it the same.
    ASSERT_EQ(ImportCalendarFile(*session_, *calendar_, out, &count, &why), S_OK)
        << why.toStdString();
    QByteArray again;
    ASSERT_EQ(ExportCalendarFile(*session_, *calendar_, &again), S_OK);
    const std::string twice = again.toStdString();
    size_t uids = 0;
    for (size_t at = 0;
         (at = twice.find("UID:5f1d8a2c-0b7e-4c9a-8e3f-6a2b1c0d9e8f", at)) != std::string::npos;
         ++at)
        ++uids;
    EXPECT_EQ(uids, 2u) << twice;
}

}  // namespace
