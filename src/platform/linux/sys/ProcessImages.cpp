/*
 * Tells which file a pid runs and whether its process started before a given moment, using a small
 * table of open /proc directories. Lookups that need the process alive go through live, which
 * reuses a kept directory or opens and keeps a new one; look then adds the start time and notes it
 * in the table. The mutex guards the table alone: /proc is read outside it, on copies of the
 * entries.
 */
#include "platform/linux/sys/ProcessImages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace platform {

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
    auto found = live(pid);
    if (!found)
        return std::nullopt;
    return found->image;
}

std::optional<ProcessImages::Live> ProcessImages::live(pid_t pid) {
    if (pid <= 0)
        return std::nullopt;
    // The copy shares ownership of the directory, so it stays open here even if another thread
    // replaces the entry meanwhile.
    if (Kept kept = keptFor(pid)) {
        if (const auto status = kept.process->executableStatus())
            return Live{std::move(kept), FileIdentity::of(*status), true};
        // Its process has gone (or is a zombie): whoever has the pid now is another.
        forget(pid);
    }
    auto opened = ProcFacts::open(pid);
    if (!opened)
        return std::nullopt;
    const auto status = opened->executableStatus();
    if (!status)
        return std::nullopt;
    Kept kept{std::make_shared<const ProcFacts>(std::move(*opened)), std::nullopt};
    keep(kept);
    return Live{std::move(kept), FileIdentity::of(*status), false};
}

int64_t ProcessImages::bootNowNs() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

namespace {

// A start time counts whole ticks: the start lies before the end of its tick.
bool startsBefore(uint64_t startTicks, int64_t bornAfterNs) {
    static const int64_t tickNs = 1'000'000'000 / std::max(1L, ::sysconf(_SC_CLK_TCK));
    // At 100 ticks a second a tick is 10,000,000 ns, so 12,345,000,000 ns falls in tick 1234. A
    // start in tick 1233 is before it; one in tick 1234 might be later within that tick, so it
    // does not count.
    return bornAfterNs > 0 && static_cast<int64_t>(startTicks) < bornAfterNs / tickNs;
}

}  // namespace

std::optional<ProcessImages::Sender> ProcessImages::look(pid_t pid, int64_t bornAfterNs,
                                                         bool mustKnowStart) {
    // The stat of exe, made now, finds the directory's process alive (a zombie runs
    // nothing). It has held the pid from its start until now.
    auto found = live(pid);
    if (!found)
        return std::nullopt;
    auto& [kept, image, wasKept] = *found;
    // The zeros and false here mean the start was not read, not that it is late.
    if (!kept.start && !wasKept && !mustKnowStart)
        return Sender{image, 0, 0, false};
    if (!kept.start) {
        const auto stat = kept.process->stat();
        if (!stat)
            return std::nullopt;
        kept.start = Start{stat->startTime, stat->session};
        // kept is this call's own copy, so the start must also be written to the table for later
        // calls to find it.
        noteStart(kept.process, *kept.start);
    }
    return Sender{image, kept.start->ticks, kept.start->session,
                  startsBefore(kept.start->ticks, bornAfterNs)};
}

std::optional<ProcessImages::Sender> ProcessImages::startedBefore(pid_t pid, int64_t bornAfterNs,
                                                                  bool mustKnowStart) {
    auto seen = look(pid, bornAfterNs, mustKnowStart);
    if (!seen || !seen->startedBefore)
        return std::nullopt;
    return seen;
}

bool ProcessImages::knownStartedBefore(pid_t pid, int64_t bornAfterNs) {
    const Kept kept = keptFor(pid);
    return kept && kept.start && startsBefore(kept.start->ticks, bornAfterNs);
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
        if (k && k.process->pid() == pid)
            return k;
    }
    return {};
}

void ProcessImages::keep(Kept process) {
    Kept replaced;  // closed once the lock is let go
    MutexLock lock(mutex_);
    for (Kept& k : kept_) {
        // Two threads may both miss and open the same pid; replacing by pid keeps one entry for
        // it.
        if (k && k.process->pid() == process.process->pid()) {
            replaced = std::exchange(k, std::move(process));
            return;
        }
    }
    // Slots are reused in turn, not by last use: after slot 7 comes slot 0.
    replaced = std::exchange(kept_[next_], std::move(process));
    next_ = (next_ + 1) % kKept;
}

void ProcessImages::noteStart(const std::shared_ptr<const ProcFacts>& process, Start start) {
    MutexLock lock(mutex_);
    for (Kept& k : kept_) {
        // Matched by directory object, not pid: if the entry was replaced meanwhile, the start of
        // one process must not be attached to another that got its pid.
        if (k.process == process)
            k.start = start;
    }
}

void ProcessImages::forget(pid_t pid) {
    Kept dropped;
    MutexLock lock(mutex_);
    for (Kept& k : kept_) {
        if (k && k.process->pid() == pid)
            dropped = std::exchange(k, Kept{});
    }
}

}  // namespace platform
