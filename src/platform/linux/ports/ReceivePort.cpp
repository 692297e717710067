#include "platform/linux/ports/ReceivePort.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "platform/linux/ports/ReceivedMessage.h"
#include "platform/linux/sys/ClockNs.h"

namespace platform {
namespace {

constexpr uint64_t kListenKey = 0;
constexpr uint64_t kTimerKey = 1;
constexpr uint64_t kWakeKey = 2;
constexpr uint64_t kFirstMemberKey = 3;
constexpr int kMaxEvents = 128;
// Rounds of readiness collected per take: bounded, so a flood cannot hold the taker.
constexpr int kMaxCollectRounds = 8;
// Connections the helper thread takes from the backlog per wake.
constexpr int kAcceptsPerRound = 64;
// Connections the taker itself accepts per batch and per take.
constexpr int kAcceptsPerBatch = 8;
constexpr int kAcceptsPerTake = 16;
// Connections found finished on arrival (connected, hung up, sent nothing: a connect
// flood) are closed at once and do not count as accepted, so the backlog drains as fast
// as such peers fill it and others find room in it. Bounded per take, so that messages
// already read are still served (tighter while some wait: the helper thread drains the
// backlog meanwhile), and per wake of the helper thread, which others share.
constexpr int kDiscardsPerTake = 128;
constexpr int kDiscardsPerBusyTake = 8;
constexpr int kDiscardsPerWake = 256;
// ... taking this many per hold of the lock, closed once it is let go.
constexpr int kDiscardsPerHold = 32;
// After a take or a wake that found this many, the helper thread keeps draining the
// backlog for a while, also between requests.
constexpr int kFloodSign = 32;
constexpr auto kFloodMemory = std::chrono::seconds(1);
// How long accepting rests when the process is out of descriptors.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);
// How long a wait for a reply looks before it sleeps. A reply mostly comes within tens of
// microseconds, and waking from sleep costs about ten more on a virtual machine; a reply
// that takes longer costs this much CPU once.
constexpr auto kReplyLook = std::chrono::microseconds(50);

bool outOfDescriptors(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// A peek that answers 0: at the end, or for an empty datagram; every datagram here comes
// with its sender's credentials, which a peek without room for them reports as cut short.
bool peeksEnd(int fd) {
    char byte;
    iovec part{&byte, 1};
    msghdr peek{};
    peek.msg_iov = &part;
    peek.msg_iovlen = 1;
    return ::recvmsg(fd, &peek, MSG_PEEK | MSG_DONTWAIT) == 0 && (peek.msg_flags & MSG_CTRUNC) == 0;
}

// Its peer has gone and nothing waits: nothing there will ever be served. One call as a
// rule, as a connect flood brings many. A read that finds the queue empty and then the
// peer's end shut answers 0 even when a message came in between (the peer sent, then
// shut its end); once the end is seen, a second look is sure.
bool finishedOnArrival(int fd) {
    return peeksEnd(fd) && peeksEnd(fd);
}

UniqueFd acceptOne(int listener) {
    return UniqueFd(::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
}

// The next connection in the backlog worth taking in; those finished on arrival are
// closed on the way, up to `discards` of them. Empty (errno set) when there is none.
UniqueFd acceptNext(int listener, int& discards) {
    while (discards > 0) {
        UniqueFd fd = acceptOne(listener);
        if (!fd) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return fd;
        }
        if (!finishedOnArrival(fd.get()))
            return fd;
        --discards;
    }
    errno = 0;
    return UniqueFd();
}

}  // namespace

struct ReceivePort::Staged {
    std::unique_ptr<uint8_t[]> bytes;
    uint32_t capacity = 0;
    ReceivedDatagram datagram;
    int64_t queuedAtNs = 0;
    uint64_t order = 0;  // ties, and reply connections
    // The token behind it, when it came in an envelope (not counted in its size).
    std::optional<PortToken> token;
};

struct ReceivePort::StagedRead {
    std::unique_ptr<Staged> staged;
    SysResult<ReceivedDatagram> got;
};

ReceivePort::StagedRead ReceivePort::readStage(int fd, uint32_t limit, bool endSeenBefore) {
    auto staged = std::make_unique<Staged>();
    staged->capacity = limit;
    staged->bytes =
        std::make_unique_for_overwrite<uint8_t[]>(limit);  // only the datagram is read back
    auto got = receiveSettled(endSeenBefore,
                              [&] { return receiveDatagram(fd, staged->bytes.get(), limit); });
    return {std::move(staged), std::move(got)};
}

SysResult<std::shared_ptr<ReceivePort>> ReceivePort::create(Limits limits) {
    return std::shared_ptr<ReceivePort>(new ReceivePort(limits));
}

ReceivePort::ReceivePort(Limits limits) : limits_(limits), nextKey_(kFirstMemberKey) {}

ReceivePort::~ReceivePort() {
    destroy();
}

bool ReceivePort::ensureEpollUnderLock() {
    if (epollFd_)
        return true;
    UniqueFd epollFd(::epoll_create1(EPOLL_CLOEXEC));
    if (!epollFd)
        return false;
    for (auto& [key, member] : members_) {
        // Level-triggered: a connection reports as long as it has something to read, with
        // no re-arming per message.
        epoll_event ev{EPOLLIN | EPOLLRDHUP, {.u64 = key}};
        if (::epoll_ctl(epollFd.get(), EPOLL_CTL_ADD, member.connection->fd(), &ev) != 0)
            return false;
    }
    epollFd_ = std::move(epollFd);
    if (stagedCount_ > 0)
        wakeUnderLock();
    return true;
}

int ReceivePort::eventDescriptor() {
    MutexLock lock(mutex_);
    if (dead_ || !ensureEpollUnderLock())
        return -1;
    return epollFd_.get();
}

KernReturn ReceivePort::registerService(const std::string& socketPath,
                                        const std::string& lockPath) {
    MutexLock lock(mutex_);
    if (dead_)
        return KERN_FAILURE;
    if (listenFd_)
        return BOOTSTRAP_NAME_IN_USE;
    if (!ensureEpollUnderLock())
        return KERN_RESOURCE_SHORTAGE;
    UniqueFd lockFd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lockFd)
        return outOfDescriptors(errno) ? KERN_RESOURCE_SHORTAGE : BOOTSTRAP_NOT_PRIVILEGED;
    if (::flock(lockFd.get(), LOCK_EX | LOCK_NB) != 0)
        return BOOTSTRAP_SERVICE_ACTIVE;
    // Holding the lock makes any socket file there a leftover of a dead owner.
    ::unlink(socketPath.c_str());
    auto listener = listenSeqPacket(socketPath, limits_.listenBacklog);
    if (!listener)
        return outOfDescriptors(listener.error().code) ? KERN_RESOURCE_SHORTAGE : KERN_FAILURE;
    UniqueFd timerFd(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    UniqueFd spareFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    epoll_event lev{EPOLLIN, {.u64 = kListenKey}};
    epoll_event tev{EPOLLIN, {.u64 = kTimerKey}};
    // Accepted connections inherit this: each message brings its sender's credentials.
    if (!timerFd || !spareFd || !enableSenderCredentials(listener->get()) ||
        ::epoll_ctl(epollFd_.get(), EPOLL_CTL_ADD, listener->get(), &lev) != 0 ||
        ::epoll_ctl(epollFd_.get(), EPOLL_CTL_ADD, timerFd.get(), &tev) != 0) {
        const bool shortage = outOfDescriptors(errno);
        ::epoll_ctl(epollFd_.get(), EPOLL_CTL_DEL, listener->get(), nullptr);
        ::unlink(socketPath.c_str());
        return shortage ? KERN_RESOURCE_SHORTAGE : KERN_FAILURE;
    }
    // Without the helper thread, connections made while the server is busy wait for it.
    if (auto id = EpollReactor::instance().add(listener->get(), weak_from_this()))
        reactorId_ = *id;
    listenFd_ = std::move(*listener);
    timerFd_ = std::move(timerFd);
    lockFd_ = std::move(lockFd);
    spareFd_ = std::move(spareFd);
    path_ = socketPath;
    return KERN_SUCCESS;
}

void ReceivePort::destroy() {
    Members dropped;
    {
        MutexLock lock(mutex_);
        if (dead_)
            return;
        dead_ = true;
        dropped.swap(members_);
        stagedCount_ = 0;
        silent_ = 0;
        if (listenFd_) {
            EpollReactor::instance().remove(reactorId_, listenFd_.get());
            reactorId_ = 0;
            listenFd_.reset();
            ::unlink(path_.c_str());
        }
        timerFd_.reset();
        spareFd_.reset();
        lockFd_.reset();
        // The epoll descriptor stays until the port object goes, so a receiver waiting on
        // it never waits on a reused number; the wake ends such a wait now.
        wakeUnderLock();
    }
    // Shut down, not only closed: a send-once right may still hold a connection, and its
    // peer must see the hang-up now.
    for (auto& [key, member] : dropped) {
        if (!member.replySource)
            ::shutdown(member.connection->fd(), SHUT_RDWR);
    }
}

bool ReceivePort::adopt(std::shared_ptr<PortConnection> connection, bool replySource) {
    MutexLock lock(mutex_);
    return addUnderLock(std::move(connection), replySource, false);
}

bool ReceivePort::addUnderLock(std::shared_ptr<PortConnection> connection, bool replySource,
                               bool stamped) {
    if (dead_)
        return false;
    // A reply port with its one connection needs no epoll of its own until something
    // waits on its event descriptor.
    if (!members_.empty() && !ensureEpollUnderLock())
        return false;
    const uint64_t key = nextKey_++;
    if (epollFd_) {
        epoll_event ev{EPOLLIN | EPOLLRDHUP, {.u64 = key}};
        if (::epoll_ctl(epollFd_.get(), EPOLL_CTL_ADD, connection->fd(), &ev) != 0)
            return false;
    }
    Member member;
    member.connection = std::move(connection);
    member.since = PortClock::now();
    // A message it sent before it was accepted carries no stamp; it was sent by now, and
    // since clients send right after connecting and connections are taken in promptly,
    // now is the closest bound known.
    member.sentNoLaterThanNs = stamped ? realtimeNs() : 0;
    member.replySource = replySource;
    members_.emplace(key, std::move(member));
    if (!replySource) {
        ++silent_;
        if (silent_ > limits_.maxSilent)
            dropOldestSilentUnderLock();
        ensureTimerUnderLock();
    }
    return true;
}

void ReceivePort::removeUnderLock(Members::iterator it) {
    Member& member = it->second;
    // Closing the last holder of a descriptor takes it out of the epoll by itself.
    if (epollFd_ && member.connection.use_count() > 1)
        ::epoll_ctl(epollFd_.get(), EPOLL_CTL_DEL, member.connection->fd(), nullptr);
    if (member.staged)
        --stagedCount_;
    if (!member.replySource && !member.hasSent)
        --silent_;
    members_.erase(it);
}

// The oldest connection that has sent nothing and has nothing waiting; a connection with
// a message waiting is never dropped.
// Bounded, so that a flood of connections cannot make each accept a scan of all of them.
void ReceivePort::dropOldestSilentUnderLock() {
    constexpr int kMaxLooked = 64;
    // A connection this young may be a client between its connect and its send.
    const auto youngerThan = PortClock::now() - limits_.silentGrace;
    int looked = 0;
    for (auto it = members_.begin(); it != members_.end() && looked < kMaxLooked; ++it) {
        Member& m = it->second;
        if (m.replySource || m.hasSent || m.staged || m.dataSeen || m.since > youngerThan)
            continue;
        ++looked;
        // One that already hung up without sending anything is finished: it goes first.
        if (socketHasData(m.connection->fd())) {
            m.dataSeen = true;  // stays so until it is read: not looked at again
            continue;
        }
        removeUnderLock(it);
        return;
    }
}

void ReceivePort::wakeUnderLock() {
    if (!epollFd_)
        return;
    if (!wakeFd_) {
        UniqueFd fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        epoll_event ev{EPOLLIN, {.u64 = kWakeKey}};
        if (!fd || ::epoll_ctl(epollFd_.get(), EPOLL_CTL_ADD, fd.get(), &ev) != 0)
            return;
        wakeFd_ = std::move(fd);
    }
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t put = ::write(wakeFd_.get(), &one, sizeof one);
}

bool ReceivePort::stageUnderLock(Members::iterator it, uint32_t limit, bool hangUpSeen) {
    Member& member = it->second;
    if (member.staged)
        return true;
    auto [staged, got] = readStage(member.connection->fd(), limit, hangUpSeen);
    if (!got) {
        const int error = got.error().code;
        if (error == EAGAIN || error == EWOULDBLOCK)
            return true;
    } else if (got->size > 0) {
        placeUnderLock(member, std::move(staged), std::move(*got));
        return true;
    }
    // The peer is gone. For a reply connection this is a reply that will never come.
    if (member.replySource)
        ++diedReplies_;
    removeUnderLock(it);
    return false;
}

void ReceivePort::placeUnderLock(Member& member, std::unique_ptr<Staged> staged,
                                 ReceivedDatagram datagram) {
    if (member.replySource) {
        // The service handed over a token instead of the reply: the request goes again.
        if (auto token = noticeOf(staged->bytes.get(), std::min<size_t>(datagram.size, staged->capacity))) {
            (void)member.connection->acceptToken(*token);
            return;
        }
    } else if (datagram.size <= staged->capacity) {
        staged->token = envelopeOf(staged->bytes.get(), datagram.size);
        if (staged->token)
            datagram.size -= kEnvelopeSize;
    }
    if (datagram.size < kMachMsgHeaderSize)
        return;  // not a message at all
    staged->datagram = std::move(datagram);
    staged->queuedAtNs = staged->datagram.queuedAtNs.value_or(member.sentNoLaterThanNs);
    staged->order = stageOrder_++;
    member.staged = std::move(staged);
    ++stagedCount_;
}

void ReceivePort::acceptUnderLock(int count, int& discards, uint32_t stageLimit) {
    for (int i = 0; i < count && listenFd_ && !acceptPaused_;) {
        // Read at once, the first read tells a connection finished on arrival as well as
        // a peek would; without reading, the peek does.
        if (stageLimit > 0 && discards <= 0)
            return;
        UniqueFd fd = stageLimit > 0 ? acceptOne(listenFd_.get())
                                     : acceptNext(listenFd_.get(), discards);
        if (!fd) {
            if (stageLimit > 0 && (errno == EINTR || errno == ECONNABORTED))
                continue;
            if (outOfDescriptors(errno))
                pauseAcceptingUnderLock();
            return;
        }
        if (stageLimit == 0) {
            takeInUnderLock(std::move(fd));
            ++i;
        } else if (takeInReadingUnderLock(std::move(fd), stageLimit)) {
            ++i;
        } else {
            --discards;
        }
    }
}

void ReceivePort::takeInUnderLock(UniqueFd fd) {
    (void)enableArrivalStamps(fd.get());
    (void)addUnderLock(std::make_shared<PortConnection>(std::move(fd)), false, true);
}

bool ReceivePort::takeInReadingUnderLock(UniqueFd fd, uint32_t stageLimit) {
    (void)enableArrivalStamps(fd.get());
    // The client usually sent right after connecting: read it now, saving a round.
    auto [staged, got] = readStage(fd.get(), stageLimit, false);
    if (got ? got->size == 0 : (got.error().code != EAGAIN && got.error().code != EWOULDBLOCK))
        return false;  // gone already (no message is that short), or broken
    if (!addUnderLock(std::make_shared<PortConnection>(std::move(fd)), false, true))
        return true;
    if (!got)
        return true;  // nothing yet
    placeUnderLock(std::prev(members_.end())->second, std::move(staged), std::move(*got));
    return true;
}

bool ReceivePort::helperWantedUnderLock() {
    return !dead_ && listenFd_ && !acceptPaused_ && reactorId_ != 0 &&
           (serving_ || PortClock::now() < floodUntil_);
}

void ReceivePort::armHelperUnderLock() {
    if (!reactorArmed_ && helperWantedUnderLock())
        reactorArmed_ = EpollReactor::instance().arm(reactorId_, listenFd_.get()).ok();
}

void ReceivePort::noteDiscardsUnderLock(int discarded) {
    if (discarded < kFloodSign)
        return;
    floodUntil_ = PortClock::now() + kFloodMemory;
    armHelperUnderLock();
}

// Out of descriptors: the connection at the head of the backlog is taken with the spare
// descriptor and closed, so its client learns at once that it will not be served (a
// failure, not a refusal), and accepting rests a moment instead of spinning on a
// listener that stays readable.
void ReceivePort::pauseAcceptingUnderLock() {
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) {
        std::fprintf(stderr,
                     "qvd: out of file descriptors; new IPC connections are closed until "
                     "some are free\n");
    }
    if (spareFd_) {
        spareFd_.reset();
        for (int i = 0; i < kAcceptsPerRound; ++i) {
            UniqueFd shed(::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!shed)
                break;
        }
        spareFd_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    }
    acceptPaused_ = true;
    resumeAcceptAt_ = PortClock::now() + kAcceptBackoff;
    ::epoll_ctl(epollFd_.get(), EPOLL_CTL_DEL, listenFd_.get(), nullptr);
    armTimerUnderLock(resumeAcceptAt_);
}

void ReceivePort::ensureTimerUnderLock() {
    if (timerFd_ && !timerArmed_)
        armTimerUnderLock(PortClock::now() + limits_.idleTimeout);
}

void ReceivePort::armTimerUnderLock(PortClock::time_point at) {
    if (!timerFd_)
        return;
    auto wait = std::max<PortClock::duration>(at - PortClock::now(), std::chrono::microseconds(1));
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
    itimerspec spec{};
    spec.it_value.tv_sec = ns / 1'000'000'000;
    spec.it_value.tv_nsec = ns % 1'000'000'000;
    ::timerfd_settime(timerFd_.get(), 0, &spec, nullptr);
    timerArmed_ = true;
}

// The timer fires at the earliest idle deadline (armed only when none was pending, not
// per message), and when accepting may resume.
void ReceivePort::onTimerUnderLock() {
    uint64_t expirations;
    while (::read(timerFd_.get(), &expirations, sizeof expirations) > 0) {
    }
    timerArmed_ = false;
    const auto now = PortClock::now();
    std::optional<PortClock::time_point> next;
    if (acceptPaused_) {
        if (now >= resumeAcceptAt_) {
            epoll_event lev{EPOLLIN, {.u64 = kListenKey}};
            acceptPaused_ = ::epoll_ctl(epollFd_.get(), EPOLL_CTL_ADD, listenFd_.get(), &lev) != 0;
            if (acceptPaused_)
                resumeAcceptAt_ = now + kAcceptBackoff;
        }
        if (acceptPaused_)
            next = resumeAcceptAt_;
    }
    for (auto it = members_.begin(); it != members_.end();) {
        auto current = it++;
        Member& m = current->second;
        if (m.replySource)
            continue;
        const auto deadline = m.since + limits_.idleTimeout;
        // Idle means nothing arrived: a connection with data (or a hang-up) waiting is left
        // for the receive to take.
        if (now >= deadline && !m.staged && !socketReadable(m.connection->fd())) {
            removeUnderLock(current);
            continue;
        }
        if (!next || deadline < *next)
            next = std::max(deadline, now);
    }
    if (next)
        armTimerUnderLock(*next);
}

void ReceivePort::collectUnderLock(uint32_t limit) {
    if (!epollFd_) {
        // A reply port with its one connection: read it directly.
        if (!members_.empty())
            (void)stageUnderLock(members_.begin(), limit, false);
        return;
    }
    epoll_event events[kMaxEvents];
    int acceptedThisTake = 0;
    int discarded = 0;
    for (int round = 0; round < kMaxCollectRounds; ++round) {
        const int n = ::epoll_wait(epollFd_.get(), events, kMaxEvents, 0);
        bool listenReady = false;
        for (int i = 0; i < n; ++i) {
            const uint64_t key = events[i].data.u64;
            const uint32_t flags = events[i].events;
            if (key == kListenKey) {
                // One connection when the listener is quiet, so that no accept is made
                // only to fail; a small batch while connections keep coming. Bounded per
                // take, so that a connect flood cannot keep the messages already read
                // from being served: one sent before its connection was taken in keeps
                // its early place when it is taken in at a later take.
                const int room = kAcceptsPerTake - acceptedThisTake;
                const int batch = std::min(listenHot_ ? kAcceptsPerBatch : 1, room);
                const int allowed = stagedCount_ > 0 ? kDiscardsPerBusyTake : kDiscardsPerTake;
                if (batch > 0 && discarded < allowed) {
                    int discards = allowed - discarded;
                    acceptUnderLock(batch, discards, limit);
                    discarded = allowed - discards;
                    acceptedThisTake += batch;
                }
                // Still ready in the next round: connections keep coming.
                listenHot_ = true;
                listenReady = true;
            } else if (key == kTimerKey) {
                onTimerUnderLock();
            } else if (key == kWakeKey) {
                uint64_t count;
                [[maybe_unused]] const ssize_t got = ::read(wakeFd_.get(), &count, sizeof count);
            } else if (auto it = members_.find(key); it != members_.end() && !it->second.staged) {
                (void)stageUnderLock(it, limit, (flags & (EPOLLHUP | EPOLLRDHUP | EPOLLERR)) != 0);
            }
        }
        if (!listenReady)
            listenHot_ = false;
        // More may be ready than one round reports, and an accept may have more behind it.
        // What became ready on the connections meanwhile came later than all read here.
        if (n < kMaxEvents && !listenReady)
            break;
    }
    noteDiscardsUnderLock(discarded);
}

MachMsgReturn ReceivePort::take(uint8_t* buffer, uint32_t limit, Taken& taken) {
    MutexLock lock(mutex_);
    if (dead_)
        return MACH_RCV_PORT_DIED;
    serving_ = false;
    listenHot_ = false;
    if (reactorArmed_ && !helperWantedUnderLock()) {
        // Back from the request: this thread takes connections in again, and the helper
        // thread is not woken for the next one (unless a connect flood keeps it draining).
        reactorArmed_ = false;
        (void)EpollReactor::instance().disarm(reactorId_, listenFd_.get());
    }
    collectUnderLock(limit);

    Members::iterator first = members_.end();
    for (auto it = members_.begin(); it != members_.end(); ++it) {
        const Staged* s = it->second.staged.get();
        if (s == nullptr)
            continue;
        const Staged* best = first == members_.end() ? nullptr : first->second.staged.get();
        if (best == nullptr || s->queuedAtNs < best->queuedAtNs ||
            (s->queuedAtNs == best->queuedAtNs && s->order < best->order)) {
            first = it;
        }
    }
    if (first == members_.end()) {
        if (diedReplies_ > 0) {
            --diedReplies_;
            return MACH_RCV_PORT_DIED;
        }
        return MACH_RCV_TIMED_OUT;
    }

    Member& member = first->second;
    std::unique_ptr<Staged> staged = std::move(member.staged);
    --stagedCount_;
    const size_t size = staged->datagram.size;
    const uint32_t local = MACH_MSGH_BITS_LOCAL(loadMessageWord(staged->bytes.get(), 0));
    const bool replyRight = !member.replySource && (local == MACH_MSG_TYPE_MAKE_SEND_ONCE ||
                                                    local == MACH_MSG_TYPE_MOVE_SEND_ONCE);
    if (size > staged->capacity || size > limit ||
        alignToWord(size) + kMachMsgAuditTrailerSize > limit) {
        // Discarded; a reply right it carried dies with it, and a sender of messages no
        // receiver can take is not kept.
        if (replyRight)
            sendSendOnceNotification(member.connection->fd());
        if (!member.replySource)
            ::shutdown(member.connection->fd(), SHUT_RDWR);
        removeUnderLock(first);
        if (stagedCount_ > 0)
            wakeUnderLock();
        return MACH_RCV_TOO_LARGE;
    }
    std::memcpy(buffer, staged->bytes.get(), size);
    taken.connection = member.connection;
    taken.size = static_cast<uint32_t>(size);
    taken.carriesReplyRight = replyRight;
    taken.sequence = sequence_++;
    taken.sender = staged->datagram.sender;
    taken.token = staged->token;
    taken.queuedAtNs = staged->datagram.queuedAtNs;
    lastSequence_ = taken.sequence;
    lastSender_ = member.connection;
    if (member.replySource) {
        taken.answered = true;
        removeUnderLock(first);  // the reply connection has done its job
    } else {
        if (!member.hasSent) {
            member.hasSent = true;
            --silent_;
        }
        member.since = PortClock::now();
        if (listenFd_ && !acceptPaused_) {
            // Until the next take, connections are accepted by the helper thread.
            serving_ = true;
            armHelperUnderLock();
        }
    }
    return MACH_MSG_SUCCESS;
}

void ReceivePort::dropSender(uint32_t sequence) {
    MutexLock lock(mutex_);
    auto sender = lastSender_.lock();
    if (!sender || sequence != lastSequence_)
        return;
    for (auto it = members_.begin(); it != members_.end(); ++it) {
        if (it->second.connection == sender) {
            removeUnderLock(it);
            break;
        }
    }
    // The reply already sent stays readable for the peer; then it sees the end.
    ::shutdown(sender->fd(), SHUT_RDWR);
    lastSender_.reset();
}

void ReceivePort::ready() {
    int discards = kDiscardsPerWake;
    int accepted = 0;
    std::vector<UniqueFd> closing;
    closing.reserve(kDiscardsPerHold);
    for (bool first = true;; first = false) {
        bool more = false;
        {
            MutexLock lock(mutex_);
            if (first)
                reactorArmed_ = false;
            if (!helperWantedUnderLock())
                return;  // the registration stays quiet until a take arms it
            // Accepted under the lock, so that a connection is always either in the backlog
            // or among the members when the taker looks: none is overtaken or missed.
            int hold = std::min(discards, kDiscardsPerHold);
            const int before = hold;
            while (hold > 0 && accepted < kAcceptsPerRound && !acceptPaused_) {
                UniqueFd fd = acceptOne(listenFd_.get());
                if (!fd) {
                    if (errno == EINTR || errno == ECONNABORTED)
                        continue;
                    if (outOfDescriptors(errno))
                        pauseAcceptingUnderLock();
                    break;
                }
                if (finishedOnArrival(fd.get())) {
                    closing.push_back(std::move(fd));  // closed once the lock is let go
                    --hold;
                    continue;
                }
                ++accepted;
                takeInUnderLock(std::move(fd));
            }
            discards -= before - hold;
            more = hold == 0 && discards > 0 && accepted < kAcceptsPerRound;
            if (!more) {
                noteDiscardsUnderLock(kDiscardsPerWake - discards);
                armHelperUnderLock();
            }
        }
        // Closing is most of what a flood connection costs; the taker is not kept waiting.
        closing.clear();
        if (!more)
            return;
    }
}

size_t ReceivePort::serviceConnectionCount() {
    MutexLock lock(mutex_);
    if (!listenFd_)
        return 0;
    return static_cast<size_t>(std::count_if(members_.begin(), members_.end(),
                                             [](const auto& m) { return !m.second.replySource; }));
}

void ReceivePort::waitReadable(int milliseconds) {
    int fd = -1;
    bool single = false;
    std::shared_ptr<PortConnection> hold;
    {
        MutexLock lock(mutex_);
        if (dead_ || stagedCount_ > 0 || diedReplies_ > 0)
            return;  // something to take already
        if (!epollFd_ && members_.size() == 1) {
            hold = members_.begin()->second.connection;
            fd = hold->fd();
            single = true;
        } else if (ensureEpollUnderLock()) {
            fd = epollFd_.get();
        }
    }
    if (fd < 0)
        return;
    if (single) {
        pollfd p{fd, POLLIN, 0};
        if (milliseconds != 0) {
            const auto until = PortClock::now() + kReplyLook;
            do {
                if (::poll(&p, 1, 0) != 0)
                    return;
            } while (PortClock::now() < until);
        }
        (void)::poll(&p, 1, milliseconds);
        return;
    }
    epoll_event event;
    (void)::epoll_wait(fd, &event, 1, milliseconds);
}

}  // namespace platform
