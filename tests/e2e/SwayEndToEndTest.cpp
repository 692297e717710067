// The real helper on a real headless sway (QVD_DISPLAY_BACKEND=sway) with qvdctl as the
// host, each test with its own compositor, HOME, runtime folders and signing identity
// (support/HelperEndToEnd.h). Every check of a display reads sway's own state (swaymsg
// GET_OUTPUTS, grim), never the replies.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "ipc/DisplayHelperIPC.h"
#include "support/HeadlessSway.h"
#include "support/HelperEndToEnd.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using DisplayHelperIPC::Response;
using testsupport::HeadlessSway;
using testsupport::ProcessResult;
using testsupport::SpawnedProcess;
using testsupport::SwayOutputState;

class SwayEndToEnd : public testsupport::HelperEndToEnd {
  protected:
    void SetUp() override {
        std::string why;
        sway_ = HeadlessSway::start({}, &why);
        ASSERT_TRUE(sway_) << why;
        ASSERT_NO_FATAL_FAILURE(
            prepare({{"QVD_DISPLAY_BACKEND", "sway"}, {"SWAYSOCK", sway_->swaySocket()}},
                    "quelna-vd: display backend: sway (" + sway_->swaySocket() + ")\n"));
    }

    void TearDown() override {
        ownHelpers_.clear();
        HelperEndToEnd::TearDown();
        sway_.reset();  // stops sway and whatever it started, then removes its folder
    }

    // The helper's outputs as sway shows them: every output but the main one that is not a
    // parked 1x1 spare.
    std::vector<SwayOutputState> liveOutputs() {
        std::vector<SwayOutputState> out;
        // If sway gives no state, this counts as no outputs, so the result is empty and not an
        // error.
        for (const auto& o : sway_->outputs().value_or(std::vector<SwayOutputState>{})) {
            if (o.name != "HEADLESS-1" && o.pixelWidth > 1)
                out.push_back(o);
        }
        return out;
    }
    // The count check does not stop the test. With no live output it returns a default state, so
    // the caller's comparisons fail in the ordinary way instead of reading an empty vector.
    SwayOutputState theLiveOutput() {
        auto live = liveOutputs();
        EXPECT_EQ(live.size(), 1u) << "not exactly one live output";
        return live.empty() ? SwayOutputState{} : live.front();
    }

    // Gone from sway (unplugged) or parked as a 1x1 spare in the main display's corner.
    void expectTakenAway(const std::string& name) {
        auto o = sway_->output(name);
        if (o) {
            EXPECT_EQ(o->pixelWidth, 1) << name << " was not parked";
            EXPECT_EQ(o->x, 1439);  // inside the main display's bottom-right pixel
            EXPECT_EQ(o->y, 899);
        }
        EXPECT_TRUE(liveOutputs().empty());
    }

    // A helper with environment() changed as given, serving once it answers a status; its
    // standard error goes to logs/<name>.err, which the test reads itself.
    SpawnedProcess* startAutoHelper(const Environment& set, const std::vector<std::string>& unset,
                                    const std::string& name) {
        testsupport::SpawnOptions options;
        options.extraEnv = environmentWith(set, unset);
        options.unsetEnv = unsetEnvironment();
        options.unsetEnv.insert(options.unsetEnv.end(), unset.begin(), unset.end());
        options.stderrPath = logPath(name + ".err");
        options.stdoutPath = logPath(name + ".out");
        auto process = SpawnedProcess::start({helperPath()}, options);
        if (!process)
            return nullptr;
        ownHelpers_.push_back(std::move(process));
        SpawnedProcess* helper = ownHelpers_.back().get();
        const auto deadline = Clock::now() + kStartBound;
        while (Clock::now() < deadline && !helper->hasExited()) {
            ProcessResult r = qvdctl({"status", "--receive-timeout", "5"});
            if (r.exitCode == 0 || r.exitCode == 1)
                return helper;
            std::this_thread::sleep_for(20ms);
        }
        ADD_FAILURE() << "the helper did not start serving";
        return nullptr;
    }

    // The first `lines` lines of a log, once it has them (bounded).
    static std::string readLog(const std::string& path, size_t lines) {
        std::string text;
        const auto deadline = Clock::now() + kStartBound;
        for (;;) {
            std::ifstream in(path);
            text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= lines ||
                Clock::now() > deadline)
                break;
            std::this_thread::sleep_for(10ms);
        }
        size_t from = 0;
        for (size_t i = 0; i < lines; ++i) {
            const size_t end = text.find('\n', from);
            if (end == std::string::npos)
                return text;
            from = end + 1;
        }
        return text.substr(0, from);
    }

    std::unique_ptr<HeadlessSway> sway_;
    // Helpers startAutoHelper() started; killed by process group when the test ends.
    std::vector<std::unique_ptr<SpawnedProcess>> ownHelpers_;
};

TEST_F(SwayEndToEnd, EnsureMakesAHiDPIOutputAndResizesItInPlace) {
    ASSERT_TRUE(startHelper());
    SpawnedProcess* host = startSession();
    auto ensured = call(host, "ensure --lease A");
    ASSERT_TRUE(ensured && ensured->ok) << (ensured ? ensured->toJSON() : "no answer");
    // The request names no size, so this is the default of 1280 points at scale 2.
    EXPECT_EQ(ensured->pixelWidth, 2560);
    ASSERT_TRUE(ensured->activeDisplayID);

    // The display stands right of the 1440x900 main one, hence x 1440. It is centred vertically:
    // (900 - 800) / 2 gives y 50.
    SwayOutputState o = theLiveOutput();
    EXPECT_EQ(o.pixelWidth, 2560);
    EXPECT_EQ(o.pixelHeight, 1600);
    EXPECT_EQ(o.scale, 2.0);
    EXPECT_EQ(o.refreshMilliHz, 60000);
    EXPECT_EQ(o.width, 1280);
    EXPECT_EQ(o.height, 800);
    EXPECT_EQ(o.x, 1440);
    EXPECT_EQ(o.y, 50);
    // The capture measures real pixels, so it would expose a mode that sway reports but does not
    // render.
    auto image = sway_->capture(o.name);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 2560);
    EXPECT_EQ(image->height, 1600);
    // A slow capture (sanitizers, a loaded machine) must not let the lease run out.
    ASSERT_EQ(call(host, "renew --lease A").value_or(Response{}).ok, true);

    struct Step {
        const char* line;
        int64_t x, y, width, pixelWidth, milliHz;
    };
    // Each request stands alone: what it leaves out returns to the default, not to the previous
    // step's value. After 1440x900 the next step is 1280 wide again, and after rate 30 the next is
    // back at 60000. Bottom and top centre horizontally, (1440 - 1280) / 2 = 80; left and top use
    // the display's own size as a negative offset, -1280 and -800.
    const Step steps[] = {
        {"ensure --lease A --width 1440 --height 900", 1440, 0, 1440, 2880, 60000},
        {"ensure --lease A --rate 30", 1440, 50, 1280, 2560, 30000},
        {"ensure --lease A --arrangement bottom", 80, 900, 1280, 2560, 60000},
        {"ensure --lease A --arrangement left", -1280, 50, 1280, 2560, 60000},
        {"ensure --lease A --arrangement top", 80, -800, 1280, 2560, 60000},
        {"ensure --lease A --arrangement right --no-hidpi", 1440, 50, 1280, 1280, 60000},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.line);
        auto r = call(host, s.line);
        ASSERT_TRUE(r && r->ok) << (r ? r->toJSON() : "no answer");
        // The identifier in the reply and the output name in sway must both stay the same through
        // all six steps; a display removed and made again would change at least the identifier.
        EXPECT_EQ(r->activeDisplayID, ensured->activeDisplayID) << "not resized in place";
        const SwayOutputState now = theLiveOutput();
        EXPECT_EQ(now.name, o.name);
        EXPECT_EQ(now.x, s.x);
        EXPECT_EQ(now.y, s.y);
        EXPECT_EQ(now.width, s.width);
        EXPECT_EQ(now.pixelWidth, s.pixelWidth);
        EXPECT_EQ(now.refreshMilliHz, s.milliHz);
        // Left and top put the new display at negative coordinates. The main one must stay at the
        // origin and not be shifted to make room.
        const auto main = sway_->output("HEADLESS-1");
        ASSERT_TRUE(main);
        EXPECT_EQ(main->x, 0);
        EXPECT_EQ(main->y, 0);
    }
}

TEST_F(SwayEndToEnd, TheStoredArrangementPlacesTheDisplay) {
    storePreferences(R"({"me.vorlend.app.quelna.vd.arrangement":"left"})");
    ASSERT_TRUE(startHelper());
    SpawnedProcess* host = startSession();
    // No arrangement is given in the request, so left can only come from the stored file. At
    // 1440x900 without HiDPI, x is -1440, y is (900 - 900) / 2 = 0, and pixels equal points.
    auto ensured = call(host, "ensure --lease P --width 1440 --height 900 --no-hidpi");
    ASSERT_TRUE(ensured && ensured->ok);
    const SwayOutputState o = theLiveOutput();
    EXPECT_EQ(o.x, -1440);
    EXPECT_EQ(o.y, 0);
    EXPECT_EQ(o.pixelWidth, 1440);
    EXPECT_EQ(o.scale, 1.0);
}

TEST_F(SwayEndToEnd, EveryWayOfLettingGoTakesTheOutputAwayAndTheNextEnsureReusesIt) {
    storePreferences(R"({"me.vorlend.app.quelna.vd.quitWithQuelna":false})");
    ASSERT_TRUE(startHelper());
    SpawnedProcess* observer = startSession();
    const size_t outputsAtStart = sway_->outputs()->size();
    std::optional<std::string> firstName;
    std::optional<uint32_t> lastID;
    for (const char* way : {"release", "exiting", "killed host"}) {
        SCOPED_TRACE(way);
        SpawnedProcess* session = nullptr;
        SpawnedProcess* host = nullptr;
        std::optional<uint32_t> id;
        if (std::string(way) == "killed host") {
            host = startHost({"--lease", "K"});
            ASSERT_TRUE(host);
            const std::string line = host->readLine(kReplyBound).value_or("");
            auto r = Response::fromJSON(line);
            ASSERT_TRUE(r && r->ok) << line;
            id = r->activeDisplayID;
        } else {
            session = startSession();
            auto r = call(session, "ensure --lease R");
            ASSERT_TRUE(r && r->ok);
            id = r->activeDisplayID;
        }
        ASSERT_TRUE(id);
        EXPECT_NE(id, lastID) << "an identifier came back";
        lastID = id;
        const std::string name = theLiveOutput().name;
        if (!firstName) {
            firstName = name;
        } else if (sway_->outputs()->size() == outputsAtStart + 1) {
            EXPECT_EQ(name, *firstName) << "the spare was not reused";
        }

        if (session && std::string(way) == "release") {
            EXPECT_EQ(call(session, "release --lease R").value_or(Response{}).ok, true);
        } else if (session) {
            EXPECT_EQ(call(session, "exiting --lease R").value_or(Response{}).ok, true);
        } else {
            ASSERT_TRUE(host->signal(SIGKILL));
            ASSERT_TRUE(host->waitExit(kReplyBound));
        }
        bool gone = false;
        const auto deadline = Clock::now() + 10s;
        while (!gone && Clock::now() < deadline) {
            auto s = call(observer, "status");
            ASSERT_TRUE(s) << "the helper stopped answering";
            gone = !s->activeDisplayID;
            if (!gone)
                std::this_thread::sleep_for(20ms);
        }
        ASSERT_TRUE(gone);
        expectTakenAway(name);
    }
    // At most the one output the helper made, whatever the number of displays.
    EXPECT_LE(sway_->outputs()->size(), outputsAtStart + 1);
}

TEST_F(SwayEndToEnd, TheHelperSurvivesTheCompositorAndServesTheNextOne) {
    storePreferences(R"({"me.vorlend.app.quelna.vd.quitWithQuelna":false})");
    SpawnedProcess* helper = startHelper();
    ASSERT_TRUE(helper);
    SpawnedProcess* host = startSession();
    auto ensured = call(host, "ensure --lease C");
    ASSERT_TRUE(ensured && ensured->ok);

    sway_->crash();
    auto status = call(host, "status");
    ASSERT_TRUE(status) << "no answer without sway";
    EXPECT_FALSE(status->ok);  // no virtual displays can be made now
    auto renew = call(host, "renew --lease C");
    ASSERT_TRUE(renew);
    EXPECT_EQ(renew->error, "invalid_lease_display");
    auto again = call(host, "ensure --lease C");
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->ok);
    EXPECT_TRUE(again->error);
    EXPECT_FALSE(again->activeDisplayID) << "a display of a gone compositor was kept";
    EXPECT_FALSE(helper->hasExited());

    std::string why;
    ASSERT_TRUE(sway_->restart(20s, &why)) << why;
    const auto served = callUntilOk(host, "ensure --lease C", 10s);
    ASSERT_TRUE(served && served->ok) << (served ? served->toJSON() : "no answer");
    EXPECT_NE(served->activeDisplayID, ensured->activeDisplayID);
    const SwayOutputState o = theLiveOutput();
    EXPECT_EQ(o.pixelWidth, 2560);
    EXPECT_EQ(o.x, 1440);
    EXPECT_EQ(o.y, 50);
}

// A stopped compositor (SIGSTOP) holds a request for one exchange timeout at most: a resize
// sent while it is stopped and a status sent right behind it are both answered within the
// host's own 8-second receive timeout (a reply, not receiveTimedOut), and once it runs again
// the helper serves it again.
TEST_F(SwayEndToEnd, AStoppedCompositorIsAnsweredWithinTheHostsTimeout) {
    storePreferences(R"({"me.vorlend.app.quelna.vd.quitWithQuelna":false})");
    ASSERT_TRUE(startHelper());
    SpawnedProcess* host = startSession();
    SpawnedProcess* observer = startSession();
    auto ensured = call(host, "ensure --lease A");
    ASSERT_TRUE(ensured && ensured->ok) << (ensured ? ensured->toJSON() : "no answer");

    const auto answers =
        askWhileStopped(sway_->pid(), host, observer, "ensure --lease A --width 1440 --height 900");
    ASSERT_TRUE(answers.request && answers.status);
    EXPECT_FALSE(answers.request->ok);
    EXPECT_FALSE(answers.status->ok) << "no displays can be made while sway does not answer";

    const auto served = callUntilOk(host, "ensure --lease A --width 1440 --height 900", 15s,
                                    "once sway runs again");
    ASSERT_TRUE(served && served->ok) << (served ? served->toJSON() : "no answer");
    const SwayOutputState o = theLiveOutput();
    EXPECT_EQ(o.pixelWidth, 2880);
    EXPECT_EQ(o.x, 1440);
}

// A helper that dies holding a display, and one that let its display go, leave outputs that
// the next helper on the same sway takes back instead of making more.
TEST_F(SwayEndToEnd, ARestartedHelperTakesItsOutputBack) {
    storePreferences(R"({"me.vorlend.app.quelna.vd.quitWithQuelna":false})");
    for (const char* end : {"killed", "released, then quit"}) {
        SCOPED_TRACE(end);
        SpawnedProcess* helper = startHelper();
        ASSERT_TRUE(helper);
        SpawnedProcess* host = startSession();
        auto ensured = call(host, "ensure --lease A");
        ASSERT_TRUE(ensured && ensured->ok);
        const std::string name = theLiveOutput().name;
        const size_t outputs = sway_->outputs()->size();
        // The two endings leave different things behind: a killed helper leaves its output at full
        // size, while a release followed by SIGTERM lets the helper put it away first.
        if (std::string(end) == "killed") {
            ASSERT_TRUE(helper->signal(SIGKILL));
        } else {
            EXPECT_EQ(call(host, "release --lease A").value_or(Response{}).ok, true);
            ASSERT_TRUE(helper->signal(SIGTERM));
        }
        // The old helper must be gone before the next one starts, or the two would compete for the
        // same runtime folder.
        ASSERT_TRUE(helper->waitExit(kReplyBound));
        host->closeStdin();

        // startHelper returns after a status answer, and no ensure has been sent yet, so the
        // full-size output of a killed helper must have been parked during start-up.
        SpawnedProcess* second = startHelper();
        ASSERT_TRUE(second);
        // Parked at once, before anyone asks.
        auto parked = sway_->output(name);
        ASSERT_TRUE(parked);
        EXPECT_EQ(parked->pixelWidth, 1);
        SpawnedProcess* next = startSession();
        auto again = call(next, "ensure --lease B");
        ASSERT_TRUE(again && again->ok);
        EXPECT_EQ(theLiveOutput().name, name) << "made another output";
        // The count was taken while the first helper held its display, so an equal number now
        // means that the output was reused and none was added.
        EXPECT_EQ(sway_->outputs()->size(), outputs);
        EXPECT_EQ(call(next, "release --lease B").value_or(Response{}).ok, true);
        // This helper ends too, for the next round.
        ASSERT_TRUE(second->signal(SIGTERM));
        ASSERT_TRUE(second->waitExit(kReplyBound));
    }
}

// A second helper started while one serves (the launcher clicked twice): it does not
// serve, and it leaves the running one's output and its record alone.
TEST_F(SwayEndToEnd, ASecondHelperLeavesTheRunningOnesOutputAlone) {
    storePreferences(R"({"me.vorlend.app.quelna.vd.quitWithQuelna":false})");
    SpawnedProcess* first = startHelper();
    ASSERT_TRUE(first);
    SpawnedProcess* host = startSession();
    auto ensured = call(host, "ensure --lease A");
    ASSERT_TRUE(ensured && ensured->ok);
    const SwayOutputState live = theLiveOutput();

    // Its standard error says why it does not serve.
    const std::string log = logPath("second.err");
    testsupport::SpawnOptions options;
    options.stdoutPath = logPath("second.out");
    options.stderrPath = log;
    SpawnedProcess* second = spawn({helperPath()}, options);
    ASSERT_TRUE(second);
    // It has made its display backend by the time it says why it does not serve.
    std::string text;
    const auto deadline = Clock::now() + kStartBound;
    while (Clock::now() < deadline && text.find("not started") == std::string::npos) {
        std::this_thread::sleep_for(20ms);
        std::ifstream in(log);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ASSERT_NE(text.find("not started"), std::string::npos) << text;
    EXPECT_EQ(theLiveOutput().name, live.name);
    EXPECT_EQ(theLiveOutput().pixelWidth, live.pixelWidth) << "the second helper parked it";
    EXPECT_EQ(call(host, "renew --lease A").value_or(Response{}).ok, true);
    if (!second->hasExited()) {
        ASSERT_TRUE(second->signal(SIGTERM));
    }
    ASSERT_TRUE(second->waitExit(kReplyBound));
    EXPECT_EQ(theLiveOutput().name, live.name);

    // The first helper dies holding its display; the next one finds it in the record.
    ASSERT_TRUE(first->signal(SIGKILL));
    ASSERT_TRUE(first->waitExit(kReplyBound));
    host->closeStdin();
    ASSERT_TRUE(startHelper());
    auto parked = sway_->output(live.name);
    ASSERT_TRUE(parked);
    EXPECT_EQ(parked->pixelWidth, 1) << "the first helper's record was lost";
}

// The backend setting at start-up: a named backend that cannot start is one line and exit 2.
TEST_F(SwayEndToEnd, ANamedBackendThatCannotStartIsOneLineAndExitTwo) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> env;
        std::vector<std::string> unset;
        const char* mentions;
    };
    const std::vector<Case> cases = {
        {{{"QVD_DISPLAY_BACKEND", "sway"}}, {"SWAYSOCK"}, "SWAYSOCK"},
        {{{"QVD_DISPLAY_BACKEND", "sway"}, {"SWAYSOCK", runtimeDir() + "/none.sock"}},
         {},
         "none.sock"},
        {{{"QVD_DISPLAY_BACKEND", "wayland"}}, {}, "QVD_DISPLAY_BACKEND must be auto, sway"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mentions);
        testsupport::RunOptions options;
        options.extraEnv = environmentWith(c.env, c.unset);
        options.unsetEnv = c.unset;
        options.unsetEnv.push_back("QVD_SIM_CONFIG");
        ProcessResult r = testsupport::runProcess({helperPath()}, options);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        EXPECT_TRUE(r.err.starts_with("quelna-vd: ")) << r.err;
        EXPECT_NE(r.err.find(c.mentions), std::string::npos) << r.err;
    }
}

// The answer names where the display can be captured: the output sway itself lists at the
// asked size, also after a spare was used; qvdctl prints it, in host and status alike.
TEST_F(SwayEndToEnd, TheAnswerNamesTheOutputSwayListsAtTheAskedSize) {
    storePreferences(R"({"me.vorlend.app.quelna.vd.quitWithQuelna":false})");
    ASSERT_TRUE(startHelper());
    for (const char* round : {"first", "after a release"}) {
        SCOPED_TRACE(round);
        SpawnedProcess* host = startHost({"--lease", "S", "--width", "1400", "--height", "1000"});
        ASSERT_TRUE(host);
        const std::string line = host->readLine(kReplyBound).value_or("");
        ASSERT_TRUE(line.starts_with(R"({"event":"ensured",)")) << line;
        auto ensured = Response::fromJSON("{" + line.substr(line.find(',') + 1));
        ASSERT_TRUE(ensured && ensured->ok) << line;
        ASSERT_TRUE(ensured->capture) << line;
        const auto& fields = ensured->capture->fields;
        ASSERT_EQ(fields.size(), 2u) << line;
        EXPECT_EQ(fields[0], (std::pair<std::string, platform::DisplayCapture::Value>{
                                 "backend", std::string("sway")}));
        ASSERT_EQ(fields[1].first, "output");
        const std::string output = std::get<std::string>(fields[1].second);

        const SwayOutputState o = theLiveOutput();
        EXPECT_EQ(o.name, output);
        EXPECT_EQ(o.width, 1400);
        EXPECT_EQ(o.height, 1000);
        EXPECT_EQ(o.pixelWidth, 2800);
        const std::string printed =
            R"("capture":{"backend":"sway","output":")" + output + R"("})";
        ProcessResult status = qvdctl({"status"});
        EXPECT_NE(status.out.find(printed), std::string::npos) << status.out;
        EXPECT_NE(line.find(printed), std::string::npos) << line;

        ASSERT_TRUE(host->signal(SIGTERM));
        ASSERT_TRUE(host->waitExit(kReplyBound));
        ProcessResult after = qvdctl({"status"});
        EXPECT_EQ(after.out.find("capture"), std::string::npos) << after.out;
    }
}

// auto: sway when it answers; never the simulation. Said once on standard error.
TEST_F(SwayEndToEnd, AutoTakesSwayWhenItAnswersAndNeverTheSimulation) {
    SpawnedProcess* helper = startAutoHelper({{"QVD_DISPLAY_BACKEND", "auto"}}, {}, "auto");
    ASSERT_TRUE(helper);
    EXPECT_EQ(readLog(logPath("auto.err"), 1),
              "quelna-vd: display backend: sway (" + sway_->swaySocket() + ")\n");
    SpawnedProcess* host = startSession();
    auto ensured = call(host, "ensure --lease A --width 1440 --height 900");
    ASSERT_TRUE(ensured && ensured->ok);
    EXPECT_EQ(theLiveOutput().width, 1440);
    ASSERT_TRUE(helper->signal(SIGTERM));
    auto status = helper->waitExit(kReplyBound);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

// Without sway and with nothing asked for, the helper has no virtual displays: hosts are
// refused as on a system without them, nothing claims to be active, and sway (running, but
// not this session's) is never touched.
TEST_F(SwayEndToEnd, WithoutADesktopAHostIsRefusedAsUnsupported) {
    SpawnedProcess* helper = startAutoHelper({}, {"QVD_DISPLAY_BACKEND", "SWAYSOCK"}, "none");
    ASSERT_TRUE(helper);
    const size_t outputs = sway_->outputs()->size();

    ProcessResult status = qvdctl({"status"});
    EXPECT_EQ(status.exitCode, 1) << status.out;
    auto answer = Response::fromJSON(status.out);
    ASSERT_TRUE(answer) << status.out;
    EXPECT_FALSE(answer->ok);
    EXPECT_FALSE(answer->error);

    SpawnedProcess* host = startSession();
    auto refused = call(host, "ensure --lease A --width 1440 --height 900");
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->ok);
    EXPECT_EQ(refused->error, "unsupported_macos_runtime");
    EXPECT_FALSE(refused->activeDisplayID);
    EXPECT_FALSE(refused->leaseId);
    EXPECT_FALSE(refused->capture);
    auto after = call(host, "status");
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->ok);
    EXPECT_FALSE(after->activeDisplayID) << "a display claimed to be active";
    EXPECT_EQ(sway_->outputs()->size(), outputs);
    EXPECT_TRUE(liveOutputs().empty());
    EXPECT_FALSE(helper->hasExited());
    EXPECT_EQ(readLog(logPath("none.err"), 1),
              "quelna-vd: no display backend answers (sway: SWAYSOCK is not set; gnome: "
              "DBUS_SESSION_BUS_ADDRESS is not set; x11: DISPLAY is not set): virtual displays "
              "are unavailable; QVD_DISPLAY_BACKEND=sim runs the simulated display system, no "
              "desktop needed\n");

    // scripts/run's question gets the same answer.
    testsupport::RunOptions options;
    options.extraEnv = environmentWith({}, {"QVD_DISPLAY_BACKEND", "SWAYSOCK"});
    options.unsetEnv = {"QVD_DISPLAY_BACKEND", "SWAYSOCK", "QVD_SIM_CONFIG",
                        "DBUS_SESSION_BUS_ADDRESS"};
    ProcessResult probe = testsupport::runProcess({helperPath(), "--probe-backend"}, options);
    EXPECT_EQ(probe.exitCode, 1);
    EXPECT_EQ(probe.out, "none\n");
    EXPECT_EQ(probe.err,
              "quelna-vd: no display backend answers (sway: SWAYSOCK is not set; gnome: "
              "DBUS_SESSION_BUS_ADDRESS is not set; x11: DISPLAY is not set)\n");
    options.extraEnv = environmentWith({}, {"QVD_DISPLAY_BACKEND"});
    probe = testsupport::runProcess({helperPath(), "--probe-backend"}, options);
    EXPECT_EQ(probe.exitCode, 0) << probe.err;
    EXPECT_EQ(probe.out, "sway\n");
}

// The session's sway answers only after the helper started (a busy login): the helper
// serves as unsupported meanwhile, keeps trying, and then makes real outputs there.
TEST_F(SwayEndToEnd, ASwayThatAnswersLateIsServedOnceItAnswers) {
    const std::string late = runtimeDir() + "/late-sway.sock";
    SpawnedProcess* helper = startAutoHelper({{"SWAYSOCK", late}}, {"QVD_DISPLAY_BACKEND"}, "late");
    ASSERT_TRUE(helper);
    const std::string err = logPath("late.err");
    EXPECT_EQ(readLog(err, 1), "quelna-vd: no display backend answers yet (sway: " + late +
                                   " did not answer; gnome: DBUS_SESSION_BUS_ADDRESS is not "
                                   "set; x11: DISPLAY is not set): virtual displays are "
                                   "unavailable until one does; trying sway again every 1 s\n");
    SpawnedProcess* host = startSession();
    auto refused = call(host, "ensure --lease A --width 1440 --height 900");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->error, "unsupported_macos_runtime");
    EXPECT_TRUE(liveOutputs().empty());

    // The socket answers from now on.
    fs::create_symlink(sway_->swaySocket(), late);
    const auto status =
        callUntilOk(host, "status", kStartBound, "(the helper stopped answering)");
    ASSERT_TRUE(status && status->ok) << "sway was never taken up";
    EXPECT_EQ(readLog(err, 2),
              readLog(err, 1) + "quelna-vd: display backend: sway (" + late + ")\n");

    auto ensured = call(host, "ensure --lease A --width 1440 --height 900");
    ASSERT_TRUE(ensured && ensured->ok) << (ensured ? ensured->toJSON() : "no answer");
    const SwayOutputState o = theLiveOutput();
    EXPECT_EQ(o.width, 1440);
    EXPECT_EQ(o.height, 900);
    EXPECT_EQ(o.pixelWidth, 2880);
    EXPECT_FALSE(helper->hasExited());
}

}  // namespace
