/*
 * Runs a terminal session against pipes and hand-driven timers, so that menus, alerts and the wait
 * after a lone Esc can be tested without a real terminal or real delays. Menu tests pass bytes
 * straight to feed() and read the result from screen(), the recorded choices and the delegate's
 * count of closings. Alert tests write to the input pipe first, because runModal() reads its keys
 * from there. TerminalMode is tested apart, on a pseudo-terminal, since a pipe has no settings to
 * change.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include "platform/linux/terminal/TerminalMode.h"
#include "platform/linux/terminal/TerminalSession.h"
#include "support/SampleMenu.h"

#include <pty.h>
#include <termios.h>

namespace {

using platform::Menu;
using platform::MenuItem;

// The session gets in[0] and out[1]; a test types by writing to in[1].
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

// One-shot timers that fire only when the test says so.
struct ManualTimers {
    // invalidate() only clears a flag and the callback stays in place, so a test can still look at
    // a timer after it was cancelled.
    struct Pending final : platform::Timer {
        double seconds = 0;
        std::function<void()> fire;
        bool valid = true;
        void invalidate() override { valid = false; }
        bool isValid() const override { return valid; }
    };
    // Timers are not removed when they fire or are cancelled: the size counts those ever started,
    // armed() those still waiting.
    std::vector<std::shared_ptr<Pending>> started;

    platform::TerminalSession::TimerFactory factory() {
        // The returned function keeps a pointer to this object, which must therefore outlive the
        // session that calls it.
        return [this](double seconds, std::function<void()> fire) {
            auto timer = std::make_shared<Pending>();
            timer->seconds = seconds;
            timer->fire = std::move(fire);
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
        // fire() may start another timer and so make the vector grow. Counting by index and
        // holding a copy of the pointer keep the loop valid; a timer started this way is fired in
        // the same pass.
        for (size_t i = 0; i < started.size(); ++i) {
            auto t = started[i];
            if (t->valid) {
                // Cleared before the call, so the callback already sees its timer as spent and it
                // cannot fire twice.
                t->valid = false;
                t->fire();
            }
        }
    }
};

// Counts closings, so a test can tell one close from a close reported twice.
struct Closed : platform::MenuDelegate {
    int count = 0;
    void menuDidClose(Menu&) override { ++count; }
};

class TerminalSessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        session =
            platform::TerminalSession::create(pipes.in[0], pipes.out[1], true, timers.factory());
        delegate = std::make_shared<Closed>();
    }
    void TearDown() override {
        // The session is restored first and the main queue drained after it, while the members
        // that item actions write to still exist.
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

    // The shared sample menu; a chosen item is recorded by its title.
    std::shared_ptr<Menu> menu(int count) {
        auto m = testsupport::sampleMenu(
            count, [this](const MenuItem& chosen) { chosen_.push_back(chosen.title); });
        m->setDelegate(delegate);
        return m;
    }

    // Members are destroyed in reverse order, so the pipes and timers declared before the session
    // outlast the fixture's hold on it.
    Pipes pipes;
    ManualTimers timers;
    std::shared_ptr<platform::TerminalSession> session;
    std::shared_ptr<Closed> delegate;
    std::vector<std::string> chosen_;
};

// With 3 plain items Disabled gets 4, Position 5 and Quit 6. The disabled line starts with the dim
// code \x1b[2m but still shows its 4, and pressing it leaves the menu open.
TEST_F(TerminalSessionTest, EveryItemKeepsItsKeyDisabledOnesDimmed) {
    session->openMenu(menu(3));
    const std::string screen = session->screen();
    EXPECT_NE(screen.find("  1    Item 1"), std::string::npos) << screen;
    EXPECT_NE(screen.find("\x1b[2m   4    Disabled"), std::string::npos) << screen;
    EXPECT_NE(screen.find("  5    Position ▸"), std::string::npos) << screen;
    EXPECT_NE(screen.find("  6    Quit   (q)"), std::string::npos) << screen;
    session->feed("4");  // disabled: nothing
    EXPECT_TRUE(session->isMenuOpen());
    session->feed("2");
    // The action has run by the time feed() returns, so the choice can be checked without draining
    // a queue.
    EXPECT_EQ(chosen_, std::vector<std::string>{"Item 2"});
    EXPECT_FALSE(session->isMenuOpen());
    EXPECT_EQ(delegate->count, 1);
}

TEST_F(TerminalSessionTest, TenOrMoreItemsNeverWaitForASecondKey) {
    session->openMenu(menu(9));  // 12 items: 1-9, 0, a, b
    // "1" chooses at once, although the menu has more than nine items: keys are single characters,
    // so there is no "10" or "12" to wait for.
    session->feed("1");
    EXPECT_EQ(chosen_, std::vector<std::string>{"Item 1"});
    session->openMenu(menu(9));
    EXPECT_NE(session->screen().find("  b    Quit   (q)"), std::string::npos);
    session->feed("b");
    EXPECT_EQ(chosen_.back(), "Quit");
    session->openMenu(menu(9));
    session->feed("0");  // the disabled line
    session->feed("z");  // no such key
    EXPECT_TRUE(session->isMenuOpen());
    // Still the two earlier choices: neither the disabled item nor the unknown key added one.
    EXPECT_EQ(chosen_.size(), 2u);
}

TEST_F(TerminalSessionTest, LongLinesWrapAtWordsWithTheirIndent) {
    session->setScreenSize(40, 50);
    platform::Alert alert;
    alert.messageText = "Title";
    alert.informativeText = "The app is running from a read-only disk image or protected path";
    alert.addButtonWithTitle("OK");
    using platform::TerminalRenderer;
    const std::string screen =
        TerminalRenderer::screen({}, nullptr, &alert, TerminalRenderer::Layout{40, 50, 0, false});
    // The indent and the text up to "read-only" fill 36 columns; " disk" would make 41, one more
    // than the 40 allowed, so the line breaks there and the next one gets the same indent.
    EXPECT_NE(screen.find("\r\n The app is running from a read-only\r\n disk image or"),
              std::string::npos)
        << screen;
    // Width is counted in columns, not characters or bytes: each of these characters takes two, so
    // five of them fill the 10.
    EXPECT_EQ(TerminalRenderer::wrap("已停止虚拟显示器并清理本组件。", 10),
              (std::vector<std::string>{"已停止虚拟", "显示器并清", "理本组件。"}));
    // "one two" fits in exactly 7 columns, and both spaces at the break are dropped instead of
    // indenting the next line.
    EXPECT_EQ(TerminalRenderer::wrap("one two  three", 7),
              (std::vector<std::string>{"one two", "three"}));
    // A word longer than the width is cut into pieces of 4, 4 and 2.
    EXPECT_EQ(TerminalRenderer::wrap("abcdefghij", 4),
              (std::vector<std::string>{"abcd", "efgh", "ij"}));
    EXPECT_EQ(TerminalRenderer::wrap("a\n\nb", 4), (std::vector<std::string>{"a", "", "b"}));
}

TEST_F(TerminalSessionTest, ATallMenuKeepsTheStatusLineAndScrolls) {
    session->showStatusLine();
    session->setStatusToolTip("Status: Ready");
    session->setScreenSize(60, 8);
    session->openMenu(menu(9));
    auto lines = [&] {
        std::string s = session->screen();
        // Takes off the leading codes that move the cursor home and clear the screen, so that the
        // text starts with the first visible line.
        s.erase(0, std::string("\x1b[H\x1b[2J").size());
        // Lines are counted as breaks plus one, since the last line has no break after it. A count
        // above the height of 8 would make a terminal scroll the status line away.
        size_t n = 1;
        for (size_t i = 0; i + 1 < s.size(); ++i)
            n += s.compare(i, 2, "\r\n") == 0 ? 1u : 0u;
        return std::make_pair(s, n);
    };
    auto [first, count] = lines();
    EXPECT_TRUE(first.starts_with(" [] Status: Ready")) << first;
    EXPECT_EQ(count, 8u);
    EXPECT_NE(first.find("↑↓"), std::string::npos) << first;
    EXPECT_EQ(first.find("Quit"), std::string::npos);
    // 20 presses are more than the menu has lines, so this also shows that scrolling stops at the
    // end with Quit in view.
    for (int i = 0; i < 20; ++i)
        session->feed("\x1b[B");
    auto [scrolled, count2] = lines();
    EXPECT_TRUE(scrolled.starts_with(" [] Status: Ready"));
    EXPECT_EQ(count2, 8u);
    EXPECT_NE(scrolled.find("Quit"), std::string::npos) << scrolled;
    session->feed("5");  // keys work whatever is in view
    EXPECT_EQ(chosen_, std::vector<std::string>{"Item 5"});
}

TEST_F(TerminalSessionTest, OwnTextsFollowTheLanguage) {
    struct Languages final : platform::Locale {
        std::vector<std::string> list;
        std::vector<std::string> preferredLanguages() override { return list; }
    };
    // The test keeps its own hold on the locale and changes the list under the session. screen()
    // must ask for the languages each time, as setLocale() is not called again.
    auto locale = std::make_shared<Languages>();
    session->setLocale(locale);
    session->showStatusLine();
    session->setStatusAction([] {});
    EXPECT_NE(session->screen().find("Enter：打开菜单 · Ctrl-C：退出"), std::string::npos);
    locale->list = {"en-US"};
    EXPECT_NE(session->screen().find("Enter: open the menu · Ctrl-C: quit"), std::string::npos);
    session->openMenu(menu(2));
    EXPECT_NE(session->screen().find("Press an item's key · Esc: close"), std::string::npos);
    locale->list = {"zh-CN"};
    EXPECT_NE(session->screen().find("按条目前的键选择 · Esc：关闭"), std::string::npos);
    // 4 is Position when the menu has 2 plain items. Inside the submenu Esc goes back instead of
    // closing, and the hint changes with it.
    session->feed("4");
    EXPECT_NE(session->screen().find("按条目前的键选择 · Esc：返回"), std::string::npos);
    EXPECT_EQ(session->screen().find("Item 1"), std::string::npos) << "the rest folds away";
}

TEST_F(TerminalSessionTest, ASubmenuWithNothingToChooseSaysSo) {
    auto m = std::make_shared<Menu>();
    MenuItem parent;
    parent.title = "Position";
    parent.submenu = std::make_shared<Menu>();
    // The submenu's only item is disabled, so the hint says that nothing can be chosen, while the
    // item is still listed with its key.
    parent.submenu->addItem(actionItem("Below", false));
    m->addItem(parent);
    session->openMenu(m);
    session->feed("1");
    const std::string screen = session->screen();
    EXPECT_NE(screen.find("此处现在没有可选的条目 · Esc：返回"), std::string::npos) << screen;
    EXPECT_NE(screen.find("  1    Below"), std::string::npos);
}

TEST_F(TerminalSessionTest, SubmenuExpandsAndEscapeCollapsesThenCloses) {
    session->openMenu(menu(2));
    session->feed("4");
    EXPECT_TRUE(session->isMenuOpen());
    EXPECT_NE(session->screen().find("  2    Above"), std::string::npos);
    // The Esc alone does nothing yet, as it could be the start of an arrow key. elapse() ends the
    // wait, and the Esc then collapses the submenu only.
    session->feed("\x1b");
    timers.elapse();
    EXPECT_TRUE(session->isMenuOpen());
    session->feed("4");
    session->feed("2");
    EXPECT_EQ(chosen_, std::vector<std::string>{"Above"});
    session->openMenu(menu(2));
    session->feed("\x1b[A");  // an arrow key is no Esc
    EXPECT_TRUE(session->isMenuOpen());
    session->feed("\x1b");
    timers.elapse();
    EXPECT_FALSE(session->isMenuOpen());
    // One close came from choosing Above and one from the last Esc; collapsing the submenu is not
    // reported as a close.
    EXPECT_EQ(delegate->count, 2);
    EXPECT_EQ(chosen_.size(), 1u);
}

TEST_F(TerminalSessionTest, ArrowKeySplitOverReadsKeepsTheMenuOpen) {
    // "[A" completes an arrow key and leaves no timer. "[" and "O" alone leave the sequence open,
    // so the wait goes on until elapse() drops it; in neither case may the first Esc count as a
    // key.
    for (const char* second : {"[A", "[", "O"}) {
        SCOPED_TRACE(second);
        session->openMenu(menu(2));
        session->feed("4");  // into the submenu, where a stray Esc would show
        session->feed("\x1b");
        EXPECT_EQ(timers.armed(), 1u);
        session->feed(second);
        EXPECT_TRUE(session->isMenuOpen());
        EXPECT_NE(session->screen().find("  2    Above"), std::string::npos);
        if (timers.armed() > 0) {
            timers.elapse();  // an unfinished sequence that never ends is dropped
            EXPECT_NE(session->screen().find("  2    Above"), std::string::npos);
        }
        EXPECT_EQ(timers.armed(), 0u);
        // The first Esc collapses the submenu and the second closes the menu. Each needs its own
        // elapse(), or the two would meet in the decoder as a pair.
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
    ASSERT_EQ(timers.started.size(), 1u);
    EXPECT_EQ(timers.started[0]->seconds, platform::TerminalSession::loneEscapeDelay);
    // Item 2 has this key, so an empty list of choices proves the order: the Esc closes the menu
    // before the 2 is handled.
    session->feed("2");  // no sequence goes on with "2": Esc, then 2 with the menu closed
    EXPECT_FALSE(session->isMenuOpen());
    EXPECT_TRUE(chosen_.empty());
    EXPECT_EQ(timers.armed(), 0u);
    EXPECT_EQ(delegate->count, 1);
    // A timer that fires late, after the session went, does nothing.
    session->openMenu(menu(2));
    session->feed("\x1b");
    auto late = timers.started.back();
    session->restore();
    // restore() must cancel the wait itself, as the timer is still held here and could otherwise
    // fire.
    EXPECT_FALSE(late->valid);
}

TEST_F(TerminalSessionTest, KeyEquivalentChoosesItsItem) {
    session->openMenu(menu(2));
    session->feed("x");
    EXPECT_TRUE(session->isMenuOpen());
    // Quit has the key 5 in this menu; q reaches it as well, through its key equivalent.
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
    // With no menu open the x is passed over and Enter runs the status action, so two bytes give
    // one click.
    session->feed("x\r");
    EXPECT_EQ(clicks, 1);
}

TEST_F(TerminalSessionTest, AlertAnswersByNumberOrEscape) {
    platform::Alert alert;
    alert.messageText = "Title";
    alert.informativeText = "Text";
    alert.addButtonWithTitle("Go").hasDestructiveAction = true;
    alert.addButtonWithTitle("Cancel");
    // Written before the call, so the key is already waiting when runModal() starts to read.
    ASSERT_EQ(::write(pipes.in[1], "1", 1), 1);
    // Answers are 1000 plus the button's position: Go is 1000 and Cancel 1001.
    EXPECT_EQ(session->runModal(alert, nullptr), 1000);
    ASSERT_EQ(::write(pipes.in[1], "\x1b", 1), 1);
    // Esc alone answers once nothing more came within its wait.
    EXPECT_EQ(session->runModal(alert,
                                [&] {
                                    // The callback is asked again and again while the alert waits.
                                    // Returning false keeps the alert open, and elapsing the
                                    // timers here ends the wait that began inside runModal().
                                    timers.elapse();
                                    return false;
                                }),
              1001);
    ASSERT_EQ(::write(pipes.in[1], "\r9", 2), 2);  // no default button; 9 is none
    // Returning true aborts the alert, which then gives the last button's answer, not the first
    // and destructive one's.
    EXPECT_EQ(session->runModal(alert, [] { return true; }), 1001);
    int polls = 0;
    // The callback returns false three times and true on the fourth, so an abort also works after
    // the alert has been waiting for a while.
    EXPECT_EQ(session->runModal(alert, [&] { return ++polls > 3; }), 1001);  // aborted
}

// On a real terminal the mode switches keys to one by one without echo, and puts back
// exactly what was there.
TEST(TerminalModeTest, SwitchesAndRestoresTheSettings) {
    int master = -1;
    int slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios before{};
    ASSERT_EQ(::tcgetattr(slave, &before), 0);
    ASSERT_TRUE(before.c_lflag & ICANON);
    {
        // The inner block matters: the settings are put back when the mode object is destroyed,
        // and the checks after the block rely on that.
        platform::TerminalMode mode(slave, slave);
        EXPECT_TRUE(mode.changedSettings());
        termios during{};
        ASSERT_EQ(::tcgetattr(slave, &during), 0);
        EXPECT_FALSE(during.c_lflag & ICANON);
        EXPECT_FALSE(during.c_lflag & ECHO);
        EXPECT_TRUE(during.c_lflag & ISIG);  // Ctrl-C still ends the helper in order
        // With VMIN at 1 a read returns as soon as a single byte is there, without waiting for a
        // full line.
        EXPECT_EQ(during.c_cc[VMIN], 1);
    }
    termios after{};
    ASSERT_EQ(::tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
    // The two writes may arrive in two reads: read until the end is there, or nothing
    // more comes.
    const std::string leave = "\x1b[?25h\x1b[?1049l";
    std::string written;
    while (!written.ends_with(leave)) {
        // The slave is still open here. On Linux, reading the master once the last slave
        // descriptor is closed fails with EIO. The poll limit of 5 seconds keeps missing output
        // from hanging the test.
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1)
            break;
        char out[64];
        const ssize_t n = ::read(master, out, sizeof out);
        if (n <= 0)
            break;
        written.append(out, static_cast<size_t>(n));
    }
    EXPECT_EQ(written.find("\x1b[?1049h\x1b[?25l"), 0u);  // a screen of its own, no cursor
    // Left as found: the cursor back and the earlier screen restored, nothing drawn after.
    EXPECT_TRUE(written.ends_with(leave)) << written;
    ::close(slave);
    ::close(master);

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        // A pipe has no terminal settings to read or change, so the mode object must accept it and
        // report that nothing was changed.
        platform::TerminalMode onAPipe(fds[0], fds[1]);
        EXPECT_FALSE(onAPipe.changedSettings());
    }
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST_F(TerminalSessionTest, LoneEscapeWaitRunsOnTheMainQueueByDefault) {
    // No timer factory is passed, so the manual timers play no part and the real delay runs.
    // runModal() gets no callback either and must let the main queue run while it waits, or the
    // Esc would never be answered.
    auto real = platform::TerminalSession::create(pipes.in[0], pipes.out[1], true);
    platform::Alert alert;
    alert.addButtonWithTitle("Go");
    alert.addButtonWithTitle("Cancel");
    ASSERT_EQ(::write(pipes.in[1], "\x1b", 1), 1);
    EXPECT_EQ(real->runModal(alert, nullptr), 1001);
    real->restore();
}

TEST(TerminalSessionHeadlessTest, WithoutTerminalTheLastButtonAnswers) {
    // The descriptors are -1 and the last argument says there is no terminal, so no key can come.
    // The alert must answer at once instead of waiting, and with Cancel, so nothing is uninstalled
    // unasked.
    auto session = platform::TerminalSession::create(-1, -1, false);
    platform::Alert alert;
    alert.addButtonWithTitle("Uninstall");
    alert.addButtonWithTitle("Cancel");
    EXPECT_EQ(session->runModal(alert, nullptr), 1001);
    session->openMenu(std::make_shared<Menu>());
    // Without a terminal nobody could close a menu, so openMenu() leaves none open.
    EXPECT_FALSE(session->isMenuOpen());
}

}  // namespace
