#pragma once

// What a process runs, read through a /proc/<pid> directory kept open for the last few
// processes asked about: one stat of <dir>/exe instead of walking /proc/<pid>/exe each
// time (about a microsecond less here, four times an exchange). A kept directory belongs
// to the process that had the pid when it was opened; once that process has gone the
// stat through it fails, and the pid is looked up afresh.
//
// The same directory tells who sent a message that came with a pid only. A process that
// has a pid now and started before a connection was made has had that pid ever since,
// so whatever came on that connection with that pid came from it: no pidfd is needed
// (making, reading and closing one is about 4.5 us of each receive here).

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <memory>
#include <optional>

#include "platform/Mutex.h"
#include "platform/linux/sys/FileIdentity.h"
#include "platform/linux/sys/ProcFacts.h"

namespace platform {

class ProcessImages {
  public:
    static constexpr std::size_t kKept = 8;

    // The file `pid` runs now; nothing when it cannot be read (gone, or hidden).
    [[nodiscard]] std::optional<FileIdentity> imageOf(pid_t pid);

    // A process looked at through its kept directory.
    struct Sender {
        FileIdentity image;  // what it runs now
        uint64_t startTime = 0;
        uint32_t session = 0;
        // It started before the moment asked about.
        bool startedBefore = false;
    };
    // The process that has `pid` now, looked at after the call began, and whether it
    // started before `bornAfterNs` (CLOCK_BOOTTIME, ns). Nothing when it is a zombie or
    // cannot be read. Its start is read when `mustKnowStart`, else only once it is looked
    // at again while kept (until then it counts as started later): with more processes
    // than are kept, reading each one's start would mostly be wasted.
    [[nodiscard]] std::optional<Sender> look(pid_t pid, int64_t bornAfterNs,
                                             bool mustKnowStart = false);
    // The same when it started before `bornAfterNs`; nothing otherwise.
    [[nodiscard]] std::optional<Sender> startedBefore(pid_t pid, int64_t bornAfterNs,
                                                      bool mustKnowStart = false);
    // Without a system call: a process kept for `pid`, whose start is known, started
    // before `bornAfterNs`. Whether it still has the pid only a look tells.
    [[nodiscard]] bool knownStartedBefore(pid_t pid, int64_t bornAfterNs);

    // CLOCK_BOOTTIME now, in the clock of /proc's start times.
    [[nodiscard]] static int64_t bootNowNs();

    // Without a cache: one stat of /proc/<pid>/exe.
    [[nodiscard]] static std::optional<FileIdentity> imageOfUncached(pid_t pid);

    // Directories kept open now.
    [[nodiscard]] std::size_t keptCount();

  private:
    struct Start {
        uint64_t ticks = 0;  // clock ticks since boot
        uint32_t session = 0;
    };
    // A kept process's directory (the pid is its own) and, once read through it, its start.
    struct Kept {
        std::shared_ptr<const ProcFacts> process;
        std::optional<Start> start;
        explicit operator bool() const { return process != nullptr; }
    };
    struct Live {
        Kept kept;
        FileIdentity image;    // what it runs
        bool wasKept = false;  // found among the kept, not opened just now
    };
    [[nodiscard]] Kept keptFor(pid_t pid);
    // A live kept directory for `pid` (reopened when the kept one's process has gone), and
    // what its process runs.
    [[nodiscard]] std::optional<Live> live(pid_t pid);
    void keep(Kept process);
    void noteStart(const std::shared_ptr<const ProcFacts>& process, Start start);
    void forget(pid_t pid);

    Mutex mutex_;
    std::array<Kept, kKept> kept_ QVD_GUARDED_BY(mutex_);
    std::size_t next_ QVD_GUARDED_BY(mutex_) = 0;
};

}  // namespace platform
