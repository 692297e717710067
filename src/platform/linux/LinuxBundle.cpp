#include "platform/linux/LinuxBundle.h"

#include <unistd.h>

#include <climits>

namespace platform {

LinuxBundle::LinuxBundle(std::string executablePath) : executablePath_(std::move(executablePath)) {}

std::string LinuxBundle::runningExecutablePath() {
    char buffer[PATH_MAX + 1];
    ssize_t n = ::readlink("/proc/self/exe", buffer, PATH_MAX);
    if (n <= 0)
        return {};
    return std::string(buffer, static_cast<size_t>(n));
}

std::string LinuxBundle::bundlePathForExecutable(const std::string& executablePath) {
    // Walk up from the executable's folder; the first ".app" directory is the bundle.
    size_t end = executablePath.rfind('/');
    while (end != std::string::npos && end > 0) {
        const std::string directory = executablePath.substr(0, end);
        const size_t slash = directory.rfind('/');
        const std::string name = directory.substr(slash == std::string::npos ? 0 : slash + 1);
        if (name.size() > 4 && name.ends_with(".app"))
            return directory;
        end = slash;
    }
    return executablePath;
}

std::string LinuxBundle::bundlePath() {
    // Read afresh: a move of the bundle shows in /proc/self/exe.
    const std::string exe = executablePath_.empty() ? runningExecutablePath() : executablePath_;
    return bundlePathForExecutable(exe);
}

}  // namespace platform
