/*
 * Checks which program the workspace starts for display settings and for revealing files, by
 * letting it start harmless shell scripts. A test installs scripts under the real program names,
 * calls the workspace, then waits for the record a script leaves of its arguments. Since the
 * programs run detached, that record is the evidence that one was started. Records must be removed
 * between rounds, or an old one would pass for a new start.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Workspace.h"
#include "platform/linux/desktop/LinuxWorkspace.h"

namespace {

namespace fs = std::filesystem;

// A folder of stand-in programs, the only folder on PATH: each writes the arguments it was
// started with to <name>.args. No session bus is given, so revealing files falls back to
// xdg-open.
class LinuxWorkspaceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/qvd-workspace-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        root = dir;
        fs::create_directories(root + "/bin");
        fs::create_directories(root + "/runtime");
    }
    void TearDown() override { fs::remove_all(root); }

    // The script writes to a .part file and then renames it, so a reader polling for the .args
    // file cannot catch it half written. echo joins the arguments with spaces and ends with a
    // newline; with no arguments the record is just that newline.
    void install(const std::string& program) {
        const std::string path = root + "/bin/" + program;
        std::ofstream(path) << "#!/bin/sh\necho \"$@\" > '" << root << "/" << program
                            << ".args.part'\nmv '" << root << "/" << program << ".args.part' '"
                            << root << "/" << program << ".args'\n";
        fs::permissions(path, fs::perms::owner_all);
    }
    // The lookup holds a pointer to the fixture and reads root and desktop when called. The tests
    // set desktop before building a workspace, so the value is in place whenever the lookup runs.
    platform::LinuxWorkspace workspace() {
        return platform::LinuxWorkspace([this](const char* name) -> std::optional<std::string> {
            const std::string n(name);
            if (n == "PATH")
                return root + "/bin";
            if (n == "XDG_RUNTIME_DIR")
                return root + "/runtime";  // no bus socket in it
            // An empty desktop member counts as an unset variable, not as one set to "".
            if (n == "XDG_CURRENT_DESKTOP" && !desktop.empty())
                return desktop;
            return std::nullopt;
        });
    }
    // What `program` was started with; nothing when it was not started (bounded wait: the
    // program runs detached).
    std::optional<std::string> argumentsOf(const std::string& program) {
        const std::string path = root + "/" + program + ".args";
        // Waits up to 500 times 10 ms, about five seconds, and stops as soon as the record
        // appears. A program that was not started therefore costs the full wait, which is why the
        // tests check for absence with fs::exists instead.
        for (int i = 0; i < 500 && !fs::exists(path); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!fs::exists(path))
            return std::nullopt;
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        std::string text = s.str();
        // Removes the newline added by echo, so a start without arguments gives "", which stays
        // distinct from nullopt for no start.
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }

    std::string root;
    std::string desktop;
};

// The settings of the desktop that runs, and no other desktop's even when installed.
TEST_F(LinuxWorkspaceTest, EachDesktopOpensItsOwnDisplaySettings) {
    // All four are installed, so a wrong choice would really start and leave a record.
    for (const char* program :
         {"gnome-control-center", "systemsettings", "wdisplays", "arandr"})
        install(program);
    struct Case {
        std::string desktop, started, argument;
    };
    for (const Case& c : {Case{"GNOME", "gnome-control-center", "display"},
                          Case{"KDE", "systemsettings", "kcm_kscreen"},
                          Case{"sway", "wdisplays", ""}, Case{"i3", "arandr", ""}}) {
        SCOPED_TRACE(c.desktop);
        desktop = c.desktop;
        auto w = workspace();
        EXPECT_EQ(w.displaySettingsProgram(), c.started);
        EXPECT_TRUE(w.openURL(platform::displaysSettingsURL));
        // This wait comes before the checks on the other programs, giving a wrongly started one
        // time to show up.
        EXPECT_EQ(argumentsOf(c.started), c.argument);
        for (const char* program :
             {"gnome-control-center", "systemsettings", "wdisplays", "arandr"}) {
            if (program != c.started) {
                EXPECT_FALSE(std::filesystem::exists(root + "/" + program + ".args")) << program;
            }
        }
        fs::remove(root + "/" + c.started + ".args");
    }
    // sway without wdisplays: nothing opens, and the workspace names what is missing.
    fs::remove(root + "/bin/wdisplays");
    desktop = "sway";
    auto w = workspace();
    EXPECT_FALSE(w.openURL(platform::displaysSettingsURL));
    EXPECT_EQ(w.displaySettingsProgram(), "wdisplays");
    // arandr is still installed here, so its missing record shows that it was not used as a
    // substitute.
    EXPECT_FALSE(fs::exists(root + "/arandr.args"));
}

TEST_F(LinuxWorkspaceTest, TheDisplaySettingsURLStartsTheDesktopsDisplaySettings) {
    struct Case {
        std::vector<std::string> installed;
        std::string started, argument;
    };
    // With no desktop set, the first installed program in the order of preference is used: GNOME's
    // wins over systemsettings when both exist, and systemsettings5 serves when it is the only
    // one.
    for (const Case& c : {Case{{"gnome-control-center", "systemsettings"}, "gnome-control-center",
                               "display"},
                          Case{{"systemsettings"}, "systemsettings", "kcm_kscreen"},
                          Case{{"systemsettings5"}, "systemsettings5", "kcm_kscreen"}}) {
        SCOPED_TRACE(c.started);
        // Empties the PATH folder, so programs from the previous round cannot be picked.
        fs::remove_all(root + "/bin");
        fs::create_directories(root + "/bin");
        for (const std::string& program : c.installed)
            install(program);
        auto w = workspace();
        EXPECT_TRUE(w.openURL(platform::displaysSettingsURL));
        EXPECT_EQ(argumentsOf(c.started), c.argument);
        fs::remove(root + "/" + c.started + ".args");
    }
}

TEST_F(LinuxWorkspaceTest, NoOtherURLOpensAndNoSettingsProgramIsNoSuccess) {
    install("gnome-control-center");
    // Installed so that a URL handed on to it would leave a record, which the end of the test
    // looks for.
    install("xdg-open");
    auto w = workspace();
    EXPECT_FALSE(w.openURL("https://example.com/"));
    EXPECT_FALSE(w.openURL("file:///tmp"));
    // With its script gone, a settings call has nothing to start and must report failure, although
    // xdg-open is still there.
    fs::remove(root + "/bin/gnome-control-center");
    EXPECT_FALSE(w.openDisplaySettings());
    EXPECT_FALSE(w.openURL(platform::displaysSettingsURL));
    // A program started after those calls has run: had they started one, it would have too.
    install("systemsettings");
    EXPECT_TRUE(w.openURL(platform::displaysSettingsURL));
    EXPECT_EQ(argumentsOf("systemsettings"), "kcm_kscreen");
    EXPECT_FALSE(fs::exists(root + "/xdg-open.args"));
    EXPECT_FALSE(fs::exists(root + "/gnome-control-center.args"));
}

TEST_F(LinuxWorkspaceTest, WithoutABusRevealingOpensTheFirstItemsFolder) {
    install("xdg-open");
    struct Case {
        std::string path, folder;
    };
    // The folder is the path up to its last slash. "/top" has nothing before that slash and gives
    // "/", and a path without any slash gives the current folder, ".".
    for (const Case& c : {Case{"/opt/Quelna/Quelna VD.app", "/opt/Quelna"}, Case{"/top", "/"},
                          Case{"relative", "."}}) {
        SCOPED_TRACE(c.path);
        auto w = workspace();
        // The second item lies in another folder, so the recorded argument also shows that only
        // the first item's folder is passed on.
        w.activateFileViewerSelectingURLs({c.path, "/elsewhere/second"});
        EXPECT_EQ(argumentsOf("xdg-open"), c.folder);
        fs::remove(root + "/xdg-open.args");
    }
}

}  // namespace
