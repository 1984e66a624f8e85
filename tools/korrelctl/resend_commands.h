// korrelctl's resend commands, each in one logged-on session:
//   send FOLDER --to RECIPIENTS   every item of the folder into the recipients' package file
//   poll FOLDER [--to RECIPIENTS] the items changed since the last scan (packed only with --to)
//   share FOLDER --to RECIPIENTS  the folder's description, then every item, for the recipients
//   cancel                        CancelResend: running jobs end, the recorded ones are forgotten
// send, poll and share wait for their job, with a progress bar on a terminal; an interrupt cancels.
#pragma once

#include <string>
#include <vector>

#include "admin_commands.h"

namespace korrelctl {

bool IsResendCommand(const std::string& command);
int RunResendCommand(korrel3::ISession2* session, const std::string& command,
                     const std::vector<std::string>& args, const AdminOptions& options);

}  // namespace korrelctl
