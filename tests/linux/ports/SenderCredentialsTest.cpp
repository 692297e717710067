// Reading a connection's next message when its peer may be shutting its end meanwhile, and
// whose it is.

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/linux/sys/ProcessImages.h"
#include "platform/linux/ports/SenderCredentials.h"
#include "support/PausedChildren.h"
#include "support/ProcessStarts.h"

using namespace platform;

namespace {

SysResult<ReceivedDatagram> datagramOf(size_t size) {
    ReceivedDatagram datagram;
    datagram.size = size;
    return datagram;
}

// What successive non-blocking reads answer: a size, 0 at the end, -1 for EAGAIN.
struct ScriptedReads {
    std::vector<long> answers;
    size_t made = 0;
    SysResult<ReceivedDatagram> operator()() {
        const long answer = made < answers.size() ? answers[made] : 0;
        ++made;
        if (answer < 0)
            return SysError{EAGAIN, "read"};
        return datagramOf(static_cast<size_t>(answer));
    }
};

}  // namespace

// The kernel answers 0 for a read that found the queue empty and then the end shut, though
// the peer sent just before it shut: the message behind that 0 is not lost.
TEST(ReceiveSettledTest, AnEndNotSeenBeforeTheReadIsReadAgain) {
    struct Case {
        const char* what;
        bool endSeenBefore;
        std::vector<long> reads;
        long expected;  // the size read, -1 for EAGAIN
        size_t readsMade;
    };
    const Case cases[] = {
        {"a message", false, {40}, 40, 1},
        {"nothing yet", false, {-1}, -1, 1},
        {"the end, as the peer sent and shut meanwhile", false, {0, 40}, 40, 2},
        {"the end, twice", false, {0, 0}, 0, 2},
        {"the end, seen before the read", true, {0, 40}, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedReads reads{c.reads};
        const auto got = receiveSettled(c.endSeenBefore, reads);
        EXPECT_EQ(reads.made, c.readsMade);
        if (c.expected < 0) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().code, EAGAIN);
        } else {
            ASSERT_TRUE(got);
            EXPECT_EQ(got->size, static_cast<size_t>(c.expected));
        }
    }
}

// A message that came with a pid only is its sender's when the process with that pid now
// started before the message's connection was made; otherwise only its pidfd can say
// whose it is. Either way a sender running another image than the connection's maker ran
// is not vouched for.
TEST(SenderAuditTokenTest, APidAloneNamesTheSenderOnlyIfItsProcessStartedBeforeTheConnection) {
    ProcessImages images;
    SenderStartTimes known;
    const int64_t beforeChild = ProcessImages::bootNowNs();
    testsupport::PausedChildren children(1);
    ASSERT_EQ(children.pids().size(), 1u);
    const pid_t child = children.pids().front();
    const int64_t afterChild = testsupport::aTickAfterTheStartOf(child);
    const auto itsStart = static_cast<uint32_t>(testsupport::startTicksOf(child));
    ASSERT_NE(itsStart, 0u);
    // Kept, so that the next look reads its start.
    const ConnectorImage itsImage = ConnectorImage::ofProcess(child, &images);
    ASSERT_TRUE(itsImage.image());
    FileIdentity other = *itsImage.image();
    other.inode += 1;

    struct Case {
        const char* what;
        int64_t bornAfterNs;
        bool withPidfd;
        ConnectorImage connector;
        uint32_t startTime;  // 0: not vouched for
    };
    const Case cases[] = {
        {"started before the connection", afterChild, false, itsImage, itsStart},
        {"started after the connection", beforeChild, false, itsImage, 0},
        {"the connection's age unknown", 0, false, itsImage, 0},
        {"started after, with its pidfd", beforeChild, true, itsImage, itsStart},
        {"started before, another image than the maker's", afterChild, false,
         ConnectorImage::seen(child, other), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SenderRecord sender;
        sender.present = true;
        sender.pid = child;
        sender.uid = ::getuid();
        sender.gid = ::getgid();
        if (c.withPidfd)
            sender.pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
        const AuditToken token =
            senderAuditToken(sender, known, c.connector, c.bornAfterNs, &images);
        EXPECT_EQ(auditTokenPid(token), child);
        EXPECT_EQ(token[kAuditTokenStartTimeWord], c.startTime);
    }

    // Without a pidfd its start is read even where nothing was kept of it (it may have
    // been pushed out by other processes since its connection was made).
    ProcessImages nothingKept;
    SenderRecord sender;
    sender.present = true;
    sender.pid = child;
    sender.uid = ::getuid();
    sender.gid = ::getgid();
    const AuditToken token =
        senderAuditToken(sender, known, itsImage, afterChild, &nothingKept);
    EXPECT_EQ(token[kAuditTokenStartTimeWord], itsStart) << "first seen, without a pidfd";
}
