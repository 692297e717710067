/*
 * Ties descriptors to clients through numeric ids: add hands out an id, watch stores it in the
 * epoll entry as its key, and wait turns the keys of ready entries back into clients. The map
 * holds weak pointers under the mutex, so a registration does not keep its client alive. The epoll
 * calls themselves run without that lock.
 */
#include "platform/linux/dispatch/QueueEventSet.h"

#include <sys/epoll.h>

#include <cerrno>

#include "platform/linux/sys/FileDescriptors.h"

namespace platform {
namespace {

// The wake eventfd's key; registrations count up from 1.
constexpr std::uint64_t kWakeKey = 0;
constexpr int kBatch = 32;

}  // namespace

SysResult<std::unique_ptr<QueueEventSet>> QueueEventSet::create() {
    UniqueFd epollFd(::epoll_create1(EPOLL_CLOEXEC));
    if (!epollFd)
        return SysError::fromErrno("epoll_create1");
    auto wakeFd = makeEventFd();
    if (!wakeFd)
        return wakeFd.error();
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kWakeKey;
    if (::epoll_ctl(epollFd.get(), EPOLL_CTL_ADD, wakeFd->get(), &event) != 0)
        return SysError::fromErrno("watch wake descriptor");
    return std::unique_ptr<QueueEventSet>(new QueueEventSet(std::move(epollFd), std::move(*wakeFd)));
}

std::uint64_t QueueEventSet::add(std::weak_ptr<Client> client) {
    MutexLock lock(mutex_);
    const std::uint64_t id = nextId_++;
    clients_.emplace(id, std::move(client));
    return id;
}

SysStatus QueueEventSet::watch(std::uint64_t id, int fd) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = id;
    if (::epoll_ctl(epollFd_.get(), EPOLL_CTL_ADD, fd, &event) != 0)
        return SysError::fromErrno("watch descriptor");
    return {};
}

SysStatus QueueEventSet::checkWatchable(int fd) {
    epoll_event event{};
    // No events are asked for, as only the kernel's acceptance matters. The all-ones key belongs
    // to no client, so wait skips a hang-up reported meanwhile.
    event.events = 0;
    event.data.u64 = ~std::uint64_t{0};
    if (::epoll_ctl(epollFd_.get(), EPOLL_CTL_ADD, fd, &event) != 0)
        return SysError::fromErrno("watch descriptor");
    unwatch(fd);
    return {};
}

void QueueEventSet::unwatch(int fd) {
    ::epoll_ctl(epollFd_.get(), EPOLL_CTL_DEL, fd, nullptr);
}

void QueueEventSet::remove(std::uint64_t id, int fd) {
    if (id == 0)
        return;
    {
        MutexLock lock(mutex_);
        // Erased before the descriptor is unwatched, so an event that wait has already fetched
        // finds no client.
        clients_.erase(id);
    }
    unwatch(fd);
}

void QueueEventSet::wake() {
    signalEventFd(wakeFd_.get());
}

void QueueEventSet::wait(int milliseconds, std::vector<std::shared_ptr<Client>>& ready) {
    epoll_event events[kBatch];
    int count;
    do {
        count = ::epoll_wait(epollFd_.get(), events, kBatch, milliseconds);
    } while (count < 0 && errno == EINTR);
    // A failed wait gives -1 and adds nothing. Ready descriptors beyond the batch are reported by
    // a later wait.
    for (int i = 0; i < count; ++i) {
        const std::uint64_t key = events[i].data.u64;
        // Left undrained, the counter would keep the eventfd readable and later waits would return
        // at once.
        if (key == kWakeKey) {
            (void)drainCounter(wakeFd_.get());
            continue;
        }
        MutexLock lock(mutex_);
        auto it = clients_.find(key);
        if (it == clients_.end())
            continue;
        // A destroyed client fails to lock and is dropped; one that locks stays alive in ready
        // after the mutex is let go.
        if (auto client = it->second.lock())
            ready.push_back(std::move(client));
    }
}

}  // namespace platform
