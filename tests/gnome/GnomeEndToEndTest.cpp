// The real helper on a real headless mutter (QVD_DISPLAY_BACKEND=gnome) with qvdctl as the
// host, each test with its own desktop, bus, PipeWire, HOME and signing identity. Every check
// of a display reads mutter's own state (GetCurrentState) or records the monitor through a
// screen cast of the test's own, never the helper's replies.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ipc/DisplayHelperIPC.h"
#include "json/Json.h"
#include "support/HeadlessMutter.h"
#include "support/HelperEndToEnd.h"
#include "support/MutterProbe.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using DisplayHelperIPC::Response;
using testsupport::HeadlessMutter;
using testsupport::MutterProbe;
using testsupport::MutterState;
using testsupport::SpawnedProcess;

// What mutter shows of one monitor: its pixels and scale, and its place relative to the
// primary monitor's top-left corner in mutter's own layout units (pixels in the physical
// layout mode, points in the logical one).
struct Shown {
    std::string connector;
    int32_t width = 0, height = 0;
    double scale = 0, refreshRate = 0;
    int32_t x = 0, y = 0;
};

class GnomeEndToEnd : public testsupport::HelperEndToEnd {
  protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(startDesktop({})); }

    void startDesktop(const testsupport::HeadlessMutterOptions& options) {
        std::string why;
        gnome_ = HeadlessMutter::start(options, &why);
        ASSERT_TRUE(gnome_) << why;
        probe_ = std::make_unique<MutterProbe>(gnome_->busAddress());
        auto env = gnome_->environment();
        env.emplace_back("QVD_DISPLAY_BACKEND", "gnome");
        ASSERT_NO_FATAL_FAILURE(
            prepare(env, "quelna-vd: display backend: gnome (" + gnome_->busAddress() + ")\n"));
    }

    void TearDown() override {
        HelperEndToEnd::TearDown();
        probe_.reset();
        gnome_.reset();  // stops mutter, WirePlumber, PipeWire and the bus, by pid
    }

    // Every monitor but the main one, as mutter shows it now.
    std::vector<Shown> ours(const MutterState& s) {
        std::vector<Shown> out;
        const auto* main = s.logicalOf(HeadlessMutter::mainConnector());
        for (const auto& m : s.monitors) {
            if (m.connector == HeadlessMutter::mainConnector())
                continue;
            Shown shown{m.connector, m.width, m.height, 0, m.refreshRate, 0, 0};
            if (const auto* l = s.logicalOf(m.connector); l && main) {
                shown.scale = l->scale;
                shown.x = l->x - main->x;
                shown.y = l->y - main->y;
            }
            out.push_back(shown);
        }
        return out;
    }

    // The one monitor of ours once mutter shows it as `done` wants; bounded.
    std::optional<Shown> waitShown(const std::function<bool(const Shown&)>& done) {
        auto s = probe_->waitFor(
            [&](const MutterState& st) {
                auto o = ours(st);
                return o.size() == 1 && done(o.front());
            },
            10s);
        if (!s)
            return std::nullopt;
        auto o = ours(*s);
        EXPECT_EQ(o.size(), 1u) << "not exactly one monitor of ours";
        return o.empty() ? std::nullopt : std::optional<Shown>(o.front());
    }

    bool waitNoneOfOurs(std::chrono::milliseconds bound) {
        auto s = probe_->waitFor([&](const MutterState& st) { return ours(st).empty(); }, bound);
        return s && ours(*s).empty();
    }

    // The capture descriptor of a reply, as its JSON text says it.
    static std::string captureOf(const std::string& line) {
        auto doc = json::Document::parse(line);
        if (!doc)
            return {};
        auto capture = doc->root().member("capture");
        if (!capture)
            return {};
        std::string out = "{";
        for (const char* key : {"backend", "output"}) {
            auto v = capture->member(key);
            if (v && v->asString())
                out += std::string(out.size() > 1 ? "," : "") + "\"" + key + "\":\"" +
                       std::string(*v->asString()) + "\"";
        }
        return out + "}";
    }

    std::unique_ptr<HeadlessMutter> gnome_;
    std::unique_ptr<MutterProbe> probe_;
};

TEST_F(GnomeEndToEnd, EnsureMakesAHiDPIMonitorWhereTheArrangementPutsItAndResizesInPlace) {
    ASSERT_TRUE(startHelper());
    SpawnedProcess* host = startSession();
    auto ensured = call(host, "ensure --lease A");
    ASSERT_TRUE(ensured && ensured->ok) << (ensured ? ensured->toJSON() : "no answer");
    ASSERT_TRUE(ensured->activeDisplayID);
    auto first = waitShown([](const Shown& o) { return o.scale == 2; });
    ASSERT_TRUE(first);
    EXPECT_EQ(first->width, 2560);
    EXPECT_EQ(first->height, 1600);
    EXPECT_EQ(first->scale, 2.0);
    EXPECT_NEAR(first->refreshRate, 60, 0.5);
    // Right of the 1440x900 main monitor, centred on it: pixels in GNOME's default layout.
    EXPECT_EQ(first->x, 1440);
    EXPECT_EQ(first->y, -350);

    struct Step {
        const char* line;
        int32_t width, height;
        double scale;
        int32_t x, y;
        double rate = 60;
    };
    const Step steps[] = {
        {"ensure --lease A --width 1440 --height 900", 2880, 1800, 2, 1440, -450},
        {"ensure --lease A --arrangement bottom", 2560, 1600, 2, -560, 900},
        {"ensure --lease A --arrangement left", 2560, 1600, 2, -2560, -350},
        {"ensure --lease A --arrangement top", 2560, 1600, 2, -560, -1600},
        {"ensure --lease A --arrangement right --no-hidpi", 1280, 800, 1, 1440, 50},
        {"ensure --lease A --width 1400 --height 1000 --arrangement top", 2800, 2000, 2, -680,
         -2000, 60},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.line);
        auto r = call(host, s.line);
        ASSERT_TRUE(r && r->ok) << (r ? r->toJSON() : "no answer");
        EXPECT_EQ(r->activeDisplayID, ensured->activeDisplayID) << "not resized in place";
        auto now = waitShown([&](const Shown& o) {
            return o.width == s.width && o.scale == s.scale && o.x == s.x && o.y == s.y;
        });
        ASSERT_TRUE(now);
        EXPECT_EQ(now->connector, first->connector) << "another connector";
        EXPECT_EQ(now->width, s.width);
        EXPECT_EQ(now->height, s.height);
        EXPECT_EQ(now->scale, s.scale);
        EXPECT_EQ(now->x, s.x);
        EXPECT_EQ(now->y, s.y);
        EXPECT_NEAR(now->refreshRate, s.rate, 0.5);
    }
}

TEST_F(GnomeEndToEnd, A30HzDisplayRisesTo60HzInPlaceAnd60HzServesA30HzRequest) {
    ASSERT_TRUE(startHelper());
    SpawnedProcess* host = startSession();
    auto made = call(host, "ensure --lease A --rate 30");
    ASSERT_TRUE(made && made->ok) << (made ? made->toJSON() : "no answer");
    auto slow = waitShown([](const Shown& o) { return o.scale == 2; });
    ASSERT_TRUE(slow);
    EXPECT_NEAR(slow->refreshRate, 30, 0.5);
    // The same size at a higher rate: still the same monitor.
    auto faster = call(host, "ensure --lease A");
    ASSERT_TRUE(faster && faster->ok) << (faster ? faster->toJSON() : "no answer");
    EXPECT_EQ(faster->activeDisplayID, made->activeDisplayID);
    auto fast = waitShown([](const Shown& o) { return o.scale == 2 && o.refreshRate > 59; });
    ASSERT_TRUE(fast);
    EXPECT_EQ(fast->connector, slow->connector);
    EXPECT_NEAR(fast->refreshRate, 60, 0.5);
    EXPECT_EQ(fast->width, 2560);
    EXPECT_EQ(fast->x, 1440);
    EXPECT_EQ(fast->y, -350);
    // A 60 Hz monitor serves a 30 Hz request as it is.
    auto again = call(host, "ensure --lease A --rate 30");
    ASSERT_TRUE(again && again->ok);
    auto same = waitShown([](const Shown& o) { return o.scale == 2; });
    ASSERT_TRUE(same);
    EXPECT_NEAR(same->refreshRate, 60, 0.5);
}

TEST_F(GnomeEndToEnd, TheStoredArrangementPlacesTheFirstMonitor) {
    storePreferences(R"({"me.vorlend.app.quelna.vd.arrangement":"bottom"})");
    ASSERT_TRUE(startHelper());
    SpawnedProcess* host = startSession();
    auto r = call(host, "ensure --lease A");
    ASSERT_TRUE(r && r->ok) << (r ? r->toJSON() : "no answer");
    auto shown = waitShown([](const Shown& o) { return o.scale == 2 && o.y == 900; });
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->x, -560);
    EXPECT_EQ(shown->y, 900);
}

TEST_F(GnomeEndToEnd, ReleaseAndExitingEachTakeTheMonitorAway) {
    storePreferences(R"({"me.vorlend.app.quelna.vd.quitWithQuelna":false})");
    ASSERT_TRUE(startHelper());
    for (const char* way : {"release", "exiting"}) {
        SCOPED_TRACE(way);
        SpawnedProcess* session = startSession();
        auto r = call(session, "ensure --lease R");
        ASSERT_TRUE(r && r->ok);
        ASSERT_TRUE(waitShown([](const Shown& o) { return o.scale == 2; }));
        auto done = call(session, std::string(way) + " --lease R");
        EXPECT_EQ(done.value_or(Response{}).ok, true);
        EXPECT_TRUE(waitNoneOfOurs(10s)) << "still on the desktop";
    }

}

TEST_F(GnomeEndToEnd, AKilledHelpersMonitorIsGoneWithinThreeSeconds) {
    SpawnedProcess* helper = startHelper();
    ASSERT_TRUE(helper);
    SpawnedProcess* host = startSession();
    auto r = call(host, "ensure --lease K");
    ASSERT_TRUE(r && r->ok);
    ASSERT_TRUE(waitShown([](const Shown& o) { return o.scale == 2; }));
    // Mutter ends the session with the helper's bus connection.
    ASSERT_TRUE(helper->signal(SIGKILL));
    ASSERT_TRUE(helper->waitExit(kReplyBound));
    EXPECT_TRUE(waitNoneOfOurs(3s)) << "the monitor outlived its helper by 3 s";
}

TEST_F(GnomeEndToEnd, TheHelperSurvivesMutterAndServesTheNextOne) {
    storePreferences(R"({"me.vorlend.app.quelna.vd.quitWithQuelna":false})");
    SpawnedProcess* helper = startHelper();
    ASSERT_TRUE(helper);
    SpawnedProcess* host = startSession();
    auto ensured = call(host, "ensure --lease C");
    ASSERT_TRUE(ensured && ensured->ok);
    ASSERT_TRUE(waitShown([](const Shown& o) { return o.scale == 2; }));

    gnome_->killMutter();
    // The helper learns it from the bus (mutter's names losing their owner), a moment after
    // the process is gone: its status says when it knows.
    std::optional<Response> status;
    for (const auto until = Clock::now() + 10s; Clock::now() < until;) {
        status = call(host, "status");
        ASSERT_TRUE(status) << "no answer without mutter";
        if (!status->ok)
            break;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(status && !status->ok) << "the helper never saw mutter go";
    auto renew = call(host, "renew --lease C");
    ASSERT_TRUE(renew) << "no answer without mutter";
    EXPECT_EQ(renew->error, "invalid_lease_display");
    auto again = call(host, "ensure --lease C");
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->ok);
    EXPECT_FALSE(again->activeDisplayID) << "a display of a gone mutter was kept";
    EXPECT_FALSE(helper->hasExited());

    std::string why;
    ASSERT_TRUE(gnome_->startMutter(&why)) << why;
    std::optional<Response> served;
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
        served = call(host, "ensure --lease C");
        ASSERT_TRUE(served);
        if (served->ok)
            break;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(served && served->ok) << served->toJSON();
    EXPECT_NE(served->activeDisplayID, ensured->activeDisplayID);
    auto shown = waitShown([](const Shown& o) { return o.scale == 2; });
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->width, 2560);
    EXPECT_EQ(shown->x, 1440);
    EXPECT_FALSE(helper->hasExited());
}

// A stopped mutter (SIGSTOP) holds a request for one bounded wait at most: a resize sent
// while it is stopped and a status sent right behind it are both answered within the
// host's own 8-second receive timeout (a reply, not receiveTimedOut), and once it runs
// again the helper serves it again.
TEST_F(GnomeEndToEnd, AStoppedMutterIsAnsweredWithinTheHostsTimeout) {
    storePreferences(R"({"me.vorlend.app.quelna.vd.quitWithQuelna":false})");
    ASSERT_TRUE(startHelper());
    SpawnedProcess* host = startSession();
    SpawnedProcess* observer = startSession();
    auto ensured = call(host, "ensure --lease S");
    ASSERT_TRUE(ensured && ensured->ok) << (ensured ? ensured->toJSON() : "no answer");
    ASSERT_TRUE(waitShown([](const Shown& o) { return o.scale == 2; }));

    const auto answers = askWhileStopped(gnome_->mutterPid(), host, observer,
                                         "ensure --lease S --width 1440 --height 900");
    ASSERT_TRUE(answers.request && answers.status);
    EXPECT_FALSE(answers.request->ok);
    EXPECT_FALSE(answers.status->ok) << "no displays can be made while mutter does not answer";

    const auto served = callUntilOk(host, "ensure --lease S --width 1440 --height 900", 20s);
    ASSERT_TRUE(served && served->ok) << (served ? served->toJSON() : "no answer");
    ASSERT_TRUE(waitShown([](const Shown& o) { return o.scale == 2 && o.width == 2880; }));
}

TEST_F(GnomeEndToEnd, AScreenCastOfTheDescribedOutputGivesFramesOfTheDisplaysPixelSize) {
    ASSERT_TRUE(startHelper());
    SpawnedProcess* host = startSession();
    const std::string line = ask(host, "ensure --lease S --width 1024 --height 640");
    auto r = Response::fromJSON(line);
    ASSERT_TRUE(r && r->ok) << line;
    auto shown = waitShown([](const Shown& o) { return o.scale == 2; });
    ASSERT_TRUE(shown);
    EXPECT_EQ(captureOf(line), "{\"backend\":\"gnome\",\"output\":\"" + shown->connector + "\"}")
        << line;

    // The way any recorder takes a monitor, while the helper's own consumer still holds it.
    std::string why;
    auto* cast = probe_->castMonitor(shown->connector, &why);
    ASSERT_TRUE(cast) << why;
    testsupport::RunOptions options;
    options.extraEnv = gnome_->fullEnvironment();
    options.timeout = 20s;
    const std::string frame = root() + "/frame.bgrx";
    // One frame: a still desktop sends no more until something changes.
    auto recorded = testsupport::runProcess(
        {"gst-launch-1.0", "-v", "pipewiresrc", "path=" + std::to_string(cast->node()),
         "num-buffers=1", "!", "video/x-raw,format=BGRx", "!", "filesink", "location=" + frame},
        options);
    EXPECT_EQ(recorded.exitCode, 0) << recorded.out << recorded.err;
    EXPECT_NE(recorded.out.find("width=(int)2048, height=(int)1280"), std::string::npos)
        << recorded.out;
    std::error_code ec;
    EXPECT_EQ(std::filesystem::file_size(frame, ec), 2048u * 1280u * 4u);

    // The display kept its size, and the helper still holds it.
    auto after = waitShown([](const Shown&) { return true; });
    ASSERT_TRUE(after);
    EXPECT_EQ(after->connector, shown->connector);
    EXPECT_EQ(after->width, 2048);
    EXPECT_EQ(after->scale, 2.0);
    auto renew = call(host, "renew --lease S");
    EXPECT_EQ(renew.value_or(Response{}).ok, true);
}

// Mutter's logical layout mode (its scale-monitor-framebuffer feature): positions in points.
class GnomeLogicalEndToEnd : public GnomeEndToEnd {
  protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(startDesktop({.logicalLayout = true})); }
};

TEST_F(GnomeLogicalEndToEnd, InTheLogicalLayoutTheArrangementIsInPoints) {
    ASSERT_TRUE(startHelper());
    SpawnedProcess* host = startSession();
    struct Step {
        const char* line;
        int32_t x, y;
    };
    for (const Step& s : {Step{"ensure --lease A", 1440, 50},
                          Step{"ensure --lease A --arrangement bottom", 80, 900},
                          Step{"ensure --lease A --arrangement left", -1280, 50},
                          Step{"ensure --lease A --arrangement top", 80, -800}}) {
        SCOPED_TRACE(s.line);
        auto r = call(host, s.line);
        ASSERT_TRUE(r && r->ok) << (r ? r->toJSON() : "no answer");
        auto shown = waitShown([&](const Shown& o) { return o.x == s.x && o.y == s.y; });
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->width, 2560);
        EXPECT_EQ(shown->height, 1600);
        EXPECT_EQ(shown->scale, 2.0);
        EXPECT_EQ(shown->x, s.x);
        EXPECT_EQ(shown->y, s.y);
    }
    auto state = probe_->state();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->layoutMode, 1u) << "mutter is not in its logical layout mode";
}

TEST_F(GnomeEndToEnd, AutoPicksGnomeWhenMutterAnswersOnTheSessionBus) {
    // The helper's line names the backend auto found.
    SpawnedProcess* helper = startHelper({{"QVD_DISPLAY_BACKEND", "auto"}});
    ASSERT_TRUE(helper);
    SpawnedProcess* host = startSession();
    auto r = call(host, "ensure --lease A");
    ASSERT_TRUE(r && r->ok) << (r ? r->toJSON() : "no answer");
    EXPECT_TRUE(waitShown([](const Shown& o) { return o.scale == 2; }));
}

}  // namespace
