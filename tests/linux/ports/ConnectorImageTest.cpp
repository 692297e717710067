// The image recorded for a connection's peer, against real processes: the recording
// process, a child before and after it execs another program, a process that has gone.

#include "platform/linux/ports/ConnectorImage.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/sys/ProcessImages.h"
#include "support/PausedChildren.h"
#include "support/ProcessStarts.h"

namespace {

using platform::ConnectorImage;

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

    // Execs and waits (bounded) until the kernel runs the new image in it.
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

// Read afresh each time, and through the kept /proc directories, which follow a process
// through exec.
TEST(ConnectorImageTest, ASenderMatchesOnlyWhileItRunsTheRecordedImage) {
    platform::ProcessImages kept;
    for (platform::ProcessImages* images : {static_cast<platform::ProcessImages*>(nullptr), &kept}) {
        SCOPED_TRACE(images ? "through kept directories" : "afresh");
        ExecingChild child;
        ASSERT_GT(child.pid(), 0);
        const ConnectorImage self = ConnectorImage::ofProcess(::getpid(), images);
        const ConnectorImage beforeExec = ConnectorImage::ofProcess(child.pid(), images);

        // A forked child runs its parent's image; another process of that image matches.
        EXPECT_TRUE(self.isRunBy(::getpid(), images));
        EXPECT_TRUE(beforeExec.isRunBy(child.pid(), images));
        EXPECT_TRUE(beforeExec.isRunBy(::getpid(), images));

        ASSERT_TRUE(child.exec());
        EXPECT_FALSE(beforeExec.isRunBy(child.pid(), images)) << "the exec went unseen";
        EXPECT_TRUE(ConnectorImage::ofProcess(child.pid(), images).isRunBy(child.pid(), images));
        EXPECT_FALSE(self.isRunBy(child.pid(), images));
    }
}

// A kept directory answers for its own process only: once that process has ended (a
// zombie, then reaped) it answers nothing, and more processes than are kept are all
// still answered for.
TEST(ConnectorImageTest, KeptDirectoriesAnswerOnlyForTheirOwnLiveProcess) {
    platform::ProcessImages kept;
    const auto mine = kept.imageOf(::getpid());
    ASSERT_TRUE(mine);
    testsupport::PausedChildren children(platform::ProcessImages::kKept + 4);
    ASSERT_EQ(children.pids().size(), platform::ProcessImages::kKept + 4);
    for (const pid_t child : children.pids())
        EXPECT_EQ(kept.imageOf(child), mine) << child;
    for (const pid_t child : children.pids())
        EXPECT_EQ(kept.imageOf(child), mine) << "asked again " << child;

    const pid_t ending = children.pids().front();
    children.release(ending);
    ASSERT_EQ(::kill(ending, SIGKILL), 0);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(ending), &info, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE(kept.imageOf(ending)) << "a zombie runs nothing";
    ASSERT_EQ(::waitpid(ending, nullptr, 0), ending);
    EXPECT_FALSE(kept.imageOf(ending)) << "gone";
    EXPECT_FALSE(kept.imageOf(0));
}

// A process counts as started before a moment only when its whole start tick lies before
// it, and only once it is seen again while kept; what is known without a look is only
// what a look found, and a process that has ended (a zombie, then reaped) is started
// before nothing.
TEST(ProcessImagesTest, AProcessStartedBeforeAMomentIsToldApartFromOneStartedAfter) {
    using platform::ProcessImages;
    ProcessImages kept;
    const auto mine = kept.imageOf(::getpid());
    ASSERT_TRUE(mine);
    const int64_t beforeChild = ProcessImages::bootNowNs();
    testsupport::PausedChildren children(1);
    ASSERT_EQ(children.pids().size(), 1u);
    const pid_t child = children.pids().front();
    const int64_t afterChild = testsupport::aTickAfterTheStartOf(child);

    EXPECT_FALSE(kept.knownStartedBefore(child, afterChild)) << "not looked at yet";
    const auto first = kept.look(child, afterChild);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->image, *mine);
    EXPECT_FALSE(first->startedBefore) << "its start is read only when it is seen again";
    EXPECT_FALSE(kept.knownStartedBefore(child, afterChild));
    const auto seen = kept.look(child, beforeChild);
    ASSERT_TRUE(seen);
    EXPECT_FALSE(seen->startedBefore);
    EXPECT_EQ(seen->image, *mine);
    EXPECT_EQ(seen->startTime, testsupport::startTicksOf(child));
    EXPECT_EQ(seen->session, static_cast<uint32_t>(::getsid(child)));

    const int64_t startTickMiddle =
        static_cast<int64_t>(seen->startTime) * testsupport::tickNs() + testsupport::tickNs() / 2;
    struct Case {
        const char* what;
        int64_t bornAfterNs;
        bool before;
    };
    const Case cases[] = {
        {"a moment before it started", beforeChild, false},
        {"a moment after its start tick", afterChild, true},
        {"no moment known", 0, false},
        {"within its start tick", startTickMiddle, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto started = kept.startedBefore(child, c.bornAfterNs);
        EXPECT_EQ(started.has_value(), c.before);
        if (started) {
            EXPECT_EQ(started->startTime, seen->startTime);
        }
        EXPECT_EQ(kept.knownStartedBefore(child, c.bornAfterNs), c.before);
    }
    EXPECT_TRUE(kept.startedBefore(::getpid(), testsupport::aTickAfterTheStartOf(::getpid())))
        << "this process";

    children.release(child);
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE(kept.startedBefore(child, afterChild)) << "a zombie";
    EXPECT_FALSE(kept.knownStartedBefore(child, afterChild)) << "forgotten once seen gone";
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    EXPECT_FALSE(kept.startedBefore(child, afterChild)) << "gone";
}

TEST(ConnectorImageTest, NothingKnownMatchesNoSender) {
    pid_t gone = ::fork();
    if (gone == 0)
        ::_exit(0);
    ASSERT_GT(gone, 0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);

    struct Case {
        const char* what;
        ConnectorImage recorded;
        pid_t sender;
    };
    const Case cases[] = {
        {"nothing recorded", ConnectorImage{}, ::getpid()},
        {"recorded of a process that had gone", ConnectorImage::ofProcess(gone), ::getpid()},
        {"recorded of no process", ConnectorImage::ofProcess(0), ::getpid()},
        {"a sender that has gone", ConnectorImage::ofProcess(::getpid()), gone},
        {"a socket without a peer", ConnectorImage::ofPeer(-1), ::getpid()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(c.recorded.isRunBy(c.sender));
    }
}

TEST(ConnectorImageTest, ThePeerOfAConnectedSocketIsRecorded) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    const ConnectorImage peer = ConnectorImage::ofPeer(pair[0]);
    ::close(pair[0]);
    ::close(pair[1]);
    EXPECT_TRUE(peer.isRunBy(::getpid()));
}

}  // namespace
