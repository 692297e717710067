#include "platform/ProcessInfo.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

namespace platform {

int32_t currentProcessId() {
    return static_cast<int32_t>(::getpid());
}

std::optional<std::string> currentDirectory() {
    std::vector<char> buffer(PATH_MAX);
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE || buffer.size() > (1u << 20))
            return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
    std::string path(buffer.data());
    if (path.empty() || path[0] != '/')
        return std::nullopt;  // "(unreachable)/..." forms
    return path;
}

}  // namespace platform
