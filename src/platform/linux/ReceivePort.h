#pragma once

// A receive right: its connections (accepted ones at a registered service, reply
// connections at a reply port) watched by one epoll descriptor, which also stands for the
// whole right toward a dispatch source. A registered right listens on its service socket,
// holds the service's lock file for its whole life, and drops connections that stay
// silent past the idle timeout (a timer in the same epoll wakes a receiver for that).

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/MachPorts.h"
#include "platform/Mutex.h"
#include "platform/linux/PortConnection.h"
#include "platform/linux/SeqPacketSocket.h"
#include "platform/linux/SysResult.h"
#include "platform/linux/UniqueFd.h"

namespace platform {

class ReceivePort {
  public:
    struct Limits {
        std::chrono::milliseconds idleTimeout{5000};
        size_t maxPending = 64;
        int listenBacklog = 128;
    };

    // What take() found: a message of `size` bytes now in the caller's buffer.
    struct Taken {
        std::shared_ptr<PortConnection> connection;
        uint32_t size = 0;
        bool carriesReplyRight = false;
        uint32_t sequence = 0;
    };

    [[nodiscard]] static SysResult<std::shared_ptr<ReceivePort>> create(Limits limits);
    ~ReceivePort();
    ReceivePort(const ReceivePort&) = delete;
    ReceivePort& operator=(const ReceivePort&) = delete;

    // Binds the right to the service socket at `socketPath`, guarded by `lockPath`.
    [[nodiscard]] KernReturn registerService(const std::string& socketPath,
                                             const std::string& lockPath);
    // Ends the right: queued messages and waiting connections are dropped, the service
    // socket is removed while the lock is still held, then the lock is released.
    void destroy();
    // Watches `connection` for messages: a reply connection delivers one and leaves, a
    // request connection stays until it hangs up or idles out.
    bool adopt(std::shared_ptr<PortConnection> connection, bool replySource);
    // Takes the earliest-arrived connection's next datagram, without waiting.
    // MACH_RCV_TIMED_OUT when nothing is there to take.
    [[nodiscard]] MachMsgReturn take(uint8_t* buffer, uint32_t limit, Taken& taken);
    // Waits up to `milliseconds` (-1: forever) for something to take.
    void waitReadable(int milliseconds);
    [[nodiscard]] int eventDescriptor() const { return epollFd_.get(); }

  private:
    struct Member {
        std::shared_ptr<PortConnection> connection;
        PortClock::time_point idleSince;
        bool replySource = false;  // delivers one reply, then leaves
    };
    using Members = std::map<uint64_t, Member>;

    ReceivePort(UniqueFd epollFd, Limits limits);

    bool addUnderLock(std::shared_ptr<PortConnection> connection, bool replySource)
        QVD_REQUIRES(mutex_);
    void removeUnderLock(Members::iterator it) QVD_REQUIRES(mutex_);
    void acceptPendingUnderLock() QVD_REQUIRES(mutex_);
    void expireIdleUnderLock() QVD_REQUIRES(mutex_);
    void armTimerUnderLock() QVD_REQUIRES(mutex_);

    const UniqueFd epollFd_;
    const Limits limits_;

    Mutex mutex_;
    UniqueFd listenFd_ QVD_GUARDED_BY(mutex_);
    UniqueFd timerFd_ QVD_GUARDED_BY(mutex_);
    UniqueFd lockFd_ QVD_GUARDED_BY(mutex_);
    std::string path_ QVD_GUARDED_BY(mutex_);
    bool dead_ QVD_GUARDED_BY(mutex_) = false;
    Members members_ QVD_GUARDED_BY(mutex_);
    uint64_t nextKey_ QVD_GUARDED_BY(mutex_);
    uint32_t diedReplies_ QVD_GUARDED_BY(mutex_) = 0;
    uint32_t sequence_ QVD_GUARDED_BY(mutex_) = 0;
};

}  // namespace platform
