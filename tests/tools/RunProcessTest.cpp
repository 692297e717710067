#include "support/RunProcess.h"

#include <gtest/gtest.h>

#include <chrono>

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
    auto r = runProcess({"/bin/sh", "-c", "(sleep 5 >/dev/null 2>&1 &); printf done"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    ASSERT_TRUE(r.exited());
    EXPECT_EQ(r.out, "done");
}

TEST(RunProcess, ReportsAProgramThatCannotStart) {
    auto r = runProcess({"/nonexistent/qvd-no-such-program"});
    EXPECT_FALSE(r.started);
    EXPECT_EQ(r.startErrno, ENOENT);
    EXPECT_FALSE(runProcess({}).started);
}
