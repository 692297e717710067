#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/linux/TerminalSession.h"

namespace {

using platform::Menu;
using platform::MenuItem;

struct Pipes {
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    Pipes() {
        EXPECT_EQ(::pipe(in), 0);
        EXPECT_EQ(::pipe(out), 0);
    }
    ~Pipes() {
        for (int fd : {in[0], in[1], out[0], out[1]})
            ::close(fd);
    }
};

struct Closed : platform::MenuDelegate {
    int count = 0;
    void menuDidClose(Menu&) override { ++count; }
};

class TerminalSessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        session = platform::TerminalSession::create(pipes.in[0], pipes.out[1], true);
        delegate = std::make_shared<Closed>();
    }
    void TearDown() override {
        session->restore();
        platform::drainMainQueue();
    }

    MenuItem actionItem(std::string title, bool enabled = true, std::string key = {}) {
        MenuItem item;
        item.title = std::move(title);
        item.enabled = enabled;
        item.keyEquivalent = std::move(key);
        item.action = [this](const MenuItem& chosen) { chosen_.push_back(chosen.title); };
        return item;
    }

    // Items 1..count selectable, plus a disabled line and a submenu.
    std::shared_ptr<Menu> menu(int count) {
        auto m = std::make_shared<Menu>();
        MenuItem header;
        header.title = "Header";
        header.enabled = false;
        m->addItem(header);
        m->addItem(MenuItem::separatorItem());
        for (int i = 1; i <= count; ++i)
            m->addItem(actionItem("Item " + std::to_string(i)));
        m->addItem(actionItem("Disabled", false));
        MenuItem parent;
        parent.title = "Position";
        parent.submenu = std::make_shared<Menu>();
        parent.submenu->addItem(actionItem("Below"));
        parent.submenu->addItem(actionItem("Above"));
        m->addItem(parent);
        m->addItem(actionItem("Quit", true, "q"));
        m->setDelegate(delegate);
        return m;
    }

    Pipes pipes;
    std::shared_ptr<platform::TerminalSession> session;
    std::shared_ptr<Closed> delegate;
    std::vector<std::string> chosen_;
};

TEST_F(TerminalSessionTest, NumbersChooseEnabledItemsOnly) {
    session->openMenu(menu(3));
    const std::string screen = session->screen();
    EXPECT_NE(screen.find("  1    Item 1"), std::string::npos) << screen;
    EXPECT_NE(screen.find("  4    Position ▸"), std::string::npos) << screen;
    EXPECT_NE(screen.find("  5    Quit   (q)"), std::string::npos) << screen;
    session->feed("2");
    EXPECT_EQ(chosen_, std::vector<std::string>{"Item 2"});
    EXPECT_FALSE(session->isMenuOpen());
    EXPECT_EQ(delegate->count, 1);
}

TEST_F(TerminalSessionTest, AmbiguousNumberWaitsForEnter) {
    session->openMenu(menu(9));  // 11 selectable items
    session->feed("1");
    EXPECT_TRUE(chosen_.empty());
    session->feed("\r");
    EXPECT_EQ(chosen_, std::vector<std::string>{"Item 1"});
    session->openMenu(menu(9));
    session->feed("11");  // Quit, chosen as soon as no longer number can follow
    EXPECT_EQ(chosen_.back(), "Quit");
    session->openMenu(menu(9));
    session->feed("7");
    EXPECT_EQ(chosen_.back(), "Item 7");
    session->openMenu(menu(9));
    session->feed("0");   // no such item: ignored
    session->feed("12");  // nor this one
    EXPECT_TRUE(session->isMenuOpen());
    EXPECT_EQ(chosen_.size(), 3u);
}

TEST_F(TerminalSessionTest, SubmenuExpandsAndEscapeCollapsesThenCloses) {
    session->openMenu(menu(2));
    session->feed("3");
    EXPECT_TRUE(session->isMenuOpen());
    EXPECT_NE(session->screen().find("  2    Above"), std::string::npos);
    session->feed("\x1b");
    EXPECT_TRUE(session->isMenuOpen());
    session->feed("3");
    session->feed("2");
    EXPECT_EQ(chosen_, std::vector<std::string>{"Above"});
    session->openMenu(menu(2));
    session->feed("\x1b[A");  // an arrow key is no Esc
    EXPECT_TRUE(session->isMenuOpen());
    session->feed("\x1b");
    EXPECT_FALSE(session->isMenuOpen());
    EXPECT_EQ(delegate->count, 2);
    EXPECT_EQ(chosen_.size(), 1u);
}

TEST_F(TerminalSessionTest, KeyEquivalentChoosesItsItem) {
    session->openMenu(menu(2));
    session->feed("x");
    EXPECT_TRUE(session->isMenuOpen());
    session->feed("q");
    EXPECT_EQ(chosen_, std::vector<std::string>{"Quit"});
}

TEST_F(TerminalSessionTest, StatusLineOpensWithEnter) {
    int clicks = 0;
    session->showStatusLine();
    session->setStatusImage(platform::SymbolImage{"display.2", "Q", true});
    session->setStatusToolTip("Active: 1400×1000 HiDPI (Standalone)");
    session->setStatusAction([&] { ++clicks; });
    EXPECT_NE(session->screen().find("[display.2] Active: 1400×1000 HiDPI (Standalone)"),
              std::string::npos);
    session->feed("x\r");
    EXPECT_EQ(clicks, 1);
}

TEST_F(TerminalSessionTest, AlertAnswersByNumberOrEscape) {
    platform::Alert alert;
    alert.messageText = "Title";
    alert.informativeText = "Text";
    alert.addButtonWithTitle("Go").hasDestructiveAction = true;
    alert.addButtonWithTitle("Cancel");
    ASSERT_EQ(::write(pipes.in[1], "1", 1), 1);
    EXPECT_EQ(session->runModal(alert, nullptr), 1000);
    ASSERT_EQ(::write(pipes.in[1], "\x1b", 1), 1);
    EXPECT_EQ(session->runModal(alert, nullptr), 1001);
    ASSERT_EQ(::write(pipes.in[1], "\r9", 2), 2);  // no default button; 9 is none
    EXPECT_EQ(session->runModal(alert, [] { return true; }), 1001);
    int polls = 0;
    EXPECT_EQ(session->runModal(alert, [&] { return ++polls > 3; }), 1001);  // aborted
}

TEST(TerminalSessionHeadlessTest, WithoutTerminalTheLastButtonAnswers) {
    auto session = platform::TerminalSession::create(-1, -1, false);
    platform::Alert alert;
    alert.addButtonWithTitle("Uninstall");
    alert.addButtonWithTitle("Cancel");
    EXPECT_EQ(session->runModal(alert, nullptr), 1001);
    session->openMenu(std::make_shared<Menu>());
    EXPECT_FALSE(session->isMenuOpen());
}

}  // namespace
