// The identity checks over real signatures: a small server signed as the helper by the
// build, and copies of a small client, signed one way or another, sending it requests.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include "ipc/DisplayHelperClient.h"
#include "ipc/DisplayHelperIPC.h"
#include "ipc/DisplayHelperIdentity.h"
#include "ipc/DisplayHelperPortServer.h"
#include "platform/linux/codesign/CodeSignature.h"
#include "platform/linux/codesign/FileDigest.h"
#include "platform/linux/ports/LinuxMachPorts.h"
#include "platform/linux/sys/PeerProcesses.h"
#include "platform/linux/codesign/OpenSSLCodeSigning.h"
#include "support/DevSigning.h"
#include "support/ForwardingMachPorts.h"
#include "support/RunProcess.h"
#include "support/SignedPrograms.h"
#include "support/SpawnedProcess.h"
#include "support/TestCertificateAuthority.h"

// Starts helper servers and clients as real processes signed in different ways, and checks who is
// served and whose answers are believed. The fixture starts one signed server in a temporary
// service folder and loads the development anchor, from which the tests issue certificates and
// sign copies of programs. Requests then go through real sockets, and the printed or returned
// reply tells a served request from a refused one. The two sender tests add processes that fork,
// pass connections or exec between sending and being checked, so their steps must happen in the
// order written.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using testsupport::RunningProgram;
using testsupport::signFile;
using testsupport::SigningIdentity;
using testsupport::TestCertificateAuthority;

const std::string kHelper(DisplayHelperIPC::companionBundleIdentifier);
// The identifier the server accepts in a client. kHelper under the same team's certificate is
// refused in that role, so a valid team signature alone is not enough.
const std::string kHost = "me.vorlend.app.quelna";
const std::string kSigningClient = QVD_BIN_DIR "/qvd-signing-client";
const std::string kSigningServer = QVD_BIN_DIR "/qvd-signing-server";
const std::string kSenderProbe = QVD_BIN_DIR "/qvd-sender-probe";

class SignedPeerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/qvd-signed-peer-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // A private service directory of our own, shared with the programs we start.
        runtime_ = dir_ + "/runtime";
        fs::create_directory(runtime_);
        fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
        const char* saved = std::getenv("XDG_RUNTIME_DIR");
        // Copied into a string before setenv runs, since the pointer from getenv may not survive a
        // change to the environment.
        savedRuntime_ = saved ? std::optional<std::string>(saved) : std::nullopt;
        ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
        platform::LinuxMachPorts::Options ports;
        // The test process looks for services in the same folder its children get through
        // XDG_RUNTIME_DIR. With different folders neither side would find the other's sockets.
        ports.namespaceDirectory = runtime_;
        ports_ = std::make_shared<platform::LinuxMachPorts>(ports);
        ipc_ = {ports_, std::make_shared<platform::OpenSSLCodeSigning>()};

        // The pid keeps the names of test processes running at the same time apart. Tests derive
        // further service names by adding a suffix to this one.
        portName_ = "R5M8Q2V7KJ.test.signed-peer." + std::to_string(::getpid());
        server_ = std::make_unique<RunningProgram>(kSigningServer, portName_);
        ASSERT_GT(server_->pid(), 0);
        const DisplayHelperClient probe(ipc_, portName_);
        // A started process is not yet a listening one, so this polls up to 500 times with 10 ms
        // between, about 5 seconds of sleep at most. The assertion after it turns a server that
        // never came up into a clear failure of the set-up.
        for (int i = 0; i < 500 && !probe.isHelperReachable(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(probe.isHelperReachable()) << "the signed server did not start";

        // teamCertificate writes below this folder, so it has to exist before the first
        // certificate is issued.
        fs::create_directory(dir_ + "/certs");
        anchor_ = TestCertificateAuthority::load(
            {testsupport::kDevAnchorCert, testsupport::kDevAnchorKey});
        ASSERT_TRUE(anchor_) << "the build's development anchor is missing";
    }
    void TearDown() override {
        // The server goes first, while its service folder still exists; the folder is removed
        // last.
        server_.reset();
        if (savedRuntime_)
            ::setenv("XDG_RUNTIME_DIR", savedRuntime_->c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
        // With an error code remove_all reports a failure instead of throwing, so a leftover file
        // cannot fail a test that passed.
        std::error_code error;
        fs::remove_all(dir_, error);
    }

    // Issues a certificate under the development anchor with the team in its organizational unit,
    // the field by which the cases tell teams apart. The name is only the file stem under certs,
    // so two certificates in one test need different names.
    SigningIdentity teamCertificate(const std::string& name, const std::string& team) {
        return anchor_->issue(dir_ + "/certs/" + name, {.organizationalUnits = {team}});
    }

    // Copies the client without signing it: the plain copy is the unsigned case, and signed cases
    // call signFile on it afterwards. copy_file throws if the target exists, so a name can be used
    // once per test.
    std::string clientCopy(const std::string& name) {
        const std::string path = dir_ + "/" + name;
        fs::copy_file(kSigningClient, path);
        return path;
    }

    // A copy of the sender probe, signed under `identifier` by the team when one is given.
    std::string probeCopy(const std::string& name, std::optional<std::string> identifier) {
        const std::string path = dir_ + "/" + name;
        fs::copy_file(kSenderProbe, path);
        if (identifier) {
            // Issued on first use and kept, so the host and helper probes of a test carry the same
            // certificate and differ only in their identifier.
            if (!probeTeam_)
                probeTeam_ = teamCertificate("probe-team", "R5M8Q2V7KJ");
            // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used
            // in a function that returns a string.
            EXPECT_TRUE(signFile(path, *identifier, *probeTeam_));
        }
        return path;
    }

    // The environment of the programs the tests start: our service folder and anchors.
    std::vector<std::pair<std::string, std::string>> childEnvironment() const {
        return {{"XDG_RUNTIME_DIR", runtime_}, {"QVD_TRUST_ANCHORS", testsupport::kDevAnchorsDir}};
    }


    // Runs a program to its end and returns its standard output. With mustSucceed false the exit
    // code must be exactly 1; it does not mean that any code will do, so a crash or a failed exec
    // still fails the test.
    std::string run(const std::vector<std::string>& argv, bool mustSucceed = true) {
        testsupport::RunOptions options;
        options.extraEnv = {{"XDG_RUNTIME_DIR", runtime_},
                            {"QVD_TRUST_ANCHORS", testsupport::kDevAnchorsDir}};
        options.timeout = std::chrono::seconds(20);
        const auto result = testsupport::runProcess(argv, options);
        // A refusal is a reply too; any other end (a sanitizer report included) is a fault.
        EXPECT_EQ(result.exitCode, mustSucceed ? 0 : 1) << result.err;
        return result.out;
    }

    std::string dir_;
    std::string runtime_;
    std::optional<std::string> savedRuntime_;
    std::shared_ptr<platform::LinuxMachPorts> ports_;
    IpcServices ipc_;
    std::string portName_;
    std::unique_ptr<RunningProgram> server_;
    std::optional<TestCertificateAuthority> anchor_;
    std::optional<SigningIdentity> probeTeam_;
};

// Polls `done` every few milliseconds until it holds or `limit` passes.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so it is checked at least once, and one that comes
    // true during the last sleep still counts.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST_F(SignedPeerTest, OnlyTheSignedHostOfTheTeamIsServed) {
    const SigningIdentity team = teamCertificate("team", "R5M8Q2V7KJ");
    const SigningIdentity otherTeam = teamCertificate("other", "A1B2C3D4E5");
    const SigningIdentity lowerCase = teamCertificate("lower", "r5m8q2v7kj");
    auto rogue = TestCertificateAuthority::create(dir_ + "/certs/rogue-ca");
    const SigningIdentity untrusted =
        rogue.issue(dir_ + "/certs/rogue", {.organizationalUnits = {"R5M8Q2V7KJ"}});
    auto signedCopy = [&](const std::string& name, const std::string& identifier,
                          const SigningIdentity& identity) {
        const std::string path = clientCopy(name);
        EXPECT_TRUE(signFile(path, identifier, identity));
        return path;
    };

    struct Case {
        const char* what;
        std::function<std::string()> program;
        bool served;
        std::string action = "status";
    };
    const std::string tool(DisplayHelperPortServer::toolIdentifier);
    const Case cases[] = {
        {"the build's signed client, as qvdctl is", [] { return kSigningClient; }, true},
        {"host signed by the team here", [&] { return signedCopy("host", kHost, team); }, true},
        {"host, another action", [&] { return signedCopy("host2", kHost, team); }, true,
         "requestUninstall"},
        // The installed tools do what any caller says: the status only.
        {"installed tool", [&] { return signedCopy("tool", tool, team); }, true},
        {"installed tool asking to uninstall", [&] { return signedCopy("tool2", tool, team); },
         false, "requestUninstall"},
        {"installed tool asking for a display", [&] { return signedCopy("tool3", tool, team); },
         false, "ensureDisplay"},
        {"installed tool of another team", [&] { return signedCopy("tool4", tool, otherTeam); },
         false},
        {"unsigned", [&] { return clientCopy("unsigned"); }, false},
        {"helper presented as host", [&] { return signedCopy("helper", kHelper, team); }, false},
        {"host of another team", [&] { return signedCopy("other", kHost, otherTeam); }, false},
        {"host, team in lower case", [&] { return signedCopy("lower", kHost, lowerCase); }, false},
        {"host under an untrusted anchor", [&] { return signedCopy("rogue", kHost, untrusted); },
         false},
        {"host modified after signing",
         [&] {
             const std::string path = signedCopy("modified", kHost, team);
             std::ofstream(path, std::ios::binary | std::ios::app) << '\0';
             return path;
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string reply = run({c.program(), portName_, c.action});
        const auto response = DisplayHelperIPC::Response::fromJSON(reply);
        ASSERT_TRUE(response) << reply;
        if (c.served) {
            EXPECT_TRUE(response->ok);
            EXPECT_FALSE(response->error);
        } else {
            EXPECT_FALSE(response->ok);
            EXPECT_EQ(response->error, "unauthorized_client");
        }
    }
}

// The identity checked is that of the process that sent each message, never that of the
// process that made the connection or held it before an exec: a connection handed over
// by descriptor passing, or inherited by a child, serves its new user only as itself.
// Each impostor case has a control in which the same moves are made by signed processes
// only, so a refusal is the identity check's and not a broken move.
TEST_F(SignedPeerTest, TheActualSenderIsCheckedAtBothEnds) {
    const std::string unsignedProbe = probeCopy("probe-unsigned", std::nullopt);
    const std::string hostProbe = probeCopy("probe-host", kHost);
    const std::string helperProbe = probeCopy("probe-helper", kHelper);
    const std::string serviceSocket = runtime_ + "/" + portName_ + ".sock";

    auto served = [](const std::string& reply) {
        auto response = DisplayHelperIPC::Response::fromJSON(reply);
        return response && response->ok;
    };
    auto refused = [](const std::string& reply) {
        auto response = DisplayHelperIPC::Response::fromJSON(reply);
        return response && !response->ok && response->error == "unauthorized_client";
    };
    struct ServerCase {
        const char* what;
        std::string sender;
        const char* mode;
        std::string other;
        bool servedExpected;
    };
    const ServerCase serverCases[] = {
        {"a connection a signed child made, passed to an unsigned parent", unsignedProbe,
         "via-child", hostProbe, false},
        {"the same between signed processes", hostProbe, "via-child", hostProbe, true},
        {"an unsigned child sending on its parent's connection, the parent exec'd signed",
         unsignedProbe, "inherit", hostProbe, false},
        {"the same with a signed child", hostProbe, "inherit", hostProbe, true},
    };
    for (const ServerCase& c : serverCases) {
        SCOPED_TRACE(c.what);
        testsupport::RunOptions options;
        options.extraEnv = {{"XDG_RUNTIME_DIR", runtime_},
                            {"QVD_TRUST_ANCHORS", testsupport::kDevAnchorsDir}};
        const auto result =
            testsupport::runProcess({c.sender, c.mode, c.other, serviceSocket}, options);
        const std::string reply = result.out.substr(0, result.out.find('\n'));
        if (c.servedExpected) {
            EXPECT_TRUE(served(reply)) << result.out << result.err;
        } else {
            EXPECT_TRUE(refused(reply)) << result.out << result.err;
        }
    }

    // At the client: a process listening at a service path whose image became the signed
    // helper by exec, while its unsigned child answers.
    struct ClientCase {
        const char* what;
        std::string listener;
        bool accepted;
    };
    const ClientCase clientCases[] = {
        {"unsigned child of a listener that exec'd the signed helper", unsignedProbe, false},
        // A reply counts only from the process that listens, signed or not.
        {"signed child of a signed helper's listener", helperProbe, false},
    };
    int index = 0;
    for (const ClientCase& c : clientCases) {
        SCOPED_TRACE(c.what);
        const std::string name = portName_ + ".impostor" + std::to_string(++index);
        const std::string socket = runtime_ + "/" + name + ".sock";
        std::vector<std::string> args = {c.listener, "answer-then-exec", helperProbe, socket};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // In a process group of its own, so that it and its answering child end together.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        pid_t pid = -1;
        const int spawned = ::posix_spawn(&pid, argv[0], nullptr, &attributes, argv.data(), environ);
        posix_spawnattr_destroy(&attributes);
        ASSERT_EQ(spawned, 0);
        for (int i = 0; i < 300 && !fs::exists(socket); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Give the listener time to become the signed image.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const std::string reply = run({kSigningClient, name}, c.accepted);
        if (c.accepted) {
            EXPECT_NE(reply.find("impostor"), std::string::npos) << reply;
        } else {
            EXPECT_EQ(reply, "no reply: unavailable\n");
        }
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

// Linux keeps a process's pid and start time across exec, so a process can send and then
// exec a signed program before its message is read, and the sender the message names then
// runs signed code. Each end holds a connection to the image its peer ran when the
// connection was taken in (accepted by the server, made by the client). The order is made
// exact: the server is kept busy until the impostor's connection has been taken in, and
// the impostor execs only then; the client reads the reply only after its answerer exec'd.
// Each case has a control that makes the same moves with one signed image.
TEST_F(SignedPeerTest, ASenderThatExecsBeforeItsMessageIsReadIsNotTakenForTheNewImage) {
    const std::string unsignedProbe = probeCopy("probe-unsigned", std::nullopt);
    const std::string hostProbe = probeCopy("probe-host", kHost);
    const std::string helperProbe = probeCopy("probe-helper", kHelper);
    constexpr auto kLineWait = std::chrono::seconds(10);

    struct ServerCase {
        const char* what;
        std::string sender;
        const char* mode;
        std::string execs;
        bool served;
    };
    const ServerCase serverCases[] = {
        {"an unsigned sender that execs the signed host", unsignedProbe, "send-then-exec",
         hostProbe, false},
        {"the signed host that execs itself", hostProbe, "send-then-exec", hostProbe, true},
        {"an unsigned child that sends on its parent's connection, then execs the signed host",
         unsignedProbe, "child-send-then-exec", hostProbe, false},
        {"the same within the signed host", hostProbe, "child-send-then-exec", hostProbe, true},
    };
    int index = 0;
    for (const ServerCase& c : serverCases) {
        SCOPED_TRACE(c.what);
        const std::string name = portName_ + ".busy" + std::to_string(++index);
        // The first request holds the server until released; the next is the impostor's.
        std::promise<void> release;
        const std::shared_future<void> released = release.get_future().share();
        std::atomic<int> handled{0};
        DisplayHelperPortServer server(ipc_, name, true, [&](DisplayHelperIPC::Request) {
            if (handled.fetch_add(1) == 0)
                released.wait_for(std::chrono::seconds(20));
            DisplayHelperIPC::Response response;
            response.ok = true;
            return response;
        });
        struct Release {
            std::promise<void>& promise;
            bool done = false;
            void operator()() {
                if (!std::exchange(done, true))
                    promise.set_value();
            }
            ~Release() { (*this)(); }
        } releaseOnce{release};
        ASSERT_TRUE(server.start());

        // The sender gets its token while the server is free, then sends with it while
        // the server is held, and execs before the message is read.
        testsupport::SpawnOptions options;
        options.extraEnv = childEnvironment();
        options.pipeStdin = true;
        const auto sender = testsupport::SpawnedProcess::start(
            {c.sender, c.mode, c.execs, runtime_ + "/" + name + ".sock"}, options);
        ASSERT_TRUE(sender);
        ASSERT_EQ(sender->readLine(kLineWait), "token");

        options.pipeStdin = false;
        const auto holder = testsupport::SpawnedProcess::start({kSigningClient, name}, options);
        ASSERT_TRUE(holder);
        ASSERT_TRUE(eventually([&] { return handled.load() > 0; })) << "the server was not held";
        ASSERT_TRUE(sender->writeLine("send"));
        ASSERT_EQ(sender->readLine(kLineWait), "sent");
        ASSERT_TRUE(sender->writeLine("go"));
        ASSERT_EQ(sender->readLine(kLineWait), "running");

        releaseOnce();
        const auto reply = sender->readLine(kLineWait);
        ASSERT_TRUE(reply);
        const auto response = DisplayHelperIPC::Response::fromJSON(*reply);
        ASSERT_TRUE(response) << *reply;
        EXPECT_EQ(response->ok, c.served) << *reply;
        if (!c.served) {
            EXPECT_EQ(response->error, "unauthorized_client");
        }
    }

    struct ClientCase {
        const char* what;
        std::string answerer;
        std::string execs;
        bool accepted;
    };
    const ClientCase clientCases[] = {
        {"an unsigned answerer that execs the signed helper", unsignedProbe, helperProbe, false},
        {"the signed helper that execs itself", helperProbe, helperProbe, true},
    };
    for (const ClientCase& c : clientCases) {
        SCOPED_TRACE(c.what);
        const std::string name = portName_ + ".answer" + std::to_string(++index);
        testsupport::SpawnOptions options;
        options.extraEnv = childEnvironment();
        options.pipeStdin = true;  // keeps the answerer alive while its reply is checked
        const auto answerer = testsupport::SpawnedProcess::start(
            {c.answerer, "reply-then-exec", c.execs, runtime_ + "/" + name + ".sock"}, options);
        ASSERT_TRUE(answerer);
        ASSERT_EQ(answerer->readLine(kLineWait), "listening");

        // The reply is read only once its answerer runs the image it exec'd.
        auto ports = std::make_shared<testsupport::ForwardingMachPorts>(ports_);
        std::optional<std::string> exec;
        ports->inject = [&](const std::string& op) -> std::optional<int32_t> {
            if (op == "receive" && !exec)
                exec = answerer->readLine(kLineWait).value_or("nothing");
            return std::nullopt;
        };
        const DisplayHelperClient client({ports, ipc_.signing}, name, 5.0, 10.0);
        DisplayHelperIPC::Request request;
        request.action = DisplayHelperIPC::Action::status;
        const auto result = client.sendResult(request);
        EXPECT_EQ(exec, "running");
        if (c.accepted) {
            ASSERT_EQ(result.kind, DisplayHelperClient::ReplyResult::Kind::response);
            ASSERT_TRUE(result.response);
            EXPECT_EQ(result.response->leaseId, "impostor");
        } else {
            EXPECT_EQ(result.kind, DisplayHelperClient::ReplyResult::Kind::unavailable);
        }
    }
}

// Children that keep every core busy, killed by their pids when the object goes.
class BusyCores {
  public:
    BusyCores() {
        const long cores = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
        for (long i = 0; i < cores; ++i) {
            const pid_t child = ::fork();
            if (child == 0) {
                for (;;)
                    asm volatile("" ::: "memory");
            }
            if (child > 0)
                pids_.push_back(child);
        }
    }
    ~BusyCores() {
        for (const pid_t pid : pids_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    BusyCores(const BusyCores&) = delete;
    BusyCores& operator=(const BusyCores&) = delete;
    size_t count() const { return pids_.size(); }

  private:
    std::vector<pid_t> pids_;
};

// An unsigned process sends a request and at once execs the signed host, racing the
// service's look at it: tried again and again, on an idle machine and with every core
// busy, whether it sent without an envelope, asking for a token, or with the token it was
// handed while it ran unsigned, it is never served. The signed host making the same moves
// with its token is served every time, so the moves are real.
TEST_F(SignedPeerTest, SendThenExecIsNeverServedIdleOrLoaded) {
    const std::string unsignedProbe = probeCopy("race-unsigned", std::nullopt);
    const std::string hostProbe = probeCopy("race-host", kHost);
    const std::string name = portName_ + ".race";
    testsupport::SpawnOptions serverOptions;
    serverOptions.extraEnv = childEnvironment();
    const auto server = testsupport::SpawnedProcess::start({kSigningServer, name, "60"}, serverOptions);
    ASSERT_TRUE(server);
    const DisplayHelperClient probe(ipc_, name);
    ASSERT_TRUE(eventually([&] { return probe.isHelperReachable(); }));
    const std::string socket = runtime_ + "/" + name + ".sock";

    constexpr int kTries = 60;
    constexpr int kControlTries = 10;
    std::string lastOutput;
    const auto served = [&](const std::string& sender, const std::string& how, int tries) {
        int count = 0;
        for (int i = 0; i < tries; ++i) {
            testsupport::RunOptions options;
            options.extraEnv = childEnvironment();
            options.timeout = std::chrono::seconds(20);
            const auto result =
                testsupport::runProcess({sender, "race", how, hostProbe, socket}, options);
            // "running", then the reply the exec'd program found (or "no reply: ...").
            std::istringstream lines(result.out);
            bool ok = false;
            for (std::string line; std::getline(lines, line);) {
                const auto response = DisplayHelperIPC::Response::fromJSON(line);
                ok = ok || (response && response->ok);
            }
            count += ok ? 1 : 0;
            lastOutput = result.out + result.err;
        }
        return count;
    };
    for (const bool loaded : {false, true}) {
        std::optional<BusyCores> load;
        if (loaded)
            load.emplace();
        const std::string machine = loaded ? "loaded (" + std::to_string(load->count()) + " busy)"
                                           : "idle";
        for (const char* how : {"raw", "asking", "token"}) {
            const int got = served(unsignedProbe, how, kTries);
            std::cout << "send-then-exec, " << how << ", " << machine << ": " << got << " of "
                      << kTries << " served\n";
            EXPECT_EQ(got, 0) << how << ", " << machine;
        }
        EXPECT_EQ(served(hostProbe, "token", kControlTries), kControlTries)
            << machine << ": " << lastOutput;
    }
    EXPECT_FALSE(server->hasExited()) << "the server served throughout";
}

// Descriptors a process holds now.
size_t descriptorsOf(pid_t pid) {
    std::error_code error;
    size_t n = 0;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
         !error && it != fs::directory_iterator(); it.increment(error))
        ++n;
    return n;
}

// A server short of descriptors cannot check who sent a message; it must not say that the
// sender failed the check. At every limit the signed host is either served or finds the
// service unavailable, never refused.
TEST_F(SignedPeerTest, AServerShortOfDescriptorsNeverRefusesTheSignedHost) {
    bool servedAtSome = false;
    for (int limit = 14; limit <= 48; limit += 2) {
        SCOPED_TRACE("ulimit -n " + std::to_string(limit));
        const std::string name = portName_ + ".limit" + std::to_string(limit);
        testsupport::SpawnOptions options;
        options.extraEnv = childEnvironment();
        const auto server = testsupport::SpawnedProcess::start(
            {"/bin/sh", "-c", "ulimit -n " + std::to_string(limit) + " && exec \"$0\" \"$1\" 20",
             kSigningServer, name},
            options);
        ASSERT_TRUE(server);
        const DisplayHelperClient probe(ipc_, name);
        if (!eventually([&] { return probe.isHelperReachable() || server->hasExited(); }) ||
            server->hasExited())
            continue;  // too few to start at all
        for (int i = 0; i < 3; ++i) {
            testsupport::RunOptions runOptions;
            runOptions.extraEnv = childEnvironment();
            const std::string reply = testsupport::runProcess({kSigningClient, name}, runOptions).out;
            if (reply.find("\"ok\":true") != std::string::npos) {
                servedAtSome = true;
                continue;
            }
            EXPECT_EQ(reply, "no reply: unavailable\n");
        }
        ASSERT_TRUE(server->signal(SIGTERM));
        (void)server->waitExit(std::chrono::seconds(10));
    }
    EXPECT_TRUE(servedAtSome) << "no limit was high enough to serve";
}

// The descriptors a server keeps to know its clients again are bounded, and fall back once
// the clients are gone.
TEST_F(SignedPeerTest, DescriptorsKeptForClientsAreBoundedAndFallBack) {
    const std::string name = portName_ + ".many";
    testsupport::SpawnOptions options;
    options.extraEnv = childEnvironment();
    const auto server = testsupport::SpawnedProcess::start({kSigningServer, name, "60"}, options);
    ASSERT_TRUE(server);
    const DisplayHelperClient probe(ipc_, name);
    ASSERT_TRUE(eventually([&] { return probe.isHelperReachable(); }));
    const auto ask = [&] {
        return run({kSigningClient, name}).find("\"ok\":true") != std::string::npos;
    };
    ASSERT_TRUE(ask());
    const size_t atRest = descriptorsOf(server->pid());
    size_t most = atRest;
    constexpr int kClients = 150;
    for (int i = 0; i < kClients; ++i) {
        ASSERT_TRUE(ask()) << i;
        most = std::max(most, descriptorsOf(server->pid()));
    }
    // Two descriptors for each process kept, and a few for the checks' own files.
    EXPECT_LE(most, atRest + 2 * platform::PeerProcesses::kKept + 8) << "at rest " << atRest;
    // The clients have gone; the next one finds their records closed.
    ASSERT_TRUE(ask());
    EXPECT_LE(descriptorsOf(server->pid()), atRest + 2) << "at rest " << atRest << ", most " << most;
    std::cout << "server descriptors: " << atRest << " at rest, at most " << most << " over "
              << kClients << " clients, " << descriptorsOf(server->pid()) << " after\n";
}

TEST_F(SignedPeerTest, TheBuildsQvdctlIsServedAndAnUnsignedCopyIsNot) {
    const std::string qvdctl = QVD_BIN_DIR "/qvdctl";
    if (!fs::exists(qvdctl))
        GTEST_SKIP() << "qvdctl is not built";
    const std::string unsignedCopy = dir_ + "/qvdctl";
    // The same program without its signature, so the signature is the only difference between the
    // two cases.
    fs::copy_file(qvdctl, unsignedCopy);
    struct Case {
        std::string program;
        int exitCode;
        bool ok;
    };
    // Unlike the small signing client, qvdctl exits with 1 when its request is refused, although
    // it did get a reply and prints it.
    for (const Case& c : {Case{qvdctl, 0, true}, Case{unsignedCopy, 1, false}}) {
        SCOPED_TRACE(c.program);
        testsupport::RunOptions options;
        options.extraEnv = {{"XDG_RUNTIME_DIR", runtime_},
                            {"QVD_TRUST_ANCHORS", testsupport::kDevAnchorsDir}};
        const auto result =
            testsupport::runProcess({c.program, "status", "--port-name", portName_}, options);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.out << result.err;
        // Cuts the newlines at the end before parsing. For output that is empty or only newlines,
        // find_last_not_of gives npos, adding 1 wraps to 0, and an empty string is parsed.
        const auto response = DisplayHelperIPC::Response::fromJSON(
            result.out.substr(0, result.out.find_last_not_of('\n') + 1));
        ASSERT_TRUE(response) << result.out;
        EXPECT_EQ(response->ok, c.ok);
        if (!c.ok) {
            EXPECT_EQ(response->error, "unauthorized_client");
        }
    }
}

TEST_F(SignedPeerTest, IdentityChecksOnRunningProcessesAndBundles) {
    const SigningIdentity team = teamCertificate("team", "R5M8Q2V7KJ");
    const SigningIdentity otherTeam = teamCertificate("other", "A1B2C3D4E5");
    struct Case {
        const char* what;
        std::string identifier;
        // Null leaves the program unsigned, and the identifier of that case is then not used. The
        // pointers refer to the two certificates above, which outlive the table.
        const SigningIdentity* identity;
        bool isCompanion;
        bool isHost;
    };
    const Case cases[] = {
        {"helper of the team", kHelper, &team, true, false},
        {"host of the team", kHost, &team, false, true},
        {"helper of another team", kHelper, &otherTeam, false, false},
        {"host of another team", kHost, &otherTeam, false, false},
        {"unsigned", kHost, nullptr, false, false},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string bundle = dir_ + "/bundle" + std::to_string(++index);
        fs::create_directories(bundle + "/bin");
        // The bundle check below is given only the folder, so the program has to lie at this place
        // and under this name within it.
        const std::string program = bundle + "/bin/quelna-vd";
        fs::copy_file(testsupport::kSigningChild, program);
        if (c.identity) {
            // Signed before it is started, so the running process and the file on disk are judged
            // by the same signature.
            ASSERT_TRUE(signFile(program, c.identifier, *c.identity));
        }
        RunningProgram peer(program);
        ASSERT_GT(peer.pid(), 0);
        const platform::AuditToken token = peer.token();
        EXPECT_EQ(DisplayHelperIdentity::isCompanion(*ipc_.signing, token), c.isCompanion);
        EXPECT_EQ(DisplayHelperPortServer::verifyClientTeam(*ipc_.signing, token), c.isHost);
        // Checks the files on disk where the two lines above check the running process. A bundle
        // signed as the host is not a companion here either, so the expected value is the same as
        // for the process.
        EXPECT_EQ(DisplayHelperIdentity::isTrustedCompanion(*ipc_.signing, bundle), c.isCompanion);
    }
    // The build signed the server as the helper.
    EXPECT_TRUE(DisplayHelperIdentity::isCompanion(*ipc_.signing, server_->token()));
    // The two roles exclude each other: the server's own valid helper signature does not let it
    // pass as a client.
    EXPECT_FALSE(DisplayHelperPortServer::verifyClientTeam(*ipc_.signing, server_->token()));
}

}  // namespace
