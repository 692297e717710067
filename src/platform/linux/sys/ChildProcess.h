#pragma once

// Starting child programs without a shell: an argv vector, standard streams on the null
// device, the signal mask and dispositions reset (the application blocks its termination
// signals), the parent's descriptors closed.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/linux/sys/SysResult.h"
#include "platform/linux/sys/XdgDirectories.h"

namespace platform::ChildProcess {

// The program's path: `name` itself when it contains a slash, else the first executable
// regular file named `name` in the directories of $PATH; nullopt when there is none.
std::optional<std::string> findExecutable(const std::string& name, const EnvironmentLookup& env);

// Starts `path` with `arguments` (argv[1]...). Answers the child's pid.
[[nodiscard]] SysResult<pid_t> spawn(const std::string& path,
                                     const std::vector<std::string>& arguments);

// Starts a program whose end nobody waits for; a thread reaps it.
bool spawnDetached(const std::string& path, const std::vector<std::string>& arguments);

}  // namespace platform::ChildProcess
