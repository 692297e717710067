// The Debian packages made by CPack from this build: lintian passes them, the control data
// carries the dependencies computed from the shared libraries, and the unpacked files run
// like an installed prefix.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "support/InstalledTree.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ProcessResult;
using testsupport::runProcess;

// Runs CPack once for the whole suite and checks the two packages it makes from three sides:
// lintian's verdict, the control fields, and the files once unpacked. SetUpTestSuite leaves the
// scratch folder and the CPack result in static members that the tests share, and SetUp stops a
// test before its body when the run failed or a package is absent. Package paths are put together
// from the version and dpkg's architecture. The last test unpacks both packages into one root and
// starts the helper from there.
const std::string kBuildDir = QVD_BUILD_DIR;
const std::string kVersion = QVD_PROJECT_VERSION;

class DebianPackageTest : public ::testing::Test {
  protected:
    // The scratch folder has to exist before the CPack command is put together, because out()
    // reads its path. The result is only stored here; SetUp judges it, so a failed run shows up in
    // each test with CPack's output.
    static void SetUpTestSuite() {
        scratch_ = new testsupport::ScratchFolder("deb");
        made_ = new ProcessResult(runProcess(
            {QVD_CPACK_COMMAND, "-G", "DEB", "--config", kBuildDir + "/CPackConfig.cmake", "-B",
             out()},
            testsupport::runOptions(std::chrono::seconds(240))));
    }
    static void TearDownTestSuite() {
        delete made_;
        delete scratch_;
    }
    void SetUp() override {
        ASSERT_EQ(made_->exitCode, 0) << made_->out << made_->err;
        ASSERT_TRUE(fs::exists(mainPackage())) << made_->out;
        ASSERT_TRUE(fs::exists(debugPackage())) << made_->out;
    }

    static std::string out() { return scratch_->path() + "/out"; }
    // dpkg ends its answer with a newline, which would end up inside the file name: "amd64\n"
    // becomes "amd64". Without a newline find gives npos and substr keeps the whole text.
    static std::string arch() {
        std::string a = runProcess({"dpkg", "--print-architecture"}).out;
        return a.substr(0, a.find('\n'));
    }
    static std::string mainPackage() { return out() + "/quelna-vd_" + kVersion + "_" + arch() + ".deb"; }
    static std::string debugPackage() {
        return out() + "/quelna-vd-dbgsym_" + kVersion + "_" + arch() + ".deb";
    }
    // Newlines are cut from the end only, so a field of several lines keeps its inner breaks. The
    // empty() test comes first because back() on an empty string is undefined.
    static std::string field(const std::string& deb, const std::string& name) {
        std::string value = runProcess({"dpkg-deb", "--field", deb, name}).out;
        while (!value.empty() && value.back() == '\n')
            value.pop_back();
        return value;
    }

    static testsupport::ScratchFolder* scratch_;
    static ProcessResult* made_;
};

testsupport::ScratchFolder* DebianPackageTest::scratch_ = nullptr;
ProcessResult* DebianPackageTest::made_ = nullptr;

TEST_F(DebianPackageTest, LintianFindsNoErrorOrWarning) {
    ProcessResult r = runProcess({"lintian", "--fail-on", "error,warning", mainPackage(), debugPackage()},
                                 testsupport::runOptions(std::chrono::seconds(240)));
    ASSERT_TRUE(r.exited()) << "lintian is not installed or hung";
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    // The tag must stand at the start of a line, so "E: " in the middle of a message does not
    // count. This check holds whatever exit code lintian chose.
    EXPECT_FALSE(std::regex_search(r.out, std::regex("(^|\n)[EW]: "))) << r.out;
}

TEST_F(DebianPackageTest, ControlDataCarriesComputedDependencies) {
    EXPECT_EQ(field(mainPackage(), "Package"), "quelna-vd");
    EXPECT_EQ(field(mainPackage(), "Version"), kVersion);
    EXPECT_EQ(field(mainPackage(), "Section"), "utils");
    // The search texts stop after ">= ", so a new minimum version does not break the test, while a
    // dependency without a version does.
    const std::string depends = field(mainPackage(), "Depends");
    // dpkg-shlibdeps names the libraries' packages with the versions the programs need.
    for (const char* library : {"libc6 (>= ", "libssl3 (>= ", "libglib2.0-0 (>= ", "libstdc++6 (>= "})
        EXPECT_NE(depends.find(library), std::string::npos) << depends;
    // Debug files fit one exact build, so the dependency is "=" and not ">=".
    EXPECT_EQ(field(debugPackage(), "Depends"), "quelna-vd (= " + kVersion + ")");
    EXPECT_EQ(field(debugPackage(), "Section"), "debug");

    // No maintainer scripts: nothing needs doing at install or removal.
    const std::string info = runProcess({"dpkg-deb", "--info", mainPackage()}).out;
    for (const char* script : {"preinst", "postinst", "prerm", "postrm"})
        EXPECT_EQ(info.find(script), std::string::npos) << info;
    EXPECT_NE(info.find("Depends: libc6"), std::string::npos) << info;
}

TEST_F(DebianPackageTest, UnpackedFilesRunLikeAnInstalledPrefix) {
    const std::string root = scratch_->path() + "/root";
    // Both packages go into the same root, so programs and debug files share one /usr as they
    // would after installing both.
    for (const std::string& deb : {mainPackage(), debugPackage()}) {
        ProcessResult x = runProcess({"dpkg", "-x", deb, root});
        ASSERT_EQ(x.exitCode, 0) << x.err;
    }
    const std::string usr = root + "/usr";
    EXPECT_TRUE(fs::is_regular_file(usr + "/share/quelna-vd/anchors/quelna-development-anchor.pem"));
    EXPECT_TRUE(fs::is_regular_file(usr + "/share/doc/quelna-vd/copyright"));
    EXPECT_TRUE(fs::is_regular_file(usr + "/share/doc/quelna-vd/changelog.gz"));
    EXPECT_TRUE(fs::is_symlink(usr + "/share/doc/quelna-vd-dbgsym"));

    // Each program's debug file is in the debug package under its build ID.
    for (const char* program : {"bin/quelna-vd", "bin/qvdctl", "bin/qvd-codesign",
                                "libexec/quelna-vd/qvd-lsregister"}) {
        std::smatch m;
        // The match results point into this string, so it needs a name and must outlive m.
        const std::string notes = runProcess({"readelf", "--notes", usr + "/" + program}).out;
        ASSERT_TRUE(std::regex_search(notes, m, std::regex("Build ID: ([0-9a-f]+)"))) << program;
        const std::string id = m[1];
        // The first two hex digits name the folder and the rest the file: an ID of "ab12cd" is
        // looked for at ab/12cd.debug.
        EXPECT_TRUE(fs::is_regular_file(usr + "/lib/debug/.build-id/" + id.substr(0, 2) + "/" +
                                        id.substr(2) + ".debug"))
            << program;
    }

    testsupport::ScratchUser user(scratch_->path() + "/user");
    ProcessResult status;
    auto helper = user.startHelper(usr + "/bin", scratch_->path() + "/helper.err", &status);
    ASSERT_TRUE(helper) << testsupport::readWholeFile(scratch_->path() + "/helper.err");
    EXPECT_NE(status.out.find("\"ok\":true"), std::string::npos) << status.out;
    ASSERT_TRUE(helper->signal(SIGTERM));
    EXPECT_EQ(helper->waitExit(std::chrono::seconds(20)), 0);

    // The root holds both packages by now, so the debug files are searched for the two folder
    // names as well.
    const auto found = testsupport::filesNaming(root, {kBuildDir, QVD_SOURCE_DIR}, scratch_->path());
    EXPECT_TRUE(found.empty()) << testing::PrintToString(found);
}

}  // namespace
