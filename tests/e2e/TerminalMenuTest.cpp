// The real quelna-vd in a terminal (tmux), driven by keys as a user would.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "support/RunProcess.h"
#include "support/ScratchHome.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// QVD_BIN_DIR and QVD_BUILD_DIR must expand to string literals. The programs under test are run
// and copied from binDir and never changed there, so tests that uninstall work on a copy, or check
// that the original stays.
const std::string binDir = QVD_BIN_DIR;
const std::string helper = binDir + "/quelna-vd";
const std::string anchors = std::string(QVD_BUILD_DIR) + "/share/quelna-vd/anchors";
// Names the preferences folder and the autostart entry. The cleanup paths, the socket name and the
// JSON key below spell the same id out, so a change here has to be made there too.
constexpr const char* helperId = "me.vorlend.app.quelna.vd";

// Makes one shell word of any text. Inside single quotes the shell expands nothing, so only a
// quote needs care: it closes the word, adds an escaped quote and opens the word again. For
// example, it's becomes 'it'\''s', and an empty string becomes ''.
std::string shellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// A file that cannot be opened reads as an empty string, so a polling loop may call this before
// the helper has written the file.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Gives each test a scratch home and a tmux server of its own. start() runs the helper in a named
// session, key() and keys() type into it, and waitFor() polls the screen until the answer shows.
// Since the helper runs as a separate process, a test has to wait for a visible result before it
// sends the next key that depends on it. Sessions of one test share the scratch folders, which is
// how two instances come to meet.
class TerminalMenuTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(scratch.ready());
        root = scratch.root();
        home = scratch.home();
        config = scratch.configHome();
        data = scratch.dataHome();
        cache = scratch.cacheHome();
        state = scratch.stateHome();
        runtime = scratch.runtime();
        // The process id keeps test programs running at the same time apart, the counter keeps
        // apart the tests within one process, so no two fixtures talk to the same tmux server.
        static int counter = 0;
        socket = "qvd-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        // Asking for the version needs no server, so this only finds out whether tmux can be run
        // at all.
        if (!tmux({"-V"}).exited())
            GTEST_SKIP() << "tmux is not installed";
    }

    // The server goes first, since it ends the sessions whose helpers use the scratch folders.
    // GoogleTest calls this after a skip or a fatal failure in SetUp as well.
    void TearDown() override {
        tmux({"kill-server"});
        // The helpers of the killed sessions may still be removing their own files.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        std::error_code error;
        // A file created while the tree is being removed makes remove_all fail, so it is tried
        // again every 20 ms. The deadline is looked at after the attempt, so there is at least
        // one, and error holds the outcome of the last.
        for (;;) {
            fs::remove_all(root, error);
            if (!error || std::chrono::steady_clock::now() >= deadline)
                break;
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_FALSE(error) << error.message();
    }

    // Every tmux call goes through here. The -L socket name selects this test's server, so a
    // developer's own sessions are left alone, and TMUX is unset so that a run from inside tmux
    // does not count as nested.
    testsupport::ProcessResult tmux(std::vector<std::string> args) {
        args.insert(args.begin(), {"tmux", "-L", socket});
        testsupport::RunOptions options;
        options.timeout = 10s;
        options.unsetEnv = {"TMUX"};
        return testsupport::runProcess(args, options);
    }

    // Starts `program args` in a new tmux session of its own; the exit status is printed after.
    void start(const std::string& session, const std::string& program,
               const std::vector<std::string>& args = {}) {
        // The size is fixed because the tests compare text on the screen: at 120×40 the whole menu
        // fits. The final sleep keeps the session open after the program has ended; without it the
        // pane would close and the EXIT= line could not be read.
        auto r = tmux({"-u", "new-session", "-d", "-s", session, "-x", "120", "-y", "40",
                       commandFor(session, program, args) + "; echo \"EXIT=$?\"; sleep 120"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }

    // The same typed into an interactive shell, which has job control (Ctrl-Z, fg).
    void startInShell(const std::string& session, const std::string& program) {
        // Without startup files and with PS1 given, the prompt is known to be "$ ", which
        // waitForPromptAfter() relies on.
        auto r = tmux({"-u", "new-session", "-d", "-s", session, "-x", "120", "-y", "40",
                       "env -u TMUX PS1='$ ' bash --norc --noprofile -i"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        ASSERT_TRUE(waitFor(session, "$"));
        // The typed line is echoed as EXIT=$?, so a wait for EXIT=0 can match only what the shell
        // prints later, not the command itself.
        keys(session, commandFor(session, program, {}) + "; echo \"EXIT=$?\"\n");
    }

    // Builds one shell line: env with the settings, then the program, its arguments and the
    // redirection. Each part that varies is quoted, as bundle paths contain spaces.
    std::string commandFor(const std::string& session, const std::string& program,
                           const std::vector<std::string>& args) {
        // Without the bus address the helper is not pointed at the session bus of whoever runs the
        // tests.
        std::string command = "env -u TMUX -u DBUS_SESSION_BUS_ADDRESS";
        std::vector<std::pair<std::string, std::string>> env = testsupport::environmentWith(
            scratch.environment(), {{"LC_ALL", "C.UTF-8"},
                                    {"QVD_TRUST_ANCHORS", anchors},
                                    {"QVD_DISPLAY_BACKEND", "sim"},
                                    {"PATH", "/usr/bin:/bin"}});
        // Overrides are applied last, so they win over the scratch environment and over the four
        // values above: a test that sets PATH replaces /usr/bin:/bin. They are read when the
        // command is built, so they must be set before start().
        for (const auto& entry : overrides) {
            const std::string& key = entry.first;
            auto it =
                std::find_if(env.begin(), env.end(), [&](const auto& e) { return e.first == key; });
            if (it != env.end())
                it->second = entry.second;
            else
                env.emplace_back(key, entry.second);
        }
        for (const auto& [k, v] : env) {
            if (!v.empty())
                command += " " + shellQuote(k + "=" + v);
        }
        command += " " + shellQuote(program);
        for (const auto& a : args)
            command += " " + shellQuote(a);
        // Standard error goes to a file per session, where it cannot disturb the drawn screen and
        // errors() can read it. Appending keeps earlier text when a session name is used again.
        command += " 2>>" + shellQuote(root + "/stderr-" + session);
        return command;
    }

    // Returns the visible part of the pane, without scrollback. With -J, lines wrapped by the
    // terminal are joined again, so a long path is found in one piece; a line the helper breaks
    // itself stays broken.
    std::string screen(const std::string& session) {
        return tmux({"capture-pane", "-p", "-J", "-t", session}).out;
    }

    // Looks for the text anywhere on the visible screen, every 50 ms. Text still there from before
    // the last key matches at once, so wait for something that only the new state shows. A timeout
    // records a failure with the screen in it; the returned false lets ASSERT_TRUE stop the test
    // as well.
    bool waitFor(const std::string& session, const std::string& text,
                 std::chrono::seconds timeout = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (screen(session).find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(50ms);
        }
        ADD_FAILURE() << "no \"" << text << "\" on screen:\n" << screen(session);
        return false;
    }

    // Whether the shell shows its prompt on the last line that is not blank, after `after`:
    // it has the terminal again, so what is typed next goes to it, not to the job.
    bool waitForPromptAfter(const std::string& session, const std::string& after,
                            std::chrono::seconds timeout = 20s) {
        // Takes the last occurrence of `after` and strips the blank rows below the text. With "$
        // fg", a screen ending in "$ fg", a command line and "$ " leaves "$" as the last line,
        // which is a prompt.
        auto prompting = [&](const std::string& text) {
            const size_t from = text.rfind(after);
            if (from == std::string::npos)
                return false;
            std::string rest = text.substr(from + after.size());
            while (!rest.empty() && (rest.back() == '\n' || rest.back() == ' '))
                rest.pop_back();
            // A line break must follow `after`: while nothing has been printed below "$ fg", the
            // rest is empty and does not count as a prompt.
            const size_t lastLine = rest.rfind('\n');
            return lastLine != std::string::npos && rest.substr(lastLine + 1) == "$";
        };
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (prompting(screen(session)))
                return true;
            std::this_thread::sleep_for(50ms);
        }
        ADD_FAILURE() << "no prompt after \"" << after << "\" on screen:\n" << screen(session);
        return false;
    }

    // With -l tmux sends the characters as they are: "Enter" would be typed as five letters. Named
    // keys such as Enter, Escape or C-c need key() instead.
    void keys(const std::string& session, const std::string& literal) {
        tmux({"send-keys", "-t", session, "-l", literal});
    }
    void key(const std::string& session, const std::string& name) {
        tmux({"send-keys", "-t", session, name});
    }

    // The key shown before the menu line `title`; 0 when there is none.
    char keyOf(const std::string& text, const std::string& title) {
        std::istringstream lines(text);
        std::string line;
        // Matches blanks, one key character, an optional check mark and the title. A line "  5
        // Disable Virtual Display" gives the key 5, and a checked line yields its title without
        // the mark, so keyOf() finds an item in either state.
        const std::regex keyed(R"(^\s+([0-9a-z])\s+(✓ )?\s*(.*)$)");
        while (std::getline(lines, line)) {
            std::smatch m;
            // The title may be just the beginning of the line, and the first line that fits wins,
            // so it must be long enough to tell items apart.
            if (std::regex_match(line, m, keyed) && m[3].str().starts_with(title))
                return m[1].str()[0];
        }
        return 0;
    }

    // Chooses the menu line showing `title` by its key, a single one.
    void choose(const std::string& session, const std::string& title) {
        // The title is waited for, then the key is read from a fresh capture, so tests need not
        // know the numbering. No Enter follows, as the key alone chooses. A fatal assertion in
        // here leaves only this function, not the calling test.
        ASSERT_TRUE(waitFor(session, title));
        const std::string text = screen(session);
        const char k = keyOf(text, title);
        ASSERT_NE(k, 0) << "no key for \"" << title << "\" in:\n" << text;
        keys(session, std::string(1, k));
    }

    // Needs the menu closed and the texts in English, since it waits for the hint that shows only
    // then. Waiting for the Quit line afterwards makes sure the menu is drawn before a caller
    // reads keys from it.
    void openMenu(const std::string& session) {
        ASSERT_TRUE(waitFor(session, "Enter: open the menu"));
        key(session, "Enter");
        ASSERT_TRUE(waitFor(session, "Quit Quelna Virtual Display"));
    }

    std::string preferencesFile() const { return config + "/" + helperId + "/preferences.json"; }
    std::string autostartEntry() const {
        return config + "/autostart/" + std::string(helperId) + ".desktop";
    }

    // Complete only once the program has ended, so tests wait for its EXIT= line before they read
    // this.
    std::string errors(const std::string& session) { return readFile(root + "/stderr-" + session); }

    // Puts a copy of the built programs into `<bundle>/bin`.
    void makeBundle(const std::string& bundle) {
        // The target must be new, as copy_file fails with an exception when the file exists
        // already.
        fs::create_directories(bundle + "/bin");
        for (const char* name : {"quelna-vd", "quelna-vd.sig", "qvd-lsregister"})
            fs::copy_file(binDir + "/" + name, bundle + "/bin/" + name);
    }

    // Owns the folders whose paths SetUp copies into the strings below.
    testsupport::ScratchHome scratch{"e2e"};
    // Environment for the next start(); an empty value unsets the variable.
    std::map<std::string, std::string> overrides;
    std::string root, home, config, data, cache, state, runtime, socket;
};

TEST_F(TerminalMenuTest, PresetArrangementAndQuit) {
    start("a", helper);
    ASSERT_TRUE(waitFor("a", "[display] Status: Ready (Waiting or select preset)"));
    openMenu("a");
    EXPECT_NE(screen("a").find("Quelna Virtual Display 4.0.0"), std::string::npos);
    choose("a", "Enable Virtual Display · 1400×1000 (Tablet/Fold HiDPI)");
    ASSERT_TRUE(waitFor("a", "[display.2] Active: 1400×1000 HiDPI (Standalone)"));

    openMenu("a");
    choose("a", "Position Relative to Main Display");
    ASSERT_TRUE(waitFor("a", "Press an item's key · Esc: back"));
    choose("a", "Above Main Display");
    ASSERT_TRUE(waitFor("a", "Enter: open the menu"));
    // The closed menu does not tell whether the preferences have reached the disk, so the file is
    // polled. "Above" is stored as "top".
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (readFile(preferencesFile()).find("\"top\"") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(readFile(preferencesFile()).find("\"me.vorlend.app.quelna.vd.arrangement\":\"top\""),
              std::string::npos);
    // Opened again, the menu must mark both choices: the preset, and the position inside its
    // submenu.
    openMenu("a");
    EXPECT_TRUE(waitFor("a", "✓ Enable Virtual Display · 1400×1000"));
    choose("a", "Position Relative to Main Display");
    EXPECT_TRUE(waitFor("a", "✓ Above Main Display"));
    // The first Escape goes back from the submenu to the menu, the second closes the menu.
    key("a", "Escape");
    key("a", "Escape");
    ASSERT_TRUE(waitFor("a", "Enter: open the menu"));

    openMenu("a");
    // The letter q quits from the open menu although it is not the key shown on the Quit line,
    // which KeysStayPutAndTheScreenIsLeftAsFound finds to be a.
    keys("a", "q");
    EXPECT_TRUE(waitFor("a", "EXIT=0"));
    EXPECT_FALSE(fs::exists(runtime + "/R5M8Q2V7KJ.me.vorlend.app.quelna.vd.sock"));
}

// Ctrl-C with the menu closed counts as an ordinary end: status 0, and the socket file is gone
// just as after Quit.
TEST_F(TerminalMenuTest, InterruptEndsInOrder) {
    start("a", helper);
    ASSERT_TRUE(waitFor("a", "[display] Status: Ready"));
    key("a", "C-c");
    EXPECT_TRUE(waitFor("a", "EXIT=0"));
    EXPECT_FALSE(fs::exists(runtime + "/R5M8Q2V7KJ.me.vorlend.app.quelna.vd.sock"));
}

TEST_F(TerminalMenuTest, SecondInstanceShowsThePortNotice) {
    start("a", helper);
    ASSERT_TRUE(waitFor("a", "[display] Status: Ready"));
    // Both sessions use the same runtime folder, so the second helper meets the socket of the
    // first. It still has to run, with a notice, and neither may end the other.
    start("b", helper);
    // Under its status line at once, and in its menu.
    ASSERT_TRUE(waitFor("b", "[display] Status: Ready"));
    EXPECT_TRUE(waitFor("b", "Notice: IPC port already bound"));
    openMenu("b");
    EXPECT_TRUE(waitFor("b", "Notice: IPC port already bound"));
    EXPECT_EQ(screen("a").find("Notice:"), std::string::npos);
    // Escape closes the menu and must not quit: the EXIT= check comes after the hint is back.
    key("b", "Escape");
    EXPECT_TRUE(waitFor("b", "Enter: open the menu"));
    EXPECT_EQ(screen("b").find("EXIT="), std::string::npos);
    key("b", "C-c");
    EXPECT_TRUE(waitFor("b", "EXIT=0"));
    EXPECT_EQ(screen("a").find("EXIT="), std::string::npos);
}

TEST_F(TerminalMenuTest, UninstallFromTheMenuTrashesAPortableInstall) {
    const std::string bundle = home + "/Applications/Quelna Virtual Display.app";
    fs::create_directories(bundle + "/bin");
    for (const char* name : {"quelna-vd", "quelna-vd.sig", "qvd-lsregister"}) {
        fs::copy_file(binDir + "/" + name, bundle + "/bin/" + name);
    }
    // What the uninstall must clear.
    const std::vector<std::string> cleanup = {
        home + "/Library/Preferences/me.vorlend.app.quelna.vd.plist",
        home + "/Library/Caches/me.vorlend.app.quelna.vd",
        home + "/Library/Saved Application State/me.vorlend.app.quelna.vd.savedState",
        home + "/Library/HTTPStorages/me.vorlend.app.quelna.vd",
        cache + "/me.vorlend.app.quelna.vd",
        state + "/me.vorlend.app.quelna.vd",
    };
    // The folders get a file inside a subfolder, so clearing them has to work on whole trees, not
    // just on empty folders.
    for (const auto& path : cleanup) {
        if (path.ends_with(".plist")) {
            fs::create_directories(fs::path(path).parent_path());
            std::ofstream(path) << "prefs";
        } else {
            fs::create_directories(path + "/inner");
            std::ofstream(path + "/inner/file") << "x";
        }
    }
    // Belongs to another app in the same Caches folder and must survive.
    const std::string otherCache = home + "/Library/Caches/other.app";
    fs::create_directories(otherCache);
    // A launcher entry of this bundle, which the registration tool removes.
    fs::create_directories(data + "/applications");
    std::ofstream(data + "/applications/me.vorlend.app.quelna.vd.desktop")
        << "[Desktop Entry]\nType=Application\nName=Q\nExec=\"" << bundle << "/bin/quelna-vd\"\n";

    start("a", bundle + "/bin/quelna-vd");
    openMenu("a");
    choose("a", "Launch at Login");
    ASSERT_TRUE(waitFor("a", "Enter: open the menu"));
    openMenu("a");
    EXPECT_TRUE(waitFor("a", "✓ Launch at Login"));
    // The first title is an item of the main menu, the second appears only in the submenu, so
    // choose() itself waits for the submenu to open.
    choose("a", "Position Relative to Main Display");
    choose("a", "Left of Main Display");
    ASSERT_TRUE(waitFor("a", "Enter: open the menu"));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!fs::exists(preferencesFile()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    // The checks after the uninstall prove something only if both files existed before it.
    ASSERT_TRUE(fs::exists(preferencesFile()));
    ASSERT_TRUE(fs::exists(autostartEntry()));
    EXPECT_NE(readFile(autostartEntry()).find(bundle + "/bin/quelna-vd"), std::string::npos);

    openMenu("a");
    choose("a", "Uninstall Quelna Virtual Display…");
    ASSERT_TRUE(waitFor("a", "Uninstall Quelna Virtual Display?"));
    EXPECT_TRUE(waitFor("a", "Uninstall & Move to Trash"));
    // Key 1 is the confirming choice, Uninstall & Move to Trash; the command line test below uses
    // 2 to cancel.
    keys("a", "1");
    ASSERT_TRUE(waitFor("a", "EXIT=0"));

    EXPECT_FALSE(fs::exists(preferencesFile()));
    EXPECT_FALSE(fs::exists(autostartEntry()));
    for (const auto& path : cleanup)
        EXPECT_FALSE(fs::exists(path)) << path;
    EXPECT_TRUE(fs::exists(otherCache));
    EXPECT_FALSE(fs::exists(bundle));
    EXPECT_FALSE(fs::exists(data + "/applications/me.vorlend.app.quelna.vd.desktop"));

    const std::string trashed = data + "/Trash/files/Quelna Virtual Display.app";
    EXPECT_TRUE(fs::exists(trashed + "/bin/quelna-vd"));
    const std::string info = readFile(data + "/Trash/info/Quelna Virtual Display.app.trashinfo");
    // The whole file must match, not a part of it. The home path is escaped first, so a dot in it
    // stands for itself: /tmp/a.b becomes /tmp/a\.b. The space in the app's name must be written
    // as %20, while home is expected unchanged and so must not contain characters that need such
    // encoding.
    EXPECT_TRUE(std::regex_match(
        info, std::regex("\\[Trash Info\\]\nPath=" +
                         std::regex_replace(home, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                         "/Applications/"
                         "Quelna%20Virtual%20Display\\.app\nDeletionDate=\\d{4}-\\d\\d-"
                         "\\d\\dT\\d\\d:\\d\\d:\\d\\d\n")))
        << info;
}

TEST_F(TerminalMenuTest, UninstallOfAnInstallThatMayNotBeTrashedExplains) {
    // Runs the helper straight from the build folder. Its settings are cleared all the same, and
    // only the program stays.
    start("a", helper);
    openMenu("a");
    choose("a", "Uninstall Quelna Virtual Display…");
    ASSERT_TRUE(waitFor("a", "Uninstall & Move to Trash"));
    keys("a", "1");
    ASSERT_TRUE(waitFor("a", "Settings & Login Item Cleared"));
    // A program outside a bundle (a build or a package) is left to whoever installed it.
    EXPECT_TRUE(waitFor("a", "The program itself (" + helper + ") is not a portable app"));
    EXPECT_TRUE(fs::exists(helper));
    // Closes the message that explains this; the helper ends only after it.
    keys("a", "1");
    EXPECT_TRUE(waitFor("a", "EXIT=0"));
}

TEST_F(TerminalMenuTest, CommandLineUninstallAsksItselfAndEndsOnCancel) {
    // Written by hand, so that a cancelled uninstall has something it must leave in place.
    fs::create_directories(config + "/" + helperId);
    std::ofstream(preferencesFile()) << R"({"me.vorlend.app.quelna.vd.arrangement":"left"})";
    start("cli", helper, {"--uninstall"});
    ASSERT_TRUE(waitFor("cli", "Uninstall Quelna Virtual Display?"));
    EXPECT_EQ(screen("cli").find("Status:"), std::string::npos);  // no status item in this mode
    keys("cli", "2");
    EXPECT_TRUE(waitFor("cli", "EXIT=0"));
    EXPECT_TRUE(fs::exists(preferencesFile()));
}

TEST_F(TerminalMenuTest, CommandLineUninstallWithARunningInstance) {
    start("a", helper);
    ASSERT_TRUE(waitFor("a", "[display] Status: Ready"));
    start("cli", helper, {"--uninstall"});
    // The running instance refuses a request from another helper; this process asks itself.
    ASSERT_TRUE(waitFor("cli", "Uninstall Quelna Virtual Display?"));
    // Looked at now and again after the cancel: the question must not turn up in the running
    // instance, neither at once nor late.
    EXPECT_EQ(screen("a").find("Uninstall Quelna Virtual Display?"), std::string::npos);
    key("cli", "Escape");
    EXPECT_TRUE(waitFor("cli", "EXIT=0"));
    EXPECT_EQ(screen("a").find("EXIT="), std::string::npos);
    EXPECT_EQ(screen("a").find("Uninstall Quelna Virtual Display?"), std::string::npos);
}

TEST_F(TerminalMenuTest, KeysStayPutAndTheScreenIsLeftAsFound) {
    startInShell("a", helper);
    openMenu("a");
    std::string text = screen("a");
    // Taken before any display is enabled. The same keys are expected again once one is active, so
    // an item that becomes available must not shift the others.
    const char disableKey = keyOf(text, "Disable Virtual Display");
    const char positionKey = keyOf(text, "Position Relative to Main Display");
    const char quitKey = keyOf(text, "Quit Quelna Virtual Display");
    EXPECT_EQ(disableKey, '5') << "dimmed, with its key";
    EXPECT_EQ(positionKey, '6');
    EXPECT_EQ(quitKey, 'a') << "ten or more items: 1-9, 0, then letters";
    // The menu has to stay open after this key, because choose() then picks from it without
    // opening it again.
    keys("a", "5");  // disabled: nothing happens
    choose("a", "Enable Virtual Display · 1280×720 (16:9 HiDPI)");
    ASSERT_TRUE(waitFor("a", "[display.2] Active: 1280×720"));
    openMenu("a");
    text = screen("a");
    EXPECT_EQ(keyOf(text, "Disable Virtual Display"), disableKey);
    EXPECT_EQ(keyOf(text, "Position Relative to Main Display"), positionKey);
    // The very key that did nothing before now disables the display, and the status line returns
    // to Ready.
    keys("a", std::string(1, disableKey));
    ASSERT_TRUE(waitFor("a", "[display] Status: Ready"));

    // Ctrl-Z gives the terminal back; fg draws the screen again at once.
    key("a", "C-z");
    // Printed by bash, so the shell has the terminal back. Only then is it certain that the status
    // line has been removed and is not just about to be.
    ASSERT_TRUE(waitFor("a", "Stopped"));
    EXPECT_EQ(screen("a").find("[display] Status: Ready"), std::string::npos);
    keys("a", "fg\n");
    ASSERT_TRUE(waitFor("a", "[display] Status: Ready"));
    EXPECT_TRUE(waitFor("a", "Enter: open the menu"));
    openMenu("a");
    keys("a", "q");
    // Typed before fg returns, the next line would go to the quitting helper.
    ASSERT_TRUE(waitForPromptAfter("a", "$ fg"));
    // The shell's list went on when the job stopped; fg's own status is the helper's.
    keys("a", "echo \"DONE=$?\"\n");
    // The echoed command contains DONE=$?, so DONE=0 can come only from the shell's output.
    ASSERT_TRUE(waitFor("a", "DONE=0"));
    EXPECT_EQ(screen("a").find("Status: Ready"), std::string::npos) << "status lines cleared";
}

TEST_F(TerminalMenuTest, ChineseTextsAndAWordWrappedTallMenu) {
    // LC_ALL stays C.UTF-8, so the language of the texts is chosen by LANGUAGE alone.
    overrides = {{"LANGUAGE", "zh_CN"}};
    start("a", helper);
    ASSERT_TRUE(waitFor("a", "Enter：打开菜单 · Ctrl-C：退出"));
    // The menu is opened step by step here, since openMenu() waits for the English texts.
    key("a", "Enter");
    ASSERT_TRUE(waitFor("a", "按条目前的键选择 · Esc：关闭"));
    choose("a", "副屏相对主屏位置");
    EXPECT_TRUE(waitFor("a", "按条目前的键选择 · Esc：返回"));
    key("a", "Escape");
    key("a", "Escape");
    ASSERT_TRUE(waitFor("a", "Enter：打开菜单"));

    // A narrow, short terminal: the status line stays on top, lines wrap, the rest scrolls.
    tmux({"resize-window", "-t", "a", "-x", "40", "-y", "10"});
    key("a", "Enter");
    ASSERT_TRUE(waitFor("a", "↑↓：滚动"));
    const std::string text = screen("a");
    EXPECT_TRUE(text.starts_with(" [display] 状态：已就绪")) << text;
    // More presses than there are lines to scroll, so the end is reached wherever the wrapping
    // falls, and the surplus presses must do no harm.
    for (int i = 0; i < 30; ++i)
        key("a", "Down");
    EXPECT_TRUE(waitFor("a", "退出奎纳虚拟显示器"));
    // The status line must still be the first row after scrolling down, so it is not part of what
    // scrolls.
    EXPECT_TRUE(screen("a").starts_with(" [display] 状态：已就绪"));
    key("a", "C-c");
    EXPECT_TRUE(waitFor("a", "EXIT=0"));
}

TEST_F(TerminalMenuTest, DisplaySettingsWithoutASettingsProgramSaysSoAtOnce) {
    // The desktop decides which program would be asked.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", "Could not open the display settings: no settings program is installed"},
        {"sway", "Could not open the display settings: wdisplays is not installed"},
        {"GNOME", "Could not open the display settings: gnome-control-center is not installed"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& [desktop, message] = cases[i];
        SCOPED_TRACE(desktop);
        const std::string session = "s" + std::to_string(i);
        // The folder is never created, so no settings program can be found through PATH. The
        // helper itself is started by its path and does not need the lookup.
        overrides = {{"PATH", root + "/nothing"}, {"XDG_CURRENT_DESKTOP", desktop}};
        start(session, helper);
        openMenu(session);
        choose(session, "Open Displays Settings…");
        // Said at once, and kept in the menu.
        ASSERT_TRUE(waitFor(session, message));
        EXPECT_TRUE(waitFor(session, "Open Displays Settings…"));
        // Closes the message. The menu is then opened again to see that the text is kept as a
        // notice.
        keys(session, "1");
        openMenu(session);
        EXPECT_TRUE(waitFor(session, "Notice: " + message));
        key(session, "C-c");
        // The next round starts only after this helper has ended; otherwise the new one would find
        // the socket in use and show the notice about the port instead.
        EXPECT_TRUE(waitFor(session, "EXIT=0"));
    }
}

TEST_F(TerminalMenuTest, LaunchAtLoginOnSwaySaysWhatToAddToItsConfig) {
    // The desktop name alone brings up the sway advice; sway itself is not running.
    overrides = {{"XDG_CURRENT_DESKTOP", "sway"}};
    start("a", helper);
    openMenu("a");
    choose("a", "Launch at Login");
    // The program's own path, and the file as a person would type it (the screen may break
    // the line before it).
    ASSERT_TRUE(waitFor("a", "sway does not start login items by itself: add the line exec " + helper));
    EXPECT_TRUE(waitFor("a", "~/.config/sway/config (or exec dex -a, which starts them all)"));
    keys("a", "1");
    openMenu("a");
    EXPECT_TRUE(waitFor("a", "✓ Launch at Login"));
    EXPECT_TRUE(waitFor("a", "Notice: sway does not start login items by itself"));
    // The autostart entry is written on sway too, as a tool such as dex can start it.
    EXPECT_TRUE(fs::exists(autostartEntry()));
    // Switched off again, the notice goes.
    choose("a", "Launch at Login");
    openMenu("a");
    // openMenu() has already waited for the drawn menu, so the missing notice is not just a screen
    // read too early.
    EXPECT_EQ(screen("a").find("Notice:"), std::string::npos);
    EXPECT_FALSE(fs::exists(autostartEntry()));
    key("a", "C-c");
    EXPECT_TRUE(waitFor("a", "EXIT=0"));
}

TEST_F(TerminalMenuTest, ConfirmedCommandLineUninstallEndsTheRunningInstance) {
    // The running instance gets an active display first, so ending it has to include taking that
    // display down.
    start("a", helper);
    openMenu("a");
    choose("a", "Enable Virtual Display · 1400×1000 (Tablet/Fold HiDPI)");
    ASSERT_TRUE(waitFor("a", "[display.2] Active: 1400×1000"));
    start("cli", helper, {"--uninstall"});
    ASSERT_TRUE(waitFor("cli", "Uninstall & Move to Trash"));
    keys("cli", "1");
    // The running instance removes its display and ends before anything is cleared.
    EXPECT_TRUE(waitFor("a", "EXIT=0"));
    ASSERT_TRUE(waitFor("cli", "Settings & Login Item Cleared"));
    // Closes the final message, as the build folder's program is no portable app and is not
    // trashed.
    keys("cli", "1");
    EXPECT_TRUE(waitFor("cli", "EXIT=0"));
    EXPECT_FALSE(fs::exists(preferencesFile())) << "not written back by the other instance";
    EXPECT_FALSE(fs::exists(runtime + "/R5M8Q2V7KJ.me.vorlend.app.quelna.vd.sock"));
}

TEST_F(TerminalMenuTest, ALinkedHomeStillTrashesThePortableInstall) {
    for (const bool linkHomeParent : {false, true}) {
        SCOPED_TRACE(linkHomeParent ? "linked /home" : "linked home");
        // The real folders live elsewhere; HOME (or a folder above it) is a link to them.
        const std::string real = root + (linkHomeParent ? "/vol" : "/realhome");
        const std::string linkedHome = linkHomeParent ? root + "/homes/me" : root + "/linkhome";
        const std::string realHome = linkHomeParent ? real + "/me" : real;
        fs::create_directories(realHome);
        fs::create_symlink(real, linkHomeParent ? root + "/homes" : linkedHome);
        makeBundle(realHome + "/Applications/Quelna Virtual Display.app");
        // Only HOME changes. The data folder stays where SetUp found it, so the Trash is looked
        // for in the same place in both rounds.
        overrides = {{"HOME", linkedHome}};
        const std::string session = linkHomeParent ? "p" : "h";
        start(session, linkedHome + "/Applications/Quelna Virtual Display.app/bin/quelna-vd");
        openMenu(session);
        choose(session, "Uninstall Quelna Virtual Display…");
        ASSERT_TRUE(waitFor(session, "Uninstall & Move to Trash"));
        keys(session, "1");
        ASSERT_TRUE(waitFor(session, "EXIT=0"));
        EXPECT_FALSE(fs::exists(realHome + "/Applications/Quelna Virtual Display.app"));
        EXPECT_TRUE(fs::exists(data + "/Trash/files/Quelna Virtual Display.app/bin/quelna-vd"));
        // Both rounds trash an app of the same name. Without this, the copy from the first round
        // would satisfy the check in the second.
        fs::remove_all(data + "/Trash");
    }
}

TEST_F(TerminalMenuTest, AnAppFolderFurtherUpIsNoBundle) {
    const std::string project = home + "/code/web.app";
    // Here web.app lies three folders above the program's bin, not directly above it. Taking it
    // for the bundle would move the whole project to the Trash, which the sources file below would
    // reveal.
    const std::string program = project + "/tools/quelna/bin/quelna-vd";
    fs::create_directories(project + "/src");
    std::ofstream(project + "/src/main.js") << "sources";
    fs::create_directories(fs::path(program).parent_path());
    for (const char* name : {"quelna-vd", "quelna-vd.sig"})
        fs::copy_file(binDir + "/" + name, fs::path(program).parent_path() / name);
    start("a", program);
    openMenu("a");
    choose("a", "Uninstall Quelna Virtual Display…");
    ASSERT_TRUE(waitFor("a", "Uninstall & Move to Trash"));
    keys("a", "1");
    ASSERT_TRUE(waitFor("a", "is not a portable app and stays"));
    keys("a", "1");
    ASSERT_TRUE(waitFor("a", "EXIT=0"));
    EXPECT_TRUE(fs::exists(project + "/src/main.js"));
    EXPECT_TRUE(fs::exists(program));
    EXPECT_FALSE(fs::exists(data + "/Trash/files/web.app"));
}

TEST_F(TerminalMenuTest, StartProblemsAreToldOnStandardError) {
    // A runtime folder so deep that the socket path exceeds what a socket address holds.
    const std::string deep = runtime + "/" + std::string(90, 'x');
    fs::create_directories(deep);
    // Only the owner may have access, as the XDG rules demand of a runtime folder, so the length
    // of the path is the only thing unusual about it.
    fs::permissions(deep, fs::perms::owner_all);
    overrides = {{"XDG_RUNTIME_DIR", deep}, {"QVD_TRUST_ANCHORS", root + "/no-anchors"}};
    // An existing but empty folder, so there is a place to look for anchors and nothing in it.
    fs::create_directories(root + "/no-anchors");
    start("a", helper);
    openMenu("a");
    // Anchors are missing in this run too, yet the notice waited for is the one about the port.
    EXPECT_TRUE(waitFor("a", "Notice: IPC port already bound"));
    key("a", "C-c");
    ASSERT_TRUE(waitFor("a", "EXIT=0"));
    const std::string err = errors("a");
    EXPECT_NE(err.find("not started: the socket path " + deep), std::string::npos) << err;
    EXPECT_NE(err.find("a socket address holds"), std::string::npos) << err;

    // With the service up but no anchors, the helper says so once and in its menu.
    overrides = {{"QVD_TRUST_ANCHORS", root + "/no-anchors"}};
    // The overrides were replaced as a whole, so this helper has the ordinary runtime folder again
    // and its socket can be set up.
    start("b", helper);
    openMenu("b");
    EXPECT_TRUE(waitFor("b", "Notice: No trust anchors found in " + root + "/no-anchors"));
    key("b", "C-c");
    ASSERT_TRUE(waitFor("b", "EXIT=0"));
    const std::string errB = errors("b");
    EXPECT_NE(errB.find("no trust anchors found in " + root + "/no-anchors"), std::string::npos)
        << errB;
    // The second search starts one character after the first hit and must find nothing, which
    // means the message was written exactly once. If there were no hit at all, the check above
    // would already have failed.
    EXPECT_EQ(errB.find("no trust anchors", errB.find("no trust anchors") + 1), std::string::npos)
        << "once";
}

}  // namespace
