// qvd-codesign as a program: signing and verifying files, its exit statuses, and the
// signatures the build put on its own programs.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/DevSigning.h"
#include "support/RunProcess.h"
#include "support/TestCertificateAuthority.h"

namespace {

namespace fs = std::filesystem;
using testsupport::kCodesignTool;
using testsupport::kDevSigningCert;
using testsupport::kDevSigningKey;

// Asks for the team in the leaf certificate as well as the identifier, while the host requirement
// below names no team.
const std::string kHelperRequirement =
    "anchor apple generic and identifier \"me.vorlend.app.quelna.vd\" and certificate "
    "leaf[subject.OU] = \"R5M8Q2V7KJ\"";
const std::string kHostRequirement =
    "anchor apple generic and identifier \"me.vorlend.app.quelna\"";

// Puts the tool's path in front of the arguments, as runProcess() takes the program and its
// arguments in one list. An inherited QVD_TRUST_ANCHORS could change which signatures verify, so
// it is removed from the child's environment.
testsupport::ProcessResult codesign(std::vector<std::string> args) {
    args.insert(args.begin(), kCodesignTool);
    testsupport::RunOptions options;
    // Programs in the build's bin/ find its anchors by themselves.
    options.unsetEnv = {"QVD_TRUST_ANCHORS"};
    return testsupport::runProcess(args, options);
}

// Gives each test a fresh directory with its own copy of a small program, so that signing or
// damaging it leaves the build's file untouched.
class QvdCodesignTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/qvd-codesign-tool-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        program_ = dir_ + "/program";
        fs::copy_file(testsupport::kSigningChild, program_);
    }
    void TearDown() override {
        // With an error_code, remove_all reports a failure there instead of throwing out of the
        // teardown.
        std::error_code error;
        fs::remove_all(dir_, error);
    }
    // Signs the test's copy with the development identity. The signature lands beside it, in
    // program_ + ".sig".
    testsupport::ProcessResult signAs(const std::string& identifier) {
        return codesign({"sign", "--identifier", identifier, "--cert", kDevSigningCert, "--key",
                         kDevSigningKey, program_});
    }

    std::string dir_;
    std::string program_;
};

TEST_F(QvdCodesignTest, SignThenVerifyReportsIdentifierAndTeam) {
    const auto signing = signAs("me.vorlend.app.quelna.vd");
    ASSERT_EQ(signing.exitCode, 0) << signing.err;
    struct stat status {};
    ASSERT_EQ(::stat((program_ + ".sig").c_str(), &status), 0);
    // st_mode also holds the file type, so the mask keeps just the permission bits. The signature
    // must be readable by everyone, whatever mode a temporary file had.
    EXPECT_EQ(status.st_mode & 0777, 0644u);
    // The two entries are the program and its .sig file.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2)
        << "no temporary file is left behind";

    const auto plain = codesign({"verify", program_});
    EXPECT_EQ(plain.exitCode, 0) << plain.err;
    EXPECT_EQ(plain.out, "identifier me.vorlend.app.quelna.vd\nteam R5M8Q2V7KJ\n");
    EXPECT_EQ(codesign({"verify", "--requirement", kHelperRequirement, program_}).exitCode, 0);

    // The signature itself is good and only the identifier differs, so the tool still prints who
    // signed but exits with 1. A tampered file, by contrast, prints nothing.
    const auto other = codesign({"verify", "--requirement", kHostRequirement, program_});
    EXPECT_EQ(other.exitCode, 1);
    EXPECT_EQ(other.out, "identifier me.vorlend.app.quelna.vd\nteam R5M8Q2V7KJ\n");
}

TEST_F(QvdCodesignTest, VerifyFailsForBadSignaturesAnchorsAndRequirements) {
    EXPECT_EQ(codesign({"verify", program_}).exitCode, 1) << "unsigned";
    ASSERT_EQ(signAs("me.vorlend.app.quelna").exitCode, 0);
    // This is the identifier the program was just signed with, but without the quotes the
    // constants above use. A malformed requirement gives 1, like a failed verification, and not
    // the usage status 2.
    EXPECT_EQ(codesign({"verify", "--requirement", "identifier me.vorlend.app.quelna", program_})
                  .exitCode,
              1)
        << "a requirement that does not compile";
    fs::create_directory(dir_ + "/noanchors");
    // The same signed file fails with an empty anchor directory and passes with the development
    // one, so the anchors alone decide.
    EXPECT_EQ(codesign({"verify", "--anchors", dir_ + "/noanchors", program_}).exitCode, 1);
    EXPECT_EQ(codesign({"verify", "--anchors", testsupport::kDevAnchorsDir, program_}).exitCode, 0);
    // The temporary stream is flushed and closed at the end of this statement, before verify runs.
    // The file verified just above, so the appended bytes are the only cause of the failure.
    std::ofstream(program_, std::ios::binary | std::ios::app) << "tampered";
    const auto tampered = codesign({"verify", program_});
    EXPECT_EQ(tampered.exitCode, 1);
    EXPECT_EQ(tampered.out, "");
}

TEST_F(QvdCodesignTest, SigningRefusesAKeyThatIsNotTheCertificates) {
    // A well-formed key from another authority, so the refusal has to come from comparing it with
    // the certificate. Its files live under dir_ and go away in TearDown.
    auto other = testsupport::TestCertificateAuthority::create(dir_ + "/other");
    const auto result = codesign({"sign", "--identifier", "x", "--cert", kDevSigningCert, "--key",
                                  other.identity().keyPath, program_});
    EXPECT_EQ(result.exitCode, 1);
    // A refused signing must not leave a signature file that a later verify would pick up.
    EXPECT_FALSE(fs::exists(program_ + ".sig"));
}

TEST_F(QvdCodesignTest, UsageErrorsExitWithTwo) {
    // The rows cover a missing or unknown verb, missing options, a missing or second program, an
    // unknown option, an option without its value and a repeated option. Status 2 keeps these
    // apart from 1, which means the request was understood but failed.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate", program_},
        {"sign", program_},
        {"sign", "--identifier", "x", "--cert", kDevSigningCert, program_},
        {"sign", "--identifier", "x", "--cert", kDevSigningCert, "--key", kDevSigningKey},
        {"verify"},
        {"verify", program_, program_},
        {"verify", "--bogus", "x", program_},
        {"verify", "--requirement"},
        {"verify", "--anchors", "a", "--anchors", "b", program_},
    };
    for (const auto& args : cases) {
        std::string line;
        for (const auto& arg : args)
            line += arg + " ";
        SCOPED_TRACE(line);
        EXPECT_EQ(codesign(args).exitCode, 2);
    }
    // Several rows are sign commands, and none of them may have written anything.
    EXPECT_FALSE(fs::exists(program_ + ".sig"));
}

TEST(DevelopmentSigning, TheBuildSignsItsProgramsForTheirRoles) {
    struct Case {
        std::string program;
        std::string requirement;
        std::string identifier;
    };
    // QVD_BIN_DIR is a string literal joined to each name by the compiler. A program signed for
    // the wrong role fails twice: its requirement does not hold, and the printed identifier
    // differs.
    const Case cases[] = {
        {QVD_BIN_DIR "/qvdctl", kHostRequirement, "me.vorlend.app.quelna"},
        {QVD_BIN_DIR "/quelna-vd", kHelperRequirement, "me.vorlend.app.quelna.vd"},
        {QVD_BIN_DIR "/qvd-signing-client", kHostRequirement, "me.vorlend.app.quelna"},
        {QVD_BIN_DIR "/qvd-signing-server", kHelperRequirement, "me.vorlend.app.quelna.vd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        if (!fs::exists(c.program))
            continue;  // a program this build does not make
        const auto result = codesign({"verify", "--requirement", c.requirement, c.program});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.out, "identifier " + c.identifier + "\nteam R5M8Q2V7KJ\n");
    }
    // The private keys stay with their owner.
    for (const std::string& key : {kDevSigningKey, testsupport::kDevAnchorKey}) {
        struct stat status {};
        ASSERT_EQ(::stat(key.c_str(), &status), 0) << key;
        EXPECT_EQ(status.st_mode & 0777, 0600u) << key;
    }
}

}  // namespace
