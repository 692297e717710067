#include "platform/ProcessInfo.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <vector>

namespace platform {

namespace {

// Asked on every message; a forked child forgets it, so it asks the kernel for its own.
std::atomic<pid_t> cachedPid{0};

void forgetPid() {
    cachedPid.store(0, std::memory_order_relaxed);
}

}  // namespace

int32_t currentProcessId() {
    pid_t pid = cachedPid.load(std::memory_order_relaxed);
    if (pid == 0) {
        static const bool registered = ::pthread_atfork(nullptr, nullptr, forgetPid) == 0;
        pid = ::getpid();
        if (registered)
            cachedPid.store(pid, std::memory_order_relaxed);
    }
    return static_cast<int32_t>(pid);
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
