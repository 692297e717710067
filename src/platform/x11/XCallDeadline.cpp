#include "platform/x11/XCallDeadline.h"

#include <sys/socket.h>

#include <algorithm>

namespace platform::x11 {

XCallDeadline::XCallDeadline(std::chrono::milliseconds bound) : bound_(bound) {}

XCallDeadline::~XCallDeadline() {
    {
        MutexLock lock(mutex_);
        stopping_ = true;
    }
    changed_.notifyAll();
    if (thread_.joinable())
        thread_.join();
}

XCallDeadline::Guard XCallDeadline::guard(int fd) {
    bool wake = false;
    uint64_t id = 0;
    {
        MutexLock lock(mutex_);
        id = nextId_++;
        // The thread sleeps without a deadline while nothing is armed: it must hear of this
        // one. With others armed it wakes at theirs, which come first.
        wake = armed_.empty();
        armed_.push_back({id, fd, std::chrono::steady_clock::now() + bound_});
        if (!started_) {
            started_ = true;
            thread_ = std::thread([this] { run(); });
        }
    }
    if (wake)
        changed_.notifyAll();
    return Guard(this, id);
}

XCallDeadline::Guard::~Guard() {
    if (owner_ != nullptr)
        owner_->release(id_);
}

void XCallDeadline::release(uint64_t id) {
    MutexLock lock(mutex_);
    std::erase_if(armed_, [id](const Armed& a) { return a.id == id; });
}

uint64_t XCallDeadline::expired() {
    MutexLock lock(mutex_);
    return expired_;
}

void XCallDeadline::run() {
    MutexLock lock(mutex_);
    while (!stopping_) {
        if (armed_.empty()) {
            changed_.wait(mutex_);
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        auto first = std::chrono::steady_clock::time_point::max();
        for (auto it = armed_.begin(); it != armed_.end();) {
            if (it->until <= now) {
                // The call waits on it still (its guard lives): the shutdown ends that wait.
                ::shutdown(it->fd, SHUT_RDWR);
                ++expired_;
                it = armed_.erase(it);
            } else {
                first = std::min(first, it->until);
                ++it;
            }
        }
        if (!armed_.empty())
            (void)changed_.waitUntil(mutex_, first);
    }
}

}  // namespace platform::x11
