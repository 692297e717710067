#pragma once

// How long a call may wait on its X server. Xlib waits for a reply without end, so a server
// that stops (SIGSTOP, a hung driver) would hold the caller, and every request queued behind
// it, for as long. A call runs inside a Guard; one still running when its time is up has its
// connection's socket shut down under it, which Xlib meets as a lost connection: the call
// fails, the connection is lost, and the next one is made when the server answers again.
//
// One thread watches every guard of one deadline; it sleeps while none is armed.

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/Mutex.h"

namespace platform::x11 {

class XCallDeadline {
  public:
    explicit XCallDeadline(std::chrono::milliseconds bound);
    ~XCallDeadline();
    XCallDeadline(const XCallDeadline&) = delete;
    XCallDeadline& operator=(const XCallDeadline&) = delete;

    class Guard {
      public:
        ~Guard();
        Guard(Guard&& other) noexcept : owner_(other.owner_), id_(other.id_) {
            other.owner_ = nullptr;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;

      private:
        friend class XCallDeadline;
        Guard(XCallDeadline* owner, uint64_t id) : owner_(owner), id_(id) {}
        XCallDeadline* owner_;
        uint64_t id_;
    };
    // While it lives, the socket `fd` is shut down once the bound has passed. `fd` must stay
    // open until the guard is gone.
    [[nodiscard]] Guard guard(int fd);

    std::chrono::milliseconds bound() const { return bound_; }
    // Calls whose socket was shut down.
    uint64_t expired();

  private:
    struct Armed {
        uint64_t id;
        int fd;
        std::chrono::steady_clock::time_point until;
    };
    void release(uint64_t id);
    void run();

    const std::chrono::milliseconds bound_;
    Mutex mutex_;
    CondVar changed_;
    std::vector<Armed> armed_ QVD_GUARDED_BY(mutex_);
    uint64_t nextId_ QVD_GUARDED_BY(mutex_) = 1;
    uint64_t expired_ QVD_GUARDED_BY(mutex_) = 0;
    bool stopping_ QVD_GUARDED_BY(mutex_) = false;
    bool started_ QVD_GUARDED_BY(mutex_) = false;
    std::thread thread_;
};

}  // namespace platform::x11
