#pragma once

// Why the service name cannot be registered right now, in one line for a person: the service
// folder is missing or refused (and why), the socket path is longer than a socket address
// holds, the process is out of file descriptors, or another process (pid N) holds the name's
// lock. Empty when none of these explains it. It only looks; it changes nothing.

#include <optional>
#include <string>

namespace platform {

std::string describeRegistrationFailure(const std::optional<std::string>& namespaceDirectory,
                                        const std::string& serviceName);

// The pid holding a flock() on the file at `path`, from /proc/locks; 0 when none is seen.
int flockHolder(const std::string& path);

}  // namespace platform
