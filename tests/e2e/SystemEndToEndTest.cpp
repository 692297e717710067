// The whole system across real processes: the helper quelna-vd (headless, on simulated
// displays) and qvdctl clients, each test in its own HOME, XDG directories and runtime
// directory. Each test also signs its own copies of both programs with a signing identity
// of its own and trusts only that, so the helper's search for other running hosts never
// finds the clients of tests running beside it.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ipc/DisplayHelperIPC.h"
#include "json/Json.h"
#include "support/DevSigning.h"
#include "support/RunProcess.h"
#include "support/SpawnedProcess.h"
#include "support/TestCertificateAuthority.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using DisplayHelperIPC::Response;
using testsupport::ProcessResult;
using testsupport::SpawnedProcess;

// Runs the signed helper and its command-line client as separate processes and checks leases, host
// watching, refusals and shutdown by their replies and exit statuses. The fixture builds a private
// directory tree, signs the copied programs and hands helper and clients one common environment,
// so they meet at the socket in that tree's run folder. A test starts the helper first, which
// polls until it answers, then drives it by one-shot commands or by long-lived sessions that
// answer line by line. The fixture owns the processes, so the raw pointers a test holds last until
// TearDown, which ends them before it reads their error logs and deletes the tree.
const std::string kPortName(DisplayHelperIPC::defaultPortName);
// Generous for the sanitizer builds; the polls end as soon as the condition holds.
constexpr auto kStartBound = 30s;
// Bounds one reply line, one short-lived qvdctl run and the exit of a client; the start and the
// end of the helper get the longer bound above.
constexpr auto kReplyBound = 20s;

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

class SystemEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/qvd-e2e-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        for (const char* dir :
             {"home/.config", "home/.local/share", "home/.cache", "home/.local/state", "run", "bin",
              "unsigned", "anchors", "signing", "logs"}) {
            fs::create_directories(root_ + "/" + dir);
        }
        // The XDG base directory specification wants a runtime directory open to its owner alone,
        // so the mode is set outright and does not depend on the umask.
        fs::permissions(root_ + "/run", fs::perms::owner_all, fs::perm_options::replace);

        for (const char* program : {"quelna-vd", "qvdctl"}) {
            ASSERT_TRUE(fs::exists(std::string(QVD_BIN_DIR) + "/" + program))
                << program << " is not built";
            fs::copy_file(std::string(QVD_BIN_DIR) + "/" + program, root_ + "/bin/" + program);
        }
        // sign() works on the files under bin, so this copy gets no signature from the test's
        // team. The refusal test runs it as the client that must be turned away.
        fs::copy_file(root_ + "/bin/qvdctl", root_ + "/unsigned/qvdctl");
        ASSERT_TRUE(fs::exists(testsupport::kCodesignTool)) << "qvd-codesign is not built";

        // The authority's certificate is all that goes into the anchors folder, which
        // QVD_TRUST_ANCHORS names. Both programs are signed with a team certificate issued by it,
        // so their signatures lead back to that single anchor. The keys stay under signing.
        auto authority = testsupport::TestCertificateAuthority::create(root_ + "/signing/anchor");
        fs::copy_file(authority.identity().certPath, root_ + "/anchors/anchor.pem");
        auto team = authority.issue(root_ + "/signing/team",
                                    {.organizationalUnits = {testsupport::kDevTeamIdentifier}});
        sign("quelna-vd", std::string(DisplayHelperIPC::companionBundleIdentifier), team);
        sign("qvdctl", "me.vorlend.app.quelna", team);
    }

    void TearDown() override {
        processes_.clear();  // kills every process group this test started
        // Besides the helper's one line naming its display backend nothing here writes to
        // standard error, so anything there is a fault (a sanitizer report, a failed start).
        const std::string backendLine = "quelna-vd: display backend: simulation\n";
        // googletest runs TearDown even after a fatal failure in SetUp. With the error code, a
        // logs folder that cannot be opened gives an empty loop instead of an exception, and the
        // removal below is still reached.
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(root_ + "/logs", ec)) {
            if (entry.path().extension() != ".err")
                continue;
            std::ifstream in(entry.path());
            std::string text((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
            // Strips the line once and only at the very start. A second copy, or anything written
            // before it, stays in the text and fails the test.
            if (text.starts_with(backendLine))
                text.erase(0, backendLine.size());
            EXPECT_EQ(text, "") << entry.path();
        }
        fs::remove_all(root_, ec);
    }

    void sign(const std::string& program, const std::string& identifier,
              const testsupport::SigningIdentity& team) {
        ProcessResult r = testsupport::runProcess(
            {testsupport::kCodesignTool, "sign", "--identifier", identifier, "--cert",
             team.certPath, "--key", team.keyPath, root_ + "/bin/" + program});
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    }

    std::string runtimeDir() const { return root_ + "/run"; }
    std::string qvdctlPath() const { return root_ + "/bin/qvdctl"; }

    // Helper and clients must get the same XDG_RUNTIME_DIR, or the clients would look for the
    // socket in another folder. QVD_SIM_CONFIG is missing on purpose: startHelper passes it to the
    // helper alone when a test asks for simulated faults.
    std::vector<std::pair<std::string, std::string>> environment() const {
        const std::string home = root_ + "/home";
        return {{"HOME", home},
                {"XDG_CONFIG_HOME", home + "/.config"},
                {"XDG_DATA_HOME", home + "/.local/share"},
                {"XDG_CACHE_HOME", home + "/.cache"},
                {"XDG_STATE_HOME", home + "/.local/state"},
                {"XDG_RUNTIME_DIR", runtimeDir()},
                {"LANGUAGE", "en"},
                {"QVD_TRUST_ANCHORS", root_ + "/anchors"},
                {"QVD_DISPLAY_BACKEND", "sim"}};
    }

    // Stores the quit-with-host preference before the helper starts.
    void storeQuitWithHost(bool on) {
        const std::string dir =
            root_ + "/home/.config/" + std::string(DisplayHelperIPC::companionBundleIdentifier);
        fs::create_directories(dir);
        // Replaces the whole file by an object with this single key. The stream is a temporary, so
        // the file is flushed and closed at the end of the statement, before a helper started next
        // can read it.
        std::ofstream(dir + "/preferences.json")
            << "{\"me.vorlend.app.quelna.vd.quitWithQuelna\":" << (on ? "true" : "false") << "}";
    }

    // Starts a process in the test's environment and keeps it in processes_. Growing the vector
    // moves only the unique_ptrs, so pointers returned earlier stay valid. A failed start returns
    // null and adds nothing.
    SpawnedProcess* spawn(const std::vector<std::string>& argv, testsupport::SpawnOptions options) {
        // The count of processes so far names the log: the first writes to logs/0.err, the next to
        // logs/1.err. TearDown finds them by the .err ending.
        const std::string log = root_ + "/logs/" + std::to_string(processes_.size());
        const auto env = environment();
        options.extraEnv.insert(options.extraEnv.begin(), env.begin(), env.end());
        // Keeps a value from the shell that runs the tests away from the process; a configuration
        // meant for the helper comes through extraEnv.
        options.unsetEnv.push_back("QVD_SIM_CONFIG");
        options.stderrPath = log + ".err";
        auto process = SpawnedProcess::start(argv, options);
        if (!process)
            return nullptr;
        processes_.push_back(std::move(process));
        return processes_.back().get();
    }

    // The helper, serving once this returns.
    SpawnedProcess* startHelper(std::optional<std::string> simConfig = {}) {
        testsupport::SpawnOptions options;
        if (simConfig)
            options.extraEnv.emplace_back("QVD_SIM_CONFIG", *simConfig);
        // The .out ending keeps the helper's ordinary output out of TearDown's check, which reads
        // .err files.
        options.stdoutPath = root_ + "/logs/helper" + std::to_string(processes_.size()) + ".out";
        SpawnedProcess* helper = spawn({root_ + "/bin/quelna-vd"}, options);
        if (!helper)
            return nullptr;
        // Polls with one-shot clients until one gets an answer. The loop also ends when the helper
        // exits, so a failed start is reported at once and not after the full 30 s.
        const auto deadline = Clock::now() + kStartBound;
        while (Clock::now() < deadline && !helper->hasExited()) {
            // status answers without attaching this short-lived client as a host.
            ProcessResult r = qvdctl({"status", "--receive-timeout", "5"});
            // Exit code 1 counts as serving too: status gives it when the helper answers with ok
            // false, as it does with a missing display class. Any other code means another try.
            if (r.exitCode == 0 || r.exitCode == 1)
                return helper;
            std::this_thread::sleep_for(20ms);
        }
        ADD_FAILURE() << "the helper did not start serving";
        return nullptr;
    }

    // A session: one qvdctl process fed line by line.
    SpawnedProcess* startSession() {
        // A session stays alive between requests, so it can hold a lease and be watched as a host.
        // Closing its standard input ends it, which the tests use as an orderly departure.
        testsupport::SpawnOptions options;
        options.pipeStdin = true;
        return spawn({qvdctlPath(), "session"}, options);
    }

    // Unlike a session, this client takes no input: it asks for the display, renews its lease by
    // itself and reports each event as a JSON line on standard output.
    SpawnedProcess* startHost(std::vector<std::string> args) {
        args.insert(args.begin(), {qvdctlPath(), "host"});
        return spawn(args, {});
    }

    // One line to a session and its one line of output.
    std::string call(SpawnedProcess* session, const std::string& line) {
        // A null session, a failed write and a missing reply become placeholders instead of a
        // crash. Neither text is JSON, so it cannot be mistaken for an answer and shows up plainly
        // in a failure message.
        if (!session || !session->writeLine(line))
            return "<not written>";
        return session->readLine(kReplyBound).value_or("<no answer>");
    }

    // Many callers add value_or(Response{}), so that a missing reply is compared as a default
    // response and an empty optional is never read.
    std::optional<Response> callResponse(SpawnedProcess* session, const std::string& line) {
        return Response::fromJSON(call(session, line));
    }

    ProcessResult qvdctl(std::vector<std::string> args, std::string program = "") {
        args.insert(args.begin(), program.empty() ? qvdctlPath() : program);
        testsupport::RunOptions options;
        options.extraEnv = environment();
        options.unsetEnv = {"QVD_SIM_CONFIG"};
        options.timeout = kReplyBound;
        ProcessResult r = testsupport::runProcess(args, options);
        // This also covers the tries startHelper makes before the helper listens, so qvdctl has to
        // keep standard error empty even when nobody answers.
        EXPECT_EQ(r.err, "") << testing::PrintToString(args);
        return r;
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

    std::string root_;
    std::vector<std::unique_ptr<SpawnedProcess>> processes_;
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
    // With the class missing, status reports ok false and no error. The reason is named only when
    // a display is asked for, as the ensure below shows.
    EXPECT_FALSE(s->error);

    SpawnedProcess* host = startSession();
    auto ensured = callResponse(host, "ensure --lease A");
    ASSERT_TRUE(ensured);
    EXPECT_FALSE(ensured->ok);
    EXPECT_EQ(ensured->error, "unsupported_macos_runtime");
    EXPECT_FALSE(ensured->activeDisplayID);
}

TEST_F(SystemEndToEnd, ASecondHostTakesTheDisplayOverInPlace) {
    ASSERT_TRUE(startHelper());
    SpawnedProcess* first = startSession();
    SpawnedProcess* second = startSession();

    auto a = callResponse(first, "ensure --lease A");
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->ok);
    EXPECT_EQ(a->leaseId, "A");
    // An ensure without a size gives 1280×800 points, backed by twice as many pixels each way:
    // 1280 × 2 = 2560 and 800 × 2 = 1600.
    EXPECT_EQ(a->logicalWidth, 1280);
    EXPECT_EQ(a->logicalHeight, 800);
    EXPECT_EQ(a->pixelWidth, 2560);
    EXPECT_EQ(a->pixelHeight, 1600);
    ASSERT_TRUE(a->activeDisplayID);
    EXPECT_EQ(callResponse(first, "renew --lease A").value_or(Response{}).ok, true);

    auto b = callResponse(second, "ensure --lease B --width 1440 --height 900");
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->ok);
    // An unchanged ID shows that the display was resized and not replaced. The new width of 1440
    // points gives 2880 pixels.
    EXPECT_EQ(b->activeDisplayID, a->activeDisplayID);
    EXPECT_EQ(b->leaseId, "B");
    EXPECT_EQ(b->logicalWidth, 1440);
    EXPECT_EQ(b->pixelWidth, 2880);

    auto renewA = callResponse(first, "renew --lease A");
    ASSERT_TRUE(renewA);
    EXPECT_FALSE(renewA->ok);
    EXPECT_EQ(renewA->error, "lease_not_found");

    // Only the holder's release counts.
    EXPECT_EQ(callResponse(first, "release --lease B").value_or(Response{}).ok, true);
    // The release just before was answered with ok although the first session does not hold lease
    // B, so it takes this status to show that nothing was released.
    EXPECT_EQ(callResponse(first, "status").value_or(Response{}).leaseId, "B");
    auto released = callResponse(second, "release --lease B");
    ASSERT_TRUE(released);
    EXPECT_TRUE(released->ok);
    auto after = callResponse(second, "status");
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
    // Makes sure the lease is there before the kill; otherwise its absence later would prove
    // nothing.
    ASSERT_EQ(callResponse(observer, "status").value_or(Response{}).leaseId, "K");

    ASSERT_TRUE(host->signal(SIGKILL));
    const auto killed = Clock::now();
    // Waiting also reaps the killed child. Until then it would remain as a zombie, and its pid
    // would still seem to exist.
    ASSERT_TRUE(host->waitExit(kReplyBound));
    // The exit source acts at once; the watchdog's existence test would within one tick.
    bool gone = false;
    while (!gone && Clock::now() < killed + 5s) {
        auto s = callResponse(observer, "status");
        ASSERT_TRUE(s);
        gone = !s->activeDisplayID;
        if (!gone)
            std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(gone) << "the display outlived its host";
    // SIGKILL cannot be caught, so the host has no chance to write the exiting line that SIGTERM
    // draws from it. The display therefore went without any word from the host.
    EXPECT_EQ(host->readLine(0ms), std::nullopt) << "the host said something on its way out";
    EXPECT_FALSE(helper->hasExited());
}

TEST_F(SystemEndToEnd, TheHostSayingItQuitsEndsTheHelperAndFreesTheName) {
    SpawnedProcess* helper = startHelper();
    ASSERT_TRUE(helper);
    SpawnedProcess* host = startSession();
    EXPECT_EQ(callResponse(host, "ensure --lease Q").value_or(Response{}).ok, true);

    auto exiting = callResponse(host, "exiting --lease Q");
    ASSERT_TRUE(exiting);
    EXPECT_TRUE(exiting->ok);
    EXPECT_FALSE(exiting->activeDisplayID);
    // The host is still running: the helper goes on its word alone.
    auto helperStatus = helper->waitExit(kStartBound);
    ASSERT_TRUE(helperStatus) << "the helper kept running";
    // WEXITSTATUS means something only after a normal exit, so WIFEXITED is asked first. A helper
    // ended by a signal fails here.
    EXPECT_TRUE(WIFEXITED(*helperStatus) && WEXITSTATUS(*helperStatus) == 0) << *helperStatus;
    EXPECT_FALSE(host->hasExited());
    EXPECT_TRUE(serviceNameIsFree());

    SpawnedProcess* next = startHelper();
    ASSERT_TRUE(next);
    // The session that talked to the first helper asks again and reaches the second, so a session
    // outlives the helper it began with.
    auto s = callResponse(host, "status");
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
    EXPECT_EQ(callResponse(other, "ensure --lease O").value_or(Response{}).leaseId, "O");
    // Its next renewal finds the lease gone, and it asks for the display again at once.
    std::string line;
    do {
        line = host->readLine(kReplyBound).value_or("<none>");
    } while (line == R"({"event":"renewed"})");
    EXPECT_EQ(line, R"({"event":"lost","error":"lease_not_found"})");
    const std::string again = host->readLine(kReplyBound).value_or("");
    EXPECT_EQ(field(again, "event"), "ensured") << again;
    EXPECT_EQ(field(again, "leaseId"), "H") << again;
    EXPECT_EQ(callResponse(other, "renew --lease O").value_or(Response{}).error, "lease_not_found");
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
    EXPECT_EQ(callResponse(first, "ensure --lease A").value_or(Response{}).ok, true);
    // The last to attach is the one watched.
    EXPECT_EQ(callResponse(second, "attach").value_or(Response{}).ok, true);

    // The second session attached without asking for a display, so its departure should cost the
    // first one nothing.
    second->closeStdin();
    ASSERT_TRUE(second->waitExit(kReplyBound));
    // The helper decides after its search for other hosts; it must still be serving
    // well after that, and the first host's display is untouched.
    const auto until = Clock::now() + 3s;
    while (Clock::now() < until) {
        auto s = callResponse(first, "status");
        ASSERT_TRUE(s) << "the helper stopped serving";
        // The lease needs no renewal here: 3 s is far less than the 20 s that a lease lasts.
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
    ProcessResult unsignedStatus = qvdctl({"status"}, root_ + "/unsigned/qvdctl");
    EXPECT_EQ(unsignedStatus.exitCode, 1);
    EXPECT_EQ(field(unsignedStatus.out, "error"), "unauthorized_client") << unsignedStatus.out;

    // One payload for each way to be malformed: no JSON, nothing at all, an array, no action, an
    // action in the wrong case and a pid given as a string. The replies must be the same byte for
    // byte.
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
    // The grant falls somewhere between this time and the one taken after the reply. The check
    // that the lease still lives counts from the later time, the search for its end from the
    // earlier.
    const auto sent = Clock::now();
    auto ensured = callResponse(host, "ensure --lease L");
    ASSERT_TRUE(ensured && ensured->ok);
    const auto granted = Clock::now();

    std::this_thread::sleep_until(granted + 18s);
    EXPECT_EQ(callResponse(host, "status").value_or(Response{}).leaseId, "L")
        << "gone before its time";

    std::optional<Clock::time_point> gone;
    // Leaves 3.5 s beyond the 20 s for the helper to notice the expiry. Asking for the status does
    // not renew the lease, or this loop would keep it alive.
    while (!gone && Clock::now() < sent + 23500ms) {
        auto s = callResponse(host, "status");
        ASSERT_TRUE(s);
        if (!s->activeDisplayID)
            gone = Clock::now();
        else
            std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(gone) << "still there 23.5 s after the grant";
    EXPECT_GT(*gone - sent, 20s);
    // An expired lease is answered with the same error as one taken over, so a host can handle
    // both alike.
    auto renew = callResponse(host, "renew --lease L");
    ASSERT_TRUE(renew);
    EXPECT_EQ(renew->error, "lease_not_found");
}

}  // namespace
