// Server and client in two processes: the peer is this test binary run again (see
// support/IpcPeer.h), sharing the test's name-space directory.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "ipc/DisplayHelperClient.h"
#include "ipc/DisplayHelperPortServer.h"
#include "support/ForwardingMachPorts.h"
#include "support/IpcPeer.h"
#include "support/IpcTestFixture.h"

using DisplayHelperIPC::Request;
using DisplayHelperIPC::Response;
using Result = DisplayHelperClient::ReplyResult;
using testsupport::PeerProcess;

namespace {

// The identities entered in the code-signing doubles. A client's default check wants the helper's
// identifier on the replier, and the server wants the host's on the sender.
constexpr const char* kHelper = "me.vorlend.app.quelna.vd";
constexpr const char* kHost = "me.vorlend.app.quelna";
constexpr const char* kTeam = "R5M8Q2V7KJ";

// Each process has its own code-signing double, so trust is set up twice: the peer learns about
// this process through its environment, and this process learns about the peer through signing_
// once the peer's pid is known.
class CrossProcessTest : public testsupport::IpcTest {
  protected:
    void SetUp() override {
        (void)DisplayHelperClient::rpcQueue();  // lives for the process, with its descriptors
        IpcTest::SetUp();
        name_ = uniqueName();
    }

    // A peer in `role`; its code-signing double knows this process as `trustedAs`.
    std::unique_ptr<PeerProcess> peer(const std::string& role, const std::string& trustedAs,
                                      PeerProcess::Env extra = {}) {
        // The peer finds the same sockets through the shared directory and name.
        PeerProcess::Env env = {
            {"QVD_PEER_ROLE", role},          {"QVD_PEER_DIR", dir_.path()},
            {"QVD_PEER_NAME", name_},         {"QVD_PEER_SAME_TEAM", "1"},
            {"QVD_PEER_TRUST_ID", trustedAs}, {"QVD_PEER_TRUST_PID", std::to_string(::getpid())}};
        env.insert(env.end(), extra.begin(), extra.end());
        auto p = PeerProcess::spawn(env);
        EXPECT_TRUE(p);
        return p;
    }

    // A server peer that admits this process as the host; started, and known to this
    // process's double as the helper.
    std::unique_ptr<PeerProcess> serverPeer(bool trustIt = true) {
        auto p = peer("server", kHost);
        if (!p)
            return p;
        // Waiting for this line makes sure the server is running before a test looks it up.
        EXPECT_EQ(p->readLine(), "started");
        if (trustIt)
            signing_->setProcess(p->pid(), {kHelper, kTeam});
        return p;
    }

    // Sends a status request that claims pid 1, through a client with the default reply check. A
    // server that believed the claim would not produce expectedLease().
    Result status(double receiveTimeout = 10.0) {
        Request lying;
        lying.clientPid = 1;
        return DisplayHelperClient(ipc(), name_, 2.0, receiveTimeout).sendResult(lying);
    }

    // The peer's handler echoes the pid it was handed, so this text proves it was given our real
    // one.
    std::string expectedLease() const { return "pid=" + std::to_string(::getpid()); }

    std::string name_;
};

TEST_F(CrossProcessTest, SignedPeersExchangeAndTheServerUsesTheRealPid) {
    auto server = serverPeer();
    auto result = status();
    ASSERT_TRUE(result.isResponse());
    EXPECT_EQ(result.response->leaseId, expectedLease());
    EXPECT_EQ(result.response->helperVersion, "peer");
}

TEST_F(CrossProcessTest, AReplyFromAPeerTheAuthenticatorRefusesIsUnavailable) {
    // The server still admits us and answers; only our double lacks an identity for it, so the
    // reply is what gets refused.
    auto server = serverPeer(false);
    EXPECT_EQ(status(), Result::unavailable());
}

TEST_F(CrossProcessTest, ASenderThatIsNotTheHostIsRefused) {
    auto server = peer("server", kHelper);  // this process looks like the helper's own CLI
    ASSERT_EQ(server->readLine(), "started");
    // Needed so that the client accepts the reply. Otherwise the outcome would be unavailable and
    // the server's refusal would never be seen.
    signing_->setProcess(server->pid(), {kHelper, kTeam});
    auto result = status();
    ASSERT_TRUE(result.isResponse());
    // A refused sender still gets an answer, so this arrives as a response with an error, unlike a
    // reply the client itself refuses.
    EXPECT_EQ(*result.response, DisplayHelperPortServer::errorResponse("unauthorized_client"));
}

TEST_F(CrossProcessTest, ASecondServerFailsWhileThePeerServes) {
    auto server = serverPeer();
    DisplayHelperPortServer local(ipc(), name_, false, [](Request) { return Response{}; });
    EXPECT_FALSE(local.start());
    // The failed start must leave the running server's socket alone, so the peer still answers.
    auto result = status();
    ASSERT_TRUE(result.isResponse());
    EXPECT_EQ(result.response->leaseId, expectedLease());
}

TEST_F(CrossProcessTest, AKilledServersSocketIsReclaimed) {
    auto server = serverPeer();
    // SIGKILL gives the peer no chance to clean up, which leaves its socket file with nobody
    // behind it.
    server->kill(SIGKILL);
    ASSERT_TRUE(server->waitExit(std::chrono::seconds(10)));
    EXPECT_TRUE(std::filesystem::exists(dir_.path() + "/" + name_ + ".sock")) << "left behind";
    // A leftover file is not a helper: the lookup must find out that nothing listens there.
    EXPECT_FALSE(DisplayHelperClient(ipc(), name_, 1.0, 1.0).isHelperReachable());

    DisplayHelperPortServer local(ipc(), name_, false, [](Request request) {
        Response response;
        response.ok = true;
        response.leaseId = "local " + std::to_string(request.clientPid);
        return response;
    });
    // Unlike with a live holder of the name, start succeeds here and takes over the stale path.
    ASSERT_TRUE(local.start());
    // The reply now comes from this process and not from the peer entered as the helper, so an
    // accepting check replaces the default one.
    auto result = DisplayHelperClient(ipc(), name_, 1.0, 5.0, [](const platform::AuditToken&) {
                      return true;
                  }).queryStatus();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->leaseId, "local " + std::to_string(::getpid()));
}

TEST_F(CrossProcessTest, AServerThatNeverAnswersTimesOut) {
    auto silent = peer("silent", kHost);
    ASSERT_EQ(silent->readLine(), "started");
    EXPECT_EQ(status(0.3), Result::timedOut());
}

TEST_F(CrossProcessTest, AServerThatDiesBetweenLookupAndSendIsRetriedOnce) {
    auto first = serverPeer();
    std::unique_ptr<PeerProcess> second;
    auto forwarding = forwardPorts();
    // Only this process's sends reach the hook, and these are the requests, so no filter on the
    // message bits is needed. A non-null second marks the swap as done.
    forwarding->beforeSend = [&](uint32_t) {
        if (second)
            return;
        first->kill(SIGKILL);
        // The first server must be gone before the next one starts, or the name would still be
        // taken. serverPeer then waits for the new server and enters its pid as the helper,
        // without which the retried exchange would fail the reply check.
        first->waitExit(std::chrono::seconds(10));
        second = serverPeer();
    };
    auto result = status();
    ASSERT_TRUE(result.isResponse());
    EXPECT_EQ(result.response->leaseId, expectedLease());
    EXPECT_EQ(forwarding->count("bootstrap_look_up"), 2);
    EXPECT_EQ(forwarding->count("send_request"), 2);
}

TEST_F(CrossProcessTest, APeerClientIsAdmittedAsTheHostWithItsRealPid) {
    std::mutex m;
    std::vector<int32_t> pids;
    DisplayHelperPortServer server(ipc(), name_, true, [&](Request request) {
        std::lock_guard lock(m);
        pids.push_back(request.clientPid);
        Response response;
        response.ok = true;
        return response;
    });
    ASSERT_TRUE(server.start());
    // Both peers know this process as the helper and so accept its replies. They differ only in
    // this process's double, where just the first is entered as the host.
    auto host = peer("client", kHelper);
    auto stranger = peer("client", kHelper);
    ASSERT_EQ(host->readLine(), "ready");
    ASSERT_EQ(stranger->readLine(), "ready");
    signing_->setProcess(host->pid(), {kHost, kTeam});

    // The pid in the message is false on purpose; the handler must receive the one the system
    // reports for the sender.
    host->writeLine(R"({"action":"attachHost","clientPid":1})");
    auto answer = host->readLine();
    ASSERT_TRUE(answer);
    Response ok;
    ok.ok = true;
    EXPECT_EQ(*answer, "response " + ok.toJSON());
    stranger->writeLine(R"({"action":"attachHost","clientPid":1})");
    EXPECT_EQ(stranger->readLine(),
              "response " + DisplayHelperPortServer::errorResponse("unauthorized_client").toJSON());
    // An admitted sender with unreadable text gets invalid_request, so the connection being
    // trusted does not spare the payload from parsing.
    host->writeLine("not json");
    EXPECT_EQ(host->readLine(),
              "response " + DisplayHelperPortServer::errorResponse("invalid_request").toJSON());

    std::lock_guard lock(m);
    // Exactly one entry: neither the stranger's request nor the malformed one reached the handler.
    EXPECT_EQ(pids, std::vector<int32_t>{host->pid()});
}

}  // namespace
