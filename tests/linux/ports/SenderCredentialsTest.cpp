// Reading a connection's next message when its peer may be shutting its end meanwhile, and
// the token a port layer puts behind a message or hands over in a notice.

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/linux/ports/PortToken.h"
#include "platform/linux/ports/SenderCredentials.h"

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

// The envelope and the notice read back only as written: a look-alike of either, cut short
// or grown, or a message without an envelope, yields no token.
TEST(PortTokenTest, EnvelopesAndNoticesReadBackOnlyAsWritten) {
    const auto token = PortToken::fresh();
    ASSERT_TRUE(token);
    EXPECT_FALSE(token->empty());
    EXPECT_NE(PortToken::fresh(), token);
    std::vector<uint8_t> message(40, 7);
    const auto envelope = envelopeFor(*token);
    std::vector<uint8_t> sent = message;
    sent.insert(sent.end(), envelope.begin(), envelope.end());
    EXPECT_EQ(envelopeOf(sent.data(), sent.size()), token);
    EXPECT_FALSE(envelopeOf(message.data(), message.size())) << "no envelope";
    EXPECT_FALSE(envelopeOf(sent.data(), sent.size() - 1)) << "cut short";
    EXPECT_FALSE(envelopeOf(envelope.data(), envelope.size())) << "an envelope with no message";
    EXPECT_EQ(envelopeOf(envelopeFor(PortToken{}).data(), 0), std::nullopt);

    const auto notice = noticeFor(*token);
    EXPECT_EQ(noticeOf(notice.data(), notice.size()), token);
    EXPECT_FALSE(noticeOf(notice.data(), notice.size() - 1));
    EXPECT_FALSE(noticeOf(envelope.data(), envelope.size())) << "an envelope is no notice";
    EXPECT_FALSE(noticeOf(sent.data(), notice.size()));
}
