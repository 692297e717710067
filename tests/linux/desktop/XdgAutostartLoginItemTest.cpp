/*
 * Exercises login-item registration through an XDG autostart entry, together with the quoting and
 * parsing of desktop entries beneath it. Each fixture test gets its own temporary folder, which an
 * injected environment lookup presents as the home and holds the configuration folder, so entries
 * are written there. Tests change the fixture's fields, build an item from them and compare the
 * status, the error text or the file left on disk. The last two tests need no folder and feed text
 * straight to the parser.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/linux/desktop/DesktopEntry.h"
#include "platform/linux/desktop/XdgAutostartLoginItem.h"

namespace {

namespace fs = std::filesystem;
using platform::DesktopEntry;
using platform::LoginItemStatus;

class XdgAutostartLoginItemTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/qvd-autostart-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        root = dir;
        // The path holds a space, a percent sign and double quotes: the first splits arguments,
        // the second starts a field code and the third ends a quoted argument, so a missing
        // quoting step changes the result.
        executable = root + "/My Apps/100% \"Q\".app/bin/quelna-vd";
        fs::create_directories(fs::path(executable).parent_path());
        std::ofstream(executable) << "#!/bin/sh\n";
        fs::permissions(executable, fs::perms::owner_all);
        // The lambda reads language and desktop when it is called, so a test may change those
        // fields after SetUp and later lookups see the new value. An empty desktop is reported as
        // unset, not as an empty string.
        env = [this](const char* name) -> std::optional<std::string> {
            if (std::string(name) == "HOME")
                return root;
            if (std::string(name) == "XDG_CONFIG_HOME")
                return root + "/config";
            if (std::string(name) == "PATH")
                return std::string("/usr/bin:/bin");
            if (std::string(name) == "LANGUAGE")
                return language;
            if (std::string(name) == "XDG_CURRENT_DESKTOP" && !desktop.empty())
                return desktop;
            return std::nullopt;
        };
    }
    void TearDown() override { fs::remove_all(root); }

    // Passes the value executable has now, so a test that changes it calls this again.
    platform::XdgAutostartLoginItem item() { return {"me.vorlend.app.quelna.vd", executable, env}; }
    void writeEntry(const std::string& text) {
        // An ofstream does not create missing folders. Opening it truncates, so each call replaces
        // the earlier entry whole.
        fs::create_directories(root + "/config/autostart");
        std::ofstream(root + "/config/autostart/me.vorlend.app.quelna.vd.desktop") << text;
    }
    // A missing entry gives an empty string, because the unopened stream adds nothing to the
    // buffer.
    std::string entryText() {
        std::ifstream in(root + "/config/autostart/me.vorlend.app.quelna.vd.desktop");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string root, executable;
    std::string language = "en";
    platform::EnvironmentLookup env;
    std::string desktop;
};

TEST_F(XdgAutostartLoginItemTest, RegisterWritesAQuotedEntryThatReadsBack) {
    auto login = item();
    EXPECT_EQ(login.entryPath(), root + "/config/autostart/me.vorlend.app.quelna.vd.desktop");
    EXPECT_EQ(login.status(), LoginItemStatus::notRegistered);
    std::string error;
    ASSERT_TRUE(login.registerAndReturnError(error)) << error;
    EXPECT_EQ(login.status(), LoginItemStatus::enabled);

    auto entry = DesktopEntry::parse(entryText());
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->value("Type"), std::optional<std::string>("Application"));
    const auto exec = entry->value("Exec");
    ASSERT_TRUE(exec);
    // Reading back must undo both layers and yield one argument, with its space still inside.
    EXPECT_EQ(DesktopEntry::splitExec(*exec),
              std::optional<std::vector<std::string>>({executable}));
    // In the file: quoted, the quote escaped, % doubled, and the backslash doubled once more.
    EXPECT_NE(
        entryText().find("Exec=\"" + root + "/My Apps/100%% \\\\\"Q\\\\\".app/bin/quelna-vd\""),
        std::string::npos)
        << entryText();
    ASSERT_TRUE(login.unregisterAndReturnError(error)) << error;
    EXPECT_EQ(login.status(), LoginItemStatus::notRegistered);
    // Removing an entry that is already gone is a failure with a reason, not a silent success.
    EXPECT_FALSE(login.unregisterAndReturnError(error));
    EXPECT_FALSE(error.empty());
}

// Where the desktop starts no autostart entries, the line for its configuration starts the
// program by its real path, quoted for the shell its exec hands the line to.
TEST_F(XdgAutostartLoginItemTest, DesktopsThatStartNoEntriesGetTheirExecLine) {
    // Within single quotes a shell takes spaces, percent signs and double quotes literally, so
    // nothing is doubled here as it is in an entry file.
    const std::string quoted = "'" + root + "/My Apps/100% \"Q\".app/bin/quelna-vd'";
    struct Case {
        std::string desktop;
        std::optional<platform::LoginItemManualStart> expected;
    };
    // The paths start with ~/config because the fixture's configuration folder lies directly under
    // its home.
    const std::vector<Case> cases{
        {"sway", platform::LoginItemManualStart{"sway", "~/config/sway/config", "exec " + quoted,
                                                "exec dex -a"}},
        {"i3", platform::LoginItemManualStart{"i3", "~/config/i3/config",
                                              "exec --no-startup-id " + quoted,
                                              "exec --no-startup-id dex -a"}},
        {"GNOME", std::nullopt},
        {"KDE", std::nullopt},
        {"XFCE", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.desktop);
        desktop = c.desktop;
        const auto start = item().manualStart();
        ASSERT_EQ(start.has_value(), c.expected.has_value());
        if (!start)
            continue;
        EXPECT_EQ(start->desktop, c.expected->desktop);
        EXPECT_EQ(start->configFile, c.expected->configFile);
        EXPECT_EQ(start->line, c.expected->line);
        EXPECT_EQ(start->startAllLine, c.expected->startAllLine);
    }
    // A quote in the path is closed, escaped and reopened.
    desktop = "sway";
    // No file is created at this path: the line is built from the text of the path alone.
    executable = root + "/it's/quelna-vd";
    EXPECT_EQ(item().manualStart()->line, "exec '" + root + "/it'\\''s/quelna-vd'");
}

TEST_F(XdgAutostartLoginItemTest, StatusOfExistingEntries) {
    struct Case {
        const char* name;
        std::string text;
        LoginItemStatus status;
    };
    // Quoting comes first and value escaping second, the reverse of reading, where the value is
    // unescaped before it is split into arguments.
    const std::string exec =
        "Exec=" + DesktopEntry::escapeValue(DesktopEntry::quoteExecArgument(executable)) + "\n";
    // An entry that is switched off asks for approval, while one without a usable program counts
    // as not found. In the last case sh is looked up in the fixture's PATH and %u is no part of
    // the program.
    const Case cases[] = {
        {"enabled", "[Desktop Entry]\nType=Application\n" + exec, LoginItemStatus::enabled},
        {"explicitly enabled", "[Desktop Entry]\n" + exec + "X-GNOME-Autostart-enabled=true\n",
         LoginItemStatus::enabled},
        {"hidden", "[Desktop Entry]\n" + exec + "Hidden=true\n", LoginItemStatus::requiresApproval},
        {"switched off", "[Desktop Entry]\n" + exec + "X-GNOME-Autostart-enabled=false\n",
         LoginItemStatus::requiresApproval},
        {"program gone", "[Desktop Entry]\nExec=\"/nonexistent/quelna-vd\"\n",
         LoginItemStatus::notFound},
        {"no Exec", "[Desktop Entry]\nType=Application\n", LoginItemStatus::notFound},
        {"not a desktop entry", "garbage\n", LoginItemStatus::notFound},
        {"found on PATH", "[Desktop Entry]\nExec=sh %u\n", LoginItemStatus::enabled},
    };
    for (const auto& c : cases) {
        writeEntry(c.text);
        EXPECT_EQ(item().status(), c.status) << c.name;
    }
}

TEST_F(XdgAutostartLoginItemTest, RegisteringAgainEnablesADisabledEntry) {
    writeEntry("[Desktop Entry]\nExec=/bin/true\nHidden=true\n");
    auto login = item();
    EXPECT_EQ(login.status(), LoginItemStatus::requiresApproval);
    std::string error;
    ASSERT_TRUE(login.registerAndReturnError(error));
    EXPECT_EQ(login.status(), LoginItemStatus::enabled);
    // The key must be gone altogether, since registering replaces the old entry instead of editing
    // it.
    EXPECT_EQ(entryText().find("Hidden"), std::string::npos);
}

TEST_F(XdgAutostartLoginItemTest, UnwritableFolderGivesADescription) {
    fs::create_directories(root + "/config");
    // A file in the folder's place blocks its creation even for root, whom permission bits would
    // not stop.
    std::ofstream(root + "/config/autostart") << "a file where the folder should be";
    std::string error;
    EXPECT_FALSE(item().registerAndReturnError(error));
    EXPECT_NE(error.find("autostart"), std::string::npos) << error;
}

TEST_F(XdgAutostartLoginItemTest, FailuresNameTheEntryInTheUsersLanguage) {
    // The entry's place is taken by a folder: the rename over it fails.
    const std::string entry = root + "/config/autostart/me.vorlend.app.quelna.vd.desktop";
    // Linux gives EISDIR both for renaming a file over a folder and for unlinking a folder, which
    // fits the same reason in both messages.
    fs::create_directories(entry + "/inside");
    struct Case {
        const char* language;
        std::string registerError;
        std::string unregisterError;
    };
    const Case cases[] = {
        {"en", "Could not write " + entry + ": Is a directory",
         "Could not remove " + entry + ": Is a directory"},
        {"zh_CN", "无法写入 " + entry + "：是一个目录", "无法删除 " + entry + "：是一个目录"},
    };
    for (const Case& c : cases) {
        language = c.language;
        std::string error;
        EXPECT_FALSE(item().registerAndReturnError(error));
        EXPECT_EQ(error, c.registerError);
        EXPECT_EQ(error.find(".tmp"), std::string::npos) << "not the temporary file";
        EXPECT_FALSE(item().unregisterAndReturnError(error));
        EXPECT_EQ(error, c.unregisterError);
    }
    // With the folder gone there is no entry, so the failure changes to "not registered". Plain zh
    // selects Chinese just as zh_CN does.
    fs::remove_all(entry);
    for (const auto& [lang, text] : std::vector<std::pair<std::string, std::string>>{
             {"en", "Launch at Login is not registered."}, {"zh", "尚未设置登录时自动启动。"}}) {
        language = lang;
        std::string error;
        EXPECT_FALSE(item().unregisterAndReturnError(error));
        EXPECT_EQ(error, text);
    }
    // This also covers the two failed registrations above, which must have cleared up after
    // themselves.
    EXPECT_TRUE(fs::is_empty(root + "/config/autostart")) << "no temporary file left";
}

TEST(DesktopEntryTest, ExecQuotingRoundTrips) {
    for (std::string arg : {"/plain/path", "/with space/x", "/q\"uote", "/back\\slash",
                            "/dollar$HOME", "/tick`x`", "/percent%u", "/tab\there"}) {
        const std::string fileValue =
            DesktopEntry::escapeValue(DesktopEntry::quoteExecArgument(arg));
        const auto parsed =
            DesktopEntry::parse("[Desktop Entry]\nExec=" + fileValue + " --flag %U\n");
        ASSERT_TRUE(parsed) << arg;
        // The trailing %U is a field code and disappears, while /percent%u keeps its %u because
        // quoting turned it into %%u.
        EXPECT_EQ(DesktopEntry::splitExec(*parsed->value("Exec")),
                  std::optional<std::vector<std::string>>({arg, "--flag"}))
            << fileValue;
    }
    // An open quote gives no result at all, not the part read so far.
    EXPECT_EQ(DesktopEntry::splitExec("\"unterminated"), std::nullopt);
    EXPECT_EQ(DesktopEntry::splitExec("a  b"), std::optional<std::vector<std::string>>({"a", "b"}));
}

TEST(DesktopEntryTest, OnlyTheDesktopEntryGroupCounts) {
    // Exec occurs three times: the one in the other group is skipped and the first in the right
    // group wins over the second. The space after "Name=" is dropped.
    auto entry = DesktopEntry::parse(
        "# c\n[Other]\nExec=no\n[Desktop Entry]\nName= Q\nExec=yes\nExec=second\n");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->value("Exec"), std::optional<std::string>("yes"));
    EXPECT_EQ(entry->value("Name"), std::optional<std::string>("Q"));
    // Text without the [Desktop Entry] group does not parse as an entry.
    EXPECT_FALSE(DesktopEntry::parse("[Other]\nExec=no\n"));
}

}  // namespace
