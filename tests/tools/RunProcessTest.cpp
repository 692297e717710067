#include "support/RunProcess.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>
#include <chrono>
#include <fstream>
#include <string>

using testsupport::RunOptions;
using testsupport::runProcess;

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
    options.stdinText = std::string(1 << 20, 'y');
    auto r = runProcess({"/bin/true"}, options);
    EXPECT_TRUE(r.exited());
    EXPECT_EQ(r.exitCode, 0);
}

TEST(RunProcess, SetsAndUnsetsEnvironment) {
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
    auto start = std::chrono::steady_clock::now();
    // The grandchild holds stdout open; the kill must reach it too or this would hang.
    auto r = runProcess({"/bin/sh", "-c", "sleep 30 & sleep 30"}, options);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timedOut);
    EXPECT_FALSE(r.exited());
    EXPECT_EQ(r.termSignal, SIGKILL);
    EXPECT_LT(elapsed, std::chrono::seconds(10));
}

TEST(RunProcess, DoesNotWaitForDescendantsAfterTheChildExits) {
    auto start = std::chrono::steady_clock::now();
    // The background child keeps stdout open; the exit of the direct child ends the run, and
    // the leftover group member is killed.
    auto r = runProcess({"/bin/sh", "-c", "sleep 30 & echo $!; printf done"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    ASSERT_TRUE(r.exited());
    EXPECT_EQ(r.exitCode, 0);
    ASSERT_NE(r.out.find("done"), std::string::npos);
    pid_t background = static_cast<pid_t>(std::stol(r.out));
    // Dead means gone, or a zombie that its new parent has not reaped yet.
    auto dead = [background] {
        if (::kill(background, 0) != 0)
            return true;
        std::ifstream stat("/proc/" + std::to_string(background) + "/stat");
        std::string line;
        std::getline(stat, line);
        size_t paren = line.rfind(')');
        return paren == std::string::npos || (paren + 2 < line.size() && line[paren + 2] == 'Z');
    };
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
        gone = dead();
        if (!gone)
            ::usleep(10000);
    }
    EXPECT_TRUE(gone);
}

TEST(RunProcess, ReportsAProgramThatCannotStart) {
    auto r = runProcess({"/nonexistent/qvd-no-such-program"});
    EXPECT_FALSE(r.started);
    EXPECT_EQ(r.startErrno, ENOENT);
    EXPECT_FALSE(runProcess({}).started);
}
