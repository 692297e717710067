#pragma once

// The descriptors one serial queue watches itself: an epoll set that only the queue's own
// thread waits on, so a ready source's handler runs right there, with no hand-off to
// another thread. Level-triggered: a descriptor reports for as long as it stays ready,
// with no re-arming per event. An eventfd in the set wakes the waiting thread for blocks.

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/Mutex.h"
#include "platform/linux/dispatch/EpollReactor.h"
#include "platform/linux/sys/SysResult.h"
#include "platform/linux/sys/UniqueFd.h"

namespace platform {

class QueueEventSet {
  public:
    using Client = EpollReactor::Client;

    [[nodiscard]] static SysResult<std::unique_ptr<QueueEventSet>> create();

    // A registration for `client`, not watching anything yet. Never 0.
    [[nodiscard]] std::uint64_t add(std::weak_ptr<Client> client);
    // Fails for a descriptor epoll cannot watch (a regular file, say).
    [[nodiscard]] SysStatus checkWatchable(int fd);
    // Starts reporting `fd` (readable) for registration `id`.
    [[nodiscard]] SysStatus watch(std::uint64_t id, int fd);
    // Stops reporting `fd`; the registration stays.
    void unwatch(int fd);
    // Ends the registration; a wait that has not yet handed out its client skips it.
    void remove(std::uint64_t id, int fd);

    // Makes the next (or the current) wait return.
    void wake();
    // Waits up to `milliseconds` (-1: forever) and appends the clients that are ready.
    void wait(int milliseconds, std::vector<std::shared_ptr<Client>>& ready);

    QueueEventSet(const QueueEventSet&) = delete;
    QueueEventSet& operator=(const QueueEventSet&) = delete;

  private:
    QueueEventSet(UniqueFd epollFd, UniqueFd wakeFd)
        : epollFd_(std::move(epollFd)), wakeFd_(std::move(wakeFd)) {}

    const UniqueFd epollFd_;
    const UniqueFd wakeFd_;
    Mutex mutex_;
    std::uint64_t nextId_ QVD_GUARDED_BY(mutex_) = 1;
    std::unordered_map<std::uint64_t, std::weak_ptr<Client>> clients_ QVD_GUARDED_BY(mutex_);
};

}  // namespace platform
