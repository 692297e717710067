#include "platform/linux/ports/SenderCredentials.h"

#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/linux/ports/PeerCredentials.h"
#include "platform/linux/sys/ProcFacts.h"

namespace platform {
namespace {

// Missing from this system's headers; the running kernel has them (6.5 and later).
constexpr int kSoPassPidfd = 76;
constexpr int kScmPidfd = 0x04;

int64_t realtimeNs() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

bool pidfdAlive(int pidfd) {
    return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
}

}  // namespace

SysStatus enableSenderCredentials(int fd) {
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0)
        return SysError::fromErrno("SO_PASSCRED");
    return {};
}

SysStatus enableSenderPidfds(int fd) {
    const int on = 1;
    // Without it (kernels before 6.5) only senders that started before their connection
    // can be known, and the identity checks of all others refuse.
    if (::setsockopt(fd, SOL_SOCKET, kSoPassPidfd, &on, sizeof on) != 0)
        return SysError::fromErrno("SO_PASSPIDFD");
    return {};
}

SysStatus enableArrivalStamps(int fd) {
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0)
        return SysError::fromErrno("SO_TIMESTAMPNS");
    return {};
}

SysResult<ReceivedDatagram> receiveDatagram(int fd, uint8_t* buffer, size_t limit) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int)) +
                                  CMSG_SPACE(sizeof(timespec))];
    iovec iov{buffer, limit};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // A stamp at or after this moment was made by the read itself: the message was queued
    // before the socket asked for stamps (sent before it was accepted).
    const int64_t readStartedNs = realtimeNs();
    ssize_t got;
    do {
        got = ::recvmsg(fd, &msg, MSG_DONTWAIT | MSG_TRUNC | MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    if (got < 0)
        return SysError::fromErrno("recvmsg");
    ReceivedDatagram datagram;
    datagram.size = static_cast<size_t>(got);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET)
            continue;
        if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            ucred cred{};
            std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
            datagram.sender.present = true;
            datagram.sender.pid = cred.pid;
            datagram.sender.uid = cred.uid;
            datagram.sender.gid = cred.gid;
        } else if (c->cmsg_type == kScmPidfd && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
            int pidfd = -1;
            std::memcpy(&pidfd, CMSG_DATA(c), sizeof pidfd);
            datagram.sender.pidfd.reset(pidfd);
        } else if (c->cmsg_type == SCM_TIMESTAMPNS && c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
            timespec stamp{};
            std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            const int64_t ns = int64_t{stamp.tv_sec} * 1'000'000'000 + stamp.tv_nsec;
            if (ns != 0 && ns < readStartedNs)
                datagram.queuedAtNs = ns;
        }
    }
    return datagram;
}

AuditToken senderAuditToken(const SenderRecord& sender, SenderStartTimes& known,
                            const ConnectorImage& connector, int64_t bornAfterNs,
                            ProcessImages* images, ExecutableSightings* sightings,
                            const std::optional<ProcessImages::Sender>& seenNow) {
    if (!sender.present || sender.pid <= 0)
        return AuditToken{};
    const auto tokenOf = [&](const std::optional<SenderStartTimes::Facts>& facts) {
        ProcStat stat;
        if (facts) {
            stat.startTime = facts->startTime;
            stat.session = facts->session;
        }
        return ProcFacts::auditToken(sender.pid, sender.uid, sender.gid, sender.uid, sender.gid,
                                     facts ? &stat : nullptr);
    };
    const auto refused = [](AuditToken token) {
        token[6] = 0;
        token[kAuditTokenStartTimeWord] = 0;
        return token;
    };
    // A sender running another image than the connection's maker did may have exec'd
    // since it sent, and what it sent is not vouched for by the image there now.
    const auto runsConnectorImage = [&](const FileIdentity& image) {
        return connector.image() && *connector.image() == image;
    };
    const auto seen = [&](AuditToken token, const FileIdentity& image) {
        if (sightings != nullptr)
            sightings->record(sender.pid, token[kAuditTokenStartTimeWord], image);
        return token;
    };

    // Whatever came with this pid on a connection made after its process started came
    // from that process, which has held the pid since: no pidfd is needed to know it.
    // Without a pidfd that is the only way to know it, so the start is read if need be.
    std::optional<ProcessImages::Sender> started;
    if (seenNow)
        started = seenNow->startedBefore ? seenNow : std::nullopt;
    else if (images != nullptr && bornAfterNs > 0)
        started = images->startedBefore(sender.pid, bornAfterNs, !sender.pidfd);
    if (started) {
        const AuditToken token =
            tokenOf(SenderStartTimes::Facts{started->startTime, started->session});
        if (!runsConnectorImage(started->image))
            return refused(token);
        return seen(token, started->image);
    }

    // 0 when the process cannot be known again by its pidfd.
    const uint64_t key = sender.pidfd ? known.keyOf(sender.pidfd.get()).value_or(0) : 0;
    std::optional<SenderStartTimes::Facts> facts = key != 0 ? known.find(key) : std::nullopt;
    const bool seenBefore = facts.has_value();
    if (!facts) {
        if (auto process = ProcFacts::open(sender.pid)) {
            if (auto stat = process->stat())
                facts = SenderStartTimes::Facts{stat->startTime, stat->session};
        }
    }
    const AuditToken token = tokenOf(facts);
    // What was read from /proc belongs to the sender only if the sender still lives after
    // the read: a dead sender's pid may already name another process. Remembered facts
    // came from this very process; if it has died since, the identity check, which reads
    // through what it opened for this process, fails.
    const std::optional<FileIdentity> image =
        seenNow
            ? (runsConnectorImage(seenNow->image) ? std::optional(seenNow->image) : std::nullopt)
            : connector.imageRunBy(sender.pid, images);
    if (!image)
        return refused(token);
    if (!seenBefore) {
        if (!sender.pidfd || !pidfdAlive(sender.pidfd.get()))
            return refused(token);
        if (key != 0 && facts)
            known.store(key, *facts);
    }
    known.pin(key, sender.pidfd.get());
    return seen(token, *image);
}

}  // namespace platform
