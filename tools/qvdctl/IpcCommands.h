#pragma once

// "qvdctl status", "qvdctl ensure ...": one exchange with the helper each, printed as one
// JSON line; "session" and "host" hold a display from one long-lived process.

#include <string>

#include "CommandGroup.h"
#include "IpcInvocation.h"
#include "ipc/DisplayHelperClient.h"

namespace qvdctl {

inline constexpr int kExitTimedOut = 3;
inline constexpr int kExitUnavailable = 4;

// The response as the helper's writer produces it, or {"result":"receiveTimedOut"} /
// {"result":"unavailable"}.
std::string replyLine(const DisplayHelperClient::ReplyResult& result);
// 0 ok true, 1 ok false, 3 timed out, 4 unavailable.
int exitStatusFor(const DisplayHelperClient::ReplyResult& result);
// The exchange of one verb other than reachable, session and host.
DisplayHelperClient::ReplyResult performExchange(const IpcInvocation& invocation,
                                                 const DisplayHelperClient& client);

extern const CommandGroup statusCommand;
extern const CommandGroup reachableCommand;
extern const CommandGroup ensureCommand;
extern const CommandGroup renewCommand;
extern const CommandGroup releaseCommand;
extern const CommandGroup attachCommand;
extern const CommandGroup exitingCommand;
extern const CommandGroup uninstallCommand;
extern const CommandGroup sendCommand;
extern const CommandGroup sessionCommand;
extern const CommandGroup hostCommand;

}  // namespace qvdctl
