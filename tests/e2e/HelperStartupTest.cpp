// Start-up failures of the real program, and the headless command-line uninstall.

#include <gtest/gtest.h>

#include <filesystem>

#include "support/RunProcess.h"
#include "support/ScratchHome.h"

namespace {

namespace fs = std::filesystem;

// Runs the built quelna-vd as a child process and judges it by exit status, output and the files
// it leaves. run() combines the scratch home's environment with a test's own variables, so files a
// test puts under configHome() beforehand form the child's starting state.
class HelperStartupTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(scratch.ready()); }

    testsupport::ProcessResult run(std::vector<std::string> args,
                                   std::vector<std::pair<std::string, std::string>> env) {
        args.insert(args.begin(), std::string(QVD_BIN_DIR) + "/quelna-vd");
        testsupport::RunOptions options;
        options.extraEnv = testsupport::environmentWith(scratch.environment(), env);
        // Bounds a helper that starts up and keeps running instead of exiting.
        options.timeout = std::chrono::seconds(20);
        return testsupport::runProcess(args, options);
    }

    testsupport::ScratchHome scratch{"startup"};
};

TEST_F(HelperStartupTest, BadSimulationConfigIsOneLineAndExitTwo) {
    // An unknown key, text that is not JSON, and an @ path to a file the test never creates.
    for (std::string config : {std::string(R"({"noSuchKey": 1})"), std::string("not json"),
                               "@" + scratch.root() + "/missing.json"}) {
        auto r = run({}, {{"QVD_SIM_CONFIG", config}});
        EXPECT_EQ(r.exitCode, 2) << config;
        EXPECT_TRUE(r.out.empty());
        // Must stop here on empty output: size() - 1 would wrap to npos, which find() also
        // returns, so the next check would pass.
        ASSERT_FALSE(r.err.empty());
        // The first newline must be the last character: "ab\n" gives 2 and 3 - 1.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        EXPECT_TRUE(r.err.starts_with("quelna-vd: ")) << r.err;
    }
}

TEST_F(HelperStartupTest, CommandLineUninstallWithoutTerminalNeverConsents) {
    fs::create_directories(scratch.configHome() + "/me.vorlend.app.quelna.vd");
    const std::string prefs = scratch.configHome() + "/me.vorlend.app.quelna.vd/preferences.json";
    std::FILE* f = std::fopen(prefs.c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs(R"({"me.vorlend.app.quelna.vd.quitWithQuelna":false})", f);
    // Closing flushes the buffered text before the child starts.
    std::fclose(f);
    auto r = run({"--uninstall"}, {});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The surviving file shows that exit status 0 came without removing the preferences.
    EXPECT_TRUE(fs::exists(prefs));
}

}  // namespace
