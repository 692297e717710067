/*
 * One detached thread waits on an epoll set and calls the client of each descriptor that becomes
 * ready. add() files a weak client reference under a fresh id, the kernel hands that id back with
 * each event, and run() looks it up. Callers arm again after each report. The mutex guards the id
 * table, not the epoll calls.
 */
#include "platform/linux/dispatch/EpollReactor.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/dispatch/WorkerSignals.h"

namespace platform {

EpollReactor& EpollReactor::instance() {
    // Never destroyed: its thread runs until the process ends.
    static EpollReactor* reactor = new EpollReactor;
    return *reactor;
}

EpollReactor::EpollReactor() : epollFd_(::epoll_create1(EPOLL_CLOEXEC)) {
    if (epollFd_.valid()) {
        thread_ = std::thread([this] { run(); });
        thread_.detach();
    }
}

SysResult<std::uint64_t> EpollReactor::add(int fd, std::weak_ptr<Client> client) {
    if (!epollFd_.valid()) {
        return SysError{EBADF, "epoll is unavailable"};
    }
    if (fd < 0) {
        return SysError{EBADF, "watch descriptor"};
    }
    std::uint64_t id;
    {
        MutexLock lock(mutex_);
        id = nextId_++;
        // Filed before the kernel knows the descriptor: hang-ups and errors are reported even
        // without EPOLLIN, so an event may arrive before this method returns.
        clients_.emplace(id, std::move(client));
    }
    epoll_event event{};
    event.events = EPOLLONESHOT;  // registered but quiet until arm()
    event.data.u64 = id;
    if (::epoll_ctl(epollFd_.get(), EPOLL_CTL_ADD, fd, &event) != 0) {
        SysError error = SysError::fromErrno("watch descriptor");
        MutexLock lock(mutex_);
        clients_.erase(id);
        return error;
    }
    return id;
}

SysStatus EpollReactor::arm(std::uint64_t id, int fd) {
    if (id == 0) {
        return SysError{EINVAL, "arm an unregistered descriptor"};
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.u64 = id;
    // Modifying re-enables a spent one-shot entry and checks readiness again, so data that is
    // already waiting is reported at once.
    if (::epoll_ctl(epollFd_.get(), EPOLL_CTL_MOD, fd, &event) != 0) {
        return SysError::fromErrno("arm descriptor");
    }
    return {};
}

SysStatus EpollReactor::disarm(std::uint64_t id, int fd) {
    if (id == 0) {
        return SysError{EINVAL, "disarm an unregistered descriptor"};
    }
    epoll_event event{};
    event.events = EPOLLONESHOT;  // registered, reporting nothing
    event.data.u64 = id;
    if (::epoll_ctl(epollFd_.get(), EPOLL_CTL_MOD, fd, &event) != 0) {
        return SysError::fromErrno("disarm descriptor");
    }
    return {};
}

void EpollReactor::remove(std::uint64_t id, int fd) {
    if (id == 0) {
        return;
    }
    {
        MutexLock lock(mutex_);
        // Ids are not reused, so an event already fetched for this one finds no client. A ready()
        // call already under way is not waited for.
        clients_.erase(id);
    }
    ::epoll_ctl(epollFd_.get(), EPOLL_CTL_DEL, fd, nullptr);
}

void EpollReactor::run() {
    blockAsyncSignalsOnThisThread();
    constexpr int kBatch = 64;
    epoll_event events[kBatch];
    for (;;) {
        const int count = ::epoll_wait(epollFd_.get(), events, kBatch, -1);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        for (int i = 0; i < count; ++i) {
            // Declared outside the lock's scope: if this becomes the last reference, the client's
            // destructor runs unlocked and may call remove().
            std::shared_ptr<Client> client;
            {
                MutexLock lock(mutex_);
                auto it = clients_.find(events[i].data.u64);
                if (it != clients_.end()) {
                    client = it->second.lock();
                }
            }
            if (client) {
                client->ready();
            }
        }
    }
}

}  // namespace platform
