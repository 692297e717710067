// Finding running instances by signing identifier, against the real signed helper.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "ipc/DisplayHelperIdentity.h"
#include "platform/linux/codesign/OpenSSLCodeSigning.h"
#include "platform/linux/desktop/ProcRunningApplications.h"
#include "support/ScratchHome.h"

namespace {

namespace fs = std::filesystem;

// A pid that is absent and a pid whose entry is marked terminated both give false, so a true
// result means found and still running.
bool listed(const std::vector<platform::RunningApplication>& apps, pid_t pid) {
    for (const auto& app : apps) {
        if (app.processIdentifier == pid)
            return !app.isTerminated;
    }
    return false;
}

TEST(RunningApplicationsTest, FindsTheSignedHelperByItsIdentifierOnly) {
    testsupport::ScratchHome scratch("running");
    ASSERT_TRUE(scratch.ready());
    const std::string root = scratch.root();
    // Made before fork: the child only sets them.
    const auto environment = scratch.environment();
    const std::string helper = std::string(QVD_BIN_DIR) + "/quelna-vd";
    const std::string unsignedCopy = root + "/quelna-vd";
    // The copy keeps the helper's bytes and file name, so a lookup that matched on either would
    // wrongly list it below.
    fs::copy_file(helper, unsignedCopy);  // no signature beside it

    // Returns only in the parent: the child either becomes the program or leaves with 127, so it
    // never runs the rest of the test. A failed fork comes back as -1, which the ASSERT_GT checks
    // catch.
    auto launch = [&](const std::string& program) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            for (const auto& [name, value] : environment)
                ::setenv(name.c_str(), value.c_str(), 1);
            ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return pid;
    };
    const pid_t signedPid = launch(helper);
    const pid_t unsignedPid = launch(unsignedCopy);
    ASSERT_GT(signedPid, 0);
    ASSERT_GT(unsignedPid, 0);

    platform::ProcRunningApplications running(std::make_shared<platform::OpenSSLCodeSigning>(),
                                              &DisplayHelperIdentity::requirementText);
    bool found = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // fork returns before the child has reached execl, and until then the pid still runs this
    // test's own image, so the first lookups may miss it.
    while (!found && std::chrono::steady_clock::now() < deadline) {
        found = listed(running.runningApplicationsWithBundleIdentifier("me.vorlend.app.quelna.vd"),
                       signedPid);
        if (!found)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(found);
    const auto apps = running.runningApplicationsWithBundleIdentifier("me.vorlend.app.quelna.vd");
    EXPECT_FALSE(listed(apps, unsignedPid));
    EXPECT_FALSE(listed(apps, ::getpid()));
    // This identifier is a prefix of the helper's, so the lookup has to compare the whole string.
    EXPECT_FALSE(listed(running.runningApplicationsWithBundleIdentifier("me.vorlend.app.quelna"),
                        signedPid));
    // Pasted unescaped between quotes, this would read as identifier "x" or identifier "y", two
    // clauses instead of one name.
    EXPECT_TRUE(running.runningApplicationsWithBundleIdentifier("x\" or identifier \"y").empty());

    for (pid_t pid : {signedPid, unsignedPid}) {
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Death by the signal itself fails here, as does 127 from a failed execl: the helper must
        // handle SIGTERM and exit with 0.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

}  // namespace
