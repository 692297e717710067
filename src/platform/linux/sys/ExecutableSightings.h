#pragma once

// What the transport saw a message's sender run as it read the message, kept for the
// identity check that follows on the same thread: the one stat of /proc/<pid>/exe that
// tells whether the sender exec'd since its connection was made also tells the check
// which image it runs, so the check need not look again. A sighting serves one check on
// the thread that made it and is gone then; one left unused is replaced by the thread's
// next, and is no good after kFreshFor.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>

#include "platform/Mutex.h"
#include "platform/linux/sys/FileIdentity.h"

namespace platform {

class ExecutableSightings {
  public:
    static constexpr std::chrono::milliseconds kFreshFor{50};
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // `now` stands in for the steady clock in tests.
    explicit ExecutableSightings(Clock now = nullptr) : now_(std::move(now)) {}

    // The process `pid` (with the audit token's start-time word `startWord`) ran `image`.
    void record(pid_t pid, uint32_t startWord, const FileIdentity& image);
    // What this thread last saw that process run, if it is still fresh; used up.
    [[nodiscard]] std::optional<FileIdentity> take(pid_t pid, uint32_t startWord);

  private:
    struct Sighting {
        std::thread::id thread;
        pid_t pid = 0;
        uint32_t startWord = 0;
        FileIdentity image;
        std::chrono::steady_clock::time_point at;
        bool valid = false;
    };
    [[nodiscard]] std::chrono::steady_clock::time_point now() const {
        return now_ ? now_() : std::chrono::steady_clock::now();
    }

    const Clock now_;
    Mutex mutex_;
    // One per thread that receives; a few are enough (a server queue, a client's queue).
    std::array<Sighting, 8> slots_ QVD_GUARDED_BY(mutex_);
    size_t nextVictim_ QVD_GUARDED_BY(mutex_) = 0;
};

}  // namespace platform
