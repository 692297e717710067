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
    // The flag is set under the lock and stays set, so a gate opened before anyone waits lets
    // later waiters straight through. It cannot be shut again; a second phase needs its own Gate.
    void open() {
        std::lock_guard lock(m_);
        open_ = true;
        cv_.notify_all();
    }
    // Drops the result, so a handler parked here goes on after 30 seconds and the test then fails
    // on its expectations instead of hanging.
    void wait() { (void)waitOpen(); }
    // False when the gate stayed shut past a safety bound (a broken test, not a timing).
    bool waitOpen() {
        // The predicate is tested before sleeping and after each wakeup, so an earlier open() is
        // not lost and a spurious wakeup does not count as open.
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return open_; });
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Gives each test its own service name and a record of the requests handled. Handlers run while
// the test body goes on, so seen_ is touched only under mutex_.
class PortServerTest : public testsupport::IpcTest {
  protected:
    void SetUp() override {
        (void)DisplayHelperClient::rpcQueue();  // lives for the process, with its descriptors
        IpcTest::SetUp();
        name_ = uniqueName();
    }

    // The tag comes back as the lease id, which tells a test which of several servers answered.
    // The handler holds a pointer to the fixture, so it must not be called after the fixture is
    // gone; the servers here are locals of the test bodies and end earlier.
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

    // The callback accepts whatever audit token it is given, so a failure in these tests comes
    // from the server's side and not from the client's check of its peer.
    DisplayHelperClient client(double receiveTimeout = 5.0) {
        return DisplayHelperClient(ipc(), name_, 1.0, receiveTimeout,
                                   [](const platform::AuditToken&) { return true; });
    }

    // Returns a copy taken under the lock, so the caller can look through it while the handler
    // goes on adding.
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
    // Counted over both calls: the second start() reports success without registering again.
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
    EXPECT_EQ(second.startFailure(), DisplayHelperPortServer::StartFailure::nameInUse);
    EXPECT_EQ(ports_->liveRightCount(), 1u) << "only the first server's receive right";
    // Stopping the server that failed to start must not take down the name held by the first; the
    // query below proves it.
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
    // Checked straight after stop(), with no polling: a stop() that was able to wait has already
    // given up the name, which is also why the start() below succeeds at the first try.
    EXPECT_FALSE(client().isHelperReachable());
    ASSERT_TRUE(server.start());
    EXPECT_TRUE(client().queryStatus());
}

TEST_F(PortServerTest, AFailedStartReleasesWhatItObtainedAndSaysWhy) {
    using Failure = DisplayHelperPortServer::StartFailure;
    auto forwarding = forwardPorts();
    // `op` is the port call made to fail, `result` the code it returns, and `why` the reason
    // start() must then report.
    struct Case {
        const char* op;
        int32_t result;
        Failure why;
    };
    // The reason depends on both the call and the code: KERN_FAILURE means noBootstrapPort from
    // the first call but outOfResources from the right insertion, and bootstrap_register gives
    // three different reasons for three codes.
    const Case cases[] = {
        {"task_get_special_port", platform::KERN_FAILURE, Failure::noBootstrapPort},
        {"mach_port_allocate", platform::KERN_RESOURCE_SHORTAGE, Failure::outOfResources},
        {"mach_port_insert_right", platform::KERN_FAILURE, Failure::outOfResources},
        {"bootstrap_register", platform::BOOTSTRAP_SERVICE_ACTIVE, Failure::nameInUse},
        {"bootstrap_register", platform::KERN_RESOURCE_SHORTAGE, Failure::outOfResources},
        {"bootstrap_register", platform::BOOTSTRAP_NOT_PRIVILEGED, Failure::registrationRefused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op);
        // Replaced on each pass, with the case captured by copy. Calls other than the chosen one
        // get no injected result, so start() gets as far as the step under test with the earlier
        // rights really obtained.
        forwarding->inject = [c](const std::string& called) -> std::optional<int32_t> {
            if (called == c.op)
                return c.result;
            return std::nullopt;
        };
        DisplayHelperPortServer server(ipc(), name_, false, recordingHandler());
        EXPECT_FALSE(server.start());
        EXPECT_EQ(server.startFailure(), c.why);
        EXPECT_FALSE(DisplayHelperPortServer::describe(c.why).empty());
        // Checked while the server object still exists, so it is the failed start() that gave the
        // rights back, not the destructor.
        EXPECT_EQ(ports_->liveRightCount(), 0u);
    }
}

TEST_F(PortServerTest, TheHandlerSeesTheSendersRealPid) {
    DisplayHelperPortServer server(ipc(), name_, false, recordingHandler());
    ASSERT_TRUE(server.start());
    Request lying;
    // A false pid in the request body. The client runs in this same process, so the handler must
    // see getpid() here, taken from the message's sender and not from the JSON.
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
    // The last argument leaves out the reply port, so there is nothing to receive; the gate is
    // what tells the test that the request arrived.
    auto raw = testsupport::rawExchange(
        *ipc().ports, name_, testsupport::RawFrame(R"({"action":"status","clientPid":3})"), false);
    EXPECT_EQ(raw->sent, 0);
    handled.wait();
    // The handler opens the gate before it returns, so a reply could still follow. Stopping first
    // lets that event finish, and a reply sent by mistake would be in the count below.
    server.stop();
    EXPECT_EQ(forwarding->count("send_reply"), 0);
}

TEST_F(PortServerTest, AnOversizedResponseIsReplacedByTheFixedText) {
    EXPECT_EQ(DisplayHelperPortServer::responseTooLargeText.size(), 65u);
    DisplayHelperPortServer server(ipc(), name_, false, [](Request) {
        Response response;
        response.ok = true;
        // The lease id alone is 20000 bytes, which makes the encoded response too large to send
        // whatever the other fields hold.
        response.leaseId = std::string(20000, 'L');
        return response;
    });
    ASSERT_TRUE(server.start());
    auto result = client().queryStatus();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, DisplayHelperPortServer::errorResponse("response_too_large"));
    // The fixed text is a constant kept apart from errorResponse(). Comparing the exact JSON as
    // well as the parsed value catches either one being changed without the other.
    EXPECT_EQ(result->toJSON(), DisplayHelperPortServer::responseTooLargeText);
}

TEST_F(PortServerTest, BadMessagesGetTheirErrorAndTheServerKeepsServing) {
    DisplayHelperPortServer server(ipc(), name_, false, recordingHandler());
    ASSERT_TRUE(server.start());
    // A valid 33-byte request, used by the first four cases so that only the frame is at fault; a
    // claimed length of 200 therefore reaches past the payload. The last three cases keep the
    // frame sound and spoil the payload.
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
    // One server takes all the cases in turn, so a bad message that stopped it would make the next
    // case fail.
    for (const Case& c : cases) {
        auto raw = testsupport::rawExchange(*ipc().ports, name_, c.frame, true);
        ASSERT_EQ(raw->received, 0) << c.what;
        auto response = raw->response();
        ASSERT_TRUE(response) << c.what;
        EXPECT_EQ(*response, DisplayHelperPortServer::errorResponse(c.error)) << c.what;
    }
    // Must come before the query below, which is itself recorded by the handler.
    EXPECT_TRUE(seen().empty());
    EXPECT_TRUE(client().queryStatus());
}

// Steps 5 to 9 on a buffer: the checks that real sockets cannot get wrong.
TEST(PortServerMessageTest, SenderChecksOnTheReceivedBuffer) {
    // Pids and their signing identities. 4444 and 4545 share the tool's identifier and differ only
    // in team; 9999 is left out of the table on purpose, to stand for a sender that cannot be
    // identified.
    auto signing = std::make_shared<testsupport::TableCodeSigning>();
    signing->setProcess(4242, {"me.vorlend.app.quelna", "R5M8Q2V7KJ"});
    signing->setProcess(4343, {"me.vorlend.app.quelna.vd", "R5M8Q2V7KJ"});
    signing->setProcess(4444, {std::string(DisplayHelperPortServer::toolIdentifier), "R5M8Q2V7KJ"});
    signing->setProcess(4545, {std::string(DisplayHelperPortServer::toolIdentifier), "ZZZZZZZZZZ"});
    using DisplayHelperIPC::Action;
    // `pid` and `trailerType` go into the trailer, not the JSON. The table pins down three rules:
    // the installed tool may ask for the status but nothing else tried here, a wanted team check
    // without code signing refuses the sender, and without a team check an unidentified pid is
    // accepted if it is positive.
    struct Case {
        const char* what;
        int32_t pid;
        uint32_t trailerType;
        bool sameTeam;
        std::optional<std::string> error;  // nothing: handled
        bool withSigning;
        Action action = Action::attachHost;
    } cases[] = {
        {"host of the team", 4242, 0, true, std::nullopt, true},
        {"host of the team, status", 4242, 0, true, std::nullopt, true, Action::status},
        {"no team check", 9999, 0, false, std::nullopt, true},
        {"helper's own command line", 4343, 0, true, "unauthorized_client", true},
        {"helper's own command line, status", 4343, 0, true, "unauthorized_client", true,
         Action::status},
        {"installed tool, status", 4444, 0, true, std::nullopt, true, Action::status},
        {"installed tool, attachHost", 4444, 0, true, "unauthorized_client", true},
        {"installed tool, uninstall", 4444, 0, true, "unauthorized_client", true,
         Action::requestUninstall},
        {"installed tool, ensureDisplay", 4444, 0, true, "unauthorized_client", true,
         Action::ensureDisplay},
        {"installed tool of another team, status", 4545, 0, true, "unauthorized_client", true,
         Action::status},
        {"unknown sender", 9999, 0, true, "unauthorized_client", true},
        {"unknown sender, status", 9999, 0, true, "unauthorized_client", true, Action::status},
        {"bad trailer", 4242, 1, true, "unauthorized_client", true},
        {"pid 0", 0, 0, false, "invalid_pid", true},
        {"negative pid", -5, 0, false, "invalid_pid", true},
        {"team check without code signing", 4242, 0, true, "unauthorized_client", false},
        {"no team check, no code signing", 4242, 0, false, std::nullopt, false},
    };
    for (const Case& c : cases) {
        wire::ReceiveBuffer buffer;
        buffer.clear();
        DisplayHelperIPC::Request sent;
        sent.action = c.action;
        // Differs from each pid in the table, so the handler can only see the expected pid if the
        // trailer's value replaced this one.
        sent.clientPid = 1;
        // The lease and the size are filled in whatever the action, so that one body serves every
        // row and a refusal comes from the sender and not from an absent field.
        sent.leaseId = "L";
        sent.logicalWidth = 1280;
        sent.logicalHeight = 800;
        auto m = testsupport::rawMessage({sent.toJSON()}, 0, 0, 18, 17);
        std::memcpy(buffer.bytes, m.data(), m.size());
        // The trailer goes directly behind the message, as in a buffer filled by a real receive.
        uint32_t at = static_cast<uint32_t>(m.size());
        // Of these 52 bytes three fields are set: the type at offset 0, the trailer's own size at
        // 4 and the sender's pid at 40. The rest stays zero.
        std::vector<uint8_t> trailer(52, 0);
        testsupport::rawPut(trailer, 0, c.trailerType);
        testsupport::rawPut(trailer, 4, 52);
        testsupport::rawPut(trailer, 40, static_cast<uint32_t>(c.pid));
        std::memcpy(buffer.bytes + at, trailer.data(), trailer.size());
        std::optional<Request> handled;
        // Called directly on the buffer, with no server or port, which makes it possible to try
        // pids such as 0 and -5 that a real sender could not have.
        Response response = DisplayHelperPortServer::responseForMessage(
            buffer.bytes, c.sameTeam, c.withSigning ? signing.get() : nullptr, [&](Request r) {
                handled = r;
                return okResponse();
            });
        if (c.error) {
            EXPECT_EQ(response, DisplayHelperPortServer::errorResponse(*c.error)) << c.what;
            // A refusal must come before the handler runs; the right error text after the handler
            // had acted would not be enough.
            EXPECT_FALSE(handled) << c.what;
        } else {
            ASSERT_TRUE(handled) << c.what;
            EXPECT_EQ(handled->clientPid, c.pid) << c.what;
            EXPECT_EQ(handled->action, c.action) << c.what;
        }
        // The signing objects obtained during the check must be released on the refused paths as
        // well as the accepted one.
        EXPECT_EQ(signing->liveObjects(), 0) << c.what;
    }
}

TEST_F(PortServerTest, RequestsQueuedTogetherAreHandledInOrderInOneEvent) {
    auto forwarding = forwardPorts();
    Gate firstArrived, proceed;
    std::vector<std::pair<std::string, int>> handled;  // lease, events ended before it
    // `handled` needs no lock: requests are handled one at a time, and the test reads it only
    // after stop().
    DisplayHelperPortServer server(ipc(), name_, false, [&](Request request) {
        // Only the first request waits. That holds the server inside its first event while the
        // other three are queued behind it.
        if (handled.empty()) {
            firstArrived.open();
            proceed.wait();
        }
        // The count of empty receives works as an event counter. If each message had its own
        // event, the recorded values would climb, say 0, 1, 2, 3; drained together, all four are
        // equal.
        handled.emplace_back(*request.leaseId, forwarding->count("receive_failed"));
        return okResponse();
    });
    ASSERT_TRUE(server.start());
    auto frame = [](int n) {
        // The raw string breaks off inside the lease id so that the number can be put in: n = 2
        // gives "leaseId":"L2".
        return testsupport::RawFrame(R"({"action":"renewLease","clientPid":1,"leaseId":"L)" +
                                     std::to_string(n) + R"("})");
    };
    EXPECT_EQ(testsupport::rawExchange(*ipc().ports, name_, frame(0), false)->sent, 0);
    // The later frames must be sent only after the server is inside the handler, or they might not
    // be queued together.
    firstArrived.wait();
    for (int n = 1; n <= 3; ++n)
        EXPECT_EQ(testsupport::rawExchange(*ipc().ports, name_, frame(n), false)->sent, 0);
    proceed.open();
    // Follows the opening of the gate, since the handler would otherwise still be parked. The
    // requests already queued are drained before the stop completes, so all four are expected
    // below.
    server.stop();
    ASSERT_EQ(handled.size(), 4u);
    for (std::size_t n = 0; n < 4; ++n) {
        EXPECT_EQ(handled[n].first, "L" + std::to_string(n));
        // No receive came back empty in between: one event drained them all.
        EXPECT_EQ(handled[n].second, handled[0].second) << "handled in one event";
    }
}

// Starts `server` once the previous receive right is gone. The name is free only after
// the cancel handler destroyed the right (the socket goes a moment before the lock, so a
// failed lookup does not mean that); bounded so a broken stop fails instead of hanging.
bool startWhenFree(DisplayHelperPortServer& server) {
    // 2000 tries 5 ms apart make a bound of about 10 seconds.
    for (int attempt = 0; attempt < 2000; ++attempt) {
        if (server.start())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// A stop wait on a clock of the test's own: records what stop() asked for, then either
// times out at once (as if the budget had passed) or waits until the cancel handler ran.
struct RecordedStopWait {
    // Guards the two fields below: stop() may call the hook on one thread while the test reads or
    // changes them on another.
    std::mutex mutex;
    std::vector<double> asked;
    bool expire = true;

    // The hook keeps a pointer to this object, so it must outlive the server. The tests declare it
    // before the server, which makes it the later of the two to be destroyed.
    DisplayHelperPortServer::StopWait hook() {
        return [this](platform::DispatchSemaphore& semaphore, double seconds) {
            // The choice is copied out under the lock and the wait happens after the lock is
            // released; otherwise requests() would block for as long as stop() waits.
            bool timeOut;
            {
                std::lock_guard lock(mutex);
                asked.push_back(seconds);
                timeOut = expire;
            }
            if (!timeOut)
                (void)semaphore.wait(60.0);  // a safety bound only
        };
    }
    std::vector<double> requests() {
        std::lock_guard lock(mutex);
        return asked;
    }
    // Applies to stop waits that begin after this call; a wait that has already made its choice is
    // not affected.
    void waitForTheCancelHandler() {
        std::lock_guard lock(mutex);
        expire = false;
    }
};

TEST_F(PortServerTest, StopFromInsideTheHandlerReturnsAtOnce) {
    RecordedStopWait waits;
    // The handler has to be passed to the constructor before the server's address can be used, so
    // it goes through this pointer, which is set before start().
    DisplayHelperPortServer* self = nullptr;
    DisplayHelperPortServer server(
        ipc(), name_, false,
        [&](Request) {
            self->stop();
            return okResponse();
        },
        waits.hook());
    self = &server;
    ASSERT_TRUE(server.start());
    EXPECT_TRUE(client().queryStatus()) << "the reply is still sent";
    EXPECT_TRUE(waits.requests().empty()) << "stop() inside the handler does not wait";
    // The cancel handler runs after the event and frees the name.
    EXPECT_TRUE(startWhenFree(server));
    // Without this the recorded wait would return at once, and the last stop() could come back
    // with the teardown still under way.
    waits.waitForTheCancelHandler();
    server.stop();
}

TEST_F(PortServerTest, StopDuringASlowRequestWaitsForItAtMostTwoSeconds) {
    RecordedStopWait waits;
    Gate release;
    // Atomic because the handler sets it on the server's side while the test reads it.
    std::atomic<bool> finished{false};
    Gate entered;
    DisplayHelperPortServer server(
        ipc(), name_, false,
        [&](Request) {
            entered.open();
            release.wait();
            finished = true;
            return okResponse();
        },
        waits.hook());

    // The budget runs out while the handler is still busy: stop() returns all the same.
    ASSERT_TRUE(server.start());
    std::optional<Response> answer;
    // queryStatus() blocks until the answer comes, so it needs its own thread while the test calls
    // stop().
    std::thread caller([&] { answer = client().queryStatus(); });
    ASSERT_TRUE(entered.waitOpen()) << "the request reached the handler";
    // The hook times out at once, so no real two seconds pass here; the budget shows up only as
    // the 2.0 recorded below.
    server.stop();
    EXPECT_FALSE(finished) << "stop() gave up at its budget, not at the handler's end";
    EXPECT_EQ(waits.requests(), std::vector<double>{2.0});
    release.open();
    // Joining comes before reading `answer`, which the caller thread writes.
    caller.join();
    EXPECT_TRUE(answer) << "the request in progress is still answered";

    // Within the budget, stop() returns once the request is done and the right is gone.
    ASSERT_TRUE(startWhenFree(server));
    // From here on stop() really waits for the cancel handler. `server` runs again under the old
    // name, so the second part uses a server with a name of its own.
    waits.waitForTheCancelHandler();
    finished = false;
    Gate enteredAgain;
    // New gates are needed because `release` stays open and would let the second request through
    // at once.
    Gate releaseAgain;
    DisplayHelperPortServer quick(
        ipc(), name_ + ".quick", false,
        [&](Request) {
            enteredAgain.open();
            releaseAgain.wait();
            finished = true;
            return okResponse();
        },
        waits.hook());
    ASSERT_TRUE(quick.start());
    DisplayHelperClient quickClient(ipc(), name_ + ".quick", 1.0, 5.0,
                                    [](const platform::AuditToken&) { return true; });
    std::thread second([&] { answer = quickClient.queryStatus(); });
    ASSERT_TRUE(enteredAgain.waitOpen());
    // stop() blocks this thread, so another one has to open the gate. If it opens before stop()
    // begins, the expectations below hold all the same.
    std::thread opener([&] { releaseAgain.open(); });
    quick.stop();
    EXPECT_TRUE(finished) << "stop() waited for the request in progress";
    EXPECT_TRUE(quickClient.isHelperReachable() == false) << "and for the right to go";
    opener.join();
    second.join();
    EXPECT_TRUE(answer);
    // One request from each stop() so far. The final server.stop() would add a third, so the check
    // comes before it.
    EXPECT_EQ(waits.requests(), (std::vector<double>{2.0, 2.0}));
    server.stop();
}

TEST_F(PortServerTest, DestroyingARunningServerStopsIt) {
    {
        DisplayHelperPortServer server(ipc(), name_, false, recordingHandler());
        ASSERT_TRUE(server.start());
        EXPECT_TRUE(client().isHelperReachable());
    }
    // Checked without polling: the destructor must have finished the stop before it returned.
    EXPECT_FALSE(client().isHelperReachable());
}

// Raw rights of the test's own, so that connecting and sending can be interleaved across
// two senders as no single client would.
class RawSender {
  public:
    // The bootstrap right is needed only for the lookup and is given back at once; the send right
    // to the service and the reply port's receive right are kept until destruction. EXPECT is used
    // because gtest's ASSERT macros cannot return from a constructor.
    RawSender(platform::MachPorts& ports, const std::string& name) : ports_(ports) {
        const auto self = ports_.mach_task_self();
        platform::MachPortName bootstrap = 0;
        EXPECT_EQ(ports_.task_get_special_port(self, platform::TASK_BOOTSTRAP_PORT, &bootstrap), 0);
        EXPECT_EQ(ports_.bootstrap_look_up(bootstrap, name.c_str(), &service_), 0);
        ports_.mach_port_deallocate(self, bootstrap);
        EXPECT_EQ(ports_.mach_port_allocate(self, platform::MACH_PORT_RIGHT_RECEIVE, &reply_), 0);
    }
    ~RawSender() {
        const auto self = ports_.mach_task_self();
        ports_.mach_port_mod_refs(self, reply_, platform::MACH_PORT_RIGHT_RECEIVE, -1);
        ports_.mach_port_deallocate(self, service_);
    }
    // A copy would release the same two rights a second time.
    RawSender(const RawSender&) = delete;
    RawSender& operator=(const RawSender&) = delete;

    platform::MachMsgReturn send(const std::string& json, int32_t id = wire::requestMessageID) {
        // COPY_SEND leaves service_ usable for further sends, and each message gets a new
        // send-once right made from reply_. Passing another `id` yields a frame that the server
        // must refuse.
        auto message = wire::encodeMessage(json, service_, reply_, platform::MACH_MSG_TYPE_COPY_SEND,
                                           platform::MACH_MSG_TYPE_MAKE_SEND_ONCE, id);
        return ports_.mach_msg(message->buffer.get(), wire::sendOptions, message->size, 0, 0,
                               1000, 0);
    }
    // Waits up to 5000 ms. A timeout, a frame that fails the check and text that is not a response
    // all come back as nothing.
    std::optional<Response> reply() {
        auto buffer = std::make_unique<wire::ReceiveBuffer>();
        buffer->clear();
        if (ports_.mach_msg(buffer->bytes, wire::receiveOptions, 0, wire::receiveBufferSize,
                            reply_, 5000, 0) != 0) {
            return std::nullopt;
        }
        auto text = wire::checkFrame(buffer->bytes, wire::replyMessageID);
        return text ? Response::fromJSON(*text) : std::nullopt;
    }
    // The service's end of this sender's connection is still there.
    bool connected() {
        // When the service's receive right is destroyed, Mach turns the send right into a dead
        // name, which lacks the SEND bit. Starting from 0 makes a failed query read as not
        // connected.
        platform::MachPortType type = 0;
        ports_.mach_port_type(ports_.mach_task_self(), service_, &type);
        return (type & platform::MACH_PORT_TYPE_SEND) != 0;
    }

  private:
    // Borrowed, and used again by the destructor, so the ports must outlive the sender.
    platform::MachPorts& ports_;
    platform::MachPortName service_ = 0;
    platform::MachPortName reply_ = 0;
};

// One at a time in the order received, across senders: while the server is busy, X
// connects, then Y; Y asks for the status, then X takes a lease. Y's answer must not
// show X's lease yet: Y's request was received first. (The order is exact between
// messages sent once the service has taken their connections in, which a helper thread
// does while the server is busy; for a message sent in the microseconds before, only a
// bound is known.)
TEST_F(PortServerTest, RequestsAreHandledInTheOrderSentWhateverTheOrderOfConnecting) {
    Gate busy, release;
    std::mutex m;
    std::vector<std::string> order;
    std::optional<std::string> lease;
    DisplayHelperPortServer server(ipc(), name_, false, [&](Request request) {
        Response response;
        response.ok = true;
        std::lock_guard lock(m);
        if (request.action == DisplayHelperIPC::Action::renewLease) {
            // The mutex is released by hand while the handler is parked, then taken again because
            // the guard will unlock it at the end of the scope.
            busy.open();
            m.unlock();
            release.wait();
            m.lock();
        } else if (request.action == DisplayHelperIPC::Action::ensureDisplay) {
            // Only ensureDisplay changes the shared lease, and each response reports it as it
            // stands at that moment. The lease "first" from renewLease is not stored, so it cannot
            // turn up in Y's answer.
            lease = request.leaseId;
        }
        order.emplace_back(DisplayHelperIPC::rawValue(request.action));
        response.leaseId = lease;
        return response;
    });
    ASSERT_TRUE(server.start());
    std::thread first([&] { EXPECT_TRUE(client().renewLease("first")); });
    ASSERT_TRUE(busy.waitOpen());
    // Taken while the first client's request is held in the handler, so that its connection is
    // part of the base and the two new ones make exactly +2.
    const size_t before = ports_->serviceConnectionCount();
    RawSender x(*ports_, name_);
    RawSender y(*ports_, name_);
    for (int i = 0; i < 3000 && ports_->serviceConnectionCount() < before + 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(ports_->serviceConnectionCount(), before + 2) << "taken in while busy";
    // Y connected second but sends first. A server that went through its connections in order
    // would serve X first, and Y's answer would then show the lease "X".
    ASSERT_EQ(y.send(R"({"action":"status","clientPid":1})"), 0);
    ASSERT_EQ(x.send(R"({"action":"ensureDisplay","clientPid":1,"leaseId":"X"})"), 0);
    release.open();
    first.join();
    auto yAnswer = y.reply();
    auto xAnswer = x.reply();
    ASSERT_TRUE(yAnswer && xAnswer);
    EXPECT_FALSE(yAnswer->leaseId) << "Y was answered before X's request was handled";
    EXPECT_EQ(xAnswer->leaseId, "X");
    std::lock_guard lock(m);
    EXPECT_EQ(order, (std::vector<std::string>{"renewLease", "status", "ensureDisplay"}));
}

// A refused peer gets its answer, then its connection ends: it cannot keep the server
// busy with more requests that will never be served. Admitted peers keep theirs.
TEST_F(PortServerTest, ARefusedSenderIsAnsweredThenDisconnected) {
    DisplayHelperPortServer server(ipc(), name_, false, recordingHandler());
    ASSERT_TRUE(server.start());
    struct Case {
        const char* what;
        std::string json;
        int32_t id;
        const char* error;  // nullptr: served
    };
    // The first case has sound JSON under the wrong message id, the second the right id with a
    // payload that is no request, so both kinds of refusal are seen to end the connection.
    const Case cases[] = {
        {"malformed frame", R"({"action":"status","clientPid":1})", wire::replyMessageID,
         "invalid_request"},
        {"not a request", "garbage", wire::requestMessageID, "invalid_request"},
        {"well formed", R"({"action":"status","clientPid":1})", wire::requestMessageID, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new sender for each case, since a refused one has lost its connection.
        RawSender sender(*ports_, name_);
        ASSERT_EQ(sender.send(c.json, c.id), 0);
        auto answer = sender.reply();
        ASSERT_TRUE(answer);
        if (c.error) {
            EXPECT_EQ(answer->error, c.error);
            bool ended = false;
            // The answer is sent before the connection ends, so the end may come slightly later
            // than the reply; it is polled for up to about a second (500 times 2 ms).
            for (int i = 0; i < 500 && !ended; ++i) {
                ended = !sender.connected();
                if (!ended)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            EXPECT_TRUE(ended) << "the refused sender's connection ended";
        } else {
            EXPECT_TRUE(answer->ok);
            EXPECT_TRUE(sender.connected());
        }
    }
}

}  // namespace
