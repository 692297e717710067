#include "platform/linux/ProcessImages.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>

namespace platform {
namespace {

std::optional<FileIdentity> statExecutable(int directory, const char* path) {
    struct stat status {};
    if (::fstatat(directory, path, &status, 0) != 0)
        return std::nullopt;
    return FileIdentity::of(status);
}

}  // namespace

std::optional<FileIdentity> ProcessImages::imageOfUncached(pid_t pid) {
    if (pid <= 0)
        return std::nullopt;
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/exe", static_cast<int>(pid));
    return statExecutable(AT_FDCWD, path);
}

std::optional<FileIdentity> ProcessImages::imageOf(pid_t pid) {
    if (pid <= 0)
        return std::nullopt;
    if (const auto directory = keptFor(pid)) {
        if (auto image = statExecutable(directory->get(), "exe"))
            return image;
        // Its process has gone (or is a zombie): whoever has the pid now is another.
        forget(pid);
    }
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d", static_cast<int>(pid));
    auto directory =
        std::make_shared<const UniqueFd>(::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!*directory)
        return std::nullopt;
    auto image = statExecutable(directory->get(), "exe");
    if (image)
        keep(pid, std::move(directory));
    return image;
}

std::size_t ProcessImages::keptCount() {
    MutexLock lock(mutex_);
    std::size_t n = 0;
    for (const Kept& k : kept_)
        n += k.directory ? 1u : 0u;
    return n;
}

std::shared_ptr<const UniqueFd> ProcessImages::keptFor(pid_t pid) {
    MutexLock lock(mutex_);
    for (const Kept& k : kept_) {
        if (k.pid == pid)
            return k.directory;
    }
    return nullptr;
}

void ProcessImages::keep(pid_t pid, std::shared_ptr<const UniqueFd> directory) {
    std::shared_ptr<const UniqueFd> replaced;  // closed once the lock is let go
    MutexLock lock(mutex_);
    for (Kept& k : kept_) {
        if (k.pid == pid) {
            replaced = std::exchange(k.directory, std::move(directory));
            return;
        }
    }
    Kept& slot = kept_[next_];
    next_ = (next_ + 1) % kKept;
    replaced = std::exchange(slot.directory, std::move(directory));
    slot.pid = pid;
}

void ProcessImages::forget(pid_t pid) {
    std::shared_ptr<const UniqueFd> dropped;
    MutexLock lock(mutex_);
    for (Kept& k : kept_) {
        if (k.pid == pid) {
            dropped = std::move(k.directory);
            k.pid = 0;
        }
    }
}

}  // namespace platform
