// What the transport saw a sender run serves the identity check that follows on the same
// thread, once, and only for that process, while fresh.

#include <gtest/gtest.h>

#include <chrono>
#include <array>
#include <thread>
#include <vector>

#include "platform/linux/sys/ExecutableSightings.h"

using namespace platform;
using Clock = std::chrono::steady_clock;

namespace {

FileIdentity imageNumbered(std::uint64_t inode) {
    FileIdentity image;
    image.device = 1;
    image.inode = inode;
    image.size = 4096;
    return image;
}

class ExecutableSightingsTest : public ::testing::Test {
  protected:
    // A clock moved by hand: the lambda reads now_ at each call, so a test ages a sighting without
    // sleeping. It is read without a lock, so it must not be moved while other threads use
    // sightings_.
    Clock::time_point now_ = Clock::time_point() + std::chrono::hours(1);
    ExecutableSightings sightings_{[this] { return now_; }};
};

}  // namespace

TEST_F(ExecutableSightingsTest, ASightingServesOneCheckOfThatProcess) {
    struct Case {
        const char* what;
        pid_t pid;
        uint32_t startWord;
        std::chrono::milliseconds later;
        bool serves;
    };
    // The freshness limit is inclusive: a sighting aged exactly kFreshFor still serves, and one
    // millisecond more is too late.
    const Case cases[] = {
        {"the same process at once", 100, 7, std::chrono::milliseconds(0), true},
        {"the same process while fresh", 100, 7, ExecutableSightings::kFreshFor, true},
        {"too late", 100, 7, ExecutableSightings::kFreshFor + std::chrono::milliseconds(1),
         false},
        {"another pid", 101, 7, std::chrono::milliseconds(0), false},
        {"another process under the pid", 100, 8, std::chrono::milliseconds(0), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // now_ keeps growing from case to case; recording afresh makes the age at the take equal
        // to c.later alone.
        sightings_.record(100, 7, imageNumbered(5));
        now_ += c.later;
        const auto seen = sightings_.take(c.pid, c.startWord);
        EXPECT_EQ(seen.has_value(), c.serves);
        if (seen) {
            EXPECT_EQ(*seen, imageNumbered(5));
        }
        // A take that misses uses the sighting up as well: after asking for pid 101, the still
        // fresh one for 100 is gone.
        EXPECT_FALSE(sightings_.take(100, 7)) << "used up by the first look";
    }
}

TEST_F(ExecutableSightingsTest, EachThreadTakesOnlyWhatItSawItself) {
    sightings_.record(100, 7, imageNumbered(5));
    sightings_.record(100, 7, imageNumbered(6));  // this thread's next replaces it
    std::optional<FileIdentity> elsewhere;
    std::thread other([&] {
        elsewhere = sightings_.take(100, 7);
        sightings_.record(200, 9, imageNumbered(7));
    });
    other.join();
    EXPECT_FALSE(elsewhere);
    // The other thread's failed take must leave this thread's sighting in place.
    EXPECT_EQ(sightings_.take(100, 7), imageNumbered(6));
    sightings_.record(100, 7, imageNumbered(6));
    EXPECT_FALSE(sightings_.take(200, 9)) << "another thread's";
}

TEST_F(ExecutableSightingsTest, MoreThreadsThanSlotsNeverServeAnotherThreadsSighting) {
    // Every thread records a process of its own; whatever slot it lost, a take answers only
    // its own sighting or nothing.
    constexpr std::size_t kThreads = 24;
    std::vector<std::thread> threads;
    // Each thread writes its own element and the counts are read after the joins, so no lock is
    // needed.
    std::array<int, kThreads> wrong{};
    for (std::size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 200; ++round) {
                const auto pid = static_cast<pid_t>(1000 + t);
                const FileIdentity mine = imageNumbered(static_cast<std::uint64_t>(t));
                sightings_.record(pid, 3, mine);
                // An empty answer is allowed, since another thread may have taken over the slot;
                // only a foreign image counts as wrong.
                if (const auto seen = sightings_.take(pid, 3); seen && *seen != mine)
                    ++wrong[t];
                // Steps through the other threads' pids: thread 0 asks for thread 1 in round 0 and
                // thread 23 in round 22; round 23 gives 0, itself, and is skipped because that
                // take may rightly succeed.
                const std::size_t other = (t + 1 + static_cast<std::size_t>(round)) % kThreads;
                sightings_.record(pid, 3, mine);
                if (other != t && sightings_.take(static_cast<pid_t>(1000 + other), 3))
                    ++wrong[t];
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (std::size_t t = 0; t < kThreads; ++t)
        EXPECT_EQ(wrong[t], 0) << "thread " << t;
}
