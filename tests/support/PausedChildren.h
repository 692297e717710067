#pragma once

// Children forked from the test that only wait to be killed. Every one still held is
// killed and reaped by its pid when the object goes, also when the test stops at a failed
// assertion.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace testsupport {

class PausedChildren {
  public:
    // Fewer than `count` when a fork failed.
    explicit PausedChildren(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            const pid_t child = ::fork();
            if (child < 0)
                return;
            if (child == 0) {
                ::pause();  // async-signal-safe only: the test process has threads
                ::_exit(0);
            }
            pids_.push_back(child);
        }
    }
    ~PausedChildren() {
        for (const pid_t pid : pids_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    PausedChildren(const PausedChildren&) = delete;
    PausedChildren& operator=(const PausedChildren&) = delete;

    [[nodiscard]] const std::vector<pid_t>& pids() const { return pids_; }

    // The caller ends and reaps `pid` itself from now on.
    void release(pid_t pid) {
        pids_.erase(std::remove(pids_.begin(), pids_.end(), pid), pids_.end());
    }

  private:
    std::vector<pid_t> pids_;
};

}  // namespace testsupport
