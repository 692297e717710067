// Every program answers --help and --version and exits; the helper refuses anything else on
// its command line with one line and status 2 instead of starting.

#include <gtest/gtest.h>

#include "platform/BundleInfo.h"
#include "support/RunProcess.h"

namespace {

using testsupport::ProcessResult;
using testsupport::runProcess;

const std::string kBin = QVD_BIN_DIR;

TEST(ProgramOptionsTest, EveryProgramPrintsItsHelpAndVersionAndExits) {
    for (const char* program : {"quelna-vd", "qvdctl", "qvd-codesign", "qvd-lsregister"}) {
        ProcessResult help = runProcess({kBin + "/" + program, "--help"});
        EXPECT_EQ(help.exitCode, 0) << program << help.err;
        EXPECT_TRUE(help.out.starts_with(std::string("usage: ") + program)) << help.out;
        EXPECT_NE(help.out.find("--version"), std::string::npos) << program;
        EXPECT_EQ(help.err, "") << program;

        ProcessResult version = runProcess({kBin + "/" + program, "--version"});
        EXPECT_EQ(version.exitCode, 0) << program;
        EXPECT_EQ(version.out, std::string(program) + " " +
                                   platform::bundleShortVersionString().value_or("?") + "\n");
        EXPECT_EQ(version.err, "") << program;
    }
}

TEST(ProgramOptionsTest, HelperRefusesAnUnknownArgumentWithOneLine) {
    const struct {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{"--bogus"}, "quelna-vd: unknown option --bogus (see quelna-vd --help)\n"},
        {{"--uninstall", "-x"}, "quelna-vd: unknown option -x (see quelna-vd --help)\n"},
        {{"stray"}, "quelna-vd: unexpected argument stray (see quelna-vd --help)\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = c.args;
        argv.insert(argv.begin(), kBin + "/quelna-vd");
        // A helper that started anyway would wait in its run loop until the run's bound.
        ProcessResult r = runProcess(argv);
        EXPECT_EQ(r.exitCode, 2) << testing::PrintToString(c.args);
        EXPECT_EQ(r.err, c.error);
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
