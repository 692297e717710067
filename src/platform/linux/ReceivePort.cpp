/*
 * Receives datagrams from many connections through one epoll descriptor, handing over at most one
 * message per call without waiting. Connections come in by adoption or from the listening socket
 * and are kept in a map under ever-growing keys. They leave, among other cases, when their message
 * is a reply or carries a reply right, when the peer hangs up, when they idle out or when too many
 * wait. Methods ending in UnderLock need the mutex held, while waiting for input is done without
 * it. Once the right is destroyed, registering, adding and taking fail.
 */
#include "platform/linux/ReceivePort.h"

#include "platform/linux/ReceivedMessage.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

namespace platform {
namespace {

// Keys 0 and 1 are reserved in the epoll data, so a test for key >= 2 is enough to tell a
// connection from the listener and the timer.
constexpr uint64_t kListenKey = 0;
constexpr uint64_t kTimerKey = 1;
constexpr uint64_t kFirstMemberKey = 2;
constexpr int kMaxEvents = 128;
// Connections taken from the backlog in one receive, so a connect flood cannot hold it.
constexpr int kMaxAcceptsPerTake = 1024;

}  // namespace

SysResult<std::shared_ptr<ReceivePort>> ReceivePort::create(Limits limits) {
    UniqueFd epollFd(::epoll_create1(EPOLL_CLOEXEC));
    if (!epollFd)
        return SysError::fromErrno("epoll_create1");
    // The constructor is private and so out of reach of make_shared, hence the plain new.
    return std::shared_ptr<ReceivePort>(new ReceivePort(std::move(epollFd), limits));
}

ReceivePort::ReceivePort(UniqueFd epollFd, Limits limits)
    : epollFd_(std::move(epollFd)), limits_(limits), nextKey_(kFirstMemberKey) {}

ReceivePort::~ReceivePort() {
    destroy();
}

KernReturn ReceivePort::registerService(const std::string& socketPath,
                                        const std::string& lockPath) {
    MutexLock lock(mutex_);
    if (dead_)
        return KERN_FAILURE;
    if (listenFd_)
        return BOOTSTRAP_NAME_IN_USE;
    // The lock is taken before the socket path is touched. Until the last step the descriptors
    // belong to locals, so a failed step closes them, which also releases the lock and leaves the
    // right free to register again.
    UniqueFd lockFd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lockFd)
        return BOOTSTRAP_NOT_PRIVILEGED;
    if (::flock(lockFd.get(), LOCK_EX | LOCK_NB) != 0)
        return BOOTSTRAP_SERVICE_ACTIVE;
    // Holding the lock makes any socket file there a leftover of a dead owner.
    ::unlink(socketPath.c_str());
    auto listener = listenSeqPacket(socketPath, limits_.listenBacklog);
    if (!listener)
        return KERN_FAILURE;
    UniqueFd timerFd(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    epoll_event lev{EPOLLIN, {.u64 = kListenKey}};
    epoll_event tev{EPOLLIN, {.u64 = kTimerKey}};
    if (!timerFd || ::epoll_ctl(epollFd_.get(), EPOLL_CTL_ADD, listener->get(), &lev) != 0 ||
        ::epoll_ctl(epollFd_.get(), EPOLL_CTL_ADD, timerFd.get(), &tev) != 0) {
        ::unlink(socketPath.c_str());
        return KERN_FAILURE;
    }
    // Stored only once nothing can fail any more: a set listenFd_ makes a second registration
    // return BOOTSTRAP_NAME_IN_USE and makes take() accept connections.
    listenFd_ = std::move(*listener);
    timerFd_ = std::move(timerFd);
    lockFd_ = std::move(lockFd);
    path_ = socketPath;
    return KERN_SUCCESS;
}

void ReceivePort::destroy() {
    // Declared outside the locked block, so the connections are let go after the mutex is
    // released.
    Members dropped;
    {
        MutexLock lock(mutex_);
        if (dead_)
            return;
        dead_ = true;
        for (auto& [key, member] : members_)
            ::epoll_ctl(epollFd_.get(), EPOLL_CTL_DEL, member.connection->fd(), nullptr);
        dropped.swap(members_);
        if (listenFd_) {
            ::epoll_ctl(epollFd_.get(), EPOLL_CTL_DEL, listenFd_.get(), nullptr);
            listenFd_.reset();
            ::unlink(path_.c_str());
        }
        if (timerFd_) {
            ::epoll_ctl(epollFd_.get(), EPOLL_CTL_DEL, timerFd_.get(), nullptr);
            timerFd_.reset();
        }
        // Comes after the unlink: a new owner that got the lock earlier could have bound its own
        // socket at this path, and the unlink would remove it.
        lockFd_.reset();
    }
    // Shut down, not only closed: a receive in progress may still hold a connection, and
    // its peer must see the hang-up now.
    for (auto& [key, member] : dropped) {
        if (!member.replySource)
            ::shutdown(member.connection->fd(), SHUT_RDWR);
    }
}

bool ReceivePort::adopt(std::shared_ptr<PortConnection> connection, bool replySource) {
    MutexLock lock(mutex_);
    return addUnderLock(std::move(connection), replySource);
}

MachMsgReturn ReceivePort::take(uint8_t* buffer, uint32_t limit, Taken& taken) {
    MutexLock lock(mutex_);
    if (dead_)
        return MACH_RCV_PORT_DIED;
    if (listenFd_)
        acceptPendingUnderLock();
    if (timerFd_)
        expireIdleUnderLock();

    // One call sees at most 128 ready descriptors. The watch is level-triggered, so those left
    // over are reported again next time.
    epoll_event events[kMaxEvents];
    int n = ::epoll_wait(epollFd_.get(), events, kMaxEvents, 0);
    std::vector<std::pair<uint64_t, uint32_t>> ready;
    for (int i = 0; i < n; ++i) {
        uint64_t key = events[i].data.u64;
        if (key >= kFirstMemberKey)
            ready.emplace_back(key, static_cast<uint32_t>(events[i].events));
    }
    // Keys grow with each added connection, so the one added first is read first: with keys 7 and
    // 3 ready, 3 goes before 7, whichever message arrived earlier.
    std::sort(ready.begin(), ready.end());
    for (auto [key, flags] : ready) {
        auto it = members_.find(key);
        if (it == members_.end())
            continue;
        Member& member = it->second;
        // MSG_TRUNC makes recv return the full length of a datagram that was cut: 5000 bytes read
        // with a limit of 4096 give 5000, which the size check below catches.
        ssize_t got = ::recv(member.connection->fd(), buffer, limit, MSG_DONTWAIT | MSG_TRUNC);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            continue;
        // An empty datagram also reads as 0. Without a hang-up flag from epoll it is skipped and
        // the connection stays.
        if (got == 0 && (flags & (EPOLLHUP | EPOLLRDHUP | EPOLLERR)) == 0)
            continue;
        if (got <= 0) {
            // The peer is gone. For a reply connection this is a reply that will never come.
            if (member.replySource)
                ++diedReplies_;
            removeUnderLock(it);
            continue;
        }
        uint64_t size = static_cast<uint64_t>(got);
        if (size < kMachMsgHeaderSize)
            continue;  // not a message at all
        uint32_t local = MACH_MSGH_BITS_LOCAL(loadMessageWord(buffer, 0));
        bool replyRight = !member.replySource && (local == MACH_MSG_TYPE_MAKE_SEND_ONCE ||
                                                  local == MACH_MSG_TYPE_MOVE_SEND_ONCE);
        // The audit trailer must fit after the word-aligned end of the message, so a message that
        // fits the buffer by itself can still be too large.
        if (size > limit || alignToWord(size) + kMachMsgAuditTrailerSize > limit) {
            // Discarded; a reply right it carried dies with it.
            if (replyRight)
                sendSendOnceNotification(member.connection->fd());
            if (member.replySource)
                removeUnderLock(it);
            return MACH_RCV_TOO_LARGE;
        }
        taken.connection = member.connection;
        taken.size = static_cast<uint32_t>(size);
        taken.carriesReplyRight = replyRight;
        taken.sequence = sequence_++;
        if (member.replySource || replyRight) {
            // The reply connection has done its job; a request connection now belongs to
            // the send-once right until the reply is sent.
            removeUnderLock(it);
        } else {
            // A message restarts the idle period. This connection may have had the earliest
            // deadline, so the timer is set anew.
            member.idleSince = PortClock::now();
            armTimerUnderLock();
        }
        return MACH_MSG_SUCCESS;
    }
    // Reached only when no message was returned above. Several reply connections can die in one
    // pass, and each call reports one of them.
    if (diedReplies_ > 0) {
        --diedReplies_;
        return MACH_RCV_PORT_DIED;
    }
    return MACH_RCV_TIMED_OUT;
}

// Runs without the mutex, so other threads can add or take meanwhile. The fetched event is
// dropped, as level-triggered watching shows it to take() again. A return does not promise a
// message: the timer, a new connection or an interrupted wait ends it too.
void ReceivePort::waitReadable(int milliseconds) {
    epoll_event event;
    (void)::epoll_wait(epollFd_.get(), &event, 1, milliseconds);
}

bool ReceivePort::addUnderLock(std::shared_ptr<PortConnection> connection, bool replySource) {
    if (dead_)
        return false;
    uint64_t key = nextKey_++;
    epoll_event ev{EPOLLIN | EPOLLRDHUP, {.u64 = key}};
    if (::epoll_ctl(epollFd_.get(), EPOLL_CTL_ADD, connection->fd(), &ev) != 0)
        return false;
    members_.emplace(key, Member{std::move(connection), PortClock::now(), replySource});
    if (!replySource) {
        size_t waiting = 0;
        for (auto& [k, m] : members_)
            waiting += m.replySource ? 0 : 1;
        // Only request connections count. The map is ordered by key, so the first one found was
        // added earliest: with maxPending 64, adding a 65th drops it, even if it has data waiting.
        while (waiting > limits_.maxPending) {
            auto oldest = std::find_if(members_.begin(), members_.end(),
                                       [](const auto& kv) { return !kv.second.replySource; });
            removeUnderLock(oldest);
            --waiting;
        }
        armTimerUnderLock();
    }
    return true;
}

// The watch is removed explicitly because another holder of the shared connection may keep its
// descriptor open, and epoll would go on reporting it.
void ReceivePort::removeUnderLock(Members::iterator it) {
    ::epoll_ctl(epollFd_.get(), EPOLL_CTL_DEL, it->second.connection->fd(), nullptr);
    members_.erase(it);
}

void ReceivePort::acceptPendingUnderLock() {
    for (int i = 0; i < kMaxAcceptsPerTake; ++i) {
        UniqueFd fd(::accept4(listenFd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd) {
            // These errors concern one call or one connection, so the next try may succeed. Any
            // other error, such as an empty backlog, ends the round.
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        addUnderLock(std::make_shared<PortConnection>(std::move(fd)), false);
    }
}

void ReceivePort::expireIdleUnderLock() {
    uint64_t expirations;
    // Reading clears the expiry, which would otherwise keep the epoll descriptor readable. The
    // timer is non-blocking, so the loop ends once nothing is left to read.
    while (::read(timerFd_.get(), &expirations, sizeof expirations) > 0) {
    }
    auto now = PortClock::now();
    for (auto it = members_.begin(); it != members_.end();) {
        // Fetched before the possible erase, which invalidates `it`.
        auto next = std::next(it);
        // Idle means nothing arrived: a connection with data (or a hang-up) waiting is left
        // for the receive to take.
        if (!it->second.replySource && now - it->second.idleSince >= limits_.idleTimeout &&
            !socketReadable(it->second.connection->fd())) {
            removeUnderLock(it);
        }
        it = next;
    }
    armTimerUnderLock();
}

// The timer fires at the earliest idle deadline, so the descriptor turns readable and a
// receive poll drops the silent connection even when nothing else happens.
void ReceivePort::armTimerUnderLock() {
    if (!timerFd_)
        return;
    std::optional<PortClock::time_point> earliest;
    for (auto& [k, m] : members_) {
        if (m.replySource)
            continue;
        if (!earliest || m.idleSince < *earliest)
            earliest = m.idleSince;
    }
    // Left all zero, the spec disarms the timer, which is what happens when no request connection
    // remains.
    itimerspec spec{};
    if (earliest) {
        // A deadline already past is raised to one microsecond, since zero would disarm the timer.
        // Example: idle since 10.0 s, timeout 5 s, now 11.5 s gives 3.5 s, so tv_sec is 3 and
        // tv_nsec 500000000.
        auto wait = std::max<PortClock::duration>(
            *earliest + limits_.idleTimeout - PortClock::now(), std::chrono::microseconds(1));
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
        spec.it_value.tv_sec = ns / 1'000'000'000;
        spec.it_value.tv_nsec = ns % 1'000'000'000;
    }
    ::timerfd_settime(timerFd_.get(), 0, &spec, nullptr);
}

}  // namespace platform
