// `cmake --install` into a staging folder (DESTDIR) as a distribution would, and the
// programs run from there: the layout, stripped and signed programs with their debug files,
// the service with the installed client admitted, no build folder in any installed byte, and
// a release signing identity given in place of the development one.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "support/InstalledTree.h"
#include "support/TestCertificateAuthority.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ProcessResult;
using testsupport::runProcess;

// Runs the real install step once for the whole suite and lets several tests examine the tree it
// leaves; one separate test makes its own install with freshly issued certificates. SetUpTestSuite
// fills the shared folder and keeps the result of the run, and SetUp checks that result before
// each test body starts. The tests take what they need from the staged tree and put their own
// scratch data beside it, because two of them walk the whole stage. ELF facts come from readelf,
// signature checks from the installed qvd-codesign, and the admission checks from a helper started
// out of the installed folder.
const std::string kBuildDir = QVD_BUILD_DIR;
const std::string kCMake = QVD_CMAKE_COMMAND;
// Also used for the release-signed helper further down, so the identifier has to stay the same
// under either signing identity.
constexpr const char* kHelperRequirement = "identifier \"me.vorlend.app.quelna.vd\"";
constexpr const char* kToolRequirement = "identifier \"me.vorlend.app.quelna.vd.qvdctl\"";

// Returns the hex digits behind the first "Build ID: " in readelf's notes. Without such a note, or
// when readelf prints nothing, the result is empty, which the size check in the strip test
// catches.
std::string buildId(const std::string& elf) {
    // The match results point into this string, so it has to be a named local that outlives them.
    const std::string notes = runProcess({"readelf", "--notes", elf}).out;
    std::smatch m;
    return std::regex_search(notes, m, std::regex("Build ID: ([0-9a-f]+)")) ? m[1].str() : "";
}

// Callers search this text for section names. Empty output would satisfy a check that a section is
// absent, so the strip test also requires one section that must be present.
std::string sectionTable(const std::string& elf) {
    return runProcess({"readelf", "--sections", "--wide", elf}).out;
}

// One install shared by the tests of this suite: it takes a few seconds.
class InstalledPrefixTest : public ::testing::Test {
  protected:
    // A failed install is not reported here: the result is kept, and SetUp reports it for each
    // test.
    static void SetUpTestSuite() {
        scratch_ = new testsupport::ScratchFolder("prefix");
        testsupport::RunOptions options;
        // DESTDIR is put in front of the absolute prefix, so files land in stage/usr while the
        // install itself works with /usr. stage() reads scratch_, which must therefore exist by
        // now.
        options.extraEnv = {{"DESTDIR", stage()}};
        options.timeout = std::chrono::seconds(120);
        install_ = new ProcessResult(
            runProcess({kCMake, "--install", kBuildDir, "--prefix", "/usr"}, options));
    }
    static void TearDownTestSuite() {
        delete install_;
        delete scratch_;
    }
    // A fatal failure here keeps the test body from running. The folder is checked first, since an
    // empty path would turn stage() into "/stage".
    void SetUp() override {
        ASSERT_FALSE(scratch_->path().empty());
        ASSERT_EQ(install_->exitCode, 0) << install_->out << install_->err;
    }

    // Valid only between SetUpTestSuite and TearDownTestSuite, as it dereferences scratch_.
    static std::string stage() { return scratch_->path() + "/stage"; }
    static std::string prefix() { return stage() + "/usr"; }

    static testsupport::ScratchFolder* scratch_;
    static ProcessResult* install_;
};

testsupport::ScratchFolder* InstalledPrefixTest::scratch_ = nullptr;
ProcessResult* InstalledPrefixTest::install_ = nullptr;

TEST_F(InstalledPrefixTest, LaysOutTheFilesOfTheLinuxLayout) {
    // A one-way list: a missing file fails the test, while an additional one goes unnoticed unless
    // a check below excludes it. A newly installed file needs its own entry here.
    std::vector<std::string> expected = {
        "bin/quelna-vd",
        "bin/quelna-vd.sig",
        "bin/qvdctl",
        "bin/qvdctl.sig",
        "bin/qvd-codesign",
        "libexec/quelna-vd/qvd-lsregister",
        "share/quelna-vd/anchors/quelna-development-anchor.pem",
        "share/applications/me.vorlend.app.quelna.vd.desktop",
        "share/metainfo/me.vorlend.app.quelna.vd.metainfo.xml",
        "share/icons/hicolor/scalable/apps/me.vorlend.app.quelna.vd.svg",
        "share/man/man1/quelna-vd.1.gz",
        "share/man/man1/qvdctl.1.gz",
        "share/man/man1/qvd-codesign.1.gz",
        "share/bash-completion/completions/qvdctl",
        "share/doc/quelna-vd/copyright",
        "share/doc/quelna-vd/changelog.gz",
    };
    // Size 16, for example, expects share/icons/hicolor/16x16/apps/me.vorlend.app.quelna.vd.png.
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        const std::string s = std::to_string(size);
        expected.push_back("share/icons/hicolor/" + s + "x" + s + "/apps/me.vorlend.app.quelna.vd.png");
    }
    for (const std::string& file : expected) {
        EXPECT_TRUE(fs::is_regular_file(prefix() + "/" + file)) << file;
    }
    // What only the Debian packages carry stays out of a plain install.
    EXPECT_FALSE(fs::exists(prefix() + "/share/lintian"));
    EXPECT_FALSE(fs::exists(prefix() + "/share/doc/quelna-vd-dbgsym"));
    // Nothing the development build keeps for itself.
    EXPECT_FALSE(fs::exists(prefix() + "/signing"));
    // The walk starts at the stage and not at the prefix, so a key that landed outside /usr is
    // found too. The installed anchor ends in .pem and does not match.
    for (const auto& entry : fs::recursive_directory_iterator(stage())) {
        const std::string name = entry.path().filename().string();
        EXPECT_FALSE(name.ends_with(".key") || name.ends_with(".crt")) << entry.path();
    }
}

TEST_F(InstalledPrefixTest, ProgramsAreStrippedSignedAfterwardsAndKeepDebugFiles) {
    const struct {
        const char* program;
        const char* requirement;  // null: not signed
    } programs[] = {{"bin/quelna-vd", kHelperRequirement},
                    {"bin/qvdctl", kToolRequirement},
                    {"bin/qvd-codesign", nullptr},
                    {"libexec/quelna-vd/qvd-lsregister", nullptr}};
    testsupport::ScratchUser user(scratch_->path() + "/user-strip");
    for (const auto& p : programs) {
        const std::string installed = prefix() + "/" + p.program;
        const std::string sections = sectionTable(installed);
        // Debug information and the full symbol table must be gone, while the link to the separate
        // debug file must remain. The dynamic symbol table is named .dynsym, so it does not trip
        // the .symtab search.
        EXPECT_EQ(sections.find(".debug_info"), std::string::npos) << p.program;
        EXPECT_EQ(sections.find(".symtab"), std::string::npos) << p.program;
        EXPECT_NE(sections.find(".gnu_debuglink"), std::string::npos) << p.program;
        // Exactly 0755. The mask covers the nine read, write and execute bits, so group or world
        // write access would fail here.
        EXPECT_EQ(fs::status(installed).permissions() & fs::perms::all,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec)
            << p.program;

        const std::string id = buildId(installed);
        // More than two digits are needed because the first two name a folder and the rest name
        // the file: "abcdef01" leads to lib/debug/.build-id/ab/cdef01.debug.
        ASSERT_GT(id.size(), 2u) << p.program;
        const std::string debug =
            prefix() + "/lib/debug/.build-id/" + id.substr(0, 2) + "/" + id.substr(2) + ".debug";
        ASSERT_TRUE(fs::is_regular_file(debug)) << debug;
        // The same ID in both files is what lets a debugger pair them, so stripping must not
        // change it.
        EXPECT_EQ(buildId(debug), id);
        EXPECT_NE(sectionTable(debug).find(".debug_info"), std::string::npos) << debug;

        // Programs without a requirement must not have a signature file either, and the checks
        // below do not apply to them.
        if (!p.requirement) {
            EXPECT_FALSE(fs::exists(installed + ".sig")) << p.program;
            continue;
        }
        // The installed qvd-codesign finds the anchors through the installed layout; the
        // signature holds for the stripped program, not the built one.
        ProcessResult verified = user.run(
            {prefix() + "/bin/qvd-codesign", "verify", "--requirement", p.requirement, installed});
        EXPECT_EQ(verified.exitCode, 0) << p.program << ": " << verified.out << verified.err;
        // The requirement names just the identifier, so the team is checked separately in the
        // printed result.
        EXPECT_NE(verified.out.find("team R5M8Q2V7KJ"), std::string::npos) << verified.out;
        // The build keeps its programs in one folder, so only the file name is carried over.
        // Differing bytes show that the signature verified above does not belong to a plain copy
        // of the built program.
        const std::string built = std::string(QVD_BIN_DIR) + "/" + fs::path(p.program).filename().string();
        EXPECT_NE(testsupport::readWholeFile(built), testsupport::readWholeFile(installed));
    }
}

TEST_F(InstalledPrefixTest, InstalledHelperServesTheInstalledClient) {
    testsupport::ScratchUser user(scratch_->path() + "/user-serve");
    ProcessResult status;
    // Besides starting the helper, this fills status with the answer of a first status request,
    // which is checked right below.
    auto helper = user.startHelper(prefix() + "/bin", scratch_->path() + "/helper.err", &status);
    ASSERT_TRUE(helper) << testsupport::readWholeFile(scratch_->path() + "/helper.err");
    EXPECT_EQ(status.exitCode, 0) << status.out << status.err;
    EXPECT_NE(status.out.find("\"ok\":true"), std::string::npos) << status.out;

    // A copy of the client without its signature (in a layout with the same anchors, so it
    // trusts the helper) is refused: the admission is real.
    const std::string unsignedPrefix = scratch_->path() + "/unsigned";
    // Both parent folders must exist before the copies, and bin and share stay side by side as in
    // the installed prefix.
    fs::create_directories(unsignedPrefix + "/bin");
    fs::create_directories(unsignedPrefix + "/share/quelna-vd");
    fs::copy(prefix() + "/share/quelna-vd/anchors", unsignedPrefix + "/share/quelna-vd/anchors",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    // Copies the program alone. Leaving qvdctl.sig behind is what makes this client unsigned.
    fs::copy_file(prefix() + "/bin/qvdctl", unsignedPrefix + "/bin/qvdctl",
                  fs::copy_options::overwrite_existing);
    ProcessResult refused = user.run({unsignedPrefix + "/bin/qvdctl", "status"});
    // The error name matters as much as the exit code: it shows that the request was turned down,
    // not that the helper could not be reached.
    EXPECT_EQ(refused.exitCode, 1) << refused.out << refused.err;
    EXPECT_NE(refused.out.find("unauthorized_client"), std::string::npos) << refused.out;

    // The installed qvdctl does what its caller says, so it is no host: an unsigned shell
    // driving it gets the status and nothing that acts.
    const std::string qvdctl = prefix() + "/bin/qvdctl";
    // The order counts: the closing status request shows that the refused commands before it
    // neither stopped the helper nor made a display.
    const struct {
        const char* what;
        std::string command;
        bool served;
    } driven[] = {
        {"status", qvdctl + " status", true},
        {"uninstall", qvdctl + " uninstall", false},
        {"ensure", qvdctl + " ensure --lease A --width 1440", false},
        {"a raw ensureDisplay", qvdctl + " send --payload " +
                                    R"('{"action":"ensureDisplay","clientPid":1,"leaseId":"B"}')",
         false},
        {"attach", qvdctl + " attach", false},
        {"status again: the helper is as it was", qvdctl + " status", true},
    };
    for (const auto& d : driven) {
        SCOPED_TRACE(d.what);
        ProcessResult r = user.run({"/bin/sh", "-c", d.command});
        // Served commands end with 0, refused ones with 1, and the output is checked as well so
        // that another failure with code 1 does not pass for a refusal.
        EXPECT_EQ(r.exitCode, d.served ? 0 : 1) << r.out << r.err;
        if (d.served) {
            EXPECT_NE(r.out.find("\"ok\":true"), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("\"activeDisplayID\""), std::string::npos) << "no display was made";
        } else {
            EXPECT_NE(r.out.find("unauthorized_client"), std::string::npos) << r.out;
        }
    }

    ASSERT_TRUE(helper->signal(SIGTERM));
    // SIGTERM has to lead to an orderly exit with 0. Waiting for it also means the error file is
    // complete before it is compared.
    EXPECT_EQ(helper->waitExit(std::chrono::seconds(20)), 0);
    // Without a compositor the helper names its one backend and says nothing else.
    EXPECT_EQ(testsupport::readWholeFile(scratch_->path() + "/helper.err"),
              "quelna-vd: display backend: simulation\n");
}

TEST_F(InstalledPrefixTest, NoInstalledFileNamesTheBuildOrSourceFolder) {
    // Scans from the stage, so the separate debug files are included; debug information is where
    // source paths commonly end up.
    const auto found = testsupport::filesNaming(stage(), {kBuildDir, QVD_SOURCE_DIR}, scratch_->path());
    EXPECT_TRUE(found.empty()) << testing::PrintToString(found);
}

// A packager's release identity (root, intermediate, team certificate) instead of the
// development one; the values go straight to the install script, as a packaging script can.
TEST(InstalledReleaseIdentityTest, ProgramsAreSignedWithTheReleaseKeyAndTrustItsAnchor) {
    testsupport::ScratchFolder scratch("release");
    ASSERT_FALSE(scratch.path().empty());
    const std::string root = scratch.path();
    auto anchor = testsupport::TestCertificateAuthority::create(root + "/release-anchor");
    auto intermediate = anchor.intermediate(root + "/release-intermediate");
    // The team is the same one the development signature shows, so the differing results below
    // come from the anchor and not from the team.
    auto team = intermediate.issue(root + "/release-team", {.organizationalUnits = {"R5M8Q2V7KJ"}});
    const std::string prefix = root + "/prefix";
    // CMake hands a script only those variables that are defined before -P, so the -D options must
    // come first. No DESTDIR is set, so the files go straight to the given prefix.
    ProcessResult installed = runProcess(
        {kCMake, "-DCMAKE_INSTALL_PREFIX=" + prefix, "-DCMAKE_INSTALL_COMPONENT=runtime",
         "-DQVD_RELEASE_SIGNING_KEY=" + team.keyPath, "-DQVD_RELEASE_SIGNING_CERT=" + team.certPath,
         "-DQVD_RELEASE_SIGNING_CHAIN=" + intermediate.identity().certPath,
         "-DQVD_RELEASE_ANCHOR=" + anchor.identity().certPath, "-P",
         kBuildDir + "/cmake_install.cmake"},
        testsupport::runOptions(std::chrono::seconds(120)));
    ASSERT_EQ(installed.exitCode, 0) << installed.out << installed.err;

    std::vector<std::string> anchors;
    for (const auto& entry : fs::directory_iterator(prefix + "/share/quelna-vd/anchors"))
        anchors.push_back(entry.path().filename().string());
    // Comparing the whole list shows that the release anchor replaced the development one instead
    // of joining it.
    EXPECT_EQ(anchors, std::vector<std::string>{fs::path(anchor.identity().certPath).filename()});

    testsupport::ScratchUser user(root + "/user");
    const std::string codesign = prefix + "/bin/qvd-codesign";
    // Without --anchors the program uses the anchors of its own layout. The next call checks the
    // same file against the build's anchors, so the anchor is the one thing that changes.
    EXPECT_EQ(user.run({codesign, "verify", "--requirement", kHelperRequirement,
                        prefix + "/bin/quelna-vd"}).exitCode, 0);
    EXPECT_EQ(user.run({codesign, "verify", "--anchors", kBuildDir + "/share/quelna-vd/anchors",
                        prefix + "/bin/quelna-vd"}).exitCode, 1)
        << "the development anchor must not vouch for a release signature";

    ProcessResult status;
    auto helper = user.startHelper(prefix + "/bin", root + "/helper.err", &status);
    ASSERT_TRUE(helper) << testsupport::readWholeFile(root + "/helper.err");
    EXPECT_NE(status.out.find("\"ok\":true"), std::string::npos) << status.out;
    // The build's own client is signed under the development anchor: no exchange succeeds.
    ProcessResult refused = user.run({std::string(QVD_BIN_DIR) + "/qvdctl", "status"});
    // Accepts any failure code, since the test does not fix which side breaks off the exchange;
    // what counts is that no successful answer is printed.
    EXPECT_NE(refused.exitCode, 0) << refused.out;
    EXPECT_EQ(refused.out.find("\"ok\":true"), std::string::npos) << refused.out;
    ASSERT_TRUE(helper->signal(SIGTERM));
    EXPECT_EQ(helper->waitExit(std::chrono::seconds(20)), 0);
}

}  // namespace
