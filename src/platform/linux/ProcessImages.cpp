/*
 * Tells which executable file a process runs, keeping ProcFacts objects for recently asked
 * processes. imageOf asks the kept object first, and opens and keeps a new one if there is none or
 * it no longer answers. The kept_ slots and next_ are shared between threads under mutex_.
 */
#include "platform/linux/ProcessImages.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>

namespace platform {

// Flags of 0 make fstatat follow the link, so the identity is the executable's and not the link's.
std::optional<FileIdentity> ProcessImages::imageOfUncached(pid_t pid) {
    if (pid <= 0)
        return std::nullopt;
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/exe", static_cast<int>(pid));
    struct stat status {};
    if (::fstatat(AT_FDCWD, path, &status, 0) != 0)
        return std::nullopt;
    return FileIdentity::of(status);
}

std::optional<FileIdentity> ProcessImages::imageOf(pid_t pid) {
    if (pid <= 0)
        return std::nullopt;
    // keptFor returns its own shared reference, so the status is read without the lock and the
    // object survives a concurrent replacement.
    if (const Kept kept = keptFor(pid)) {
        if (const auto status = kept->executableStatus())
            return FileIdentity::of(*status);
        // Its process has gone (or is a zombie): whoever has the pid now is another.
        forget(pid);
    }
    auto opened = ProcFacts::open(pid);
    if (!opened)
        return std::nullopt;
    const auto status = opened->executableStatus();
    if (!status)
        return std::nullopt;
    keep(std::make_shared<const ProcFacts>(std::move(*opened)));
    return FileIdentity::of(*status);
}

std::size_t ProcessImages::keptCount() {
    MutexLock lock(mutex_);
    std::size_t n = 0;
    for (const Kept& k : kept_)
        n += k ? 1u : 0u;
    return n;
}

ProcessImages::Kept ProcessImages::keptFor(pid_t pid) {
    MutexLock lock(mutex_);
    for (const Kept& k : kept_) {
        if (k && k->pid() == pid)
            return k;
    }
    return nullptr;
}

void ProcessImages::keep(Kept process) {
    Kept replaced;  // closed once the lock is let go
    MutexLock lock(mutex_);
    for (Kept& k : kept_) {
        if (k && k->pid() == process->pid()) {
            replaced = std::exchange(k, std::move(process));
            return;
        }
    }
    // No slot holds this pid, so the slots are overwritten in turn, the last being followed by
    // slot 0.
    replaced = std::exchange(kept_[next_], std::move(process));
    next_ = (next_ + 1) % kKept;
}

void ProcessImages::forget(pid_t pid) {
    // Declared before the lock so that it is destroyed after the unlock, as in keep.
    Kept dropped;
    MutexLock lock(mutex_);
    for (Kept& k : kept_) {
        if (k && k->pid() == pid)
            dropped = std::move(k);
    }
}

}  // namespace platform
