// The helper client over real sockets, in one process: outcomes, time-outs, the retry on
// a dead destination, the reply checks, the convenience operations and serialisation.

#include "ipc/DisplayHelperClient.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "ipc/DisplayHelperMachWire.h"
#include "ipc/DisplayHelperPortServer.h"
#include "support/ForwardingMachPorts.h"
#include "support/IpcTestFixture.h"
#include "support/RawIpc.h"

using DisplayHelperIPC::Action;
using DisplayHelperIPC::Request;
using DisplayHelperIPC::Response;
using Result = DisplayHelperClient::ReplyResult;
using Clock = std::chrono::steady_clock;
namespace wire = DisplayHelperMachWire;

namespace {

// Accepts whatever process sent the reply, so that tests which are not about the reply check need
// no code-signing identity.
bool trustAll(const platform::AuditToken&) {
    return true;
}

TEST(DisplayHelperClientTimeoutTest, SecondsBecomeWholeMilliseconds) {
    const double inf = std::numeric_limits<double>::infinity();
    // 0.0015 s is 1.5 ms and gives 2, and 0.0025 s is 2.5 ms and gives 3, which rules out both
    // truncation and rounding halves to even. The result is at least 1: zero, negative values,
    // minus infinity and NaN all end there. 4294967.295 s is exactly the largest 32-bit count, and
    // larger values stop at it instead of wrapping.
    struct Case {
        double seconds;
        uint32_t ms;
    } cases[] = {
        {0.0004, 1},        {0.0015, 2},       {0.5, 500}, {2.0, 2000},
        {0.0025, 3},        {0.0, 1},          {-3.0, 1},  {4294967.295, UINT32_MAX},
        {1e12, UINT32_MAX}, {inf, UINT32_MAX}, {-inf, 1},  {std::nan(""), 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DisplayHelperClient::timeoutMilliseconds(c.seconds), c.ms) << c.seconds;
    }
}

TEST(DisplayHelperClientTest, DefaultsAndQueue) {
    // Only construction and getters are exercised here, so the null code-signing service does not
    // matter.
    const IpcServices services{std::make_shared<platform::LinuxMachPorts>(), nullptr};
    DisplayHelperClient client(services);
    EXPECT_EQ(client.portName(), DisplayHelperIPC::defaultPortName);
    EXPECT_EQ(client.sendTimeout(), 2.0);
    EXPECT_EQ(client.receiveTimeout(), 8.0);
    // Passing a port name and an authenticator must leave the default time-outs as they were.
    DisplayHelperClient custom(services, "x", trustAll);
    EXPECT_EQ(custom.sendTimeout(), 2.0);
    EXPECT_EQ(custom.receiveTimeout(), 8.0);
    EXPECT_EQ(DisplayHelperClient::rpcQueue()->label(), "me.vorlend.app.quelna.vd.rpc");
    // Two calls give the same queue. Separate client objects share it, which is what keeps their
    // exchanges apart.
    EXPECT_EQ(DisplayHelperClient::rpcQueue(), DisplayHelperClient::rpcQueue());
}

// Runs client and server in one process under a name of the test's own. The counts and log in
// forwarding_ show how far an exchange got, and its beforeSend hook lets a test act after the
// lookup but before the message leaves.
class ClientTest : public testsupport::IpcTest {
  protected:
    void SetUp() override {
        (void)DisplayHelperClient::rpcQueue();  // lives for the process, with its descriptors
        IpcTest::SetUp();
        name_ = uniqueName();
        // Done before a test builds a client or server from ipc(), so that their port calls pass
        // through the counting wrapper.
        forwarding_ = forwardPorts();
    }

    // The send time-out stays at 1 s; tests vary only the receive time-out and the reply check.
    DisplayHelperClient client(double receiveTimeout = 5.0,
                               DisplayHelperClient::Authenticator auth = trustAll) {
        return DisplayHelperClient(ipc(), name_, 1.0, receiveTimeout, std::move(auth));
    }

    // The handler records the request and puts the tag in leaseId, so a test with two servers can
    // tell which one answered. It captures the fixture, so the server must not outlive the test
    // body.
    std::unique_ptr<DisplayHelperPortServer> server(std::string tag = "A") {
        auto s =
            std::make_unique<DisplayHelperPortServer>(ipc(), name_, false, [this, tag](Request r) {
                std::lock_guard lock(mutex_);
                seen_.push_back(r);
                Response response;
                response.ok = true;
                response.leaseId = tag;
                return response;
            });
        // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
        // returning void.
        EXPECT_TRUE(s->start());
        return s;
    }

    // Returns a copy taken under the lock, so the test can compare it while the server is still
    // running.
    std::vector<Request> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

    std::string name_;
    std::shared_ptr<testsupport::ForwardingMachPorts> forwarding_;
    // Guards seen_ between the server's handler and the test body.
    std::mutex mutex_;
    std::vector<Request> seen_;
};

// With no service under the name the lookup fails, and each operation reports that in its own
// form: an empty optional, false or unavailable. The zero counts prove that the 5 s receive
// time-out was never entered.
TEST_F(ClientTest, WithoutAHelperEverythingIsUnavailableAtOnce) {
    auto c = client(5.0);
    EXPECT_FALSE(c.isHelperReachable());
    EXPECT_FALSE(c.queryStatus());
    EXPECT_FALSE(c.ensureDisplay("L", 1440, 900, DisplayArrangement::right));
    EXPECT_EQ(c.renewLeaseResult("L"), Result::unavailable());
    EXPECT_FALSE(c.renewLease("L"));
    EXPECT_FALSE(c.releaseDisplay("L"));
    EXPECT_FALSE(c.attachHost());
    EXPECT_FALSE(c.hostExiting(std::nullopt));
    EXPECT_FALSE(c.requestUninstall());
    // Nothing was sent, so nothing waited for a send or a reply.
    EXPECT_EQ(forwarding_->count("send_request"), 0);
    EXPECT_EQ(forwarding_->count("receive"), 0);
}

TEST_F(ClientTest, AServiceThatNeverAnswersTimesOut) {
    // Holds the name but never takes a message or answers, so the lookup and the send succeed and
    // only the wait for the reply can fail.
    testsupport::RawService silent(ipc().ports, name_);
    ASSERT_TRUE(silent.registered());
    auto c = client(0.2);
    // Reachability needs no more than a successful lookup, so a mute service still counts as
    // reachable.
    EXPECT_TRUE(c.isHelperReachable());
    auto start = Clock::now();
    EXPECT_EQ(c.renewLeaseResult("L"), Result::timedOut());
    // The lower bound shows that the client really waited its 0.2 s. It is 10 ms short of that to
    // leave room for timer granularity.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(190));
    EXPECT_FALSE(c.queryStatus());
}

TEST_F(ClientTest, ADeadDestinationIsRetriedOnceWithAFreshLookup) {
    auto first = server("first");
    std::unique_ptr<DisplayHelperPortServer> second;
    bool replaced = false;
    // The hook runs after the client has looked up the first server but before its message leaves,
    // so stopping that server here makes the looked-up destination dead. The server's replies pass
    // through the same wrapper; the test on the remote bits lets only requests trigger the swap,
    // and the flag keeps the retried request from triggering it again.
    forwarding_->beforeSend = [&](uint32_t bits) {
        if (replaced ||
            platform::MACH_MSGH_BITS_REMOTE(bits) != platform::MACH_MSG_TYPE_COPY_SEND) {
            return;
        }
        replaced = true;
        first->stop();
        second = server("second");
    };
    auto response = client().queryStatus();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->leaseId, "second");
    // Two of each: the first send fails, the client looks the name up anew, finds the second
    // server and sends once more.
    EXPECT_EQ(forwarding_->count("bootstrap_look_up"), 2);
    EXPECT_EQ(forwarding_->count("send_request"), 2);
    // The hook refers to local variables while forwarding_ belongs to the fixture, so it is
    // cleared before they go out of scope.
    forwarding_->beforeSend = nullptr;
    second->stop();
}

TEST_F(ClientTest, ADeadDestinationWithNoNewServerIsUnavailable) {
    auto only = server();
    forwarding_->beforeSend = [&](uint32_t) { only->stop(); };
    EXPECT_EQ(client().renewLeaseResult("L"), Result::unavailable());
    // The second lookup finds nothing, so the retry ends there and no second send takes place.
    EXPECT_EQ(forwarding_->count("bootstrap_look_up"), 2);
    EXPECT_EQ(forwarding_->count("send_request"), 1);
    forwarding_->beforeSend = nullptr;
}

TEST_F(ClientTest, ARepliesFromARefusedPeerIsUnavailable) {
    auto s = server();
    std::vector<int32_t> asked;
    auto c = client(5.0, [&](const platform::AuditToken& token) {
        // The replying server lives in this process, so the token must carry our own pid. The
        // single entry checked below also shows that a refused reply is not followed by another
        // attempt.
        asked.push_back(platform::auditTokenPid(token));
        return false;
    });
    EXPECT_EQ(c.renewLeaseResult("L"), Result::unavailable());
    EXPECT_EQ(asked, std::vector<int32_t>{::getpid()});
    // The check applies to the reply, after the handler has run. Unavailable therefore does not
    // tell a caller that the helper did nothing.
    EXPECT_EQ(seen().size(), 1u) << "the request itself was served";
}

// Without an authenticator of its own, a client asks the code signing it was given.
TEST_F(ClientTest, TheDefaultCheckAcceptsOnlyASignedHelper) {
    auto s = server();
    // The replier is this very process, so the table gives our own pid an identity. The host row
    // has the right team but the wrong identifier, so the team alone is not enough. In the last
    // row the identity is fine but the client has no signing service to ask, and it must refuse
    // rather than accept.
    const struct {
        const char* what;
        std::optional<testsupport::TableCodeSigning::Identity> replier;
        bool withSigning;
        bool accepted;
    } cases[] = {
        {"signed helper",
         testsupport::TableCodeSigning::Identity{"me.vorlend.app.quelna.vd", "R5M8Q2V7KJ"}, true,
         true},
        {"signed host",
         testsupport::TableCodeSigning::Identity{"me.vorlend.app.quelna", "R5M8Q2V7KJ"}, true,
         false},
        {"unknown", std::nullopt, true, false},
        {"no code signing",
         testsupport::TableCodeSigning::Identity{"me.vorlend.app.quelna.vd", "R5M8Q2V7KJ"}, false,
         false},
    };
    for (const auto& c : cases) {
        auto signing = std::make_shared<testsupport::TableCodeSigning>();
        if (c.replier)
            signing->setProcess(::getpid(), *c.replier);
        // Built without an authenticator argument, which selects the default check.
        DisplayHelperClient checked({ipc().ports, c.withSigning ? signing : nullptr}, name_, 1.0,
                                    5.0);
        EXPECT_EQ(checked.queryStatus().has_value(), c.accepted) << c.what;
        // Whatever signing objects the check created must be released on the refusing paths as
        // well as on the accepting one.
        EXPECT_EQ(signing->liveObjects(), 0) << c.what;
    }
}

TEST_F(ClientTest, ARequestLongerThanTheLimitIsNeverSent) {
    auto s = server();
    Request request;
    request.action = Action::ensureDisplay;
    // The name alone is one byte over the 16384-byte limit, so the encoded request is longer
    // still.
    request.name = std::string(16385, 'n');
    auto c = client();
    EXPECT_EQ(c.sendResult(request), Result::unavailable());
    EXPECT_EQ(c.sendPayload(std::string(16385, ' ')), Result::unavailable());
    // Not even a lookup happened: the length is checked before the exchange begins.
    EXPECT_EQ(forwarding_->count("bootstrap_look_up"), 0);
    EXPECT_EQ(forwarding_->count("send_request"), 0);
    // The largest payload does go out (and is refused as no request).
    auto largest = c.sendPayload(std::string(16384, ' '));
    ASSERT_TRUE(largest.isResponse());
    EXPECT_EQ(largest.response->error, "invalid_request");
}

TEST_F(ClientTest, BadRepliesAreUnavailable) {
    testsupport::RawService raw(ipc().ports, name_);
    // The first body is a valid Response and fails only by its message id; the second has the
    // right id but a number where ok must be a boolean.
    struct Case {
        const char* what;
        testsupport::RawFrame reply;
        bool dropRight;  // destroy the reply right instead of answering
    } cases[] = {
        {"request id",
         testsupport::RawFrame(R"({"ok":true,"helperVersion":"1"})").withId(wire::requestMessageID),
         false},
        {"not a Response", testsupport::RawFrame(R"({"ok":1})").withId(wire::replyMessageID),
         false},
        {"no reply", testsupport::RawFrame(), true},
    };
    for (const Case& c : cases) {
        Result result;
        // The call blocks until it has an outcome, so it runs on its own thread while the test
        // plays the server. The result is read only after the join.
        std::thread caller([&] { result = client(5.0).renewLeaseResult("L"); });
        auto reply = raw.receive();
        ASSERT_TRUE(reply && *reply) << c.what;
        if (c.dropRight) {
            raw.release(*reply);
        } else {
            // Zero means the bad reply was delivered, so the refusal below comes from the client
            // and not from a failed send.
            EXPECT_EQ(raw.reply(*reply, c.reply), 0) << c.what;
        }
        caller.join();
        // Unavailable, not timed out: the reply (or its right's end) was seen and refused.
        EXPECT_EQ(result, Result::unavailable()) << c.what;
    }
}

// The calls are synchronous, so the handler records the requests in call order and one comparison
// of the whole list covers action, fields and order. Fields an operation does not use must be
// absent.
TEST_F(ClientTest, ConvenienceOperationsSendTheirActionAndFields) {
    auto s = server();
    auto c = client();
    ASSERT_TRUE(c.queryStatus());
    ASSERT_TRUE(c.ensureDisplay("L1", 1440, 900, DisplayArrangement::left));
    ASSERT_TRUE(c.ensureDisplay("L2", 800, 600, false, 30, "Side", DisplayArrangement::top));
    ASSERT_TRUE(c.renewLeaseResult("L3").isResponse());
    ASSERT_TRUE(c.renewLease("L4"));
    ASSERT_TRUE(c.releaseDisplay("L5"));
    ASSERT_TRUE(c.attachHost());
    ASSERT_TRUE(c.hostExiting(std::nullopt));
    ASSERT_TRUE(c.hostExiting("L6"));
    ASSERT_TRUE(c.requestUninstall());

    auto make = [](Action action, std::optional<std::string> lease = std::nullopt) {
        Request r;
        r.action = action;
        r.clientPid = ::getpid();
        r.leaseId = std::move(lease);
        return r;
    };
    Request ensure1 = make(Action::ensureDisplay, "L1");
    ensure1.logicalWidth = 1440;
    ensure1.logicalHeight = 900;
    // The short form of ensureDisplay takes no HiDPI flag, refresh rate or name; these three
    // values are what it fills in.
    ensure1.hiDPI = true;
    ensure1.refreshRate = 60;
    ensure1.name = "Quelna Extended";
    ensure1.arrangement = DisplayArrangement::left;
    Request ensure2 = make(Action::ensureDisplay, "L2");
    ensure2.logicalWidth = 800;
    ensure2.logicalHeight = 600;
    ensure2.hiDPI = false;
    ensure2.refreshRate = 30;
    ensure2.name = "Side";
    ensure2.arrangement = DisplayArrangement::top;
    std::vector<Request> expected = {make(Action::status),
                                     ensure1,
                                     ensure2,
                                     make(Action::renewLease, "L3"),
                                     make(Action::renewLease, "L4"),
                                     make(Action::releaseDisplay, "L5"),
                                     make(Action::attachHost),
                                     make(Action::hostExiting),
                                     make(Action::hostExiting, "L6"),
                                     make(Action::requestUninstall)};
    EXPECT_EQ(seen(), expected);
}

// The optional from send tells whether an answer came, not whether the helper agreed. Callers must
// look at ok themselves.
TEST_F(ClientTest, ANegativeResponseIsStillAResponse) {
    DisplayHelperPortServer s(ipc(), name_, false, [](Request) {
        Response response;
        response.error = "missing_lease_id";
        return response;
    });
    ASSERT_TRUE(s.start());
    auto response = client().send(Request{});
    ASSERT_TRUE(response);
    EXPECT_FALSE(response->ok);
    EXPECT_EQ(response->error, "missing_lease_id");
}

TEST_F(ClientTest, ExchangesOfTheProcessNeverOverlap) {
    DisplayHelperPortServer s(ipc(), name_, false, [](Request) {
        // Holds the first exchange open for 50 ms, so that without serialisation the second send
        // would show up in the log before the first reply port was destroyed.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Response response;
        response.ok = true;
        return response;
    });
    ASSERT_TRUE(s.start());
    auto c = client();
    std::thread a([&] { EXPECT_TRUE(c.queryStatus()); });
    // A second client object, because the rule must hold across the process and not just within
    // one client.
    std::thread b([&] { EXPECT_TRUE(client().attachHost()); });
    a.join();
    b.join();
    // A request goes out only after the previous exchange destroyed its reply port.
    std::vector<std::string> order;
    for (const auto& op : forwarding_->log()) {
        if (op == "send_request" || op == "mach_port_mod_refs")
            order.push_back(op);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"send_request", "mach_port_mod_refs", "send_request",
                                               "mach_port_mod_refs"}));
}

TEST_F(ClientTest, CallingFromTheExchangeQueueItselfFailsInsteadOfDeadlocking) {
    auto s = server();
    // Starts as a response, so the test would fail if the block never ran.
    Result result = Result::withResponse(Response{});
    // An exchange waits for work on this queue. Started from the queue itself it would wait for
    // its own end, so the client must notice this and give up.
    DisplayHelperClient::rpcQueue()->sync([&] { result = client().renewLeaseResult("L"); });
    EXPECT_EQ(result, Result::unavailable());
}

}  // namespace
