/*
 * Implements a set of Mach port calls over Unix sequenced-packet sockets, one datagram per
 * message. A table maps port names to entries that hold receive, send, send-once and bootstrap
 * rights. A request that asks for a reply lends out its connection: the receiver holds it as a
 * send-once right, while the sender adds the same connection to its reply port. Once the reply is
 * sent, the connection returns to the service for further requests. mutex_ guards the table; each
 * receive port and remote send right has its own mutex.
 */
#include "platform/linux/LinuxMachPorts.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/linux/BootstrapDiagnosis.h"
#include "platform/linux/BootstrapDirectory.h"
#include "platform/linux/PeerCredentials.h"

namespace platform {

using Clock = std::chrono::steady_clock;

namespace {

constexpr MachPortName kTaskSelf = 0x203;
constexpr MachPortName kFirstName = 0x1003;
// Keys tell the descriptors in one epoll set apart: 0 is the listening socket, 1 the idle timer,
// and connections count up from 2. A smaller connection key therefore means an earlier arrival.
constexpr uint64_t kListenKey = 0;
constexpr uint64_t kTimerKey = 1;
constexpr uint64_t kFirstMemberKey = 2;
constexpr int kMaxEvents = 128;

// Rounds up to a multiple of 4: 25 becomes 28 and 28 stays. The sum is done in 64 bits so that
// adding 3 cannot wrap.
uint32_t align4(uint64_t n) {
    return static_cast<uint32_t>((n + 3) & ~uint64_t{3});
}

// Rounds up, so 0.2 ms left gives 1. Callers take 0 as timed out and would otherwise give up
// early. The cap keeps the result within an int.
int remainingMilliseconds(Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
        return 0;
    return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
}

// A non-blocking connect never waits: a Unix socket whose backlog is full answers EAGAIN
// at once, where a blocking connect would wait until the server accepts.
int connectTo(const std::string& path, int& error) {
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies the terminator too. The path must fit sun_path, which socketPathFor() has checked.
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        error = errno;
        ::close(fd);
        return -1;
    }
    error = 0;
    return fd;
}

// Errors that mean the peer or its socket is gone become MACH_SEND_INVALID_DEST. send() relies on
// this to tell a used-up send-once right from one that may be tried again.
MachMsgReturn sendErrorFor(int error) {
    switch (error) {
        case EPIPE:
        case ECONNRESET:
        case ENOTCONN:
        case ECONNREFUSED:
        case ENOENT:
            return MACH_SEND_INVALID_DEST;
        case EMSGSIZE:
            return MACH_SEND_TOO_LARGE;
        case ENOBUFS:
        case ENOMEM:
            return MACH_SEND_NO_BUFFER;
        default:
            return MACH_SEND_INVALID_DATA;
    }
}

// One datagram on a connected socket, waiting for room until the deadline (or forever).
MachMsgReturn sendDatagram(int fd, const uint8_t* data, size_t size,
                           std::optional<Clock::time_point> deadline) {
    for (;;) {
        ssize_t sent = ::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent == static_cast<ssize_t>(size))
            return MACH_MSG_SUCCESS;
        // A sequenced-packet socket keeps message boundaries, so the rest of a partial send cannot
        // follow: it would arrive as a separate message.
        if (sent >= 0)
            return MACH_SEND_INVALID_DATA;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return sendErrorFor(errno);
        // Without a deadline the wait is -1, which makes poll wait forever. With one, the
        // remaining time is worked out afresh on each round, so interruptions do not extend it.
        int wait = deadline ? remainingMilliseconds(*deadline) : -1;
        if (wait == 0)
            return MACH_SEND_TIMED_OUT;
        pollfd p{fd, POLLOUT, 0};
        int r = ::poll(&p, 1, wait);
        if (r == 0)
            return MACH_SEND_TIMED_OUT;
        if (r < 0 && errno != EINTR)
            return MACH_SEND_INVALID_DATA;
    }
}

// What a receiver finds when a send-once right to its port is destroyed unused.
void sendSendOnceNotification(int fd) {
    // A bare header with the bits at offset 0, the size at 4 and the message id at 20. The send
    // does not wait and its result is ignored, so a full socket loses the notification.
    uint8_t note[kMachMsgHeaderSize] = {};
    platform::storeMessageWord(note, 0, MACH_MSGH_BITS(MACH_MSG_TYPE_MOVE_SEND_ONCE, 0));
    platform::storeMessageWord(note, 4, kMachMsgHeaderSize);
    platform::storeMessageWord(note, 20, static_cast<uint32_t>(MACH_NOTIFY_SEND_ONCE));
    (void)::send(fd, note, sizeof note, MSG_DONTWAIT | MSG_NOSIGNAL);
}

// Also true after a hang-up, which poll reports without being asked.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

// Asks only for POLLOUT because POLLHUP and POLLERR are reported anyway; waiting data alone does
// not count as a hang-up.
bool hungUp(int fd) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 0) < 0)
        return false;
    return (p.revents & (POLLHUP | POLLERR)) != 0;
}

// Adds `delta` to a right's user references, as mach_port_mod_refs does.
KernReturn adjustUserReferences(uint32_t& refs, int32_t delta) {
    // References can only be added to a right that is held; a count of 0 cannot be raised from
    // here.
    if (refs == 0)
        return KERN_INVALID_RIGHT;
    // Signed 64-bit arithmetic makes 1 plus -2 a visible -1 instead of a wrapped 4294967295. On
    // failure the count is unchanged.
    const int64_t adjusted = int64_t{refs} + delta;
    if (adjusted < 0)
        return KERN_INVALID_VALUE;
    if (adjusted > UINT32_MAX)
        return KERN_UREFS_OVERFLOW;
    refs = static_cast<uint32_t>(adjusted);
    return KERN_SUCCESS;
}

}  // namespace

// Owns one socket. Table entries, receive ports and calls in progress share it, and the descriptor
// closes when the last of them lets go, so its number cannot be reused under a running call.
struct LinuxMachPorts::Connection {
    explicit Connection(int descriptor) : fd(descriptor) {}
    ~Connection() { ::close(fd); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The peer's token, read once per connection.
    std::optional<AuditToken> token() {
        std::lock_guard lock(tokenMutex);
        // A failed read is not remembered, so the next call tries again.
        if (!cachedToken)
            cachedToken = peerAuditToken(fd);
        return cachedToken;
    }

    const int fd;
    std::mutex tokenMutex;
    std::optional<AuditToken> cachedToken;
};

// A receive right: its connections (accepted ones at a registered service, reply
// connections at a reply port) watched by one epoll descriptor, which also stands for the
// whole right toward a dispatch source.
struct LinuxMachPorts::ReceivePort {
    struct Member {
        std::shared_ptr<Connection> connection;
        // Start of the current silence; it is used only for request connections, since reply
        // connections do not expire.
        Clock::time_point idleSince;
        bool replySource = false;  // delivers one reply, then leaves
    };

    // What take() found.
    struct Taken {
        std::shared_ptr<Connection> connection;
        uint32_t size = 0;
        // True when the sender asked for a reply. The connection has then already left the port
        // and the caller must put it into a send-once right.
        bool carriesReplyRight = false;
        uint32_t sequence = 0;
    };

    ReceivePort(std::chrono::milliseconds idle, size_t cap, int listenBacklog)
        : epollFd(::epoll_create1(EPOLL_CLOEXEC)),
          idleTimeout(idle),
          maxPending(cap),
          backlog(listenBacklog) {}
    ~ReceivePort() {
        destroy();
        if (epollFd >= 0)
            ::close(epollFd);
    }
    ReceivePort(const ReceivePort&) = delete;
    ReceivePort& operator=(const ReceivePort&) = delete;

    // Takes the lock file, clears the old socket, then binds and listens. A port can hold one
    // service at a time.
    KernReturn registerService(const std::string& socketPath, const std::string& lockPath) {
        std::lock_guard lock(mutex);
        if (dead || epollFd < 0)
            return KERN_FAILURE;
        if (listenFd >= 0)
            return BOOTSTRAP_NAME_IN_USE;
        int lf = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (lf < 0)
            return BOOTSTRAP_NOT_PRIVILEGED;
        // The lock lasts as long as lf is open. The kernel drops it when the process dies, so a
        // crash does not leave the name taken.
        if (::flock(lf, LOCK_EX | LOCK_NB) != 0) {
            ::close(lf);
            return BOOTSTRAP_SERVICE_ACTIVE;
        }
        // Holding the lock makes any socket file there a leftover of a dead owner.
        ::unlink(socketPath.c_str());
        int sf = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int tf = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
        epoll_event lev{EPOLLIN, {.u64 = kListenKey}};
        epoll_event tev{EPOLLIN, {.u64 = kTimerKey}};
        // The steps run left to right and stop at the first failure. The cleanup then removes the
        // socket file before it releases the lock, so it cannot delete the socket of a next owner.
        if (sf < 0 || tf < 0 || ::bind(sf, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(sf, backlog) != 0 || ::epoll_ctl(epollFd, EPOLL_CTL_ADD, sf, &lev) != 0 ||
            ::epoll_ctl(epollFd, EPOLL_CTL_ADD, tf, &tev) != 0) {
            if (sf >= 0)
                ::close(sf);
            if (tf >= 0)
                ::close(tf);
            ::unlink(socketPath.c_str());
            ::close(lf);
            return KERN_FAILURE;
        }
        // The members are set only after every step has succeeded, so a failed registration leaves
        // the port unregistered and it can be tried again.
        listenFd = sf;
        timerFd = tf;
        lockFd = lf;
        path = socketPath;
        return KERN_SUCCESS;
    }

    // Ends the right: queued messages and waiting connections are dropped, the service
    // socket is removed while the lock is still held, then the lock is released.
    void destroy() {
        // Receives the connections, so that shutting down and closing them happens after the mutex
        // is released.
        std::map<uint64_t, Member> dropped;
        {
            std::lock_guard lock(mutex);
            // Makes a second call harmless; the destructor calls this again after an explicit
            // destroy.
            if (dead)
                return;
            dead = true;
            // Closing a descriptor removes it from epoll only when no other holder has it open,
            // and connections are shared, so each is taken out explicitly.
            for (auto& [key, member] : members) {
                ::epoll_ctl(epollFd, EPOLL_CTL_DEL, member.connection->fd, nullptr);
            }
            dropped.swap(members);
            if (listenFd >= 0) {
                ::epoll_ctl(epollFd, EPOLL_CTL_DEL, listenFd, nullptr);
                ::close(listenFd);
                listenFd = -1;
                ::unlink(path.c_str());
            }
            if (timerFd >= 0) {
                ::epoll_ctl(epollFd, EPOLL_CTL_DEL, timerFd, nullptr);
                ::close(timerFd);
                timerFd = -1;
            }
            if (lockFd >= 0) {
                ::close(lockFd);
                lockFd = -1;
            }
        }
        // Shut down, not only closed: a receive in progress may still hold a connection,
        // and its peer must see the hang-up now.
        for (auto& [key, member] : dropped) {
            // A reply connection is also the one its send right uses for later requests, so ending
            // the reply port must not shut it down.
            if (!member.replySource)
                ::shutdown(member.connection->fd, SHUT_RDWR);
        }
    }

    bool adopt(std::shared_ptr<Connection> connection, bool replySource) {
        std::lock_guard lock(mutex);
        return addUnderLock(std::move(connection), replySource);
    }

    // Takes the earliest-arrived connection's next datagram, without waiting. Returns
    // MACH_RCV_TIMED_OUT when nothing is there to take.
    MachMsgReturn take(uint8_t* buffer, uint32_t limit, Taken& taken) {
        // Held for the whole pass, so concurrent receivers cannot take from one connection at once
        // or see a half-changed member map.
        std::lock_guard lock(mutex);
        if (dead)
            return MACH_RCV_PORT_DIED;
        // Accepting comes before the poll, so a client that has just connected and sent can be
        // served in this same pass.
        if (listenFd >= 0)
            acceptPendingUnderLock();
        if (timerFd >= 0)
            expireIdleUnderLock();

        epoll_event events[kMaxEvents];
        // Does not wait; waiting is left to waitReadable(), which runs without the mutex and so
        // does not block adopt() or destroy().
        int n = ::epoll_wait(epollFd, events, kMaxEvents, 0);
        std::vector<std::pair<uint64_t, uint32_t>> ready;
        for (int i = 0; i < n; ++i) {
            uint64_t key = events[i].data.u64;
            uint32_t flags = events[i].events;
            if (key >= kFirstMemberKey)
                ready.emplace_back(key, flags);
        }
        // Epoll reports in no promised order. Keys rise with arrival, so sorting puts the oldest
        // connection first.
        std::sort(ready.begin(), ready.end());
        for (auto [key, flags] : ready) {
            auto it = members.find(key);
            if (it == members.end())
                continue;
            Member& member = it->second;
            // With MSG_TRUNC the result is the real length, even beyond the buffer: a 5000-byte
            // message with a limit of 4096 returns 5000, and the size check below sees it.
            ssize_t got = ::recv(member.connection->fd, buffer, limit, MSG_DONTWAIT | MSG_TRUNC);
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                continue;
            // recv returns 0 both for an empty datagram and for a closed peer. Only the epoll
            // flags tell them apart, so an empty datagram is dropped and its connection stays.
            if (got == 0 && (flags & (EPOLLHUP | EPOLLRDHUP | EPOLLERR)) == 0)
                continue;
            if (got <= 0) {
                // The peer is gone. For a reply connection this is a reply that will
                // never come.
                if (member.replySource)
                    ++diedReplies;
                removeUnderLock(it);
                continue;
            }
            uint64_t size = static_cast<uint64_t>(got);
            if (size < kMachMsgHeaderSize)
                continue;  // not a message at all
            // The header is still as the sender wrote it, so its local type says whether a reply
            // is wanted. On a reply connection it is ignored, since a reply cannot ask for another
            // one.
            uint32_t wireBits = platform::loadMessageWord(buffer, 0);
            uint32_t local = MACH_MSGH_BITS_LOCAL(wireBits);
            bool replyRight = !member.replySource && (local == MACH_MSG_TYPE_MAKE_SEND_ONCE ||
                                                      local == MACH_MSG_TYPE_MOVE_SEND_ONCE);
            // The message, rounded up to 4, and the trailer must fit together, because receive()
            // writes the trailer right behind the message into the same buffer.
            if (size > limit || align4(size) + kMachMsgAuditTrailerSize > limit) {
                // Discarded; a reply right it carried dies with it.
                if (replyRight)
                    sendSendOnceNotification(member.connection->fd);
                if (member.replySource)
                    removeUnderLock(it);
                return MACH_RCV_TOO_LARGE;
            }
            taken.connection = member.connection;
            taken.size = static_cast<uint32_t>(size);
            taken.carriesReplyRight = replyRight;
            // Numbers the delivered messages of this port from 0; discarded ones take no number.
            taken.sequence = sequence++;
            if (member.replySource || replyRight) {
                // The reply connection has done its job; a request connection now
                // belongs to the send-once right until the reply is sent.
                removeUnderLock(it);
            } else {
                // A message starts a new idle period, so the timer has to be set again.
                member.idleSince = Clock::now();
                armTimerUnderLock();
            }
            return MACH_MSG_SUCCESS;
        }
        // Lost replies are reported only when no message could be taken, and one per call: two
        // lost replies give MACH_RCV_PORT_DIED twice.
        if (diedReplies > 0) {
            --diedReplies;
            return MACH_RCV_PORT_DIED;
        }
        return MACH_RCV_TIMED_OUT;
    }

    // Runs without the mutex and takes nothing: epoll is level-triggered, so what ended the wait
    // is still there for take(). The result is ignored because the caller looks again anyway.
    void waitReadable(int milliseconds) {
        epoll_event event;
        ::epoll_wait(epollFd, &event, 1, milliseconds);
    }

    std::mutex mutex;
    const int epollFd;
    const std::chrono::milliseconds idleTimeout;
    const size_t maxPending;
    const int backlog;
    int listenFd = -1;
    int timerFd = -1;
    int lockFd = -1;
    std::string path;
    // Once set it stays set; take(), adopt() and registerService() refuse from then on.
    bool dead = false;
    std::map<uint64_t, Member> members;
    // Keys are not reused, so a connection that returns after a reply gets a new key and joins
    // behind those already waiting.
    uint64_t nextKey = kFirstMemberKey;
    // Reply connections that closed without a reply and have not been reported yet.
    uint32_t diedReplies = 0;
    uint32_t sequence = 0;

  private:
    bool addUnderLock(std::shared_ptr<Connection> connection, bool replySource) {
        if (dead)
            return false;
        uint64_t key = nextKey++;
        // EPOLLRDHUP also reports a peer that has closed only its sending side; take() needs such
        // flags to recognise a hang-up.
        epoll_event ev{EPOLLIN | EPOLLRDHUP, {.u64 = key}};
        if (::epoll_ctl(epollFd, EPOLL_CTL_ADD, connection->fd, &ev) != 0)
            return false;
        members.emplace(key, Member{std::move(connection), Clock::now(), replySource});
        if (!replySource) {
            size_t waiting = 0;
            for (auto& [k, m] : members)
                waiting += m.replySource ? 0 : 1;
            // Only request connections count toward the cap, the new one included. With a cap of 2
            // and keys 5, 7 and 9, key 5 is removed, because the map is ordered by key and find_if
            // meets the oldest first.
            while (waiting > maxPending) {
                auto oldest = std::find_if(members.begin(), members.end(),
                                           [](const auto& kv) { return !kv.second.replySource; });
                removeUnderLock(oldest);
                --waiting;
            }
            armTimerUnderLock();
        }
        return true;
    }

    // The member goes out of epoll before it is erased. Its connection may live on in a send-once
    // right and would otherwise keep reporting events under a key that no longer exists.
    void removeUnderLock(std::map<uint64_t, Member>::iterator it) {
        ::epoll_ctl(epollFd, EPOLL_CTL_DEL, it->second.connection->fd, nullptr);
        members.erase(it);
    }

    void acceptPendingUnderLock() {
        // The bound keeps a stream of new clients from holding the mutex without end; the others
        // wait in the backlog for the next pass.
        for (int i = 0; i < 1024; ++i) {
            int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                // An interrupted call or a client that has already given up says nothing about the
                // next one in the queue, so accepting goes on.
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                return;
            }
            addUnderLock(std::make_shared<Connection>(fd), false);
        }
    }

    void expireIdleUnderLock() {
        uint64_t expirations;
        // Reading the count clears the expiry; otherwise the port's epoll descriptor would stay
        // readable.
        while (::read(timerFd, &expirations, sizeof expirations) > 0) {
        }
        auto now = Clock::now();
        for (auto it = members.begin(); it != members.end();) {
            // Taken before a possible removal, which invalidates the iterator to the erased member
            // only.
            auto next = std::next(it);
            // Idle means nothing arrived: a connection with data (or a hang-up) waiting is
            // left for the receive to take.
            if (!it->second.replySource && now - it->second.idleSince >= idleTimeout &&
                !readable(it->second.connection->fd)) {
                removeUnderLock(it);
            }
            it = next;
        }
        armTimerUnderLock();
    }

    // The timer fires at the earliest idle deadline, so the descriptor turns readable and
    // a receive poll drops the silent connection even when nothing else happens.
    void armTimerUnderLock() {
        if (timerFd < 0)
            return;
        std::optional<Clock::time_point> earliest;
        for (auto& [k, m] : members) {
            if (m.replySource)
                continue;
            if (!earliest || m.idleSince < *earliest)
                earliest = m.idleSince;
        }
        // A zero time disarms the timer, which is right when no request connection is left.
        itimerspec spec{};
        if (earliest) {
            // A deadline that has passed becomes one microsecond, because a zero time would disarm
            // the timer instead of firing it at once.
            auto wait = std::max<Clock::duration>(*earliest + idleTimeout - Clock::now(),
                                                  std::chrono::microseconds(1));
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
            // Splits into seconds and the rest: 2.5 s becomes 2 and 500000000.
            spec.it_value.tv_sec = ns / 1'000'000'000;
            spec.it_value.tv_nsec = ns % 1'000'000'000;
        }
        ::timerfd_settime(timerFd, 0, &spec, nullptr);
    }
};

// A send right to another process's service: one connection, made at lookup (or, when
// the service's backlog was full then, at the first send).
struct LinuxMachPorts::RemoteSend {
    // Held while a delayed connect is tried, so that concurrent senders end up sharing one
    // connection.
    std::mutex mutex;
    std::shared_ptr<Connection> connection;
    // Filled only when the connect at lookup was put off.
    std::string path;
};

// The right to send one reply back on a request's connection.
struct LinuxMachPorts::SendOnce {
    std::shared_ptr<Connection> connection;
    // Weak, so an unanswered request does not keep a service's port alive. If the port is gone,
    // the connection has nowhere to return to and is simply released.
    std::weak_ptr<ReceivePort> home;
};

LinuxMachPorts::LinuxMachPorts() : LinuxMachPorts(Options{}) {}

LinuxMachPorts::LinuxMachPorts(Options options) : options_(std::move(options)) {}

LinuxMachPorts::~LinuxMachPorts() {
    // The ports are gathered under the lock but destroyed after it is released, so their socket
    // work does not run with the table locked.
    std::vector<std::shared_ptr<ReceivePort>> ports;
    {
        std::lock_guard lock(mutex_);
        for (auto& [name, entry] : table_) {
            if (entry.receive)
                ports.push_back(entry.receive);
        }
        table_.clear();
    }
    for (auto& port : ports)
        port->destroy();
}

std::optional<std::string> LinuxMachPorts::socketPathFor(const std::string& directory,
                                                         const std::string& serviceName) {
    // A slash or a leading dot could lead out of the directory, and a null character would cut the
    // path short in the C calls.
    if (serviceName.empty() || serviceName.front() == '.' ||
        serviceName.find('/') != std::string::npos || serviceName.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    std::string path = directory + "/" + serviceName + ".sock";
    // Equality is refused too, because sun_path must also hold the terminator: with 108 bytes the
    // longest path has 107.
    if (path.size() >= sizeof(sockaddr_un::sun_path))
        return std::nullopt;
    return path;
}

// The caller must hold mutex_. Names are handed out in rising order, skipping null, the task's own
// name and names in use, so a freed name is not given out again at once.
MachPortName LinuxMachPorts::insertUnderLock(Entry entry) {
    while (nextName_ == MACH_PORT_NULL || nextName_ == kTaskSelf || table_.count(nextName_)) {
        ++nextName_;
    }
    MachPortName name = nextName_++;
    // After the counter has wrapped, this puts it back to the first ordinary name.
    if (nextName_ < kFirstName)
        nextName_ = kFirstName;
    table_.emplace(name, std::move(entry));
    return name;
}

MachPortName LinuxMachPorts::mach_task_self() {
    return kTaskSelf;
}

KernReturn LinuxMachPorts::task_get_special_port(MachPortName task, int which,
                                                 MachPortName* specialPort) {
    if (task != kTaskSelf)
        return KERN_INVALID_TASK;
    if (which != TASK_BOOTSTRAP_PORT || specialPort == nullptr)
        return KERN_INVALID_ARGUMENT;
    // The directory is looked up on each call and kept in the entry, so later lookups and
    // registrations through this name use the same one.
    auto directory = bootstrapDirectory(options_.namespaceDirectory);
    if (!directory)
        return KERN_FAILURE;
    Entry entry;
    entry.bootstrap = true;
    entry.sendRefs = 1;
    entry.directory = *directory;
    std::lock_guard lock(mutex_);
    *specialPort = insertUnderLock(std::move(entry));
    return KERN_SUCCESS;
}

KernReturn LinuxMachPorts::bootstrap_look_up(MachPortName bootstrapPort, const char* serviceName,
                                             MachPortName* servicePort) {
    if (serviceName == nullptr || servicePort == nullptr)
        return KERN_INVALID_ARGUMENT;
    std::string directory;
    {
        std::lock_guard lock(mutex_);
        auto it = table_.find(bootstrapPort);
        if (it == table_.end() || !it->second.bootstrap || it->second.sendRefs == 0) {
            return MACH_SEND_INVALID_DEST;
        }
        // Copied so that the connect below runs without the table lock.
        directory = it->second.directory;
    }
    auto path = socketPathFor(directory, serviceName);
    if (!path)
        return BOOTSTRAP_UNKNOWN_SERVICE;
    auto remote = std::make_shared<RemoteSend>();
    int error = 0;
    int fd = connectTo(*path, error);
    // There are three outcomes: connected now, service alive but its backlog full, or no such
    // service. A socket file left by a dead owner refuses the connect and so counts as unknown.
    if (fd >= 0) {
        remote->connection = std::make_shared<Connection>(fd);
    } else if (error == EAGAIN) {
        remote->path = *path;  // alive but busy: connect again when sending
    } else {
        return BOOTSTRAP_UNKNOWN_SERVICE;
    }
    Entry entry;
    entry.remote = std::move(remote);
    entry.sendRefs = 1;
    std::lock_guard lock(mutex_);
    *servicePort = insertUnderLock(std::move(entry));
    return KERN_SUCCESS;
}

KernReturn LinuxMachPorts::bootstrap_register(MachPortName bootstrapPort, const char* serviceName,
                                              MachPortName servicePort) {
    if (serviceName == nullptr)
        return KERN_INVALID_ARGUMENT;
    std::string directory;
    std::shared_ptr<ReceivePort> port;
    {
        std::lock_guard lock(mutex_);
        auto it = table_.find(bootstrapPort);
        if (it == table_.end() || !it->second.bootstrap || it->second.sendRefs == 0) {
            return MACH_SEND_INVALID_DEST;
        }
        directory = it->second.directory;
        auto pit = table_.find(servicePort);
        if (pit == table_.end())
            return KERN_INVALID_NAME;
        // The name needs a send right beside its receive right, so mach_port_insert_right() must
        // come before registration.
        if (!pit->second.receive || pit->second.sendRefs == 0)
            return KERN_INVALID_RIGHT;
        // The shared pointer keeps the port alive after the unlock. If it is destroyed in between,
        // registerService() finds it dead and fails.
        port = pit->second.receive;
    }
    auto path = socketPathFor(directory, serviceName);
    if (!path)
        return BOOTSTRAP_NOT_PRIVILEGED;
    // Replaces the five characters of ".sock", so "/run/a.sock" becomes "/run/a.lock".
    // serviceHolder() builds the same path, and the two must stay in step.
    std::string lockPath = path->substr(0, path->size() - 5) + ".lock";
    return port->registerService(*path, lockPath);
}

KernReturn LinuxMachPorts::mach_port_allocate(MachPortName task, MachPortRight right,
                                              MachPortName* name) {
    if (task != kTaskSelf)
        return KERN_INVALID_TASK;
    if (name == nullptr)
        return KERN_INVALID_ARGUMENT;
    if (right != MACH_PORT_RIGHT_RECEIVE)
        return KERN_INVALID_VALUE;
    auto port = std::make_shared<ReceivePort>(
        options_.idleConnectionTimeout, options_.maxPendingConnections, options_.listenBacklog);
    if (port->epollFd < 0)
        return KERN_RESOURCE_SHORTAGE;
    // The new name has a receive right only; its send count stays 0 until mach_port_insert_right()
    // raises it.
    Entry entry;
    entry.receive = std::move(port);
    std::lock_guard lock(mutex_);
    *name = insertUnderLock(std::move(entry));
    return KERN_SUCCESS;
}

KernReturn LinuxMachPorts::mach_port_insert_right(MachPortName task, MachPortName name,
                                                  MachPortName poly, MachMsgTypeName polyPoly) {
    if (task != kTaskSelf)
        return KERN_INVALID_TASK;
    // The one supported form makes a send right from a receive right under the same name.
    if (polyPoly != MACH_MSG_TYPE_MAKE_SEND || name != poly)
        return KERN_INVALID_VALUE;
    std::lock_guard lock(mutex_);
    auto it = table_.find(name);
    if (it == table_.end())
        return KERN_INVALID_NAME;
    if (!it->second.receive)
        return KERN_INVALID_RIGHT;
    if (it->second.sendRefs == UINT32_MAX)
        return KERN_UREFS_OVERFLOW;
    ++it->second.sendRefs;
    return KERN_SUCCESS;
}

// Expects the right to be out of the table already and does nothing for null, so callers pass
// whatever they took out. notify is true when the right is given up unused and false after a reply
// was sent.
void LinuxMachPorts::releaseSendOnce(const std::shared_ptr<SendOnce>& right, bool notify) {
    if (!right || !right->connection)
        return;
    if (notify)
        sendSendOnceNotification(right->connection->fd);
    // The connection goes back to its service, which may get further requests on it.
    if (auto home = right->home.lock())
        home->adopt(right->connection, false);
}

KernReturn LinuxMachPorts::mach_port_mod_refs(MachPortName task, MachPortName name,
                                              MachPortRight right, int32_t delta) {
    if (task != kTaskSelf)
        return KERN_INVALID_TASK;
    // Rights taken out under the lock wait here, because ending them touches sockets and other
    // locks and must happen after the unlock.
    std::shared_ptr<ReceivePort> destroyed;
    std::shared_ptr<SendOnce> released;
    {
        std::lock_guard lock(mutex_);
        auto it = table_.find(name);
        if (it == table_.end())
            return KERN_INVALID_NAME;
        Entry& entry = it->second;
        switch (right) {
            case MACH_PORT_RIGHT_RECEIVE:
                if (!entry.receive)
                    return KERN_INVALID_RIGHT;
                if (delta == 0)
                    return KERN_SUCCESS;
                // There is only one receive right, so -1 is the only change possible.
                if (delta != -1)
                    return KERN_INVALID_VALUE;
                destroyed = std::move(entry.receive);
                entry.receive.reset();
                // Send rights to a destroyed port turn into dead names.
                entry.deadRefs += entry.sendRefs;
                entry.sendRefs = 0;
                break;
            case MACH_PORT_RIGHT_SEND: {
                if (KernReturn kr = adjustUserReferences(entry.sendRefs, delta); kr != KERN_SUCCESS)
                    return kr;
                // With the last send reference goes the connection or the bootstrap role. A send
                // in progress keeps its own pointer to the connection.
                if (entry.sendRefs == 0) {
                    entry.remote.reset();
                    entry.bootstrap = false;
                }
                break;
            }
            case MACH_PORT_RIGHT_SEND_ONCE:
                if (!entry.sendOnce)
                    return KERN_INVALID_RIGHT;
                if (delta == 0)
                    return KERN_SUCCESS;
                if (delta != -1)
                    return KERN_INVALID_VALUE;
                released = std::move(entry.sendOnce);
                entry.sendOnce.reset();
                break;
            case MACH_PORT_RIGHT_DEAD_NAME: {
                if (KernReturn kr = adjustUserReferences(entry.deadRefs, delta); kr != KERN_SUCCESS)
                    return kr;
                break;
            }
            default:
                return KERN_INVALID_VALUE;
        }
        // A name with no right left is removed, and later calls on it answer KERN_INVALID_NAME.
        if (entry.empty())
            table_.erase(it);
    }
    if (destroyed)
        destroyed->destroy();
    // A send-once right dropped here was never used, so the waiting requester is told.
    releaseSendOnce(released, true);
    return KERN_SUCCESS;
}

KernReturn LinuxMachPorts::mach_port_deallocate(MachPortName task, MachPortName name) {
    if (task != kTaskSelf)
        return KERN_INVALID_TASK;
    std::shared_ptr<SendOnce> released;
    {
        std::lock_guard lock(mutex_);
        auto it = table_.find(name);
        if (it == table_.end())
            return KERN_INVALID_NAME;
        Entry& entry = it->second;
        // One reference is given up, tried in the order send, send-once, dead name. A receive
        // right is not released this way: a name that holds nothing else gives KERN_INVALID_RIGHT.
        if (entry.sendRefs > 0) {
            if (--entry.sendRefs == 0) {
                entry.remote.reset();
                entry.bootstrap = false;
            }
        } else if (entry.sendOnce) {
            released = std::move(entry.sendOnce);
            entry.sendOnce.reset();
        } else if (entry.deadRefs > 0) {
            --entry.deadRefs;
        } else {
            return KERN_INVALID_RIGHT;
        }
        if (entry.empty())
            table_.erase(it);
    }
    releaseSendOnce(released, true);
    return KERN_SUCCESS;
}

KernReturn LinuxMachPorts::mach_port_type(MachPortName task, MachPortName name,
                                          MachPortType* type) {
    if (task != kTaskSelf)
        return KERN_INVALID_TASK;
    if (type == nullptr)
        return KERN_INVALID_ARGUMENT;
    std::lock_guard lock(mutex_);
    auto it = table_.find(name);
    if (it == table_.end())
        return KERN_INVALID_NAME;
    Entry& entry = it->second;
    // The death of a service is noticed when asked for, by polling the connection. mutex_ is taken
    // before the remote right's mutex; code that needs both must keep this order.
    if (entry.remote) {
        std::lock_guard remoteLock(entry.remote->mutex);
        if (entry.remote->connection && hungUp(entry.remote->connection->fd)) {
            // The service's receive right is gone: the send right is a dead name now.
            entry.deadRefs += entry.sendRefs;
            entry.sendRefs = 0;
            entry.remote->connection.reset();
        }
    }
    // Done only after remoteLock has left its scope, since that mutex lives inside the object that
    // may be freed here.
    if (entry.sendRefs == 0)
        entry.remote.reset();
    // One name can carry several rights at once, so the result is a set of bits.
    MachPortType bits = 0;
    if (entry.receive)
        bits |= MACH_PORT_TYPE_RECEIVE;
    if (entry.sendRefs > 0)
        bits |= MACH_PORT_TYPE_SEND;
    if (entry.sendOnce)
        bits |= MACH_PORT_TYPE_SEND_ONCE;
    if (entry.deadRefs > 0)
        bits |= MACH_PORT_TYPE_DEAD_NAME;
    *type = bits;
    return KERN_SUCCESS;
}

MachMsgReturn LinuxMachPorts::mach_msg(void* msg, MachMsgOption option, uint32_t sendSize,
                                       uint32_t receiveLimit, MachPortName receiveName,
                                       uint32_t timeoutMilliseconds, MachPortName /*notify*/) {
    if (msg == nullptr)
        return (option & MACH_SEND_MSG) ? MACH_SEND_INVALID_DATA : MACH_RCV_INVALID_DATA;
    auto* bytes = static_cast<uint8_t*>(msg);
    // Sending comes first, and a failed send skips the receive. Each half gets the full timeout,
    // so a call with 500 ms can take about 1000 ms.
    if (option & MACH_SEND_MSG) {
        MachMsgReturn r =
            send(bytes, sendSize, (option & MACH_SEND_TIMEOUT) != 0, timeoutMilliseconds);
        if (r != MACH_MSG_SUCCESS)
            return r;
    }
    if (option & MACH_RCV_MSG) {
        return receive(bytes, receiveLimit, receiveName, (option & MACH_RCV_TIMEOUT) != 0,
                       timeoutMilliseconds);
    }
    return MACH_MSG_SUCCESS;
}

MachMsgReturn LinuxMachPorts::send(const uint8_t* msg, uint32_t sendSize, bool timed,
                                   uint32_t timeout) {
    // Messages are made of whole 4-byte words and hold at least a header, so the header words read
    // below lie inside the message.
    if (sendSize < kMachMsgHeaderSize || sendSize % 4 != 0)
        return MACH_SEND_MSG_TOO_SMALL;
    std::optional<Clock::time_point> deadline;
    if (timed)
        deadline = Clock::now() + std::chrono::milliseconds(timeout);

    // The header words used here are the type bits at offset 0, the destination name at 8 and the
    // reply name at 12.
    uint32_t bits = platform::loadMessageWord(msg, 0);
    MachPortName remoteName = platform::loadMessageWord(msg, 8);
    MachPortName localName = platform::loadMessageWord(msg, 12);
    uint32_t remoteType = MACH_MSGH_BITS_REMOTE(bits);
    uint32_t localType = MACH_MSGH_BITS_LOCAL(bits);

    std::shared_ptr<RemoteSend> remote;
    std::shared_ptr<SendOnce> sendOnce;
    std::shared_ptr<ReceivePort> replyPort;
    {
        // All rights are checked before anything is sent. The shared pointers copied here stay
        // usable after the unlock, even if another thread releases the names.
        std::lock_guard lock(mutex_);
        auto it = table_.find(remoteName);
        if (it == table_.end())
            return MACH_SEND_INVALID_DEST;
        Entry& dest = it->second;
        if (remoteType == MACH_MSG_TYPE_COPY_SEND || remoteType == MACH_MSG_TYPE_MOVE_SEND) {
            // A send right without a remote side, such as a bootstrap name or a port of this same
            // table, cannot be sent to.
            if (dest.sendRefs == 0 || !dest.remote)
                return MACH_SEND_INVALID_DEST;
            remote = dest.remote;
        } else if (remoteType == MACH_MSG_TYPE_MOVE_SEND_ONCE) {
            if (!dest.sendOnce)
                return MACH_SEND_INVALID_DEST;
            // Copied, not taken out, so the right is still there if the send times out.
            sendOnce = dest.sendOnce;
        } else {
            return MACH_SEND_INVALID_HEADER;
        }
        // A reply can only go to a port this table can receive on. Without a reply type the reply
        // name must be null.
        if (localType == MACH_MSG_TYPE_MAKE_SEND_ONCE) {
            auto lit = table_.find(localName);
            if (lit == table_.end() || !lit->second.receive)
                return MACH_SEND_INVALID_REPLY;
            replyPort = lit->second.receive;
        } else if (localType != 0 || localName != MACH_PORT_NULL) {
            return MACH_SEND_INVALID_HEADER;
        }
    }

    std::shared_ptr<Connection> connection;
    if (sendOnce) {
        connection = sendOnce->connection;
    } else {
        std::lock_guard remoteLock(remote->mutex);
        // Entered only when the connect at lookup was put off. It tries about once per millisecond
        // until the backlog has room, the deadline passes, or another error shows that the service
        // is gone. Without a deadline it keeps trying.
        while (!remote->connection) {
            int error = 0;
            int fd = connectTo(remote->path, error);
            if (fd >= 0) {
                remote->connection = std::make_shared<Connection>(fd);
                break;
            }
            if (error != EAGAIN)
                return MACH_SEND_INVALID_DEST;
            if (deadline && Clock::now() >= *deadline)
                return MACH_SEND_TIMED_OUT;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        connection = remote->connection;
    }

    // The wire carries the message as given; the receiving side rewrites the header.
    MachMsgReturn result = sendDatagram(connection->fd, msg, sendSize, deadline);

    // Other results, such as a timeout or a message that is too large, leave the send-once right
    // in place for another try.
    if (sendOnce && (result == MACH_MSG_SUCCESS || result == MACH_SEND_INVALID_DEST)) {
        // A send-once right is used up by the send, and gone with a dead destination.
        {
            std::lock_guard lock(mutex_);
            auto it = table_.find(remoteName);
            // The lock was released during the send, so the name may since have been freed or
            // given to another right. Only the very right that was used is removed.
            if (it != table_.end() && it->second.sendOnce == sendOnce) {
                it->second.sendOnce.reset();
                if (it->second.empty())
                    table_.erase(it);
            }
        }
        // After a reply the connection returns to its service without a notification. With a dead
        // destination there is nothing to return, and it is dropped.
        if (result == MACH_MSG_SUCCESS)
            releaseSendOnce(sendOnce, false);
    }
    // A moved send right is used up only by a successful send. The local pointer keeps the
    // connection open for the reply even if this was the last reference.
    if (result == MACH_MSG_SUCCESS && remoteType == MACH_MSG_TYPE_MOVE_SEND) {
        mach_port_deallocate(kTaskSelf, remoteName);
    }
    // Adding the connection after the send loses nothing: a reply that has already arrived makes
    // epoll report it as soon as it is added.
    if (result == MACH_MSG_SUCCESS && replyPort)
        replyPort->adopt(connection, true);
    return result;
}

MachMsgReturn LinuxMachPorts::receive(uint8_t* msg, uint32_t limit, MachPortName name, bool timed,
                                      uint32_t timeout) {
    // Keeps the port alive during the wait, even if its name is released meanwhile.
    std::shared_ptr<ReceivePort> port;
    {
        std::lock_guard lock(mutex_);
        auto it = table_.find(name);
        if (it == table_.end() || !it->second.receive)
            return MACH_RCV_INVALID_NAME;
        port = it->second.receive;
    }
    std::optional<Clock::time_point> deadline;
    if (timed)
        deadline = Clock::now() + std::chrono::milliseconds(timeout);

    ReceivePort::Taken taken;
    for (;;) {
        MachMsgReturn r = port->take(msg, limit, taken);
        if (r == MACH_MSG_SUCCESS)
            break;
        // Only an empty port leads to waiting; a dead port, a lost reply or an oversized message
        // ends the call.
        if (r != MACH_RCV_TIMED_OUT)
            return r;
        // A timeout of 0 still looks once before it gives up.
        int wait = deadline ? remainingMilliseconds(*deadline) : -1;
        if (wait == 0)
            return MACH_RCV_TIMED_OUT;
        // Waking up promises no message: it may be a new client, an expired timer or data another
        // receiver has taken. The next take() decides.
        port->waitReadable(wait);
    }

    auto token = taken.connection->token();
    if (!token)
        token = AuditToken{};

    uint32_t wireBits = platform::loadMessageWord(msg, 0);
    uint32_t wireRemote = MACH_MSGH_BITS_REMOTE(wireBits);
    MachPortName replyName = MACH_PORT_NULL;
    // take() has already removed this connection from the port, so the new right holds it alone
    // until the reply is sent or the right is released.
    if (taken.carriesReplyRight) {
        Entry entry;
        entry.sendOnce = std::make_shared<SendOnce>(SendOnce{taken.connection, port});
        std::lock_guard lock(mutex_);
        replyName = insertUnderLock(std::move(entry));
    }
    // The receiver sees which kind of right the message came through: a reply arrives on a
    // send-once right, a request on a send right.
    uint32_t arrivedAs =
        (wireRemote == MACH_MSG_TYPE_MOVE_SEND_ONCE || wireRemote == MACH_MSG_TYPE_MAKE_SEND_ONCE)
            ? MACH_MSG_TYPE_PORT_SEND_ONCE
            : MACH_MSG_TYPE_PORT_SEND;
    // The header is turned round for the receiver: the remote slot now names the right to reply
    // with and the local slot the port that received. From the sender's bits only the complex flag
    // is kept.
    uint32_t bits = (wireBits & MACH_MSGH_BITS_COMPLEX) |
                    MACH_MSGH_BITS(replyName ? MACH_MSG_TYPE_PORT_SEND_ONCE : 0, arrivedAs);
    platform::storeMessageWord(msg, 0, bits);
    platform::storeMessageWord(msg, 4, taken.size);
    platform::storeMessageWord(msg, 8, replyName);
    platform::storeMessageWord(msg, 12, name);
    platform::storeMessageWord(msg, 16, 0);

    // The audit trailer, at the message size rounded up to a multiple of 4.
    uint32_t at = align4(taken.size);
    // Clears the padding so no old buffer content is left: a 30-byte message gets two zero bytes
    // and its trailer at 32. take() has already checked the room.
    std::memset(msg + taken.size, 0, at - taken.size);
    platform::storeMessageWord(msg, at + 0, MACH_MSG_TRAILER_FORMAT_0);
    platform::storeMessageWord(msg, at + 4, kMachMsgAuditTrailerSize);
    // From here the trailer holds the sequence number at offset 8, entries 1 and 2 of the token at
    // 12 and 16, and the whole token from 20 on.
    platform::storeMessageWord(msg, at + 8, taken.sequence);
    platform::storeMessageWord(msg, at + 12, (*token)[1]);
    platform::storeMessageWord(msg, at + 16, (*token)[2]);
    std::memcpy(msg + at + 20, token->data(), sizeof(AuditToken));
    return MACH_MSG_SUCCESS;
}

// The descriptor still belongs to the port and closes with it, so the caller must not close it. It
// turns readable for messages, new clients, hang-ups and idle deadlines, so being readable does
// not promise a message.
int LinuxMachPorts::receiveEventDescriptor(MachPortName receiveRight) {
    std::lock_guard lock(mutex_);
    auto it = table_.find(receiveRight);
    if (it == table_.end() || !it->second.receive)
        return -1;
    return it->second.receive->epollFd;
}

size_t LinuxMachPorts::liveRightCount() {
    std::lock_guard lock(mutex_);
    // Counts names, not references: a name with three send references counts once.
    return table_.size();
}

int32_t LinuxMachPorts::serviceHolder(const std::string& serviceName) {
    auto directory = bootstrapDirectory(options_.namespaceDirectory);
    if (!directory)
        return 0;
    return flockHolder(*directory + "/" + serviceName + ".lock");
}

std::string LinuxMachPorts::describeRegistrationFailure(const std::string& serviceName) {
    return platform::describeRegistrationFailure(options_.namespaceDirectory, serviceName);
}

}  // namespace platform
