// The whole system across real processes: the helper quelna-vd (headless, on simulated
// displays) and qvdctl clients, each test in its own HOME, XDG directories and runtime
// directory, with programs signed by an identity of its own (support/HelperEndToEnd.h).

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ipc/DisplayHelperIPC.h"
#include "json/Json.h"
#include "support/HelperEndToEnd.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using DisplayHelperIPC::Response;
using testsupport::ProcessResult;
using testsupport::SpawnedProcess;

const std::string kPortName(DisplayHelperIPC::defaultPortName);

// Reads one top-level string member. Unparsable text, a missing member and a value that is not a
// string all give nullopt, so a comparison with a literal fails in each case. The result is a
// copy, because the parsed document ends with this call.
std::optional<std::string> field(const std::string& jsonText, std::string_view key) {
    auto doc = json::Document::parse(jsonText);
    if (!doc)
        return std::nullopt;
    auto value = doc->root().member(key);
    if (!value)
        return std::nullopt;
    if (auto s = value->asString())
        return std::string(*s);
    return std::nullopt;
}

class SystemEndToEnd : public testsupport::HelperEndToEnd {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(prepare({{"QVD_DISPLAY_BACKEND", "sim"}},
                                        "quelna-vd: display backend: simulation\n"));
        // A copy without a signature beside it.
        fs::create_directories(root() + "/unsigned");
        fs::copy_file(root() + "/bin/qvdctl", root() + "/unsigned/qvdctl");
    }

    // Stores the quit-with-host preference before the helper starts.
    void storeQuitWithHost(bool on) {
        storePreferences(std::string("{\"me.vorlend.app.quelna.vd.quitWithQuelna\":") +
                         (on ? "true" : "false") + "}");
    }

    // The helper, serving once this returns, on a simulation shaped by `simConfig`.
    SpawnedProcess* startHelper(std::optional<std::string> simConfig = {}) {
        if (simConfig)
            return HelperEndToEnd::startHelper({{"QVD_SIM_CONFIG", *simConfig}});
        return HelperEndToEnd::startHelper();
    }

    std::optional<Response> status() {
        ProcessResult r = qvdctl({"status"});
        return Response::fromJSON(r.out);
    }

    // The service socket is gone and nobody holds the registration lock.
    bool serviceNameIsFree() {
        if (fs::exists(runtimeDir() + "/" + kPortName + ".sock"))
            return false;
        const std::string lock = runtimeDir() + "/" + kPortName + ".lock";
        // Opens without O_CREAT, so asking does not leave a lock file behind. A file that cannot
        // be opened counts as not locked.
        int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
            return true;
        // LOCK_NB returns at once when another process holds the lock. If the lock is obtained
        // here, the close below gives it up again, so the next helper can register.
        const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::close(fd);
        return free;
    }
};

TEST_F(SystemEndToEnd, StatusAnswersWithTheSupportFlags) {
    ASSERT_TRUE(startHelper());
    ProcessResult r = qvdctl({"status"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    auto s = Response::fromJSON(r.out);
    ASSERT_TRUE(s) << r.out;
    EXPECT_TRUE(s->ok);
    EXPECT_EQ(s->helperVersion, "4.0.0");
    EXPECT_EQ(s->supportsHostLifecycle, true);
    EXPECT_EQ(s->supportsUninstall, true);
    EXPECT_EQ(s->supportsInPlaceResize, true);
    EXPECT_FALSE(s->activeDisplayID);
    // Printed as the helper's writer writes it.
    EXPECT_EQ(r.out, s->toJSON() + "\n");
}

TEST_F(SystemEndToEnd, WithoutTheRuntimeStatusFailsAndEnsureIsRefused) {
    ASSERT_TRUE(startHelper(R"({"faults":{"missingClasses":["CGVirtualDisplay"]}})"));
    ProcessResult r = qvdctl({"status"});
    EXPECT_EQ(r.exitCode, 1);
    auto s = Response::fromJSON(r.out);
    ASSERT_TRUE(s) << r.out;
    EXPECT_FALSE(s->ok);
    EXPECT_FALSE(s->error);

    SpawnedProcess* host = startSession();
    auto ensured = call(host, "ensure --lease A");
    ASSERT_TRUE(ensured);
    EXPECT_FALSE(ensured->ok);
    EXPECT_EQ(ensured->error, "unsupported_macos_runtime");
    EXPECT_FALSE(ensured->activeDisplayID);
}

TEST_F(SystemEndToEnd, ASecondHostTakesTheDisplayOverInPlace) {
    ASSERT_TRUE(startHelper());
    SpawnedProcess* first = startSession();
    SpawnedProcess* second = startSession();

    auto a = call(first, "ensure --lease A");
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->ok);
    EXPECT_EQ(a->leaseId, "A");
    EXPECT_EQ(a->logicalWidth, 1280);
    EXPECT_EQ(a->logicalHeight, 800);
    EXPECT_EQ(a->pixelWidth, 2560);
    EXPECT_EQ(a->pixelHeight, 1600);
    ASSERT_TRUE(a->activeDisplayID);
    EXPECT_EQ(call(first, "renew --lease A").value_or(Response{}).ok, true);

    auto b = call(second, "ensure --lease B --width 1440 --height 900");
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->ok);
    EXPECT_EQ(b->activeDisplayID, a->activeDisplayID);
    EXPECT_EQ(b->leaseId, "B");
    EXPECT_EQ(b->logicalWidth, 1440);
    EXPECT_EQ(b->pixelWidth, 2880);

    auto renewA = call(first, "renew --lease A");
    ASSERT_TRUE(renewA);
    EXPECT_FALSE(renewA->ok);
    EXPECT_EQ(renewA->error, "lease_not_found");

    // Only the holder's release counts.
    EXPECT_EQ(call(first, "release --lease B").value_or(Response{}).ok, true);
    EXPECT_EQ(call(first, "status").value_or(Response{}).leaseId, "B");
    auto released = call(second, "release --lease B");
    ASSERT_TRUE(released);
    EXPECT_TRUE(released->ok);
    auto after = call(second, "status");
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->activeDisplayID);
    EXPECT_FALSE(after->leaseId);
}

TEST_F(SystemEndToEnd, AKilledHostLosesItsDisplayAtOnce) {
    storeQuitWithHost(false);  // so the helper outlives its host and can be asked
    SpawnedProcess* helper = startHelper();
    ASSERT_TRUE(helper);
    SpawnedProcess* host = startHost({"--lease", "K", "--width", "1440", "--height", "900"});
    ASSERT_TRUE(host);
    const std::string ensured = host->readLine(kReplyBound).value_or("");
    ASSERT_EQ(field(ensured, "event"), "ensured") << ensured;
    // The event carries the response's own fields.
    EXPECT_EQ(Response::fromJSON(ensured).value_or(Response{}).logicalWidth, 1440);
    // Asks without a process start per question; status attaches nobody.
    SpawnedProcess* observer = startSession();
    ASSERT_EQ(call(observer, "status").value_or(Response{}).leaseId, "K");

    ASSERT_TRUE(host->signal(SIGKILL));
    const auto killed = Clock::now();
    ASSERT_TRUE(host->waitExit(kReplyBound));
    // The exit source acts at once; the watchdog's existence test would within one tick.
    bool gone = false;
    while (!gone && Clock::now() < killed + 5s) {
        auto s = call(observer, "status");
        ASSERT_TRUE(s);
        gone = !s->activeDisplayID;
        if (!gone)
            std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(gone) << "the display outlived its host";
    EXPECT_EQ(host->readLine(0ms), std::nullopt) << "the host said something on its way out";
    EXPECT_FALSE(helper->hasExited());
}

TEST_F(SystemEndToEnd, TheHostSayingItQuitsEndsTheHelperAndFreesTheName) {
    SpawnedProcess* helper = startHelper();
    ASSERT_TRUE(helper);
    SpawnedProcess* host = startSession();
    EXPECT_EQ(call(host, "ensure --lease Q").value_or(Response{}).ok, true);

    auto exiting = call(host, "exiting --lease Q");
    ASSERT_TRUE(exiting);
    EXPECT_TRUE(exiting->ok);
    EXPECT_FALSE(exiting->activeDisplayID);
    // The host is still running: the helper goes on its word alone.
    auto helperStatus = helper->waitExit(kStartBound);
    ASSERT_TRUE(helperStatus) << "the helper kept running";
    EXPECT_TRUE(WIFEXITED(*helperStatus) && WEXITSTATUS(*helperStatus) == 0) << *helperStatus;
    EXPECT_FALSE(host->hasExited());
    EXPECT_TRUE(serviceNameIsFree());

    SpawnedProcess* next = startHelper();
    ASSERT_TRUE(next);
    auto s = call(host, "status");
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->ok);
    EXPECT_FALSE(s->activeDisplayID);
}

TEST_F(SystemEndToEnd, AHostAsksAgainWhenItsLeaseIsTakenAndSaysGoodbyeOnSigterm) {
    SpawnedProcess* helper = startHelper();
    ASSERT_TRUE(helper);
    SpawnedProcess* host = startHost({"--lease", "H"});
    ASSERT_TRUE(host);
    ASSERT_EQ(field(host->readLine(kReplyBound).value_or(""), "event"), "ensured");

    SpawnedProcess* other = startSession();
    EXPECT_EQ(call(other, "ensure --lease O").value_or(Response{}).leaseId, "O");
    // Its next renewal finds the lease gone, and it asks for the display again at once.
    std::string line;
    do {
        line = host->readLine(kReplyBound).value_or("<none>");
    } while (line == R"({"event":"renewed"})");
    EXPECT_EQ(line, R"({"event":"lost","error":"lease_not_found"})");
    const std::string again = host->readLine(kReplyBound).value_or("");
    EXPECT_EQ(field(again, "event"), "ensured") << again;
    EXPECT_EQ(field(again, "leaseId"), "H") << again;
    EXPECT_EQ(call(other, "renew --lease O").value_or(Response{}).error, "lease_not_found");
    // Gone first, so the helper finds no other host to hand the watch to.
    other->closeStdin();
    ASSERT_TRUE(other->waitExit(kReplyBound));

    ASSERT_TRUE(host->signal(SIGTERM));
    EXPECT_EQ(host->readLine(kReplyBound), R"({"event":"exiting"})");
    auto hostStatus = host->waitExit(kReplyBound);
    ASSERT_TRUE(hostStatus);
    EXPECT_TRUE(WIFEXITED(*hostStatus) && WEXITSTATUS(*hostStatus) == 0) << *hostStatus;
    // The last to ask was the one watched, so the helper quits with it.
    auto helperStatus = helper->waitExit(kStartBound);
    ASSERT_TRUE(helperStatus) << "the helper kept running";
    EXPECT_TRUE(WIFEXITED(*helperStatus) && WEXITSTATUS(*helperStatus) == 0) << *helperStatus;
}

TEST_F(SystemEndToEnd, TheWatchMovesToTheOtherHost) {
    SpawnedProcess* helper = startHelper();
    ASSERT_TRUE(helper);
    SpawnedProcess* first = startSession();
    SpawnedProcess* second = startSession();
    EXPECT_EQ(call(first, "ensure --lease A").value_or(Response{}).ok, true);
    // The last to attach is the one watched.
    EXPECT_EQ(call(second, "attach").value_or(Response{}).ok, true);

    second->closeStdin();
    ASSERT_TRUE(second->waitExit(kReplyBound));
    // The helper decides after its search for other hosts; it must still be serving
    // well after that, and the first host's display is untouched.
    const auto until = Clock::now() + 3s;
    while (Clock::now() < until) {
        auto s = call(first, "status");
        ASSERT_TRUE(s) << "the helper stopped serving";
        EXPECT_EQ(s->leaseId, "A");
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_FALSE(helper->hasExited());

    // Now watched, the first host's end is the helper's end.
    first->closeStdin();
    ASSERT_TRUE(first->waitExit(kReplyBound));
    auto helperStatus = helper->waitExit(kStartBound);
    ASSERT_TRUE(helperStatus) << "the watch did not move to the first host";
    EXPECT_TRUE(WIFEXITED(*helperStatus) && WEXITSTATUS(*helperStatus) == 0) << *helperStatus;
}

TEST_F(SystemEndToEnd, UnsignedClientsAndGarbageAreRefusedAndServingGoesOn) {
    ASSERT_TRUE(startHelper());
    ProcessResult unsignedStatus = qvdctl({"status"}, root() + "/unsigned/qvdctl");
    EXPECT_EQ(unsignedStatus.exitCode, 1);
    EXPECT_EQ(field(unsignedStatus.out, "error"), "unauthorized_client") << unsignedStatus.out;

    for (std::string payload : {"garbage", "", "[]", "{}", R"({"action":"Status","clientPid":1})",
                                R"({"action":"status","clientPid":"1"})"}) {
        SCOPED_TRACE(payload);
        ProcessResult r = qvdctl({"send", "--payload", payload});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, R"({"ok":false,"helperVersion":"4.0.0","error":"invalid_request"})"
                         "\n");
    }
    // A well-formed raw request is served, whatever pid it claims.
    ProcessResult raw = qvdctl({"send", "--payload", R"({"action":"status","clientPid":1})"});
    EXPECT_EQ(raw.exitCode, 0) << raw.out;
    EXPECT_EQ(status().value_or(Response{}).ok, true);
}

// The one real-time lease test: about 23 seconds.
TEST_F(SystemEndToEnd, ALeaseNotRenewedForTwentySecondsIsGone) {
    ASSERT_TRUE(startHelper());
    SpawnedProcess* host = startSession();
    const auto sent = Clock::now();
    auto ensured = call(host, "ensure --lease L");
    ASSERT_TRUE(ensured && ensured->ok);
    const auto granted = Clock::now();

    std::this_thread::sleep_until(granted + 18s);
    EXPECT_EQ(call(host, "status").value_or(Response{}).leaseId, "L")
        << "gone before its time";

    std::optional<Clock::time_point> gone;
    while (!gone && Clock::now() < sent + 23500ms) {
        auto s = call(host, "status");
        ASSERT_TRUE(s);
        if (!s->activeDisplayID)
            gone = Clock::now();
        else
            std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(gone) << "still there 23.5 s after the grant";
    EXPECT_GT(*gone - sent, 20s);
    auto renew = call(host, "renew --lease L");
    ASSERT_TRUE(renew);
    EXPECT_EQ(renew->error, "lease_not_found");
}

}  // namespace
