// The real helper on a real Xorg with the dummy driver and i3 (QVD_DISPLAY_BACKEND=x11), with
// qvdctl as the host, each test with its own server, HOME, runtime folders and signing
// identity (support/HelperEndToEnd.h). Every check reads the server's own state (its RandR
// monitors, CRTCs and screen size, i3's outputs, pixels through x11vnc), never the replies.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "ipc/DisplayHelperIPC.h"
#include "support/HelperEndToEnd.h"
#include "support/VncFrame.h"
#include "support/VncPointer.h"
#include "support/XorgDummy.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using DisplayHelperIPC::Response;
using testsupport::ProcessResult;
using testsupport::SpawnedProcess;
using testsupport::XorgDummy;
using testsupport::XRect;
using testsupport::XScreenState;

class X11EndToEnd : public testsupport::HelperEndToEnd {
  protected:
    void SetUp() override {
        std::string why;
        server_ = XorgDummy::start({}, &why);
        ASSERT_TRUE(server_) << why;
        ASSERT_NO_FATAL_FAILURE(
            prepare({{"QVD_DISPLAY_BACKEND", "x11"}, {"DISPLAY", server_->display()}},
                    "quelna-vd: display backend: x11 (" + server_->display() + ")\n"));
        storePreferences(R"({"me.vorlend.app.quelna.vd.quitWithQuelna":false})");
    }

    void TearDown() override {
        HelperEndToEnd::TearDown();
        server_.reset();  // stops i3 and the server by pid, then removes their folder
    }

    // The monitors of ours (QVD-…) the server lists now.
    static std::vector<testsupport::XMonitorState> ours(const XScreenState& s) {
        std::vector<testsupport::XMonitorState> out;
        for (const auto& m : s.monitors) {
            if (m.name.rfind("QVD-", 0) == 0)
                out.push_back(m);
        }
        return out;
    }

    // Polls the server until it shows `layout` (bounded); the last state read.
    struct Layout {
        XRect main;     // the main display's CRTC
        XRect monitor;  // our one monitor; width 0: none
        int64_t screenWidth, screenHeight;
    };
    std::optional<XScreenState> waitForLayout(const Layout& want) {
        return server_->waitFor([&](const XScreenState& s) { return shows(s, want); }, 10s);
    }
    static bool shows(const XScreenState& s, const Layout& want) {
        const auto* crtc = s.crtcOf("DUMMY0");
        const auto mine = ours(s);
        const bool monitorOk = want.monitor.width == 0
                                   ? mine.empty()
                                   : mine.size() == 1 && mine[0].rect == want.monitor;
        return crtc && crtc->rect == want.main && monitorOk && s.width == want.screenWidth &&
               s.height == want.screenHeight;
    }
    void expectLayout(const Layout& want) {
        auto s = waitForLayout(want);
        ASSERT_TRUE(s) << "the server does not answer";
        const auto* crtc = s->crtcOf("DUMMY0");
        ASSERT_TRUE(crtc);
        EXPECT_EQ(crtc->rect, want.main);
        EXPECT_EQ(s->width, want.screenWidth);
        EXPECT_EQ(s->height, want.screenHeight);
        const auto mine = ours(*s);
        if (want.monitor.width == 0) {
            EXPECT_TRUE(mine.empty()) << "a monitor of ours is left";
        } else {
            ASSERT_EQ(mine.size(), 1u);
            EXPECT_EQ(mine[0].rect, want.monitor);
        }
    }
    static constexpr Layout kAlone{{0, 0, 1440, 900}, {}, 1440, 900};

    // The monitor's density over the main display's, as a toolkit would read them.
    static double densityRatio(const XScreenState& s, const std::string& name) {
        const auto* m = s.monitor(name);
        const auto* main = s.monitor("DUMMY0");
        if (!m || !main || m->mmWidth == 0 || main->mmWidth == 0)
            return 0;
        return (double(m->rect.width) / double(m->mmWidth)) /
               (double(main->rect.width) / double(main->mmWidth));
    }

    // i3 lists the monitor as an active output of that rectangle (bounded).
    bool i3Shows(const std::string& name, const XRect& rect) {
        const auto deadline = Clock::now() + 10s;
        while (Clock::now() < deadline) {
            if (auto outputs = server_->i3Outputs()) {
                for (const auto& o : *outputs) {
                    if (o.name == name && o.active && o.rect == rect)
                        return true;
                }
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // i3 no longer lists the output as active (bounded).
    bool i3Lacks(const std::string& name) {
        const auto deadline = Clock::now() + 10s;
        while (Clock::now() < deadline) {
            if (auto outputs = server_->i3Outputs()) {
                bool listed = false;
                for (const auto& o : *outputs)
                    listed = listed || (o.name == name && o.active);
                if (!listed)
                    return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    static std::string readFile(const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::unique_ptr<XorgDummy> server_;
};

// 1280x800 HiDPI on the right is a 2560x1600-pixel monitor of twice the main display's
// density, centred beside it, so the main display moves down; the other sides and a resize
// are done in place, with the main display moved where X needs it.
TEST_F(X11EndToEnd, EnsureMakesAHiDPIMonitorAndPlacesItOnEachSideInPlace) {
    ASSERT_TRUE(startHelper());
    SpawnedProcess* host = startSession();
    auto ensured = call(host, "ensure --lease A");
    ASSERT_TRUE(ensured && ensured->ok) << (ensured ? ensured->toJSON() : "no answer");
    EXPECT_EQ(ensured->pixelWidth, 2560);
    ASSERT_TRUE(ensured->activeDisplayID);
    ASSERT_NO_FATAL_FAILURE(expectLayout({{0, 350, 1440, 900}, {1440, 0, 2560, 1600}, 4000, 1600}));
    auto s = server_->state();
    ASSERT_TRUE(s);
    const std::string name = ours(*s).at(0).name;
    EXPECT_NEAR(densityRatio(*s, name), 2.0, 0.02);
    EXPECT_TRUE(i3Shows(name, {1440, 0, 2560, 1600}));

    struct Step {
        const char* line;
        Layout layout;
        double density;
    };
    const Step steps[] = {
        {"ensure --lease A --arrangement bottom",
         {{560, 0, 1440, 900}, {0, 900, 2560, 1600}, 2560, 2500},
         2},
        {"ensure --lease A --arrangement left",
         {{2560, 350, 1440, 900}, {0, 0, 2560, 1600}, 4000, 1600},
         2},
        {"ensure --lease A --arrangement top",
         {{560, 1600, 1440, 900}, {0, 0, 2560, 1600}, 2560, 2500},
         2},
        {"ensure --lease A --arrangement right --width 1440 --height 900",
         {{0, 450, 1440, 900}, {1440, 0, 2880, 1800}, 4320, 1800},
         2},
        {"ensure --lease A --width 1280 --height 800 --no-hidpi",
         {{0, 0, 1440, 900}, {1440, 50, 1280, 800}, 2720, 900},
         1},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.line);
        auto r = call(host, step.line);
        ASSERT_TRUE(r && r->ok) << (r ? r->toJSON() : "no answer");
        EXPECT_EQ(r->activeDisplayID, ensured->activeDisplayID) << "not resized in place";
        ASSERT_NO_FATAL_FAILURE(expectLayout(step.layout));
        s = server_->state();
        ASSERT_TRUE(s);
        EXPECT_EQ(ours(*s).at(0).name, name);
        EXPECT_NEAR(densityRatio(*s, name), step.density, 0.02);
        EXPECT_TRUE(i3Shows(name, step.layout.monitor));
    }
}

// The answer names the display and the monitor's rectangle; a window i3 puts on the monitor
// fills it, and a VNC viewer of x11vnc clipped to that rectangle gets a frame of the
// display's pixel size showing that window.
TEST_F(X11EndToEnd, TheDescriptorsRectangleStreamsTheMonitorAWindowFills) {
    ASSERT_TRUE(startHelper());
    SpawnedProcess* host = startSession();
    auto ensured = call(host, "ensure --lease W");
    ASSERT_TRUE(ensured && ensured->ok) << (ensured ? ensured->toJSON() : "no answer");
    ASSERT_TRUE(ensured->capture);
    auto s = server_->state();
    ASSERT_TRUE(s);
    ASSERT_EQ(ours(*s).size(), 1u);
    const auto monitor = ours(*s)[0];
    using Value = platform::DisplayCapture::Value;
    const std::vector<std::pair<std::string, Value>> expected = {
        {"backend", std::string("x11")}, {"display", server_->display()},
        {"monitor", monitor.name},       {"x", monitor.rect.x},
        {"y", monitor.rect.y},           {"width", monitor.rect.width},
        {"height", monitor.rect.height}};
    EXPECT_EQ(ensured->capture->fields, expected);
    EXPECT_EQ(monitor.rect.width, 2560);
    EXPECT_EQ(monitor.rect.height, 1600);

    ASSERT_EQ(server_->i3msg({"focus output " + monitor.name}).exitCode, 0);
    testsupport::XTestWindow window(server_->display());
    ASSERT_TRUE(window.ok());
    std::optional<XRect> placed;
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
        placed = window.rect();
        if (placed && *placed == monitor.rect)
            break;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(placed);
    EXPECT_EQ(*placed, monitor.rect) << "the window does not fill the monitor";

    // x11vnc as the README runs it: the descriptor's rectangle, a password, loopback only.
    const std::string passwordFile = root() + "/vncpasswd";
    ASSERT_EQ(
        testsupport::runProcess({"x11vnc", "-storepasswd", "qvd-test", passwordFile}).exitCode, 0);
    const int port = testsupport::VncPointer::freePort();
    const std::string clip = std::to_string(monitor.rect.width) + "x" +
                             std::to_string(monitor.rect.height) + "+" +
                             std::to_string(monitor.rect.x) + "+" + std::to_string(monitor.rect.y);
    testsupport::SpawnOptions vnc;
    vnc.stderrPath = logPath("x11vnc.err");
    vnc.stdoutPath = logPath("x11vnc.out");
    SpawnedProcess* vncServer =
        spawn({"x11vnc", "-display", server_->display(), "-clip", clip, "-rfbauth", passwordFile,
               "-localhost", "-rfbport", std::to_string(port), "-forever", "-shared", "-noxdamage",
               "-noxrecord", "-nocursor", "-q"},
              vnc);
    ASSERT_TRUE(vncServer);
    // x11vnc removes its shared memory segments only when it ends by itself: killed, it
    // leaves them behind for good, and once the system's segments run out no x11vnc starts.
    // So it is asked to end, also when the test fails, before the fixture kills what is left.
    struct EndByItself {
        SpawnedProcess* process;
        ~EndByItself() {
            if (process->signal(SIGTERM))
                process->waitExit(10s);
        }
    } endVncServer{vncServer};
    std::string why;
    auto frame = testsupport::VncFrame::take(port, "qvd-test", 30s, &why);
    ASSERT_TRUE(frame) << why << "\n" << readFile(logPath("x11vnc.err"));
    EXPECT_EQ(frame->width, 2560u);
    EXPECT_EQ(frame->height, 1600u);
    // The window's own colour in the middle and at the corners: the frame is the monitor.
    for (auto [x, y] : {std::pair<size_t, size_t>{1280, 800}, {0, 0}, {2559, 1599}})
        EXPECT_EQ(frame->rgb(x, y), 0x3366ccu) << x << "," << y;
    // A wrong password is refused.
    EXPECT_FALSE(testsupport::VncFrame::take(port, "wrong", 10s, &why));
}

// Someone else's `xrandr --auto` shrinks the screen to the CRTCs and leaves the monitor
// outside it; the helper grows it back.
TEST_F(X11EndToEnd, AnotherClientsXrandrAutoIsUndone) {
    ASSERT_TRUE(startHelper());
    SpawnedProcess* host = startSession();
    auto ensured = call(host, "ensure --lease X");
    ASSERT_TRUE(ensured && ensured->ok);
    const Layout made{{0, 350, 1440, 900}, {1440, 0, 2560, 1600}, 4000, 1600};
    ASSERT_NO_FATAL_FAILURE(expectLayout(made));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(server_->xrandr({"--auto"}).exitCode, 0);
        ASSERT_NO_FATAL_FAILURE(expectLayout(made));
    }
    EXPECT_TRUE(i3Shows("QVD-1", made.monitor));
    // The lease still holds the same display.
    auto renewed = call(host, "renew --lease X");
    ASSERT_TRUE(renewed);
    EXPECT_TRUE(renewed->ok) << renewed->toJSON();
}

// release and hostExiting each delete the monitor, move the main display back and shrink
// the screen; a display on the left had moved the main display right.
TEST_F(X11EndToEnd, ReleaseAndHostExitingRemoveTheMonitorAndRestoreTheMainDisplay) {
    ASSERT_TRUE(startHelper());
    SpawnedProcess* observer = startSession();
    for (const char* way : {"release", "exiting"}) {
        SCOPED_TRACE(way);
        SpawnedProcess* session = startSession();
        auto r = call(session, "ensure --lease R --arrangement left --no-hidpi");
        ASSERT_TRUE(r && r->ok) << (r ? r->toJSON() : "no answer");
        ASSERT_NO_FATAL_FAILURE(
            expectLayout({{1280, 0, 1440, 900}, {0, 50, 1280, 800}, 2720, 900}));
        auto done = call(session, std::string(way) + " --lease R");
        ASSERT_TRUE(done && done->ok);
        auto status = call(observer, "status");
        ASSERT_TRUE(status);
        EXPECT_FALSE(status->activeDisplayID);
        ASSERT_NO_FATAL_FAILURE(expectLayout(kAlone));
        EXPECT_TRUE(i3Lacks("QVD-1"));
    }
}

// A helper killed with SIGKILL leaves its monitor (X keeps it); the next helper on the same
// server takes it back at start and the layout is the main display's alone again.
TEST_F(X11EndToEnd, ASIGKILLedHelpersMonitorIsTakenBackByTheNextHelper) {
    SpawnedProcess* first = startHelper();
    ASSERT_TRUE(first);
    SpawnedProcess* host = startSession();
    auto ensured = call(host, "ensure --lease K --arrangement top");
    ASSERT_TRUE(ensured && ensured->ok);
    const Layout made{{560, 1600, 1440, 900}, {0, 0, 2560, 1600}, 2560, 2500};
    ASSERT_NO_FATAL_FAILURE(expectLayout(made));
    ASSERT_TRUE(first->signal(SIGKILL));
    ASSERT_TRUE(first->waitExit(kReplyBound));
    host->closeStdin();
    auto left = server_->state();
    ASSERT_TRUE(left);
    EXPECT_TRUE(shows(*left, made)) << "the monitor did not outlive its helper";

    ASSERT_TRUE(startHelper());
    // Taken back before anyone asks.
    auto s = server_->state();
    ASSERT_TRUE(s);
    EXPECT_TRUE(shows(*s, kAlone)) << "the next helper left the monitor where it was";
    SpawnedProcess* next = startSession();
    auto again = call(next, "ensure --lease N");  // on top, the stored arrangement
    ASSERT_TRUE(again && again->ok);
    ASSERT_NO_FATAL_FAILURE(expectLayout(made));
}

// The server going away ends nothing but the display: Xlib's exit on a lost connection is
// off. A new server on the same display is served.
TEST_F(X11EndToEnd, TheHelperSurvivesTheServerAndServesTheNextOne) {
    SpawnedProcess* helper = startHelper();
    ASSERT_TRUE(helper);
    SpawnedProcess* host = startSession();
    auto ensured = call(host, "ensure --lease C");
    ASSERT_TRUE(ensured && ensured->ok);

    server_->crash();
    auto status = call(host, "status");
    ASSERT_TRUE(status) << "no answer without the X server";
    EXPECT_FALSE(status->ok);
    auto renew = call(host, "renew --lease C");
    ASSERT_TRUE(renew);
    EXPECT_EQ(renew->error, "invalid_lease_display");
    EXPECT_FALSE(helper->hasExited());

    std::string why;
    ASSERT_TRUE(server_->restart(&why)) << why;
    const auto served = callUntilOk(host, "ensure --lease C", 20s);
    ASSERT_TRUE(served && served->ok) << (served ? served->toJSON() : "no answer");
    EXPECT_NE(served->activeDisplayID, ensured->activeDisplayID);
    ASSERT_NO_FATAL_FAILURE(expectLayout({{0, 350, 1440, 900}, {1440, 0, 2560, 1600}, 4000, 1600}));
    EXPECT_FALSE(helper->hasExited());
}

// A stopped server (SIGSTOP) holds a request for one bounded wait at most: a resize sent
// while it is stopped and a status sent right behind it are both answered within the
// host's own 8-second receive timeout (a reply, not receiveTimedOut), and once it runs
// again the helper serves it again.
TEST_F(X11EndToEnd, AStoppedServerIsAnsweredWithinTheHostsTimeout) {
    ASSERT_TRUE(startHelper());
    SpawnedProcess* host = startSession();
    SpawnedProcess* observer = startSession();
    auto ensured = call(host, "ensure --lease S");
    ASSERT_TRUE(ensured && ensured->ok) << (ensured ? ensured->toJSON() : "no answer");

    const auto answers = askWhileStopped(server_->pid(), host, observer,
                                         "ensure --lease S --width 1440 --height 900");
    ASSERT_TRUE(answers.request && answers.status);
    EXPECT_FALSE(answers.request->ok);
    EXPECT_FALSE(answers.status->ok) << "no displays can be made while X does not answer";

    const auto served = callUntilOk(host, "ensure --lease S --width 1440 --height 900", 20s);
    ASSERT_TRUE(served && served->ok) << (served ? served->toJSON() : "no answer");
    ASSERT_NO_FATAL_FAILURE(expectLayout({{0, 450, 1440, 900}, {1440, 0, 2880, 1800}, 4320, 1800}));
}

// auto takes X11 when $DISPLAY answers with RandR 1.5 and no Wayland desktop is there.
TEST_F(X11EndToEnd, AutoTakesX11WhenDisplayAnswers) {
    ASSERT_TRUE(startHelper({{"QVD_DISPLAY_BACKEND", "auto"}}));
    SpawnedProcess* host = startSession();
    auto ensured = call(host, "ensure --lease U --no-hidpi");
    ASSERT_TRUE(ensured && ensured->ok) << (ensured ? ensured->toJSON() : "no answer");
    ASSERT_NO_FATAL_FAILURE(expectLayout({{0, 0, 1440, 900}, {1440, 50, 1280, 800}, 2720, 900}));
}

}  // namespace
