/*
 * Exercises menus, the status line and alerts of a terminal session over pipes, with timers the
 * test fires by hand, so most cases need neither a terminal nor real waiting. Menu tests pass
 * bytes straight in through feed(), while alert tests write to the input pipe first, because
 * runModal reads from there. A lone Esc byte may be the start of an arrow key, so it takes effect
 * only after timers.elapse() or a byte that cannot continue it. Chosen titles collect in chosen_
 * and closings in the delegate's count. A pseudo-terminal serves the mode test.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/linux/TerminalMode.h"
#include "platform/linux/TerminalSession.h"

#include <pty.h>
#include <termios.h>

namespace {

using platform::Menu;
using platform::MenuItem;

// Stands in for the terminal: the session gets in[0] and out[1]. Nothing reads out[0], so what is
// written there has to fit in the pipe's buffer; the tests look at screen() instead.
struct Pipes {
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    // A fatal assertion cannot be used in a constructor, hence EXPECT.
    Pipes() {
        EXPECT_EQ(::pipe(in), 0);
        EXPECT_EQ(::pipe(out), 0);
    }
    ~Pipes() {
        for (int fd : {in[0], in[1], out[0], out[1]})
            ::close(fd);
    }
};

// One-shot timers that fire only when the test says so.
struct ManualTimers {
    struct Pending final : platform::Timer {
        double seconds = 0;
        std::function<void()> fire;
        // Cleared both by invalidate() and when elapse() fires the timer, so it means "still
        // waiting".
        bool valid = true;
        void invalidate() override { valid = false; }
        bool isValid() const override { return valid; }
    };
    std::vector<std::shared_ptr<Pending>> started;

    platform::TerminalSession::TimerFactory factory() {
        // Captures this, so the ManualTimers object must stay in place for as long as a session
        // may start timers.
        return [this](double seconds, std::function<void()> fire) {
            auto timer = std::make_shared<Pending>();
            timer->seconds = seconds;
            timer->fire = std::move(fire);
            // Timers remain in the list after they fired or were cancelled, so a test can still
            // look at their delay and state.
            started.push_back(timer);
            return timer;
        };
    }
    size_t armed() const {
        size_t n = 0;
        for (const auto& t : started)
            n += t->valid ? 1u : 0u;
        return n;
    }
    // Fires every timer still armed, as if its time had passed.
    void elapse() {
        // Firing may start another timer and so reallocate the list; hence the index, the size
        // read anew each round and the copied pointer. A timer started that way is fired in the
        // same pass.
        for (size_t i = 0; i < started.size(); ++i) {
            auto t = started[i];
            if (t->valid) {
                // Cleared before the callback runs, so that the callback already sees the timer as
                // spent and a nested elapse() cannot fire it twice.
                t->valid = false;
                t->fire();
            }
        }
    }
};

struct Closed : platform::MenuDelegate {
    int count = 0;
    void menuDidClose(Menu&) override { ++count; }
};

class TerminalSessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        session =
            platform::TerminalSession::create(pipes.in[0], pipes.out[1], true, timers.factory());
        // One delegate serves all menus of a test, so its count adds up over them.
        delegate = std::make_shared<Closed>();
    }
    void TearDown() override {
        // The session is restored before the main queue is drained, so callbacks still queued run
        // while the fixture's members exist.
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
        // Numbers run over the enabled lines: with count 3, Items are 1 to 3, Position is 4 and
        // Quit is 5.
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

    // Members are destroyed in reverse order, so the fixture lets go of the session before the
    // timers it calls and the pipes it uses.
    Pipes pipes;
    ManualTimers timers;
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
    // With five numbers no second digit can follow, so "2" chooses without Enter.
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
    // No number up to 11 starts with 7, so this one does not wait either.
    session->feed("7");
    EXPECT_EQ(chosen_.back(), "Item 7");
    session->openMenu(menu(9));
    session->feed("0");   // no such item: ignored
    session->feed("12");  // nor this one
    EXPECT_TRUE(session->isMenuOpen());
    // Still the three choices from above: neither "0" nor "12" added one.
    EXPECT_EQ(chosen_.size(), 3u);
}

TEST_F(TerminalSessionTest, SubmenuExpandsAndEscapeCollapsesThenCloses) {
    session->openMenu(menu(2));
    session->feed("3");
    EXPECT_TRUE(session->isMenuOpen());
    EXPECT_NE(session->screen().find("  2    Above"), std::string::npos);
    session->feed("\x1b");
    timers.elapse();
    EXPECT_TRUE(session->isMenuOpen());
    // Expanding with "3" works again only because Esc went back to the top level; the submenu has
    // just two lines.
    session->feed("3");
    session->feed("2");
    EXPECT_EQ(chosen_, std::vector<std::string>{"Above"});
    session->openMenu(menu(2));
    session->feed("\x1b[A");  // an arrow key is no Esc
    EXPECT_TRUE(session->isMenuOpen());
    session->feed("\x1b");
    timers.elapse();
    EXPECT_FALSE(session->isMenuOpen());
    // One closing from choosing Above and one from Esc in the second menu.
    EXPECT_EQ(delegate->count, 2);
    EXPECT_EQ(chosen_.size(), 1u);
}

TEST_F(TerminalSessionTest, ArrowKeySplitOverReadsKeepsTheMenuOpen) {
    // "[A" completes an arrow key, while "[" and "O" leave a sequence unfinished.
    for (const char* second : {"[A", "[", "O"}) {
        SCOPED_TRACE(second);
        session->openMenu(menu(2));
        session->feed("3");  // into the submenu, where a stray Esc would show
        session->feed("\x1b");
        EXPECT_EQ(timers.armed(), 1u);
        session->feed(second);
        EXPECT_TRUE(session->isMenuOpen());
        EXPECT_NE(session->screen().find("  2    Above"), std::string::npos);
        // A timer may still be armed after an unfinished sequence; its end must not count as an
        // Esc, which would have collapsed the submenu.
        if (timers.armed() > 0) {
            timers.elapse();  // an unfinished sequence that never ends is dropped
            EXPECT_NE(session->screen().find("  2    Above"), std::string::npos);
        }
        EXPECT_EQ(timers.armed(), 0u);
        // The first Esc collapses the submenu and the second closes the menu, giving one closing
        // per round and three in all.
        session->feed("\x1b");
        timers.elapse();
        session->feed("\x1b");
        timers.elapse();
        EXPECT_FALSE(session->isMenuOpen());
    }
    EXPECT_EQ(delegate->count, 3);
    EXPECT_TRUE(chosen_.empty());
}

TEST_F(TerminalSessionTest, LoneEscapeCountsWhenTheNextReadCannotContinueIt) {
    session->openMenu(menu(2));
    session->feed("\x1b");
    EXPECT_TRUE(session->isMenuOpen());  // still waiting for the rest
    // Fatal, because the next line reads the first entry.
    ASSERT_EQ(timers.started.size(), 1u);
    EXPECT_EQ(timers.started[0]->seconds, platform::TerminalSession::loneEscapeDelay);
    session->feed("2");  // no sequence goes on with "2": Esc, then 2 with the menu closed
    EXPECT_FALSE(session->isMenuOpen());
    EXPECT_TRUE(chosen_.empty());
    EXPECT_EQ(timers.armed(), 0u);
    EXPECT_EQ(delegate->count, 1);
    // A timer that fires late, after the session went, does nothing.
    session->openMenu(menu(2));
    session->feed("\x1b");
    auto late = timers.started.back();
    // TearDown calls restore() once more, so it has to bear being called twice.
    session->restore();
    EXPECT_FALSE(late->valid);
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
    // The "x" must have no effect; the single click comes from Enter.
    session->feed("x\r");
    EXPECT_EQ(clicks, 1);
}

TEST_F(TerminalSessionTest, AlertAnswersByNumberOrEscape) {
    platform::Alert alert;
    alert.messageText = "Title";
    alert.informativeText = "Text";
    // The returned reference is to the button held by the alert, so the flag can be set in place.
    alert.addButtonWithTitle("Go").hasDestructiveAction = true;
    alert.addButtonWithTitle("Cancel");
    // The byte has to be in the pipe before runModal starts, as the call returns only with an
    // answer. Answers are 1000 plus the button's position, so "1" gives 1000 and Cancel 1001.
    ASSERT_EQ(::write(pipes.in[1], "1", 1), 1);
    EXPECT_EQ(session->runModal(alert, nullptr), 1000);
    ASSERT_EQ(::write(pipes.in[1], "\x1b", 1), 1);
    // Esc alone answers once nothing more came within its wait.
    EXPECT_EQ(session->runModal(alert,
                                [&] {
                                    // The callback runs while the alert waits, which gives the
                                    // test a chance to fire the Esc timer; false means keep
                                    // waiting.
                                    timers.elapse();
                                    return false;
                                }),
              1001);
    ASSERT_EQ(::write(pipes.in[1], "\r9", 2), 2);  // no default button; 9 is none
    EXPECT_EQ(session->runModal(alert, [] { return true; }), 1001);
    int polls = 0;
    // The callback returns false three times and true on the fourth call, which ends the alert
    // with its last button.
    EXPECT_EQ(session->runModal(alert, [&] { return ++polls > 3; }), 1001);  // aborted
}

// On a real terminal the mode switches keys to one by one without echo, and puts back
// exactly what was there.
TEST(TerminalModeTest, SwitchesAndRestoresTheSettings) {
    // The mode is applied to the slave end, and the master end receives what a terminal would be
    // sent.
    int master = -1;
    int slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios before{};
    ASSERT_EQ(::tcgetattr(slave, &before), 0);
    // Line mode must be on at the start, or switching it off would prove nothing.
    ASSERT_TRUE(before.c_lflag & ICANON);
    {
        // The inner scope ends the mode's lifetime, so its destructor has put the settings back
        // before they are read again.
        platform::TerminalMode mode(slave, slave);
        EXPECT_TRUE(mode.changedSettings());
        termios during{};
        ASSERT_EQ(::tcgetattr(slave, &during), 0);
        EXPECT_FALSE(during.c_lflag & ICANON);
        EXPECT_FALSE(during.c_lflag & ECHO);
        EXPECT_TRUE(during.c_lflag & ISIG);  // Ctrl-C still ends the helper in order
        // A read returns as soon as one byte is there.
        EXPECT_EQ(during.c_cc[VMIN], 1);
    }
    termios after{};
    ASSERT_EQ(::tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
    char out[64] = {};
    const ssize_t n = ::read(master, out, sizeof out - 1);
    ASSERT_GT(n, 0);
    // Position 0 means the output starts with this sequence; merely containing it is not enough.
    EXPECT_EQ(std::string(out, static_cast<size_t>(n)).find("\x1b[?25l"),
              0u);  // cursor hidden first
    ::close(slave);
    ::close(master);

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        // A pipe has no terminal settings, so there is nothing to change or put back.
        platform::TerminalMode onAPipe(fds[0], fds[1]);
        EXPECT_FALSE(onAPipe.changedSettings());
    }
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST_F(TerminalSessionTest, LoneEscapeWaitRunsOnTheMainQueueByDefault) {
    // Created without a timer factory, so the default one is used. With no callback given, the
    // answer can come only if runModal lets the main queue's timer run while it waits.
    auto real = platform::TerminalSession::create(pipes.in[0], pipes.out[1], true);
    platform::Alert alert;
    alert.addButtonWithTitle("Go");
    alert.addButtonWithTitle("Cancel");
    ASSERT_EQ(::write(pipes.in[1], "\x1b", 1), 1);
    EXPECT_EQ(real->runModal(alert, nullptr), 1001);
    // TearDown restores just the fixture's own session, so this one is restored here.
    real->restore();
}

TEST(TerminalSessionHeadlessTest, WithoutTerminalTheLastButtonAnswers) {
    auto session = platform::TerminalSession::create(-1, -1, false);
    platform::Alert alert;
    alert.addButtonWithTitle("Uninstall");
    alert.addButtonWithTitle("Cancel");
    // With no input to read, the call must return at once with the second of two buttons, 1000 +
    // 1, which here is the harmless Cancel.
    EXPECT_EQ(session->runModal(alert, nullptr), 1001);
    session->openMenu(std::make_shared<Menu>());
    EXPECT_FALSE(session->isMenuOpen());
}

}  // namespace
