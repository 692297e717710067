// The bound on a call's wait for its X server, on a socket pair whose far end never answers:
// what the bound ends and what it leaves alone.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/x11/XCallDeadline.h"

namespace {

using namespace std::chrono_literals;
using platform::x11::XCallDeadline;

struct Pair {
    int near = -1, far = -1;
    Pair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        near = fds[0];
        far = fds[1];
    }
    ~Pair() {
        ::close(near);
        ::close(far);
    }
    // A byte each way still goes through.
    bool works() const {
        char byte = 'x';
        return ::send(near, &byte, 1, MSG_NOSIGNAL) == 1 && ::recv(far, &byte, 1, 0) == 1 &&
               ::send(far, &byte, 1, MSG_NOSIGNAL) == 1 && ::recv(near, &byte, 1, 0) == 1;
    }
};

// A call that waits on a server that never answers ends when the bound is up: its socket is
// shut down, so the blocking read returns the end instead of waiting on.
TEST(XCallDeadlineTest, AWaitPastTheBoundEndsWithTheSocketShutDown) {
    XCallDeadline deadline(50ms);
    Pair pair;
    char byte = 0;
    ssize_t got = -1;
    {
        const auto guard = deadline.guard(pair.near);
        got = ::recv(pair.near, &byte, 1, 0);  // nothing ever comes
    }
    EXPECT_EQ(got, 0);
    EXPECT_EQ(deadline.expired(), 1u);
    EXPECT_EQ(::send(pair.near, &byte, 1, MSG_NOSIGNAL), -1) << "shut down both ways";
}

// Calls that end in time leave their sockets alone, also once their bound would have passed,
// and one call over its bound ends only its own socket.
TEST(XCallDeadlineTest, OnlyTheCallOverItsBoundIsEnded) {
    XCallDeadline deadline(100ms);
    Pair slow, quick;
    for (int i = 0; i < 200; ++i) {
        const auto guard = deadline.guard(quick.near);
        ASSERT_TRUE(quick.works());
    }
    char byte = 0;
    ssize_t got = -1;
    {
        const auto guard = deadline.guard(slow.near);
        std::vector<XCallDeadline::Guard> meanwhile;
        meanwhile.push_back(deadline.guard(quick.near));
        meanwhile.clear();  // that call ended at once
        got = ::recv(slow.near, &byte, 1, 0);
    }
    EXPECT_EQ(got, 0);
    std::this_thread::sleep_for(3 * deadline.bound());
    EXPECT_TRUE(quick.works());
    EXPECT_EQ(deadline.expired(), 1u);
}

// A guard moved on is still the one guard: released once, by its last owner.
TEST(XCallDeadlineTest, AMovedGuardIsReleasedByItsLastOwner) {
    XCallDeadline deadline(50ms);
    Pair pair;
    {
        auto first = deadline.guard(pair.near);
        XCallDeadline::Guard second(std::move(first));
    }
    std::this_thread::sleep_for(3 * deadline.bound());
    EXPECT_TRUE(pair.works());
    EXPECT_EQ(deadline.expired(), 0u);
}

}  // namespace
