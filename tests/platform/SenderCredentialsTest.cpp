// Reading a connection's next message when its peer may be shutting its end meanwhile.

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "platform/linux/SenderCredentials.h"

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
