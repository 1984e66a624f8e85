// korrelctl's receiving commands, each in one logged-on session:
//   receive FILE [--folder FOLDER --id ID]  applies a package file that came from another
//                                           mailbox (FOLDER registered under the shared
//                                           folder's ID first) and waits for the job's end
//   resume [--folder FOLDER --id ID]        queues the receive jobs an earlier run left
//                                           unfinished and waits for them
//   packages failed                         the package files the library put aside because
//                                           they could not be applied in full
// The library keeps no folder registrations between sessions: items are written only into a
// folder registered in this one, so name the local copy with --folder and --id.
#pragma once

#include <string>
#include <vector>

#include "admin_commands.h"
#include "console_client.h"

namespace korrelctl {

bool IsReceiveCommand(const std::string& command);
// Exit codes: 0 applied, 1 bad arguments, 2 a call failed or interrupted, 3 a package file
// was put aside (not every folder or item in it could be applied).
// Receive and resume decline items older than what this mailbox has (see late_arrivals.h).
int RunReceiveCommand(korrel3::ISession2* session, ReceiveReport& report,
                      const std::string& command, const std::vector<std::string>& args,
                      const AdminOptions& options);

// packages failed: name, size and time of each file in the library's folder of put-aside
// package files.
int ListFailedPackages(korrel3::ISession2* session, bool json);

}  // namespace korrelctl
