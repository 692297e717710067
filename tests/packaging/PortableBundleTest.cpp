// The portable bundle as a person uses it: made by the build's bundle script straight into a
// scratch home's ~/Applications, started there under tmux with no trust-anchor override (it
// finds its own anchors and admits its own client), turned on at login, and uninstalled from
// its menu into the Trash.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "support/InstalledTree.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ProcessResult;
using testsupport::readWholeFile;
using testsupport::runProcess;

const std::string kBundleName = "Quelna Virtual Display.app";

// Wraps the text in single quotes so that the shell takes every character literally. A quote
// inside closes the string, adds an escaped quote and opens it again: a'b becomes 'a'\''b'.
std::string shellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Puts a backslash before each regex metacharacter, so that a path can stand inside a pattern and
// match only itself: /tmp/a.b becomes /tmp/a\.b.
std::string regexEscape(const std::string& s) {
    return std::regex_replace(s, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

class PortableBundleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(scratch_.path().empty());
        // The process id gives each running test binary its own tmux server, so kill-server in
        // TearDown ends only the sessions started here.
        socket_ = "qvd-bundle-" + std::to_string(::getpid());
        if (!tmux({"-V"}).exited())
            GTEST_SKIP() << "tmux is not installed";
    }
    void TearDown() override {
        tmux({"kill-server"});
        // The helper of a killed session may still be removing its own files.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (fs::exists(user_.runtime() + "/R5M8Q2V7KJ.me.vorlend.app.quelna.vd.lock") &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
    }

    ProcessResult tmux(std::vector<std::string> args) {
        args.insert(args.begin(), {"tmux", "-L", socket_});
        return runProcess(args, testsupport::runOptions(10s, {}, {"TMUX"}));
    }

    // Builds one shell line for the pane: env drops and sets the variables, then runs the program.
    // The echo turns its exit code into text the test can wait for, and the sleep keeps the pane
    // open so that this text can still be read.
    void start(const std::string& program) {
        std::string command = "env";
        for (const std::string& name : user_.unsetEnvironment())
            command += " -u " + name;
        for (const auto& [k, v] : user_.environment())
            command += " " + shellQuote(k + "=" + v);
        command += " LC_ALL=C.UTF-8 " + shellQuote(program) + "; echo \"EXIT=$?\"; sleep 120";
        ProcessResult r = tmux({"-u", "new-session", "-d", "-s", "a", "-x", "120", "-y", "40", command});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }

    // Joins wrapped lines (-J), so a text longer than the pane is wide can still be found whole.
    std::string screen() { return tmux({"capture-pane", "-p", "-J", "-t", "a"}).out; }

    // Polls until the text is visible. Text left over from an earlier step satisfies it at once,
    // so callers wait for something new. A timeout records a failure with the screen, and callers
    // stop through ASSERT_TRUE.
    bool waitFor(const std::string& text, std::chrono::seconds timeout = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (screen().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(50ms);
        }
        ADD_FAILURE() << "no \"" << text << "\" on screen:\n" << screen();
        return false;
    }

    // Opens the menu and chooses the line showing `title` by its key.
    void choose(const std::string& title) {
        ASSERT_TRUE(waitFor("Enter: open the menu"));
        tmux({"send-keys", "-t", "a", "Enter"});
        ASSERT_TRUE(waitFor(title));
        std::istringstream lines(screen());
        std::string line, key;
        int highest = 0;
        // Group 1 is the key, a number or one letter, and group 3 the title. The check mark is
        // optional, so an item matches whether or not it is switched on.
        const std::regex item(R"(^\s+([0-9]+|[a-z])\s+(✓ )?\s*(.*)$)");
        while (std::getline(lines, line)) {
            std::smatch m;
            if (!std::regex_match(line, m, item))
                continue;
            // Gathered over all lines, also those after the wanted one, because the Enter decision
            // below needs the largest number in the menu.
            if (std::isdigit(static_cast<unsigned char>(m[1].str()[0])))
                highest = std::max(highest, std::stoi(m[1]));
            if (m[3].str().starts_with(title))
                key = m[1];
        }
        ASSERT_FALSE(key.empty()) << "no \"" << title << "\" with a key in:\n" << screen();
        tmux({"send-keys", "-t", "a", "-l", key});
        // A number that could be the start of a longer one needs Enter to end it. With 12 as the
        // highest, key 1 gives 10 <= 12 and gets Enter, while key 2 gives 20 and does not.
        const bool numeric = std::isdigit(static_cast<unsigned char>(key[0]));
        if (numeric && std::stoi(key) > 0 && std::stoi(key) * 10 <= highest)
            tmux({"send-keys", "-t", "a", "Enter"});
    }

    // Must stay declared before user_, which is built from its path.
    testsupport::ScratchFolder scratch_{"bundle"};
    testsupport::ScratchUser user_{scratch_.path()};
    std::string socket_;
};

TEST_F(PortableBundleTest, MadeIntoApplicationsRunsThereAndUninstallsIntoTheTrash) {
    const std::string applications = user_.home() + "/Applications";
    // The -D definition has to come before -P, or CMake does not pass it to the script.
    ProcessResult made = runProcess({QVD_CMAKE_COMMAND, "-DQVD_BUNDLE_PARENT=" + applications, "-P",
                                     std::string(QVD_BUILD_DIR) + "/QvdBundle.cmake"},
                                    testsupport::runOptions(120s));
    ASSERT_EQ(made.exitCode, 0) << made.out << made.err;
    const std::string bundle = applications + "/" + kBundleName;
    for (const char* file : {"bin/quelna-vd", "bin/quelna-vd.sig", "bin/qvdctl", "bin/qvdctl.sig",
                             "libexec/quelna-vd/qvd-lsregister",
                             "share/quelna-vd/anchors/quelna-development-anchor.pem"})
        EXPECT_TRUE(fs::is_regular_file(bundle + "/" + file)) << file;
    EXPECT_FALSE(fs::exists(bundle + "/lib/debug"));

    // A launcher entry of this bundle, which the registration tool in libexec/ removes.
    fs::create_directories(user_.dataHome() + "/applications");
    const std::string launcher = user_.dataHome() + "/applications/me.vorlend.app.quelna.vd.desktop";
    // The temporary stream closes at the end of this statement, so the entry is complete on disk
    // before the program starts.
    std::ofstream(launcher) << "[Desktop Entry]\nType=Application\nName=Q\nExec=\"" << bundle
                            << "/bin/quelna-vd\"\n";

    start(bundle + "/bin/quelna-vd");
    ASSERT_TRUE(waitFor("[display] Status: Ready"));
    // The bundle's own client is admitted: the helper found the anchors the bundle carries.
    ProcessResult status = user_.run({bundle + "/bin/qvdctl", "status"});
    EXPECT_EQ(status.exitCode, 0) << status.out << status.err;
    EXPECT_NE(status.out.find("\"ok\":true"), std::string::npos) << status.out;

    choose("Launch at Login");
    const std::string autostart = user_.configHome() + "/autostart/me.vorlend.app.quelna.vd.desktop";
    // The key press returns before the program has acted on it, so the file is awaited with a
    // limit.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!fs::exists(autostart) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_NE(readWholeFile(autostart).find("Exec=\"" + bundle + "/bin/quelna-vd\""), std::string::npos)
        << readWholeFile(autostart);

    choose("Uninstall Quelna Virtual Display…");
    ASSERT_TRUE(waitFor("Uninstall & Move to Trash"));
    tmux({"send-keys", "-t", "a", "-l", "1"});
    // The shell prints this line only after the program has ended, so the checks below look at the
    // final state on disk.
    ASSERT_TRUE(waitFor("EXIT=0"));

    EXPECT_FALSE(fs::exists(bundle));
    EXPECT_FALSE(fs::exists(autostart));
    EXPECT_FALSE(fs::exists(launcher));
    // The bundle must have moved, not been deleted: it is gone from Applications, but its files
    // are whole under the Trash.
    const std::string trashed = user_.dataHome() + "/Trash/files/" + kBundleName;
    EXPECT_TRUE(fs::is_regular_file(trashed + "/bin/quelna-vd"));
    EXPECT_TRUE(fs::is_regular_file(trashed + "/share/quelna-vd/anchors/quelna-development-anchor.pem"));
    const std::string info = readWholeFile(user_.dataHome() + "/Trash/info/" + kBundleName + ".trashinfo");
    // The whole file must match, so an extra line fails. Spaces in the path are percent-encoded,
    // and the scratch path is escaped so that its dots match only dots.
    EXPECT_TRUE(std::regex_match(info, std::regex("\\[Trash Info\\]\nPath=" + regexEscape(applications) +
                                                  "/Quelna%20Virtual%20Display\\.app\n"
                                                  "DeletionDate=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\n")))
        << info;
}

}  // namespace
