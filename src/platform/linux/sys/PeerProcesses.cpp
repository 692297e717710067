/*
 * Keeps a bounded table of process records, so that repeated messages from one peer cost a single
 * stat instead of a full recording. A look finds the record by pid, verifies it, and replaces it
 * when the process has gone or changed program. One mutex guards the table, while stats and
 * recordings run outside it. Shared ownership lets a record in use outlive its eviction.
 */
#include "platform/linux/sys/PeerProcesses.h"

#include <algorithm>

namespace platform {
namespace {

constexpr auto kSweepEvery = std::chrono::seconds(1);

}  // namespace

SysResult<std::shared_ptr<const PeerProcess>> PeerProcesses::look(pid_t pid) {
    if (pid <= 0)
        return SysError{ESRCH, "no such process"};
    bool due = false;
    std::shared_ptr<const PeerProcess> known;
    {
        MutexLock lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        due = now - lastSweep_ >= kSweepEvery;
        for (Kept& k : kept_) {
            if (k.record->pid() == pid) {
                // A counter, not a time, orders the uses, so no two entries tie when the oldest is
                // sought.
                k.lastUse = ++useClock_;
                known = k.record;
                break;
            }
        }
    }
    // Called after the lock's scope has ended, since sweep() takes the same mutex itself.
    if (due)
        sweep();
    if (known && known->runsItsProgram())
        return known;
    // Gone (whoever has the pid now is another process), or exec'd since: recorded afresh.
    if (known)
        forget(known);
    auto recorded = PeerProcess::record(pid);
    if (!recorded)
        return recorded;
    return keep(std::move(*recorded));
}

std::shared_ptr<const PeerProcess> PeerProcesses::confirmed(pid_t pid,
                                                            std::chrono::nanoseconds window) {
    MutexLock lock(mutex_);
    for (Kept& k : kept_) {
        if (k.record->pid() == pid) {
            // Answers from the stored confirmation time alone, without a system call. An
            // unconfirmed record is left in place and its use isn't counted.
            if (!k.record->confirmedWithin(window))
                return nullptr;
            k.lastUse = ++useClock_;
            return k.record;
        }
    }
    return nullptr;
}

std::shared_ptr<const PeerProcess> PeerProcesses::find(pid_t pid, uint32_t startWord) {
    MutexLock lock(mutex_);
    for (Kept& k : kept_) {
        // The start word tells apart two processes that had the same pid. Nothing here checks that
        // the process still lives.
        if (k.record->pid() == pid && k.record->startWord() == startWord) {
            k.lastUse = ++useClock_;
            return k.record;
        }
    }
    return nullptr;
}

std::size_t PeerProcesses::keptCount() {
    MutexLock lock(mutex_);
    return kept_.size();
}

std::shared_ptr<const PeerProcess> PeerProcesses::keep(std::shared_ptr<const PeerProcess> record) {
    // Dead entries go first, so a live record is evicted only when the table is still full without
    // them.
    sweep();
    std::shared_ptr<const PeerProcess> dropped;  // closed once the lock is let go
    MutexLock lock(mutex_);
    const uint64_t use = ++useClock_;
    for (Kept& k : kept_) {
        if (k.record->pid() == record->pid()) {
            k.lastUse = use;
            // Recorded meanwhile by another look, running the same program: one record
            // per process, so that none outlives the table in a connection.
            if (k.record->startTime() == record->startTime() &&
                k.record->program() == record->program()) {
                dropped = std::move(record);
                return k.record;
            }
            // Same pid but another start time or program: the newer record takes the slot, keeping
            // one entry per pid.
            dropped = std::exchange(k.record, record);
            return record;
        }
    }
    if (kept_.size() < kKept) {
        kept_.push_back({record, use});
        return record;
    }
    // With last uses of 7, 3 and 9, the entry with 3 is replaced.
    Kept& oldest = *std::min_element(kept_.begin(), kept_.end(), [](const Kept& a, const Kept& b) {
        return a.lastUse < b.lastUse;
    });
    dropped = std::exchange(oldest.record, record);
    oldest.lastUse = use;
    return record;
}

void PeerProcesses::forget(const std::shared_ptr<const PeerProcess>& record) {
    // Declared before the lock, so it is destroyed after the unlock, and closing the record's
    // descriptors doesn't hold up other threads.
    std::shared_ptr<const PeerProcess> dropped;
    MutexLock lock(mutex_);
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
        // Compares the record, not the pid: a newer record that another thread stored for this pid
        // must stay.
        if (it->record == record) {
            dropped = std::move(it->record);
            kept_.erase(it);
            return;
        }
    }
}

void PeerProcesses::sweep() {
    std::vector<std::shared_ptr<const PeerProcess>> records;
    {
        MutexLock lock(mutex_);
        // Set before the slow part, so that looks arriving during this sweep don't find one due
        // and start their own.
        lastSweep_ = std::chrono::steady_clock::now();
        for (const Kept& k : kept_)
            records.push_back(k.record);
    }
    // Looked at without the lock: a stat through each held entry fails once its process
    // has gone.
    std::vector<std::shared_ptr<const PeerProcess>> gone;
    for (const auto& record : records) {
        if (!record->proc()->executableStatus())
            gone.push_back(record);
    }
    if (gone.empty())
        return;
    std::vector<std::shared_ptr<const PeerProcess>> dropped;
    MutexLock lock(mutex_);
    // The table may have changed while unlocked. Matching by record removes just the ones seen
    // gone and spares a replacement stored meanwhile under the same pid.
    std::erase_if(kept_, [&](Kept& k) {
        if (std::find(gone.begin(), gone.end(), k.record) == gone.end())
            return false;
        dropped.push_back(std::move(k.record));
        return true;
    });
}

}  // namespace platform
