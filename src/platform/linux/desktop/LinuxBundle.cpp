#include "platform/linux/desktop/LinuxBundle.h"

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
    // Only the bundle's own layout, <name>.app/bin/<program>: an ".app" folder further up
    // (a project called web.app, say) holds far more than this program.
    const size_t programSlash = executablePath.rfind('/');
    if (programSlash == std::string::npos || programSlash == 0)
        return executablePath;
    const std::string binDir = executablePath.substr(0, programSlash);
    const size_t binSlash = binDir.rfind('/');
    if (binSlash == std::string::npos || binDir.substr(binSlash + 1) != "bin")
        return executablePath;
    const std::string bundle = binDir.substr(0, binSlash);
    const size_t nameSlash = bundle.rfind('/');
    const std::string name = bundle.substr(nameSlash == std::string::npos ? 0 : nameSlash + 1);
    if (name.size() > 4 && name.ends_with(".app"))
        return bundle;
    return executablePath;
}

std::string LinuxBundle::bundlePath() {
    // Read afresh: a move of the bundle shows in /proc/self/exe.
    const std::string exe = executablePath_.empty() ? runningExecutablePath() : executablePath_;
    return bundlePathForExecutable(exe);
}

}  // namespace platform
