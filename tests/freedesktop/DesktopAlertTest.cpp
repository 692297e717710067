// Alerts as desktop notifications, against a private bus and a notification server written
// here: the chosen action answers, a close or an expiry or no server answers Cancel.

#include <gtest/gtest.h>

#include <thread>

#include "main/UninstallTexts.h"
#include "platform/freedesktop/FreedesktopAlertPanel.h"
#include "support/PrivateSessionBus.h"
#include "support/TrayTestHost.h"

namespace {

using namespace testsupport;

// Runs an alert panel against a notification server on a private session bus and checks which
// button code the modal call returns. A test that expects an answer starts the server, arms a
// second thread that waits for the next notification, then calls runModal, which blocks the test's
// own thread; so arming has to come first. Codes follow the order in which buttons were added,
// 1000 and then 1001, and with the two-button alerts here 1001 is Cancel. An atomic flag, read
// through the panel's callback, ends a wait that nothing answers.
platform::Alert confirmationEn() {
    platform::Alert alert;
    alert.alertStyle = platform::AlertStyle::warning;
    alert.messageText = "Uninstall Quelna Virtual Display?";
    alert.informativeText =
        "This will disable any active virtual display, unregister Launch at Login, clear this "
        "component's preferences and caches, and move the app to the Trash. The main Quelna app "
        "and its Mirror / Single Window modes are not affected.";
    alert.addButtonWithTitle("Uninstall & Move to Trash").hasDestructiveAction = true;
    alert.addButtonWithTitle("Cancel");
    return alert;
}

class DesktopAlertTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(privateBus.running());
        bus = platform::SessionBus::start(privateBus.address(), 0.1);
        // The panel is built once the first connection attempt is over, so no test depends on how
        // fast the bus connects.
        ASSERT_TRUE(bus->waitForFirstAttempt(10.0));
        panel = std::make_unique<platform::FreedesktopAlertPanel>(bus, "quelna-vd",
                                                                  [this] { return abort.load(); });
    }
    void TearDown() override {
        // A test left early by a failed assertion may not have joined its thread. Joining comes
        // first because the thread uses server and abort, and destroying a joinable std::thread
        // ends the program.
        if (answerer.joinable())
            answerer.join();
        panel.reset();
        server.reset();
        bus->stop();
        platform::drainMainQueue();
    }
    void startServer(std::vector<std::string> capabilities) {
        server = std::make_unique<FakeNotificationServer>(privateBus.address(),
                                                          std::move(capabilities));
        ASSERT_TRUE(pumpUntil([&] { return server->ready(); }));
    }
    // Once the next notification is up, `answer` runs on a thread of its own with its id.
    // Nothing shown within the bound: the wait is aborted, so a failing test cannot hang.
    void whenShown(std::function<void(uint32_t)> answer) {
        // Counted before the thread starts, so the notification of the coming runModal is new
        // however late the thread gets to run. With one already shown, the thread waits for a
        // second.
        const size_t before = server->shown().size();
        answerer = std::thread([this, before, answer = std::move(answer)] {
            // 2000 rounds of 5 ms bound the wait at about ten seconds.
            for (int i = 0; i < 2000; ++i) {
                auto shown = server->shown();
                if (shown.size() > before) {
                    answer(shown.back().id);
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            // Nothing sets the flag back, so it holds for the rest of the test.
            abort = true;
        });
    }

    PrivateSessionBus privateBus;
    std::shared_ptr<platform::SessionBus> bus;
    std::unique_ptr<platform::FreedesktopAlertPanel> panel;
    std::unique_ptr<FakeNotificationServer> server;
    std::thread answerer;
    std::atomic<bool> abort{false};
};

struct AnswerCase {
    const char* name;
    std::function<void(FakeNotificationServer&, uint32_t)> answer;
    long expected;
};

TEST_F(DesktopAlertTest, TheAnswerIsTheChosenActionElseCancel) {
    // A close gives 1001 whatever its reason number. The last two cases first send an action that
    // is not an answer, and the close after it ends the wait.
    const std::vector<AnswerCase> cases{
        {"first action", [](auto& s, uint32_t id) { s.invoke(id, "1000"); }, 1000},
        {"second action", [](auto& s, uint32_t id) { s.invoke(id, "1001"); }, 1001},
        {"dismissed", [](auto& s, uint32_t id) { s.close(id, 2); }, 1001},
        {"expired", [](auto& s, uint32_t id) { s.close(id, 1); }, 1001},
        {"closed by the server", [](auto& s, uint32_t id) { s.close(id, 3); }, 1001},
        {"another notification's action, then closed",
         [](auto& s, uint32_t id) {
             // A panel that matched the action key without comparing ids would return 1000 here.
             s.invoke(id + 100, "1000");
             s.close(id, 2);
         },
         1001},
        {"an unknown action, then closed",
         [](auto& s, uint32_t id) {
             s.invoke(id, "default");
             s.close(id, 2);
         },
         1001},
    };
    startServer({"actions", "body"});
    size_t count = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        whenShown([this, answer = c.answer](uint32_t id) { answer(*server, id); });
        EXPECT_EQ(panel->runModal(confirmationEn()), c.expected);
        // The thread has to be joined before the next round assigns a new one, since assigning
        // over a joinable std::thread ends the program. It may also still be using the server that
        // is replaced below.
        answerer.join();
        auto shown = server->shown();
        ASSERT_EQ(shown.size(), ++count);
        EXPECT_EQ(shown.back().summary, "Uninstall Quelna Virtual Display?");
        // The text is expected unescaped because neither server in this test announces
        // body-markup.
        EXPECT_EQ(shown.back().body, confirmationEn().informativeText);
        // Actions are a flat list of key and label pairs, so two buttons make four strings. The
        // key is the code runModal returns.
        EXPECT_EQ(shown.back().actions, (std::vector<std::string>{
                                            "1000", "Uninstall & Move to Trash", "1001", "Cancel"}));
        // It waits for an answer instead of timing out.
        EXPECT_EQ(shown.back().timeout, 0);
        // Only the server's notifications count, so the next case starts afresh.
        server = std::make_unique<FakeNotificationServer>(privateBus.address(),
                                                          std::vector<std::string>{"actions"});
        ASSERT_TRUE(pumpUntil([&] { return server->ready(); }));
        count = 0;
    }
}

// No answering thread is armed here: in all three situations runModal has to return by itself.
TEST_F(DesktopAlertTest, WithoutAServerOrWithoutActionsTheAnswerIsCancel) {
    // No server on the bus.
    EXPECT_EQ(panel->runModal(confirmationEn()), 1001);
    // A server that cannot show buttons: shown for reading, answered Cancel.
    startServer({"body"});
    EXPECT_EQ(panel->runModal(confirmationEn()), 1001);
    // It is not waited for, and stays up to be read.
    ASSERT_TRUE(pumpUntil([&] { return server->shown().size() == 1; }));
    EXPECT_TRUE(server->shown()[0].actions.empty());
    // Gives a late close request time to arrive; checked at once, the list could be empty merely
    // because the request was still on its way.
    platform::drainMainQueue(0.2);
    EXPECT_TRUE(server->closedByClient().empty());
    // No bus at all.
    platform::FreedesktopAlertPanel unconnected(nullptr, "quelna-vd", nullptr);
    EXPECT_EQ(unconnected.runModal(confirmationEn()), 1001);
}

TEST_F(DesktopAlertTest, ChineseTextsAndMarkupReachTheServerAsTheyRead) {
    startServer({"actions", "body", "body-markup"});
    const platform::Alert zh = UninstallTexts::confirmation(UILanguage::chinese);
    whenShown([this](uint32_t id) { server->invoke(id, "1001"); });
    EXPECT_EQ(panel->runModal(zh), 1001);
    answerer.join();
    auto shown = server->shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].summary, "卸载奎纳虚拟显示器？");
    EXPECT_EQ(shown[0].body,
              "将关闭虚拟屏幕、取消“登录时自动启动”、清理本组件的偏好与缓存，并尝试将应用程序移入"
              "废纸篓（不影响主程序「奎纳互联」及其镜像/单窗口投送功能）。");
    // The keys stay the same in either language; the labels alone are translated.
    EXPECT_EQ(shown[0].actions,
              (std::vector<std::string>{"1000", "卸载并移入废纸篓", "1001", "取消"}));

    // A server that reads markup gets the text escaped, so it shows what we wrote.
    platform::Alert notice;
    notice.alertStyle = platform::AlertStyle::informational;
    notice.messageText = "Settings & Login Item Cleared";
    notice.informativeText = "(/opt/a<b>&c)";
    notice.addButtonWithTitle("Quit");
    whenShown([this](uint32_t id) { server->invoke(id, "1000"); });
    // The single button waits for its answer too.
    EXPECT_EQ(panel->runModal(notice), 1000);
    answerer.join();
    // The ampersand must not be escaped after the angle brackets: "<b>" would first become
    // "&lt;b&gt;" and then "&amp;lt;b&amp;gt;".
    EXPECT_EQ(server->shown().back().body, "(/opt/a&lt;b&gt;&amp;c)");
    // The summary keeps its bare ampersand, as escaping applies to the body.
    EXPECT_EQ(server->shown().back().summary, "Settings & Login Item Cleared");
}

TEST_F(DesktopAlertTest, TheBusGoingAwayOrTheAppEndingAnswersCancel) {
    startServer({"actions"});
    whenShown([this](uint32_t) { privateBus.stop(); });
    EXPECT_EQ(panel->runModal(confirmationEn()), 1001);
    answerer.join();

    ASSERT_TRUE(privateBus.restart());
    // The same bus object has to reconnect by itself, and the panel built on it in SetUp is used
    // again.
    ASSERT_TRUE(pumpUntil([&] { return bus->isConnected(); }));
    // A new server starts with empty lists, so the single close counted at the end belongs to the
    // second alert.
    startServer({"actions"});
    whenShown([this](uint32_t) { abort = true; });
    EXPECT_EQ(panel->runModal(confirmationEn()), 1001);
    answerer.join();
    // The unanswered notification is taken down.
    EXPECT_TRUE(pumpUntil([&] { return server->closedByClient().size() == 1; }));
}

TEST_F(DesktopAlertTest, MainQueueWorkRunsWhileTheAlertWaits) {
    startServer({"actions"});
    std::atomic<bool> ran{false};
    whenShown([&](uint32_t id) {
        // The action is sent after this queued work has run, so a result of 1000 shows that
        // runModal keeps serving the main queue while it blocks.
        platform::DispatchQueue::main()->async([&] { ran = true; });
        while (!ran)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        server->invoke(id, "1000");
    });
    EXPECT_EQ(panel->runModal(confirmationEn()), 1000);
    EXPECT_TRUE(ran);
}

}  // namespace
