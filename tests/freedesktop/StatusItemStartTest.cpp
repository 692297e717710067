// The helper's choice of status item at start, on the real program.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "support/PrivateSessionBus.h"
#include "support/RunProcess.h"
#include "support/SpawnedProcess.h"
#include "support/TrayTestHost.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

// Each test runs the real helper as a child process with a private directory as its home and
// runtime directory, so a run neither reads nor leaves state in the user's own.
class StatusItemStartTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/qvd-start-XXXXXX";
        // mkdtemp writes the chosen name over the X's in place, so dir has to be a writable array.
        // root is set only once the directory exists; if this fails, TearDown still runs, with an
        // empty root.
        ASSERT_NE(::mkdtemp(dir), nullptr);
        root = dir;
    }
    void TearDown() override {
        // The error_code overload doesn't throw, so a failed cleanup can't fail a test.
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    // An empty setting or bus adds no variable at all, which is not the same as adding one with an
    // empty value. English is asked for because the tests compare message texts.
    std::vector<std::pair<std::string, std::string>> environment(const std::string& setting,
                                                                 const std::string& bus) {
        std::vector<std::pair<std::string, std::string>> env{
            {"XDG_RUNTIME_DIR", root}, {"HOME", root}, {"LANGUAGE", "en"}};
        if (!setting.empty())
            env.emplace_back("QVD_STATUS_ITEM", setting);
        if (!bus.empty())
            env.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus);
        return env;
    }
    std::string root;
};

TEST_F(StatusItemStartTest, AForcedItemThatCannotStartIsAOneLineErrorAndStatusTwo) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"tray", "QVD_STATUS_ITEM=tray"},          // no session bus
        {"terminal", "QVD_STATUS_ITEM=terminal"},  // standard input is no terminal
        {"sideways", "QVD_STATUS_ITEM must be"},
    };
    for (const auto& [setting, text] : cases) {
        SCOPED_TRACE(setting);
        RunOptions options;
        options.extraEnv = environment(setting, "");
        // An empty bus only leaves the address out of the additions; one inherited from the
        // developer's desktop has to be removed as well, or the "tray" case could find a real bus.
        options.unsetEnv = {"DBUS_SESSION_BUS_ADDRESS"};
        options.timeout = 20s;
        ProcessResult r = runProcess({std::string(QVD_BIN_DIR) + "/quelna-vd"}, options);
        EXPECT_EQ(r.exitCode, 2) << r.err;
        // The last line says why, in one line (a line about the display backend may come
        // before it).
        ASSERT_FALSE(r.err.empty());
        ASSERT_EQ(r.err.back(), '\n');
        const std::string body = r.err.substr(0, r.err.size() - 1);
        // Takes what follows the last newline: "a\nquelna-vd: b" has it at 1, so the text from 2
        // on is kept. With no newline the whole body is the line.
        const std::string last = body.substr(body.rfind('\n') == std::string::npos ? 0 : body.rfind('\n') + 1);
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(last.rfind("quelna-vd: ", 0), 0u) << r.err;
        EXPECT_NE(last.find(text), std::string::npos) << r.err;
    }
}

TEST_F(StatusItemStartTest, WithATrayOnTheBusAndNoTerminalTheTrayItemComes) {
    PrivateSessionBus bus;
    ASSERT_TRUE(bus.running());
    FakeWatcher watcher(bus.address());
    ASSERT_TRUE(pumpUntil([&] { return watcher.ready(); }));
    // The empty setting leaves the variable unset and so covers the default.
    for (const std::string setting : {"", "auto", "tray"}) {
        SCOPED_TRACE(setting);
        SpawnOptions options;
        options.extraEnv = environment(setting, bus.address());
        auto helper = SpawnedProcess::start({std::string(QVD_BIN_DIR) + "/quelna-vd"}, options);
        ASSERT_NE(helper, nullptr);
        // The item's bus name carries the process id, which tells this round's helper from those
        // of the rounds before.
        const std::string name =
            "org.kde.StatusNotifierItem-" + std::to_string(helper->pid()) + "-1";
        EXPECT_TRUE(pumpUntil([&] {
            auto r = watcher.registrations();
            return std::find(r.begin(), r.end(), name) != r.end();
        }));
        // It ends in order on SIGTERM, its item going with it.
        helper->signal(SIGTERM);
        EXPECT_TRUE(helper->waitExit(20s).has_value());
    }
    // Told to show nothing, it registers nothing.
    SpawnOptions options;
    options.extraEnv = environment("none", bus.address());
    const size_t before = watcher.registrations().size();
    auto helper = SpawnedProcess::start({std::string(QVD_BIN_DIR) + "/quelna-vd"}, options);
    ASSERT_NE(helper, nullptr);
    // Nothing signals that a registration will not come, so the test waits out a fixed time and
    // then compares counts.
    platform::drainMainQueue(0.5);
    EXPECT_EQ(watcher.registrations().size(), before);
    // A helper that died at start would register nothing either; this rules that out.
    EXPECT_FALSE(helper->hasExited());
}

// "--uninstall" typed in a terminal asks in that terminal (tmux here), even with a tray and
// a notification server on the bus; nothing goes to the desktop.
TEST_F(StatusItemStartTest, UninstallTypedInATerminalAsksThere) {
    // A socket name of its own gives the test a separate tmux server, so kill-server at the end
    // can't touch the user's sessions.
    const std::string socket = "qvd-start-" + std::to_string(::getpid());
    auto tmux = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"tmux", "-L", socket});
        RunOptions options;
        options.timeout = 10s;
        options.unsetEnv = {"TMUX"};
        return runProcess(args, options);
    };
    if (!tmux({"-V"}).exited())
        GTEST_SKIP() << "tmux is not installed";
    PrivateSessionBus bus;
    ASSERT_TRUE(bus.running());
    FakeWatcher watcher(bus.address());
    FakeNotificationServer notifications(bus.address(), {"actions", "body"});
    // Both fakes must be up before the helper starts, or an empty list of notifications would
    // prove nothing.
    ASSERT_TRUE(pumpUntil([&] { return watcher.ready() && notifications.ready(); }));
    // tmux sets TMUX inside its panes; it is removed so that the helper sees a plain terminal. The
    // single quotes below keep each value one shell word, provided no value contains a single
    // quote.
    std::string command = "env -u TMUX";
    for (const auto& [key, value] : environment("", bus.address()))
        command += " '" + key + "=" + value + "'";
    // Errors go to a file to keep them off the captured screen. The echo makes the exit status
    // visible there, and the sleep keeps the pane open, since the session would end with its
    // command.
    command += " QVD_DISPLAY_BACKEND=sim LC_ALL=C.UTF-8 '" + std::string(QVD_BIN_DIR) +
               "/quelna-vd' --uninstall 2>>'" + root + "/err'; echo \"EXIT=$?\"; sleep 60";
    ASSERT_EQ(tmux({"-u", "new-session", "-d", "-s", "a", "-x", "120", "-y", "40", command})
                  .exitCode,
              0);
    // Polls the pane's text for up to 20 seconds, as the screen changes at the helper's own pace;
    // -J joins wrapped lines so that a long text is still found whole.
    auto screenHas = [&](const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (tmux({"capture-pane", "-p", "-J", "-t", "a"}).out.find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    };
    EXPECT_TRUE(screenHas("Uninstall Quelna Virtual Display?"))
        << tmux({"capture-pane", "-p", "-J", "-t", "a"}).out;
    EXPECT_TRUE(screenHas("Uninstall & Move to Trash"));
    EXPECT_TRUE(notifications.shown().empty());
    // The key is typed literally and no Enter follows, so the digit alone has to answer the
    // question.
    tmux({"send-keys", "-t", "a", "-l", "2"});
    EXPECT_TRUE(screenHas("EXIT=0"));
    EXPECT_TRUE(notifications.shown().empty());
    tmux({"kill-server"});
}

// A second instance's tray item says in its tooltip, under the status, that the port is
// taken; the first one's says nothing more.
TEST_F(StatusItemStartTest, ASecondInstanceSaysSoInItsTooltip) {
    PrivateSessionBus bus;
    ASSERT_TRUE(bus.running());
    FakeWatcher watcher(bus.address());
    ASSERT_TRUE(pumpUntil([&] { return watcher.ready(); }));
    TrayReader reader(bus.address());
    ASSERT_TRUE(reader.connected());
    SpawnOptions options;
    options.extraEnv = environment("tray", bus.address());
    options.extraEnv.emplace_back("QVD_DISPLAY_BACKEND", "sim");
    std::vector<std::unique_ptr<SpawnedProcess>> helpers;
    std::vector<std::string> names;
    // names is captured by reference, so the index works for helpers added later; names and
    // helpers must grow in step.
    auto toolTip = [&](size_t i) {
        return reader.property(names[i], "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                               "ToolTip");
    };
    // The printed tooltip up to its last field, left open for the description: the first helper's
    // ends in "'')", the second's in the notice.
    const std::string ready = "('', [], 'Status: Ready (Waiting or select preset)', ";
    // The second helper starts only after the wait for the first one's tooltip, which settles
    // which of them gets the port.
    for (size_t i = 0; i < 2; ++i) {
        helpers.push_back(SpawnedProcess::start({std::string(QVD_BIN_DIR) + "/quelna-vd"}, options));
        ASSERT_NE(helpers.back(), nullptr);
        names.push_back("org.kde.StatusNotifierItem-" + std::to_string(helpers.back()->pid()) +
                        "-1");
        const std::string expected = ready + (i == 0 ? "'')" : "'Notice: IPC port already bound')");
        EXPECT_TRUE(pumpUntil([&] { return toolTip(i) == expected; })) << toolTip(i);
    }
    // Read again now that the second is up: its arrival must not have changed the first one's
    // tooltip.
    EXPECT_EQ(toolTip(0), ready + "'')");
    for (auto& helper : helpers) {
        helper->signal(SIGTERM);
        EXPECT_TRUE(helper->waitExit(20s).has_value());
    }
}

}  // namespace
