// The records of the processes a port layer hears from, against real processes: this
// process, a child before and after it execs another program, processes that have gone,
// and more processes than are held.

#include "platform/linux/sys/PeerProcesses.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/PausedChildren.h"

namespace {

using platform::PeerProcess;
using platform::PeerProcesses;

// A child that runs this test binary until told to exec /bin/sleep; killed by its pid
// when the object goes.
class ExecingChild {
  public:
    ExecingChild() {
        if (::pipe(go_) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(go_[1]);
            char byte;
            if (::read(go_[0], &byte, 1) == 1)
                ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(go_[0]);
    }
    ~ExecingChild() {
        ::close(go_[1]);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    ExecingChild(const ExecingChild&) = delete;
    ExecingChild& operator=(const ExecingChild&) = delete;

    pid_t pid() const { return pid_; }

    // Execs and waits (bounded) until the kernel runs the new program in it.
    bool exec() {
        if (::write(go_[1], "x", 1) != 1)
            return false;
        const std::string exe = "/proc/" + std::to_string(pid_) + "/exe";
        for (int i = 0; i < 1000; ++i) {
            std::error_code error;
            if (std::filesystem::equivalent(exe, "/bin/sleep", error))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

  private:
    int go_[2] = {-1, -1};
    pid_t pid_ = -1;
};

// A record runs its program only while its process does; the process's exec makes a new
// record, the old one stays what it was.
TEST(PeerProcessesTest, ARecordHoldsOnlyWhileItsProcessRunsTheProgramRecorded) {
    PeerProcesses peers;
    ExecingChild child;
    ASSERT_GT(child.pid(), 0);
    const auto self = PeerProcess::record(::getpid());
    ASSERT_TRUE(self);
    const auto before = peers.look(child.pid());
    ASSERT_TRUE(before);
    // A forked child runs its parent's program.
    EXPECT_EQ((*before)->program(), (*self)->program());
    EXPECT_TRUE((*before)->runsItsProgram());
    EXPECT_EQ(peers.look(child.pid()).value(), *before) << "looked at again, the same record";
    EXPECT_EQ(peers.find(child.pid(), (*before)->startWord()), *before);

    ASSERT_TRUE(child.exec());
    EXPECT_FALSE((*before)->runsItsProgram()) << "the exec went unseen";
    const auto after = peers.look(child.pid());
    ASSERT_TRUE(after);
    EXPECT_NE(*after, *before);
    EXPECT_NE((*after)->program(), (*before)->program());
    EXPECT_EQ((*after)->startTime(), (*before)->startTime()) << "the same process";
    EXPECT_TRUE((*after)->runsItsProgram());
    EXPECT_EQ(peers.find(child.pid(), (*after)->startWord()), *after);
}

// A record found running its program a moment ago stands for the process without a look,
// for that moment only; one whose process has exec'd since is found out by the look that
// follows it, as the transport's reply check does.
TEST(PeerProcessesTest, AConfirmedRecordStandsOnlyWithinItsWindow) {
    PeerProcesses peers;
    ExecingChild child;
    ASSERT_GT(child.pid(), 0);
    EXPECT_FALSE(peers.confirmed(child.pid(), std::chrono::hours(1))) << "never looked at";
    const auto looked = peers.look(child.pid());
    ASSERT_TRUE(looked);
    // A fresh record has not been looked at again yet.
    EXPECT_FALSE(peers.confirmed(child.pid(), std::chrono::hours(1)));
    ASSERT_EQ(peers.look(child.pid()).value(), *looked);
    EXPECT_EQ(peers.confirmed(child.pid(), std::chrono::hours(1)), *looked);
    EXPECT_FALSE(peers.confirmed(child.pid(), std::chrono::nanoseconds(0))) << "window over";
    EXPECT_FALSE(peers.confirmed(child.pid() + 100000, std::chrono::hours(1)));

    ASSERT_TRUE(child.exec());
    const auto stale = peers.confirmed(child.pid(), std::chrono::hours(1));
    ASSERT_EQ(stale, *looked) << "within its window the record is not looked at";
    EXPECT_FALSE(stale->runsItsProgram()) << "and the next look finds the exec";
    EXPECT_FALSE(peers.confirmed(child.pid(), std::chrono::hours(1)));
}

// Looks that race for a process not recorded yet end with one record, so that none held
// by a connection outlives the table's bound.
TEST(PeerProcessesTest, LooksThatRaceKeepOneRecordPerProcess) {
    for (int round = 0; round < 20; ++round) {
        PeerProcesses peers;
        constexpr int kThreads = 8;
        std::vector<std::shared_ptr<const PeerProcess>> seen(kThreads);
        std::vector<std::thread> threads;
        std::atomic<int> ready{0};
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                ready.fetch_add(1);
                while (ready.load() < kThreads) {
                }
                if (auto record = peers.look(::getpid()))
                    seen[static_cast<size_t>(i)] = *record;
            });
        }
        for (auto& t : threads)
            t.join();
        for (const auto& record : seen) {
            ASSERT_TRUE(record);
            EXPECT_EQ(record, seen.front()) << "round " << round;
        }
        EXPECT_EQ(peers.keptCount(), 1u);
    }
}

// A record answers for its own process only: once it has ended (a zombie, then reaped) it
// answers nothing, whoever gets its pid.
TEST(PeerProcessesTest, ARecordAnswersOnlyForItsOwnLiveProcess) {
    PeerProcesses peers;
    testsupport::PausedChildren children(1);
    ASSERT_EQ(children.pids().size(), 1u);
    const pid_t ending = children.pids().front();
    const auto record = peers.look(ending);
    ASSERT_TRUE(record);
    children.release(ending);
    ASSERT_EQ(::kill(ending, SIGKILL), 0);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(ending), &info, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE((*record)->runsItsProgram()) << "a zombie runs nothing";
    EXPECT_FALSE(peers.look(ending)) << "a zombie is no peer";
    ASSERT_EQ(::waitpid(ending, nullptr, 0), ending);
    EXPECT_FALSE((*record)->runsItsProgram()) << "gone";
    const auto gone = peers.look(ending);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code, ESRCH) << "no shortage of anything: it is not there";
    EXPECT_FALSE(peers.look(0));
    EXPECT_FALSE(peers.find(ending, (*record)->startWord()));
}

// More processes than are held are all answered for; what is held stays within the bound
// and falls back once the processes have gone.
TEST(PeerProcessesTest, HeldRecordsAreBoundedAndFallBackWhenTheirProcessesGo) {
    PeerProcesses peers;
    {
        testsupport::PausedChildren children(PeerProcesses::kKept + 8);
        ASSERT_EQ(children.pids().size(), PeerProcesses::kKept + 8);
        for (int round = 0; round < 2; ++round) {
            for (const pid_t child : children.pids()) {
                const auto record = peers.look(child);
                ASSERT_TRUE(record) << child;
                EXPECT_EQ((*record)->pid(), child);
                EXPECT_LE(peers.keptCount(), PeerProcesses::kKept);
            }
        }
        EXPECT_EQ(peers.keptCount(), PeerProcesses::kKept);
    }
    // The children are gone: recording the next process closes their records.
    ASSERT_TRUE(peers.look(::getpid()));
    EXPECT_EQ(peers.keptCount(), 1u);
}

}  // namespace
