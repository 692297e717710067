#pragma once

// A receive right: the connections that bring it messages (accepted ones at a registered
// service, reply connections at a reply port), taken from one at a time in the order the
// messages arrived, as from one port queue. Each message comes with the credentials of
// the process that sent it. A registered right listens on its service socket, holds the
// service's lock file for its whole life, and drops connections that stay silent past
// the idle timeout.
//
// Order: every accepted connection has the kernel stamp each message as it is queued,
// and the earliest stamp is taken first. A message sent before its connection was
// accepted carries no stamp; it counts as sent when its connection was taken in. So that
// this stays close to the truth while the server is busy with a request, a helper thread
// takes new connections in meanwhile. Connections that hung up without sending (a connect
// flood) are closed as they are accepted; the helper thread keeps draining them for a
// while once it has met many, so that the backlog has room for others.
//
// Tokens (see PortToken): the envelope behind a message is taken off it here and handed
// on with it; on a reply port, a service's notice in place of the reply gives the
// connection its token and sends the waiting request again.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/MachPorts.h"
#include "platform/Mutex.h"
#include "platform/linux/dispatch/EpollReactor.h"
#include "platform/linux/ports/PortConnection.h"
#include "platform/linux/ports/PortToken.h"
#include "platform/linux/ports/SenderCredentials.h"
#include "platform/linux/ports/SeqPacketSocket.h"
#include "platform/linux/sys/SysResult.h"
#include "platform/linux/sys/UniqueFd.h"

namespace platform {

class ReceivePort final : public std::enable_shared_from_this<ReceivePort>,
                          public EpollReactor::Client {
  public:
    struct Limits {
        std::chrono::milliseconds idleTimeout{5000};
        // Connections that have not sent anything yet; the oldest of them with nothing
        // waiting is dropped to make room. Connections that have sent do not count.
        size_t maxSilent = 256;
        // ... but not one younger than this: it may be a client between connect and send.
        std::chrono::milliseconds silentGrace{200};
        int listenBacklog = 4096;
    };

    // What take() found: a message of `size` bytes now in the caller's buffer.
    struct Taken {
        std::shared_ptr<PortConnection> connection;
        uint32_t size = 0;
        bool carriesReplyRight = false;
        uint32_t sequence = 0;
        SenderRecord sender;
        // The token its sender put behind it, if it came in an envelope.
        std::optional<PortToken> token;
        // When the kernel queued it (CLOCK_REALTIME, ns), if the socket stamped it then.
        std::optional<int64_t> queuedAtNs;
        // A reply: its connection has done its job here.
        bool answered = false;
    };

    [[nodiscard]] static SysResult<std::shared_ptr<ReceivePort>> create(Limits limits);
    ~ReceivePort() override;
    ReceivePort(const ReceivePort&) = delete;
    ReceivePort& operator=(const ReceivePort&) = delete;

    // Binds the right to the service socket at `socketPath`, guarded by `lockPath`.
    [[nodiscard]] KernReturn registerService(const std::string& socketPath,
                                             const std::string& lockPath);
    // Ends the right: queued messages and waiting connections are dropped, the service
    // socket is removed while the lock is still held, then the lock is released.
    void destroy();
    // Watches `connection` for messages: a reply connection delivers one and leaves, a
    // request connection stays until it hangs up, idles out or is dropped.
    bool adopt(std::shared_ptr<PortConnection> connection, bool replySource);
    // Takes the earliest-queued message, without waiting. MACH_RCV_TIMED_OUT when
    // nothing is there to take.
    [[nodiscard]] MachMsgReturn take(uint8_t* buffer, uint32_t limit, Taken& taken);
    // Ends the connection that brought the message with `sequence`, if that was the last
    // one taken: a refused peer cannot keep the server busy.
    void dropSender(uint32_t sequence);
    // Waits up to `milliseconds` (-1: forever) for something to take.
    void waitReadable(int milliseconds);
    // Connections a registered right has taken in from its service socket and that bring
    // it messages now; 0 for a right that is not registered (a reply port).
    [[nodiscard]] size_t serviceConnectionCount();
    // Readable while there is something to take (made on first use).
    [[nodiscard]] int eventDescriptor();

    // The helper thread, while the server is busy: accept what connects meanwhile.
    void ready() override;

  private:
    struct Staged;
    struct Member {
        std::shared_ptr<PortConnection> connection;
        PortClock::time_point since;  // accepted, or last message
        int64_t sentNoLaterThanNs = 0;
        bool replySource = false;  // delivers one reply, then leaves
        bool hasSent = false;
        bool dataSeen = false;           // found with a message waiting while making room
        std::unique_ptr<Staged> staged;  // its next message, read and waiting its turn
    };
    using Members = std::map<uint64_t, Member>;

    explicit ReceivePort(Limits limits);

    bool ensureEpollUnderLock() QVD_REQUIRES(mutex_);
    bool addUnderLock(std::shared_ptr<PortConnection> connection, bool replySource, bool stamped)
        QVD_REQUIRES(mutex_);
    void removeUnderLock(Members::iterator it) QVD_REQUIRES(mutex_);
    void collectUnderLock(uint32_t limit) QVD_REQUIRES(mutex_);
    // Reads the member's next message into its stage; false when the member went.
    bool stageUnderLock(Members::iterator it, uint32_t limit, bool hangUpSeen) QVD_REQUIRES(mutex_);
    // A stage of `limit` bytes with the connection's next datagram read into it (see
    // receiveSettled for `endSeenBefore`).
    struct StagedRead;
    static StagedRead readStage(int fd, uint32_t limit, bool endSeenBefore);
    // Puts a datagram read into `staged` on the member's stage, in arrival order; one too
    // short to be a message is dropped.
    void placeUnderLock(Member& member, std::unique_ptr<Staged> staged, ReceivedDatagram datagram)
        QVD_REQUIRES(mutex_);
    // Up to `count` connections from the backlog, read at once when `stageLimit` is not 0.
    // Those finished on arrival are closed and use up `discards` instead.
    void acceptUnderLock(int count, int& discards, uint32_t stageLimit) QVD_REQUIRES(mutex_);
    void takeInUnderLock(UniqueFd fd) QVD_REQUIRES(mutex_);
    // The same, reading the message the client sent right after connecting first, which
    // saves a round of readiness.
    // False when it was finished on arrival (hung up having sent nothing), or broken.
    bool takeInReadingUnderLock(UniqueFd fd, uint32_t stageLimit) QVD_REQUIRES(mutex_);
    // The helper thread accepts while a request is served, and while a connect flood lasts.
    bool helperWantedUnderLock() QVD_REQUIRES(mutex_);
    void armHelperUnderLock() QVD_REQUIRES(mutex_);
    void noteDiscardsUnderLock(int discarded) QVD_REQUIRES(mutex_);
    void pauseAcceptingUnderLock() QVD_REQUIRES(mutex_);
    void dropOldestSilentUnderLock() QVD_REQUIRES(mutex_);
    void onTimerUnderLock() QVD_REQUIRES(mutex_);
    void armTimerUnderLock(PortClock::time_point at) QVD_REQUIRES(mutex_);
    void ensureTimerUnderLock() QVD_REQUIRES(mutex_);
    void wakeUnderLock() QVD_REQUIRES(mutex_);

    const Limits limits_;

    Mutex mutex_;
    UniqueFd epollFd_ QVD_GUARDED_BY(mutex_);
    UniqueFd listenFd_ QVD_GUARDED_BY(mutex_);
    PortClock::time_point floodUntil_ QVD_GUARDED_BY(mutex_);
    UniqueFd timerFd_ QVD_GUARDED_BY(mutex_);
    UniqueFd lockFd_ QVD_GUARDED_BY(mutex_);
    UniqueFd wakeFd_ QVD_GUARDED_BY(mutex_);
    // Kept free so that at the descriptor limit a waiting connection can still be taken
    // and closed, which its client sees at once, instead of waiting for it forever.
    UniqueFd spareFd_ QVD_GUARDED_BY(mutex_);
    std::uint64_t reactorId_ QVD_GUARDED_BY(mutex_) = 0;
    std::string path_ QVD_GUARDED_BY(mutex_);
    bool dead_ QVD_GUARDED_BY(mutex_) = false;
    bool serving_ QVD_GUARDED_BY(mutex_) = false;
    bool timerArmed_ QVD_GUARDED_BY(mutex_) = false;
    bool acceptPaused_ QVD_GUARDED_BY(mutex_) = false;
    bool listenHot_ QVD_GUARDED_BY(mutex_) = false;
    bool reactorArmed_ QVD_GUARDED_BY(mutex_) = false;
    PortClock::time_point resumeAcceptAt_ QVD_GUARDED_BY(mutex_);
    Members members_ QVD_GUARDED_BY(mutex_);
    size_t silent_ QVD_GUARDED_BY(mutex_) = 0;
    uint64_t nextKey_ QVD_GUARDED_BY(mutex_);
    uint64_t stagedCount_ QVD_GUARDED_BY(mutex_) = 0;
    uint64_t stageOrder_ QVD_GUARDED_BY(mutex_) = 0;
    uint32_t diedReplies_ QVD_GUARDED_BY(mutex_) = 0;
    uint32_t sequence_ QVD_GUARDED_BY(mutex_) = 0;
    uint32_t lastSequence_ QVD_GUARDED_BY(mutex_) = 0;
    std::weak_ptr<PortConnection> lastSender_ QVD_GUARDED_BY(mutex_);
};

}  // namespace platform
