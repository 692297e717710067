/*
 * Tests a table that turns a pidfd into a key for its process, remembers a start time and a
 * session under that key, and holds a bounded set of pidfds open. A caller first asks keyOf, which
 * may answer nothing, and then passes the key to find, store or pin. Tests that need a real key
 * skip themselves when the kernel gives none, while the eviction test makes up its own numbers and
 * needs no pidfd.
 */
#include "platform/linux/ports/SenderStartTimes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "platform/linux/sys/UniqueFd.h"
#include "support/PausedChildren.h"

namespace {

using platform::SenderStartTimes;
using platform::UniqueFd;

UniqueFd pidfdOf(pid_t pid) {
    return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

// A process is known again by any pidfd of it, and never taken for another.
TEST(SenderStartTimesTest, AProcessIsKnownByAnyPidfdOfItAndNoOther) {
    SenderStartTimes known;
    const UniqueFd first = pidfdOf(::getpid());
    const UniqueFd second = pidfdOf(::getpid());
    ASSERT_TRUE(first && second);
    // The two descriptors have different numbers but refer to one process, so equal keys show that
    // the key follows the process.
    const auto key = known.keyOf(first.get());
    if (!key)
        GTEST_SKIP() << "pidfds share one inode on this kernel: nothing is remembered";
    EXPECT_EQ(known.keyOf(second.get()), key);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    const UniqueFd other = pidfdOf(child);
    const auto otherKey = known.keyOf(other.get());
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Asserted only once the child is killed and reaped, since a failing ASSERT returns at once
    // and would leave it paused.
    ASSERT_TRUE(otherKey);
    EXPECT_NE(*otherKey, *key);
    // Still the same key after the process ended: the inode stays its own.
    EXPECT_EQ(known.keyOf(other.get()), otherKey);

    EXPECT_FALSE(known.find(*key));
    known.store(*key, {12345, 7});
    ASSERT_TRUE(known.find(*key));
    EXPECT_EQ(known.find(*key)->startTime, 12345u);
    EXPECT_EQ(known.find(*key)->session, 7u);
    EXPECT_FALSE(known.find(*otherKey));
    EXPECT_FALSE(known.keyOf(-1));
}

TEST(SenderStartTimesTest, TheOldestIsForgottenFirst) {
    SenderStartTimes known;
    for (uint64_t key = 1; key <= SenderStartTimes::kCapacity; ++key)
        known.store(key, {key, 0});
    // Overwrites the value but leaves key 1 in its place as the oldest, so the next new key pushes
    // out 1 and not 2.
    known.store(1, {100, 0});  // stored again: not a new one
    EXPECT_EQ(known.find(1)->startTime, 100u);
    known.store(SenderStartTimes::kCapacity + 1, {0, 0});
    EXPECT_FALSE(known.find(1));
    EXPECT_TRUE(known.find(2));
    EXPECT_TRUE(known.find(SenderStartTimes::kCapacity + 1));
}

// Pinned descriptors are bounded and one per process: pinning many processes, some twice,
// never keeps more than kPinned descriptors open.
TEST(SenderStartTimesTest, PinningKeepsAFewDescriptorsAtMost) {
    // Listing the directory opens a descriptor that is counted too; it is in both counts compared,
    // so the differences stay exact.
    const auto openDescriptors = [] {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
            ++n;
        return n;
    };
    SenderStartTimes known;
    const UniqueFd self = pidfdOf(::getpid());
    ASSERT_TRUE(self);
    const auto key = known.keyOf(self.get());
    if (!key)
        GTEST_SKIP() << "pidfds share one inode on this kernel: nothing is remembered";
    const std::size_t before = openDescriptors();
    known.pin(*key, self.get());
    known.pin(*key, self.get());
    EXPECT_EQ(openDescriptors(), before + 1) << "one process, pinned once";

    testsupport::PausedChildren children(SenderStartTimes::kPinned * 2);
    ASSERT_EQ(children.pids().size(), SenderStartTimes::kPinned * 2);
    for (const pid_t child : children.pids()) {
        const UniqueFd pidfd = pidfdOf(child);
        ASSERT_TRUE(pidfd);
        // The loop's own pidfd closes at the end of each round, so the count below sees just those
        // the table still holds.
        known.pin(known.keyOf(pidfd.get()).value_or(0), pidfd.get());
        known.pin(known.keyOf(pidfd.get()).value_or(0), pidfd.get());
    }
    EXPECT_EQ(openDescriptors(), before + SenderStartTimes::kPinned);
    known.pin(0, self.get());
    known.pin(*key, -1);
    EXPECT_EQ(openDescriptors(), before + SenderStartTimes::kPinned) << "nothing to pin";
}

}  // namespace
