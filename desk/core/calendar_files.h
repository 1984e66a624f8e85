// Calendar files (.ics) in desk (File > Import / Export Calendar File): a folder's
// appointments written as one file other calendar programs read, and the events of another
// program's file saved into a folder, on the shared iCalendar mapping of platform/mapi
// (series with their rules and changed occurrences, times in the file's zones).
//
// Runs on desk's user-interface thread, as the session does.
#pragma once

#include <QByteArray>
#include <QString>

#include "message_store.h"

namespace desk {

// Every appointment of `folder` as one calendar file.
HRESULT ExportCalendarFile(const DeskSession& session, const FolderInfo& folder, QByteArray* file);

// Saves every event of `file` into `folder` (a series with its changed occurrences as one
// appointment); `count` receives how many. A file with an event that does not read is refused
// (MAPI_E_CORRUPT_DATA, `why` in words) and nothing of it is saved; a save that fails takes
// back the ones before it.
HRESULT ImportCalendarFile(const DeskSession& session, const FolderInfo& folder,
                           const QByteArray& file, int* count, QString* why);

}  // namespace desk
