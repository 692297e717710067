#pragma once

// What a process runs, read through a /proc/<pid> directory kept open for the last few
// processes asked about: one stat of <dir>/exe instead of walking /proc/<pid>/exe each
// time (about a microsecond less here, four times an exchange). A kept directory belongs
// to the process that had the pid when it was opened; once that process has gone the
// stat through it fails, and the pid is looked up afresh.

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <memory>
#include <optional>

#include "platform/Mutex.h"
#include "platform/linux/CodeImage.h"
#include "platform/linux/ProcFacts.h"

namespace platform {

class ProcessImages {
  public:
    static constexpr std::size_t kKept = 8;

    // The file `pid` runs now; nothing when it cannot be read (gone, or hidden).
    [[nodiscard]] std::optional<FileIdentity> imageOf(pid_t pid);

    // Without a cache: one stat of /proc/<pid>/exe.
    [[nodiscard]] static std::optional<FileIdentity> imageOfUncached(pid_t pid);

    // Directories kept open now.
    [[nodiscard]] std::size_t keptCount();

  private:
    // A kept process's directory; the pid is its own.
    using Kept = std::shared_ptr<const ProcFacts>;
    [[nodiscard]] Kept keptFor(pid_t pid);
    void keep(Kept process);
    void forget(pid_t pid);

    Mutex mutex_;
    std::array<Kept, kKept> kept_ QVD_GUARDED_BY(mutex_);
    std::size_t next_ QVD_GUARDED_BY(mutex_) = 0;
};

}  // namespace platform
