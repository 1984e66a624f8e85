// The store tool's commands, one file each group; main (store.cpp) picks one.
#pragma once

#include <string>
#include <vector>

#include "store_args.h"
#include "store_model.h"

namespace storetool {

// store_profile.cpp: profiles and the stores they list.
int ProfileCommand(const Args& args);
int AddStore(const Args& args);
int RemoveStore(const Args& args);

// store_sync.cpp: stores that mirror an account on a calendar server.
int AddCaldavStore(const Args& args, const std::string& profile, const std::string& name,
                   LONG kind);
int SyncCommand(const Args& args);

// store_demo.cpp
int RunDemo();

// store_msg.cpp
int DumpMessageFile(const std::string& path);
int ExportMessage(const std::vector<OpenStore>& stores, const std::string& profile,
                  const std::string& item, const std::string& path);
int ImportMessage(const std::vector<OpenStore>& stores, const std::string& profile,
                  const std::string& folderPath, const std::string& path);

// store_ical.cpp: calendar files. `what` is an item (entry identifier) or a folder path (every
// appointment in it).
bool IsCalendarFile(const std::string& path);
int ExportCalendar(const std::vector<OpenStore>& stores, const std::string& what,
                   const std::string& path);
int ImportCalendar(const std::vector<OpenStore>& stores, const std::string& folderPath,
                   const std::string& path);

// store_watch.cpp: folder `path`, or with `wholeStore` the store named `path`; `count` 0 for
// no limit.
int Watch(const std::vector<OpenStore>& stores, const std::string& profile, const std::string& path,
          bool wholeStore, long count);

}  // namespace storetool
