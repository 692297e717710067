// The port server over real sockets, in one process: start and stop, the receive
// handler's checks and answers, draining, and the stop waits.

#include "ipc/DisplayHelperPortServer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "ipc/DisplayHelperClient.h"
#include "ipc/DisplayHelperMachWire.h"
#include "support/ForwardingMachPorts.h"
#include "support/IpcTestFixture.h"
#include "support/RawIpc.h"

using DisplayHelperIPC::Request;
using DisplayHelperIPC::Response;
using Clock = std::chrono::steady_clock;
namespace wire = DisplayHelperMachWire;

namespace {

Response okResponse() {
    Response response;
    response.ok = true;
    return response;
}

// A gate the handler can wait at until the test opens it.
class Gate {
  public:
    void open() {
        std::lock_guard lock(m_);
        open_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(m_);
        cv_.wait_for(lock, std::chrono::seconds(10), [&] { return open_; });
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

class PortServerTest : public testsupport::IpcTest {
  protected:
    void SetUp() override {
        IpcTest::SetUp();
        name_ = uniqueName();
    }

    DisplayHelperPortServer::Handler recordingHandler(std::string tag = "A") {
        return [this, tag](Request request) {
            std::lock_guard lock(mutex_);
            seen_.push_back(request);
            Response response;
            response.ok = true;
            response.leaseId = tag;
            return response;
        };
    }

    DisplayHelperClient client(double receiveTimeout = 5.0) {
        return DisplayHelperClient(ipc(), name_, 1.0, receiveTimeout,
                                   [](const platform::AuditToken&) { return true; });
    }

    std::vector<Request> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

    std::string name_;
    std::mutex mutex_;
    std::vector<Request> seen_;
};

TEST_F(PortServerTest, StartingTwiceRegistersOnce) {
    auto forwarding = forwardPorts();
    DisplayHelperPortServer server(ipc(), name_, false, recordingHandler());
    EXPECT_TRUE(server.start());
    EXPECT_TRUE(server.start());
    EXPECT_EQ(forwarding->count("bootstrap_register"), 1);
    auto result = client().queryStatus();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->leaseId, "A");
    server.stop();
}

TEST_F(PortServerTest, ASecondServerWithTheSameNameFailsAndLeavesTheFirstServing) {
    DisplayHelperPortServer first(ipc(), name_, false, recordingHandler("first"));
    DisplayHelperPortServer second(ipc(), name_, false, recordingHandler("second"));
    ASSERT_TRUE(first.start());
    EXPECT_FALSE(second.start());
    EXPECT_EQ(ports_->liveRightCount(), 1u) << "only the first server's receive right";
    second.stop();
    auto result = client().queryStatus();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->leaseId, "first");
}

TEST_F(PortServerTest, StopIsHarmlessWhenNotRunningAndTheServerCanStartAgain) {
    DisplayHelperPortServer server(ipc(), name_, false, recordingHandler());
    server.stop();
    ASSERT_TRUE(server.start());
    server.stop();
    server.stop();
    EXPECT_FALSE(client().isHelperReachable());
    ASSERT_TRUE(server.start());
    EXPECT_TRUE(client().queryStatus());
}

TEST_F(PortServerTest, AFailedStartReleasesWhatItObtained) {
    auto forwarding = forwardPorts();
    for (const char* op : {"task_get_special_port", "mach_port_allocate", "mach_port_insert_right",
                           "bootstrap_register"}) {
        forwarding->inject = [op](const std::string& called) -> std::optional<int32_t> {
            if (called == op)
                return platform::KERN_FAILURE;
            return std::nullopt;
        };
        DisplayHelperPortServer server(ipc(), name_, false, recordingHandler());
        EXPECT_FALSE(server.start()) << op;
        EXPECT_EQ(ports_->liveRightCount(), 0u) << op;
    }
}

TEST_F(PortServerTest, TheHandlerSeesTheSendersRealPid) {
    DisplayHelperPortServer server(ipc(), name_, false, recordingHandler());
    ASSERT_TRUE(server.start());
    Request lying;
    lying.clientPid = 1;
    EXPECT_TRUE(client().send(lying));
    ASSERT_EQ(seen().size(), 1u);
    EXPECT_EQ(seen()[0].clientPid, ::getpid());
}

TEST_F(PortServerTest, ARequestWithoutReplyPortIsHandledAndNothingIsSent) {
    auto forwarding = forwardPorts();
    Gate handled;
    DisplayHelperPortServer server(ipc(), name_, false, [&](Request) {
        handled.open();
        return Response{};
    });
    ASSERT_TRUE(server.start());
    auto raw = testsupport::rawExchange(
        *ipc().ports, name_, testsupport::RawFrame(R"({"action":"status","clientPid":3})"), false);
    EXPECT_EQ(raw->sent, 0);
    handled.wait();
    server.stop();
    EXPECT_EQ(forwarding->count("send_reply"), 0);
}

TEST_F(PortServerTest, AnOversizedResponseIsReplacedByTheFixedText) {
    EXPECT_EQ(DisplayHelperPortServer::responseTooLargeText.size(), 65u);
    DisplayHelperPortServer server(ipc(), name_, false, [](Request) {
        Response response;
        response.ok = true;
        response.leaseId = std::string(20000, 'L');
        return response;
    });
    ASSERT_TRUE(server.start());
    auto result = client().queryStatus();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, DisplayHelperPortServer::errorResponse("response_too_large"));
    EXPECT_EQ(result->toJSON(), DisplayHelperPortServer::responseTooLargeText);
}

TEST_F(PortServerTest, BadMessagesGetTheirErrorAndTheServerKeepsServing) {
    DisplayHelperPortServer server(ipc(), name_, false, recordingHandler());
    ASSERT_TRUE(server.start());
    const std::string status = R"({"action":"status","clientPid":3})";
    struct Case {
        const char* what;
        testsupport::RawFrame frame;
        const char* error;
    } cases[] = {
        {"magic mismatch", testsupport::RawFrame(status).withMagic(wire::replyMessageID),
         "invalid_request"},
        {"reply id", testsupport::RawFrame(status).withId(wire::replyMessageID), "invalid_request"},
        {"complex", testsupport::RawFrame(status).withBits(0x80000000u), "invalid_request"},
        {"length beyond size", testsupport::RawFrame(status).withLength(200), "invalid_request"},
        {"empty payload", testsupport::RawFrame(""), "invalid_request"},
        {"not JSON", testsupport::RawFrame("garbage"), "invalid_request"},
        {"unknown action", testsupport::RawFrame(R"({"action":"resize","clientPid":3})"),
         "invalid_request"},
    };
    for (const Case& c : cases) {
        auto raw = testsupport::rawExchange(*ipc().ports, name_, c.frame, true);
        ASSERT_EQ(raw->received, 0) << c.what;
        auto response = raw->response();
        ASSERT_TRUE(response) << c.what;
        EXPECT_EQ(*response, DisplayHelperPortServer::errorResponse(c.error)) << c.what;
    }
    EXPECT_TRUE(seen().empty());
    EXPECT_TRUE(client().queryStatus());
}

// Steps 5 to 9 on a buffer: the checks that real sockets cannot get wrong.
TEST(PortServerMessageTest, SenderChecksOnTheReceivedBuffer) {
    auto signing = std::make_shared<testsupport::TableCodeSigning>();
    signing->setProcess(4242, {"me.vorlend.app.quelna", "R5M8Q2V7KJ"});
    signing->setProcess(4343, {"me.vorlend.app.quelna.vd", "R5M8Q2V7KJ"});
    struct Case {
        const char* what;
        int32_t pid;
        uint32_t trailerType;
        bool sameTeam;
        std::optional<std::string> error;  // nothing: handled
        bool withSigning;
    } cases[] = {
        {"host of the team", 4242, 0, true, std::nullopt, true},
        {"no team check", 9999, 0, false, std::nullopt, true},
        {"helper's own command line", 4343, 0, true, "unauthorized_client", true},
        {"unknown sender", 9999, 0, true, "unauthorized_client", true},
        {"bad trailer", 4242, 1, true, "unauthorized_client", true},
        {"pid 0", 0, 0, false, "invalid_pid", true},
        {"negative pid", -5, 0, false, "invalid_pid", true},
        {"team check without code signing", 4242, 0, true, "unauthorized_client", false},
        {"no team check, no code signing", 4242, 0, false, std::nullopt, false},
    };
    for (const Case& c : cases) {
        wire::ReceiveBuffer buffer;
        buffer.clear();
        auto m =
            testsupport::rawMessage({R"({"action":"attachHost","clientPid":1})"}, 0, 0, 18, 17);
        std::memcpy(buffer.bytes, m.data(), m.size());
        uint32_t at = static_cast<uint32_t>(m.size());
        std::vector<uint8_t> trailer(52, 0);
        testsupport::rawPut(trailer, 0, c.trailerType);
        testsupport::rawPut(trailer, 4, 52);
        testsupport::rawPut(trailer, 40, static_cast<uint32_t>(c.pid));
        std::memcpy(buffer.bytes + at, trailer.data(), trailer.size());
        std::optional<Request> handled;
        Response response = DisplayHelperPortServer::responseForMessage(
            buffer.bytes, c.sameTeam, c.withSigning ? signing.get() : nullptr, [&](Request r) {
                handled = r;
                return okResponse();
            });
        if (c.error) {
            EXPECT_EQ(response, DisplayHelperPortServer::errorResponse(*c.error)) << c.what;
            EXPECT_FALSE(handled) << c.what;
        } else {
            ASSERT_TRUE(handled) << c.what;
            EXPECT_EQ(handled->clientPid, c.pid) << c.what;
            EXPECT_EQ(handled->action, DisplayHelperIPC::Action::attachHost) << c.what;
        }
        EXPECT_EQ(signing->liveObjects(), 0) << c.what;
    }
}

TEST_F(PortServerTest, RequestsQueuedTogetherAreHandledInOrderInOneEvent) {
    auto forwarding = forwardPorts();
    Gate firstArrived, proceed;
    std::vector<std::pair<std::string, int>> handled;  // lease, events ended before it
    DisplayHelperPortServer server(ipc(), name_, false, [&](Request request) {
        if (handled.empty()) {
            firstArrived.open();
            proceed.wait();
        }
        handled.emplace_back(*request.leaseId, forwarding->count("receive_failed"));
        return okResponse();
    });
    ASSERT_TRUE(server.start());
    auto frame = [](int n) {
        return testsupport::RawFrame(R"({"action":"renewLease","clientPid":1,"leaseId":"L)" +
                                     std::to_string(n) + R"("})");
    };
    EXPECT_EQ(testsupport::rawExchange(*ipc().ports, name_, frame(0), false)->sent, 0);
    firstArrived.wait();
    for (int n = 1; n <= 3; ++n)
        EXPECT_EQ(testsupport::rawExchange(*ipc().ports, name_, frame(n), false)->sent, 0);
    proceed.open();
    server.stop();
    ASSERT_EQ(handled.size(), 4u);
    for (std::size_t n = 0; n < 4; ++n) {
        EXPECT_EQ(handled[n].first, "L" + std::to_string(n));
        // No receive came back empty in between: one event drained them all.
        EXPECT_EQ(handled[n].second, handled[0].second) << "handled in one event";
    }
}

TEST_F(PortServerTest, StopFromInsideTheHandlerReturnsAtOnce) {
    DisplayHelperPortServer* self = nullptr;
    Clock::duration stopTook{};
    DisplayHelperPortServer server(ipc(), name_, false, [&](Request) {
        auto start = Clock::now();
        self->stop();
        stopTook = Clock::now() - start;
        return okResponse();
    });
    self = &server;
    ASSERT_TRUE(server.start());
    EXPECT_TRUE(client().queryStatus()) << "the reply is still sent";
    EXPECT_LT(stopTook, std::chrono::milliseconds(500));
    // The cancel handler runs after the event and frees the name.
    auto deadline = Clock::now() + std::chrono::seconds(5);
    bool restarted = false;
    while (!restarted && Clock::now() < deadline) {
        restarted = server.start();
        if (!restarted)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(restarted);
}

TEST_F(PortServerTest, StopDuringASlowRequestWaitsForItAtMostTwoSeconds) {
    Gate release;
    std::atomic<bool> slow{true};
    std::atomic<int> entered{0};
    DisplayHelperPortServer server(ipc(), name_, false, [&](Request) {
        ++entered;
        if (slow) {
            release.wait();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return okResponse();
    });
    auto measureStop = [&] {
        EXPECT_TRUE(server.start());
        std::optional<Response> answer;
        const int before = entered;
        std::thread caller([&] { answer = client().queryStatus(); });
        while (entered == before)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        auto start = Clock::now();
        server.stop();
        auto took = Clock::now() - start;
        release.open();
        caller.join();
        EXPECT_TRUE(answer) << "the request in progress is still answered";
        return took;
    };
    auto stuck = measureStop();
    EXPECT_GE(stuck, std::chrono::milliseconds(1900));
    EXPECT_LT(stuck, std::chrono::milliseconds(3500));

    slow = false;
    // Once the first cancel handler ran, the name is free again.
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (client().isHelperReachable() && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto quick = measureStop();
    EXPECT_LT(quick, std::chrono::milliseconds(1500));
}

TEST_F(PortServerTest, DestroyingARunningServerStopsIt) {
    {
        DisplayHelperPortServer server(ipc(), name_, false, recordingHandler());
        ASSERT_TRUE(server.start());
        EXPECT_TRUE(client().isHelperReachable());
    }
    EXPECT_FALSE(client().isHelperReachable());
}

}  // namespace
