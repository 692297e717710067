/*
 * Runs small system commands through runProcess and checks how it passes arguments, input and
 * environment, captures output, and ends a run. The tests share no state and can run in any order.
 * Where leftover processes matter, the shell prints the pid of a background child as its first
 * output, and endsSoon then polls that pid until the process is dead.
 */
#include "support/RunProcess.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>
#include <chrono>
#include <fstream>
#include <string>

using testsupport::RunOptions;
using testsupport::runProcess;

namespace {

// Dead means gone, or a zombie that its new parent has not reaped yet; given a moment.
bool endsSoon(pid_t pid) {
    auto dead = [pid] {
        // Signal 0 delivers nothing and only asks whether the pid exists.
        if (::kill(pid, 0) != 0)
            return true;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        // The program name in parentheses may itself hold blanks or ')', so the last ')' counts.
        // In "42 (sleep) Z 1" it is at index 9 and the state letter at 11. An empty line means
        // that the process vanished after the kill() check.
        size_t paren = line.rfind(')');
        return paren == std::string::npos || (paren + 2 < line.size() && line[paren + 2] == 'Z');
    };
    // Polls for about five seconds, 500 times 10 ms.
    for (int i = 0; i < 500; ++i) {
        if (dead())
            return true;
        ::usleep(10000);
    }
    return dead();
}

}  // namespace

TEST(RunProcess, CapturesOutputAndExitStatus) {
    auto r = runProcess({"/bin/sh", "-c", "printf out; printf err >&2; exit 3"});
    ASSERT_TRUE(r.started);
    EXPECT_TRUE(r.exited());
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.out, "out");
    EXPECT_EQ(r.err, "err");
    EXPECT_FALSE(r.timedOut);
}

TEST(RunProcess, PassesArgumentsVerbatimWithoutShell) {
    auto r = runProcess({"printf", "%s|", "a b", "$HOME", "*"});
    ASSERT_TRUE(r.exited());
    EXPECT_EQ(r.out, "a b|$HOME|*|");
}

TEST(RunProcess, FeedsStdinAndDefaultsToDevNull) {
    RunOptions options;
    options.stdinText = std::string(200000, 'x');  // larger than a pipe buffer
    auto r = runProcess({"wc", "-c"}, options);
    ASSERT_TRUE(r.exited());
    EXPECT_EQ(std::stoul(r.out), 200000u);

    auto empty = runProcess({"wc", "-c"});
    ASSERT_TRUE(empty.exited());
    EXPECT_EQ(std::stoul(empty.out), 0u);
}

TEST(RunProcess, ChildClosingStdinEarlyDoesNotKillTheCaller) {
    RunOptions options;
    // One MiB does not fit a default pipe and the child never reads, so writing meets a closed
    // pipe. Unhandled, the SIGPIPE from that would end the test program.
    options.stdinText = std::string(1 << 20, 'y');
    auto r = runProcess({"/bin/true"}, options);
    EXPECT_TRUE(r.exited());
    EXPECT_EQ(r.exitCode, 0);
}

TEST(RunProcess, SetsAndUnsetsEnvironment) {
    // Set in the test's own environment, so the child would inherit it without unsetEnv.
    // "${NAME-unset}" prints "unset" only for a variable that is absent, not for an empty one.
    setenv("QVD_RUNPROCESS_DROP", "1", 1);
    RunOptions options;
    options.extraEnv = {{"QVD_RUNPROCESS_A", "hello"}, {"PATH", "/usr/bin:/bin"}};
    options.unsetEnv = {"QVD_RUNPROCESS_DROP"};
    auto r = runProcess(
        {"/bin/sh", "-c",
         "printf '%s,%s,%s' \"$QVD_RUNPROCESS_A\" \"${QVD_RUNPROCESS_DROP-unset}\" \"$PATH\""},
        options);
    unsetenv("QVD_RUNPROCESS_DROP");
    ASSERT_TRUE(r.exited());
    EXPECT_EQ(r.out, "hello,unset,/usr/bin:/bin");
}

TEST(RunProcess, WorkingDirectory) {
    RunOptions options;
    options.workingDirectory = "/";
    auto r = runProcess({"pwd"}, options);
    ASSERT_TRUE(r.exited());
    EXPECT_EQ(r.out, "/\n");
}

TEST(RunProcess, KillsTheProcessGroupOnTimeout) {
    RunOptions options;
    options.timeout = std::chrono::milliseconds(300);
    // The grandchild holds stdout open; the kill must reach it too.
    auto r = runProcess({"/bin/sh", "-c", "sleep 30 & echo $!; sleep 30"}, options);
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timedOut);
    EXPECT_FALSE(r.exited());
    EXPECT_EQ(r.termSignal, SIGKILL);
    ASSERT_FALSE(r.out.empty());
    // stol() stops at the newline after the pid that echo printed.
    EXPECT_TRUE(endsSoon(static_cast<pid_t>(std::stol(r.out))));
}

TEST(RunProcess, DoesNotWaitForDescendantsAfterTheChildExits) {
    // The background child keeps stdout open; the exit of the direct child ends the run
    // (waiting for the background child would run into the time bound), and the leftover
    // group member is killed.
    RunOptions options;
    options.timeout = std::chrono::seconds(20);
    auto r = runProcess({"/bin/sh", "-c", "sleep 30 & echo $!; printf done"}, options);
    EXPECT_FALSE(r.timedOut);
    ASSERT_TRUE(r.exited());
    EXPECT_EQ(r.exitCode, 0);
    ASSERT_NE(r.out.find("done"), std::string::npos);
    EXPECT_TRUE(endsSoon(static_cast<pid_t>(std::stol(r.out))));
}

TEST(RunProcess, ReportsAProgramThatCannotStart) {
    auto r = runProcess({"/nonexistent/qvd-no-such-program"});
    EXPECT_FALSE(r.started);
    // The failed start is reported with its errno, not as an exit status of a child.
    EXPECT_EQ(r.startErrno, ENOENT);
    EXPECT_FALSE(runProcess({}).started);
}
