// The RandR layer on a real Xorg (dummy driver) with i3: what one grab does to the server,
// read back over the test's own connection and from i3.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "platform/x11/RandrLayout.h"
#include "platform/x11/RandrScreen.h"
#include "support/SharedXorgSuite.h"
#include "support/XorgDummy.h"

namespace {

using platform::x11::RandrChange;
using platform::x11::RandrLayout;
using platform::x11::RandrPlacement;
using platform::x11::RandrRect;
using platform::x11::RandrScreen;
using testsupport::XorgDummy;
using testsupport::XRect;
using testsupport::XScreenState;

// Monitor layouts are applied through RandrScreen to a running X server and read back by other
// ways, the fixture's server state and i3's list of outputs, so the layer is not judged by its own
// word. The cases go through place(), whose callback plans from the state that apply() hands it.
// Layouts are given relative to the main display, while most expectations are in the server's
// coordinates, shifted so that nothing is negative. The server outlives a case: SetUp() restarts
// it if it is down and opens a new connection, and TearDown() removes the test's monitors.
class RandrScreenTest : public testsupport::SharedXorgSuite {
  protected:

    void SetUp() override {
        ASSERT_NE(server_, nullptr);
        // A case that crashes the server and then fails before restarting it would otherwise take
        // the following ones with it.
        if (!server_->running()) {
            std::string why;
            ASSERT_TRUE(server_->restart(&why)) << why;
        }
        std::string error;
        screen_ = RandrScreen::open(server_->display(), &error);
        ASSERT_NE(screen_, nullptr) << error;
    }
    void TearDown() override {
        // Whatever a case left: no monitor of ours, the main display back at the origin.
        if (screen_ && !screen_->lost())
            place({}, {"QVD-T", "QVD-U"});
        screen_.reset();
    }

    // Our monitors relative to the main display, in one grab.
    bool place(const std::vector<RandrPlacement>& ours, const std::vector<std::string>& remove,
               std::string* error = nullptr, platform::x11::RandrState* after = nullptr) {
        return screen_->apply(
            [&](const platform::x11::RandrState& state, std::string* why) {
                // Monitors named with this prefix are passed over, so the test's own cannot be
                // taken for the main display. Without a main display there is no plan, and nothing
                // is applied.
                const auto* main = RandrLayout::mainMonitor(state, "QVD-");
                return main ? RandrLayout::plan(state, *main, ours, remove, why) : std::nullopt;
            },
            error, after);
    }

    // A missing monitor gives a rectangle of negative size, which matches none that is expected,
    // so the comparison fails without a null pointer being followed.
    static XRect rectOf(const XScreenState& s, const std::string& name) {
        const auto* m = s.monitor(name);
        return m ? m->rect : XRect{-1, -1, -1, -1};
    }

    std::unique_ptr<RandrScreen> screen_;
};

TEST_F(RandrScreenTest, StartsWithOneMainDisplayThatI3Uses) {
    auto s = server_->state();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->width, 1440);
    EXPECT_EQ(s->height, 900);
    ASSERT_EQ(s->monitors.size(), 1u);
    EXPECT_EQ(s->monitors[0].name, "DUMMY0");
    EXPECT_EQ(s->monitors[0].rect, (XRect{0, 0, 1440, 900}));
    // Version 1.5, here 1 * 100 + 5 = 105, is where RandR gained the monitors used in these tests.
    EXPECT_GE(screen_->majorVersion() * 100 + screen_->minorVersion(), 105);
    auto outputs = server_->i3Outputs();
    ASSERT_TRUE(outputs);
    bool found = false;
    // i3 may list other outputs too, so the main display is searched for and not expected at a
    // fixed place.
    for (const auto& o : *outputs)
        found = found || (o.name == "DUMMY0" && o.active && o.rect == XRect{0, 0, 1440, 900});
    EXPECT_TRUE(found);
}

// The first rectangle takes the main display's corner as 0,0; the others are the server's
// coordinates. The corner of mainAt is the shift, so monitorAt is relative plus that corner.
struct Arrangement {
    const char* name;
    RandrRect relative;  // to the main display
    XRect mainAt;        // where the main display's CRTC must be
    XRect monitorAt;
    int64_t screenWidth, screenHeight;
};

TEST_F(RandrScreenTest, EachArrangementIsPlacedWithTheMainDisplayMovedWhereXNeedsIt) {
    // On the left, x = -1280 calls for a shift of 1280: the main display starts there and the
    // screen is 1280 + 1440 = 2720 wide, while 50 + 800 = 850 stays within the height of 900. In
    // the last case y = -350 moves the main display down 350, and the screen becomes 1440 + 2560 =
    // 4000 by 1600.
    const Arrangement cases[] = {
        {"right", {1440, 50, 1280, 800}, {0, 0, 1440, 900}, {1440, 50, 1280, 800}, 2720, 900},
        {"bottom", {80, 900, 1280, 800}, {0, 0, 1440, 900}, {80, 900, 1280, 800}, 1440, 1700},
        {"left", {-1280, 50, 1280, 800}, {1280, 0, 1440, 900}, {0, 50, 1280, 800}, 2720, 900},
        {"top", {80, -800, 1280, 800}, {0, 800, 1440, 900}, {80, 0, 1280, 800}, 1440, 1700},
        // Taller than the main display on its right: the main display moves down as well.
        {"right, taller",
         {1440, -350, 2560, 1600},
         {0, 350, 1440, 900},
         {1440, 0, 2560, 1600},
         4000,
         1600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        ASSERT_TRUE(place({{"QVD-T", c.relative, 339, 212}}, {}, &error)) << error;
        auto s = server_->state();
        ASSERT_TRUE(s);
        EXPECT_EQ(s->width, c.screenWidth);
        EXPECT_EQ(s->height, c.screenHeight);
        ASSERT_TRUE(s->crtcOf("DUMMY0"));
        EXPECT_EQ(s->crtcOf("DUMMY0")->rect, c.mainAt);
        ASSERT_TRUE(s->monitor("QVD-T"));
        EXPECT_EQ(s->monitor("QVD-T")->rect, c.monitorAt);
        EXPECT_EQ(s->monitor("QVD-T")->mmWidth, 339);
        EXPECT_EQ(s->monitor("QVD-T")->mmHeight, 212);
        // The monitor is a bare rectangle; no real output is attached to it.
        EXPECT_EQ(s->monitor("QVD-T")->noutput, 0);
        EXPECT_EQ(rectOf(*s, "DUMMY0"), c.mainAt);
        // i3 treats it as an output of that rectangle.
        bool seen = false;
        // i3 hears of the change by itself and some time later, unlike the server's state read
        // above, so it is asked every 20 ms for up to ten seconds.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!seen && std::chrono::steady_clock::now() < deadline) {
            if (auto outputs = server_->i3Outputs()) {
                for (const auto& o : *outputs)
                    seen = seen || (o.name == "QVD-T" && o.active && o.rect == c.monitorAt);
            }
            if (!seen)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(seen);

        // Taking the monitor away must undo the shift and the growth, which also gives the next
        // arrangement the same start.
        ASSERT_TRUE(place({}, {"QVD-T"}, &error)) << error;
        s = server_->state();
        ASSERT_TRUE(s);
        EXPECT_FALSE(s->monitor("QVD-T"));
        EXPECT_EQ(s->width, 1440);
        EXPECT_EQ(s->height, 900);
        EXPECT_EQ(s->crtcOf("DUMMY0")->rect, (XRect{0, 0, 1440, 900}));
    }
}

TEST_F(RandrScreenTest, ResizeReplacesTheMonitorInOneGrab) {
    std::string error;
    ASSERT_TRUE(place({{"QVD-T", {1440, 50, 1280, 800}, 339, 212}}, {}, &error)) << error;
    // At y = -150 the main display moves down 150, and the screen becomes 1440 + 1920 = 3360 by
    // 1200. The old monitor is not listed for removal: the same name replaces it.
    ASSERT_TRUE(place({{"QVD-T", {1440, -150, 1920, 1200}, 508, 318}}, {}, &error)) << error;
    auto s = server_->state();
    ASSERT_TRUE(s);
    EXPECT_EQ(rectOf(*s, "QVD-T"), (XRect{1440, 0, 1920, 1200}));
    EXPECT_EQ(s->crtcOf("DUMMY0")->rect, (XRect{0, 150, 1440, 900}));
    EXPECT_EQ(s->width, 3360);
    EXPECT_EQ(s->height, 1200);
    // Applying the same layout again changes nothing.
    ASSERT_TRUE(place({{"QVD-T", {1440, -150, 1920, 1200}, 508, 318}}, {}, &error)) << error;
    auto again = server_->state();
    ASSERT_TRUE(again);
    EXPECT_EQ(rectOf(*again, "QVD-T"), (XRect{1440, 0, 1920, 1200}));
    EXPECT_EQ(again->monitors.size(), s->monitors.size());
}

TEST_F(RandrScreenTest, AnotherClientsMonitorMovesWithTheShift) {
    // The geometry gives pixels and millimetres for each side, 400/100 by 300/80, then the
    // position. "none" makes a monitor without outputs.
    ASSERT_EQ(server_->xrandr({"--setmonitor", "OTHER", "400/100x300/80+100+100", "none"}).exitCode,
              0);
    std::string error;
    ASSERT_TRUE(place({{"QVD-T", {-1280, 50, 1280, 800}, 339, 212}}, {}, &error)) << error;
    auto s = server_->state();
    ASSERT_TRUE(s);
    // The shift is 1280 across and nothing down, so 100 becomes 1380 and y stays. Its millimetres
    // must survive being set anew.
    EXPECT_EQ(rectOf(*s, "OTHER"), (XRect{1380, 100, 400, 300}));
    EXPECT_EQ(s->monitor("OTHER")->mmWidth, 100);
    ASSERT_TRUE(place({}, {"QVD-T"}, &error)) << error;
    s = server_->state();
    ASSERT_TRUE(s);
    EXPECT_EQ(rectOf(*s, "OTHER"), (XRect{100, 100, 400, 300}));
    // TearDown() does not know this name, and a monitor left behind would break the case that
    // counts just one.
    EXPECT_EQ(server_->xrandr({"--delmonitor", "OTHER"}).exitCode, 0);
}

TEST_F(RandrScreenTest, AFailedStepLeavesTheServerAsItWas) {
    std::string error;
    ASSERT_TRUE(place({{"QVD-T", {1440, 50, 1280, 800}, 339, 212}}, {}, &error)) << error;
    auto before = server_->state();
    ASSERT_TRUE(before);
    // Larger than the video memory holds: the server refuses to grow the screen.
    EXPECT_FALSE(place({{"QVD-T", {-15000, 0, 15000, 4320}, 3000, 900}}, {}, &error));
    // The layout needs a screen of 15000 + 1440 = 16440 by 4320, and the message has to name the
    // step that failed.
    EXPECT_NE(error.find("screen"), std::string::npos) << error;
    auto after = server_->state();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->width, before->width);
    EXPECT_EQ(after->height, before->height);
    EXPECT_EQ(rectOf(*after, "QVD-T"), rectOf(*before, "QVD-T"));
    // The refused layout would have put the main display at x = 15000, so finding it at the origin
    // shows that no move was left behind.
    EXPECT_EQ(after->crtcOf("DUMMY0")->rect, (XRect{0, 0, 1440, 900}));
    // And the connection still works.
    EXPECT_TRUE(place({{"QVD-T", {1440, 50, 1280, 800}, 339, 212}}, {}, &error)) << error;
}

TEST_F(RandrScreenTest, AnotherClientShrinkingTheScreenIsSeenAndUndone) {
    std::string error;
    // A second connection, so what it hears about changes does not depend on the one that makes
    // them.
    auto watcher = RandrScreen::open(server_->display(), &error);
    ASSERT_NE(watcher, nullptr) << error;
    ASSERT_TRUE(watcher->selectScreenChanges());
    ASSERT_TRUE(place({{"QVD-T", {1440, 50, 1280, 800}, 339, 212}}, {}, &error)) << error;
    // The layout just applied is a screen change too. Taking its events now leaves the poll below
    // to wait for what xrandr causes.
    watcher->takeScreenChanges();

    ASSERT_EQ(server_->xrandr({"--auto"}).exitCode, 0);
    auto shrunk = server_->state();
    ASSERT_TRUE(shrunk);
    EXPECT_EQ(shrunk->width, 1440);               // recomputed from the CRTCs
    EXPECT_EQ(rectOf(*shrunk, "QVD-T").x, 1440);  // still listed, off the screen
    pollfd p{watcher->fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    EXPECT_GT(watcher->takeScreenChanges(), 0);

    // This is the layout applied before, but it has to be carried out again: the monitor is still
    // listed in its place, yet the screen is 1440 wide where 1440 + 1280 = 2720 is needed.
    ASSERT_TRUE(place({{"QVD-T", {1440, 50, 1280, 800}, 339, 212}}, {}, &error)) << error;
    auto grown = server_->state();
    ASSERT_TRUE(grown);
    EXPECT_EQ(grown->width, 2720);
    EXPECT_EQ(rectOf(*grown, "QVD-T"), (XRect{1440, 50, 1280, 800}));
}

// A CRTC someone else moved is planned from where the server has it: put back where our
// last change left it, the main display still has to go where the layout needs it. The
// move is heard with the next change's first reply, or taken while the connection is idle.
TEST_F(RandrScreenTest, AChangeIsPlannedFromWhereAnotherClientLeftTheMainDisplay) {
    for (bool takenWhileIdle : {false, true}) {
        SCOPED_TRACE(takenWhileIdle ? "taken while idle" : "heard with the next change");
        std::string error;
        // Its top is 150 above the main display's, so the main display belongs at y = 150.
        const std::vector<RandrPlacement> tall{{"QVD-T", {1440, -150, 1920, 1200}, 508, 318}};
        ASSERT_TRUE(place(tall, {}, &error)) << error;
        auto placed = server_->state();
        ASSERT_TRUE(placed);
        ASSERT_EQ(placed->crtcOf("DUMMY0")->rect, (XRect{0, 150, 1440, 900}));

        // Now the server has the main display at 0,0 while the last change left it at 0,150. A
        // plan made from the remembered place would see nothing to move.
        ASSERT_EQ(server_->xrandr({"--output", "DUMMY0", "--pos", "0x0"}).exitCode, 0);
        auto moved = server_->state();
        ASSERT_TRUE(moved);
        ASSERT_EQ(moved->crtcOf("DUMMY0")->rect, (XRect{0, 0, 1440, 900}));
        if (takenWhileIdle) {
            // Waiting for the socket first makes sure that there is an event to take; otherwise
            // this round could turn into the other one unnoticed.
            pollfd p{screen_->fd(), POLLIN, 0};
            ASSERT_EQ(::poll(&p, 1, 10000), 1);
            screen_->takeQueuedEvents();
        }

        ASSERT_TRUE(place(tall, {}, &error)) << error;
        auto again = server_->state();
        ASSERT_TRUE(again);
        EXPECT_EQ(again->crtcOf("DUMMY0")->rect, (XRect{0, 150, 1440, 900}));
        EXPECT_EQ(rectOf(*again, "QVD-T"), (XRect{1440, 0, 1920, 1200}));
        EXPECT_EQ(again->width, 3360);
        EXPECT_EQ(again->height, 1200);
    }
}

// What a change reads back under its grab is the server's layout, also what no event told:
// another client's monitor set before it, moved with the shift.
TEST_F(RandrScreenTest, TheLayoutAChangeReadsBackIsTheServersOwn) {
    ASSERT_EQ(server_->xrandr({"--setmonitor", "OTHER-1", "400/106x300/79+0+0", "none"}).exitCode,
              0);
    std::string error;
    platform::x11::RandrState after;
    ASSERT_TRUE(place({{"QVD-T", {1440, -150, 1920, 1200}, 508, 318}}, {}, &error, &after))
        << error;
    auto s = server_->state();
    ASSERT_TRUE(s);
    // Removed before the assertions that can leave the test, so a failure does not hand the
    // monitor on to the next case. Both states were read already and are not affected.
    EXPECT_EQ(server_->xrandr({"--delmonitor", "OTHER-1"}).exitCode, 0);
    EXPECT_EQ(int64_t{after.width}, s->width);
    EXPECT_EQ(int64_t{after.height}, s->height);
    // With equal counts and each of the server's names found below, the two lists agree whatever
    // their order.
    ASSERT_EQ(after.monitors.size(), s->monitors.size());
    for (const auto& m : s->monitors) {
        const auto* read = after.monitor(m.name);
        ASSERT_TRUE(read) << m.name;
        EXPECT_EQ((XRect{read->rect.x, read->rect.y, read->rect.width, read->rect.height}), m.rect)
            << m.name;
        EXPECT_EQ(int64_t{read->mmWidth}, m.mmWidth) << m.name;
    }
    // Set at 0,0 and carried down by the shift of 150.
    EXPECT_EQ(rectOf(*s, "OTHER-1"), (XRect{0, 150, 400, 300}));
}

TEST_F(RandrScreenTest, TheServerGoingAwayEndsNothingButTheConnection) {
    std::string error;
    ASSERT_TRUE(place({{"QVD-T", {1440, 50, 1280, 800}, 339, 212}}, {}, &error)) << error;
    server_->crash();
    // Asking the server for something comes first: the failed read is what lets lost() report the
    // broken connection.
    EXPECT_FALSE(screen_->read(&error));
    EXPECT_TRUE(screen_->lost());
    // Even a change with nothing in it must fail here, and not pass as done.
    EXPECT_FALSE(screen_->apply(platform::x11::RandrChange{}, &error));
    EXPECT_FALSE(RandrScreen::answers(server_->display(), std::chrono::milliseconds(500)));
    EXPECT_EQ(RandrScreen::open(server_->display(), &error), nullptr);
    // A new server on the same number serves a new connection.
    std::string why;
    ASSERT_TRUE(server_->restart(&why)) << why;
    EXPECT_TRUE(RandrScreen::answers(server_->display(), std::chrono::seconds(5)));
    // Replaces the lost connection, so that TearDown() has a working one to clean up with.
    screen_ = RandrScreen::open(server_->display(), &error);
    ASSERT_NE(screen_, nullptr) << error;
    auto s = screen_->read(&error);
    ASSERT_TRUE(s) << error;
    // Monitors live in the server, so the new one starts without it.
    EXPECT_FALSE(s->monitor("QVD-T"));
}

TEST_F(RandrScreenTest, AnswersIsBoundedOnASocketThatNeverAnswers) {
    // A listening socket where a display would be, which accepts and says nothing.
    int number = 0;
    int fd = -1;
    // Another process may hold one of these names, so numbers are tried until one can be bound. If
    // none can, fd ends as -1 and the assertion after the loop stops the test.
    for (number = 4000; number < 4100; ++number) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
        // The first byte of sun_path stays zero, which on Linux puts the name in the abstract
        // namespace: no file is made, and the name is free again once the socket is closed.
        std::memcpy(addr.sun_path + 1, path.c_str(), path.size());
        // An abstract name is as long as the length says, with no terminator. For X4000 that is 2
        // + 1 + 20 = 23 bytes; the size of the whole structure would add trailing zeros to the
        // name, and it would be a different one.
        const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
        // Listening is enough for a connect to succeed, since the kernel queues the connection.
        // The caller then waits for an answer that does not come, and its own limit has to end the
        // wait.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd, 4) == 0)
            break;
        ::close(fd);
        fd = -1;
    }
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(
        RandrScreen::answers(":" + std::to_string(number), std::chrono::milliseconds(200)));
    ::close(fd);
    // A name without a display number gives false as well, not an error of its own.
    EXPECT_FALSE(RandrScreen::answers("nonsense", std::chrono::milliseconds(200)));
    // The same call on the real server says yes, so the refusals above are not just what it says
    // to everything.
    EXPECT_TRUE(RandrScreen::answers(server_->display(), std::chrono::seconds(5)));
}

}  // namespace
