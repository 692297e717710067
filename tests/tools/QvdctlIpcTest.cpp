// qvdctl's IPC verbs against a service of this test that receives requests and never
// answers: what goes on the wire, the exit statuses without a helper, argument errors and
// session lines. The helper itself is exercised end to end in tests/e2e.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ipc/DisplayHelperIPC.h"
#include "ipc/DisplayHelperMachWire.h"
#include "json/Json.h"
#include "support/IpcTestFixture.h"
#include "support/RunProcess.h"
#include "support/SpawnedProcess.h"

namespace {

using namespace platform;
using testsupport::ProcessResult;

// The qvdctl binary runs as a child process against Mach services that the test registers itself,
// and the tests compare what arrives there, what the tool prints and how it exits. The fixture
// holds two services: one that runs name with --port-name, and one under the default name where a
// stray request would show. A Collector has to be reading before the tool starts and is stopped
// after the tool has ended; membersOf() then turns the payloads into ordered pairs to compare.
// Since no request is answered, a verb that waits for a reply ends in a receive timeout, which the
// tests keep short.
constexpr const char* kSilent = "qvd.test.silent";

class QvdctlIpc : public testsupport::IpcTest {
  protected:
    void SetUp() override {
        IpcTest::SetUp();
        // The default name too, so a verb that ignored --port-name would still be caught.
        silent_ = registerService(kSilent);
        default_ = registerService(std::string(DisplayHelperIPC::defaultPortName));
        ASSERT_NE(silent_, 0u);
        ASSERT_NE(default_, 0u);
    }

    void TearDown() override {
        // This also runs when an assertion in SetUp() failed, so a name may still be 0. The
        // receive rights go before the base class takes down what ports_ works on.
        for (MachPortName port : {silent_, default_}) {
            if (port != 0)
                ports_->mach_port_mod_refs(self(), port, MACH_PORT_RIGHT_RECEIVE, -1);
        }
        IpcTest::TearDown();
    }

    MachPortName self() { return ports_->mach_task_self(); }

    // Returns the name of a receive right that the caller owns, or 0 when the name could not be
    // registered, in which case nothing is left to release.
    MachPortName registerService(const std::string& name) {
        MachPortName bp = 0, port = 0;
        EXPECT_EQ(ports_->task_get_special_port(self(), TASK_BOOTSTRAP_PORT, &bp), KERN_SUCCESS);
        EXPECT_EQ(ports_->mach_port_allocate(self(), MACH_PORT_RIGHT_RECEIVE, &port), 0);
        // Registration hands over a send right, and a newly allocated port has just its receive
        // right, so one is made under the same name.
        EXPECT_EQ(ports_->mach_port_insert_right(self(), port, port, MACH_MSG_TYPE_MAKE_SEND), 0);
        const KernReturn kr = ports_->bootstrap_register(bp, name.c_str(), port);
        // This gives up the send right made above; the receive right of the same name stays. The
        // bootstrap port was handed out with a reference too, dropped next.
        ports_->mach_port_deallocate(self(), port);
        ports_->mach_port_deallocate(self(), bp);
        if (kr != KERN_SUCCESS) {
            ports_->mach_port_mod_refs(self(), port, MACH_PORT_RIGHT_RECEIVE, -1);
            return 0;
        }
        return port;
    }

    // The payload of the next request on `port`, the reply right dropped unanswered.
    // With `kept`, the reply right is kept there instead (unanswered all the same).
    std::optional<std::string> receive(MachPortName port, uint32_t timeoutMs,
                                       std::vector<MachPortName>* kept = nullptr) {
        auto buffer = std::make_unique<DisplayHelperMachWire::ReceiveBuffer>();
        buffer->clear();
        // Any failure, running out of time included, comes back as no request, which is what the
        // callers that expect silence check for.
        if (ports_->mach_msg(buffer->bytes, DisplayHelperMachWire::receiveOptions, 0,
                             DisplayHelperMachWire::receiveBufferSize, port, timeoutMs,
                             MACH_PORT_NULL) != MACH_MSG_SUCCESS) {
            return std::nullopt;
        }
        // A reply right that came with the message now belongs to this task and has to be kept or
        // dropped, or each request would leak one. Zero means there was none.
        if (uint32_t reply = DisplayHelperMachWire::messageReplyPort(buffer->bytes)) {
            if (kept)
                kept->push_back(reply);
            else
                ports_->mach_port_deallocate(self(), reply);
        }
        // A request with a bad frame gives a marker text and not an empty result, so it fails a
        // comparison instead of passing for silence. The payload is copied because the buffer goes
        // away on return.
        auto payload = DisplayHelperMachWire::checkFrame(buffer->bytes,
                                                         DisplayHelperMachWire::requestMessageID);
        return payload ? std::optional<std::string>(std::string(*payload))
                       : std::string("<bad frame>");
    }

    // The payloads of the requests that reach `port` while it is read on a thread of its
    // own: a request counts only while its service reads, as the client's first one only
    // goes again with the token the service hands it then. Their reply rights are dropped
    // only at the end, so no client hears of a reply that will not come before its wait
    // ends.
    class Collector {
      public:
        Collector(QvdctlIpc& test, MachPortName port)
            : test_(test), thread_([this, port] {
                  // The short wait of 50 ms lets the loop notice stop_ soon. payloads_ and
                  // replies_ need no lock, as stop() touches them after the join.
                  while (!stop_) {
                      if (auto payload = test_.receive(port, 50, &replies_))
                          payloads_.push_back(*payload);
                  }
              }) {}
        // Needed when an assertion leaves a test before it calls stop(): destroying a thread that
        // is still joinable would terminate the process.
        ~Collector() { stop(); }
        std::vector<std::string> stop() {
            // A second call, such as the destructor's after a test's own, finds nothing to join
            // and returns the same payloads.
            if (thread_.joinable()) {
                // What is still on its way arrives within the wait of one more receive.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                stop_ = true;
                thread_.join();
                for (MachPortName reply : replies_)
                    test_.ports_->mach_port_deallocate(test_.self(), reply);
                replies_.clear();
            }
            return payloads_;
        }

      private:
        QvdctlIpc& test_;
        std::atomic<bool> stop_{false};
        std::vector<std::string> payloads_;
        std::vector<MachPortName> replies_;
        // Declared last so that it starts after the members its loop uses have been constructed.
        std::thread thread_;
    };

    // The child gets the fixture's directory as its runtime directory, so it works there and not
    // in that of whoever runs the tests.
    ProcessResult qvdctl(std::vector<std::string> args, std::optional<std::string> input = {}) {
        args.insert(args.begin(), QVD_BIN_DIR "/qvdctl");
        testsupport::RunOptions options;
        options.extraEnv = {{"XDG_RUNTIME_DIR", dir_.path()}};
        options.stdinText = std::move(input);
        return testsupport::runProcess(args, options);
    }

    MachPortName silent_ = 0;
    MachPortName default_ = 0;
};

// The keys and values of a JSON object text, as compact JSON per value.
std::vector<std::pair<std::string, std::string>> membersOf(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> out;
    auto doc = json::Document::parse(text);
    if (!doc)
        return {{"<not JSON>", text}};
    // Kept as a list and not a map, so the order of the keys and a repeated key both show in a
    // comparison.
    for (const auto& [key, value] : doc->root().members()) {
        std::string v;
        switch (value.kind()) {
            case json::Kind::string:
                // Strings are written with their quotes, so the text "1440" and the number 1440
                // stay different.
                json::appendString(v, *value.asString());
                break;
            case json::Kind::boolean:
                v = *value.asBool() ? "true" : "false";
                break;
            case json::Kind::integer:
                v = std::to_string(*value.asInt64());
                break;
            // The expected lists hold no such value, so the marker makes the comparison fail and
            // shows which key it was.
            default:
                v = "<other>";
                break;
        }
        out.emplace_back(std::string(key), v);
    }
    return out;
}

TEST_F(QvdctlIpc, RequestsCarryOnlyTheGivenFields) {
    const std::string pid = "<pid>";
    struct Case {
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> members;  // clientPid checked apart
    };
    // Values are given as a word of their own or after an equals sign. The word after an option is
    // its value even when it starts with dashes, as in --name "--odd name", and an empty lease is
    // sent as an empty string, not left out. Options not given must leave no key behind.
    const Case cases[] = {
        {{"status"}, {{"action", "\"status\""}}},
        {{"ensure", "--lease", "L"}, {{"action", "\"ensureDisplay\""}, {"leaseId", "\"L\""}}},
        {{"ensure", "--lease=L 2", "--width", "1440", "--height=-900", "--no-hidpi", "--rate",
          "120", "--name", "--odd name", "--arrangement", "top"},
         {{"action", "\"ensureDisplay\""},
          {"leaseId", "\"L 2\""},
          {"logicalWidth", "1440"},
          {"logicalHeight", "-900"},
          {"hiDPI", "false"},
          {"refreshRate", "120"},
          {"name", "\"--odd name\""},
          {"arrangement", "\"top\""}}},
        {{"ensure", "--hidpi", "--lease", ""},
         {{"action", "\"ensureDisplay\""}, {"leaseId", "\"\""}, {"hiDPI", "true"}}},
        {{"renew", "--lease", "L"}, {{"action", "\"renewLease\""}, {"leaseId", "\"L\""}}},
        {{"release", "--lease", "L"}, {{"action", "\"releaseDisplay\""}, {"leaseId", "\"L\""}}},
        {{"attach"}, {{"action", "\"attachHost\""}}},
        {{"exiting"}, {{"action", "\"hostExiting\""}}},
        {{"exiting", "--lease", "L"}, {{"action", "\"hostExiting\""}, {"leaseId", "\"L\""}}},
        {{"uninstall"}, {{"action", "\"requestUninstall\""}}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        // Each run waits out its receive timeout, so 0.2 s keeps the ten cases at about two
        // seconds of waiting.
        for (std::string extra : {"--port-name", kSilent, "--receive-timeout", "0.2"})
            args.push_back(extra);
        SCOPED_TRACE(testing::PrintToString(args));
        Collector service(*this, silent_);
        ProcessResult r = qvdctl(args);
        // Status 3 goes with a request that was taken but not answered; 4, further down, with a
        // service that does not exist.
        EXPECT_EQ(r.exitCode, 3) << r.err;
        EXPECT_EQ(r.out, "{\"result\":\"receiveTimedOut\"}\n");
        const auto received = service.stop();
        // Exactly one, so a request delivered twice fails as well.
        ASSERT_EQ(received.size(), 1u);
        const std::optional<std::string> payload = received.front();
        auto members = membersOf(*payload);
        // Keys come in the record's order, clientPid second.
        ASSERT_GE(members.size(), 2u) << *payload;
        EXPECT_EQ(members[1].first, "clientPid");
        EXPECT_GT(std::stoll(members[1].second), 0);
        // The pid differs with each run, so it is checked to be positive and removed. The rest is
        // compared whole: a missing, extra or reordered field fails.
        members.erase(members.begin() + 1);
        EXPECT_EQ(members, c.members) << *payload;
    }
    // Looked at once after all the cases: none of them may have reached the default name.
    EXPECT_FALSE(receive(default_, 0));
}

TEST_F(QvdctlIpc, SendPassesThePayloadUnparsed) {
    // Two texts that do not parse, one with odd spacing and a final newline, and one with a
    // repeated key. Reading and rewriting them as JSON would fail or could change the bytes.
    for (std::string payload : {"garbage", "{\"action\":\"status\"", "  {\"a\" : 1}\n",
                                "{\"action\":\"status\",\"clientPid\":1,\"clientPid\":2}"}) {
        SCOPED_TRACE(payload);
        Collector service(*this, silent_);
        ProcessResult r =
            qvdctl({"send", "--payload", payload, "--port-name", kSilent, "--receive-timeout=0.2"});
        EXPECT_EQ(r.exitCode, 3) << r.err;
        EXPECT_EQ(service.stop(), std::vector<std::string>{payload});
    }
}

TEST_F(QvdctlIpc, ArgumentErrorsExitTwoAndSendNothing) {
    // The long height is past 64 bits. The last receive timeout, 4294968 s, is 4294968000 ms, just
    // over the 4294967295 that 32 bits hold. Others repeat an option, contradict one, give a flag
    // a value, or use an option that the verb does not take.
    const std::vector<std::string> cases[] = {
        {"ensure"},
        {"ensure", "--width", "1440"},
        {"ensure", "--lease"},
        {"ensure", "--lease", "L", "--width", "wide"},
        {"ensure", "--lease", "L", "--height", "99999999999999999999"},
        {"ensure", "--lease", "L", "--arrangement", "center"},
        {"ensure", "--lease", "L", "--arrangement", "Top"},
        {"ensure", "--lease", "L", "--hidpi", "--no-hidpi"},
        {"ensure", "--lease", "L", "--hidpi=yes"},
        {"ensure", "--lease", "L", "--lease", "M"},
        {"ensure", "--lease", "L", "extra"},
        {"renew"},
        {"release", "--width", "5"},
        {"status", "--lease", "L"},
        {"attach", "--payload", "x"},
        {"send"},
        {"send", "--payload"},
        {"status", "--send-timeout", "-1"},
        {"status", "--receive-timeout", "nan"},
        {"status", "--receive-timeout", "4294968"},
        {"host"},
        {"host", "--lease", "L", "--rate", "fast"},
        {"session", "--lease", "L"},
        {"reachable", "now"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c;
        // Put right after the verb, because some cases end in an option without its value.
        // Appended, --port-name would become the value of "--lease" and the case would test
        // something else.
        args.insert(args.begin() + 1, {"--port-name", kSilent});
        SCOPED_TRACE(testing::PrintToString(args));
        ProcessResult r = qvdctl(args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.out, "");
        // Found at position 0, so the message starts with the program's name; the count after it
        // allows a single line.
        EXPECT_EQ(r.err.rfind("qvdctl: ", 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    // The first look waits half a second for a late request, so the second needs no wait of its
    // own.
    EXPECT_FALSE(receive(silent_, 500));
    EXPECT_FALSE(receive(default_, 0));
}

TEST_F(QvdctlIpc, WithoutAHelperNothingIsReachable) {
    // Timeouts far beyond the run's bound: no service means no waiting for either.
    ProcessResult reachable = qvdctl({"reachable", "--port-name", "qvd.test.absent"});
    EXPECT_EQ(reachable.exitCode, 4);
    EXPECT_EQ(reachable.out, "false\n");
    for (const char* verb : {"status", "attach", "uninstall"}) {
        SCOPED_TRACE(verb);
        ProcessResult r = qvdctl({verb, "--port-name", "qvd.test.absent", "--send-timeout", "600",
                                  "--receive-timeout", "600"});
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.exitCode, 4);
        EXPECT_EQ(r.out, "{\"result\":\"unavailable\"}\n");
        EXPECT_EQ(r.err, "");
    }
    // Nobody reads this service here, yet it counts as reachable: that the name is registered is
    // enough.
    ProcessResult present = qvdctl({"reachable", "--port-name", kSilent});
    EXPECT_EQ(present.exitCode, 0);
    EXPECT_EQ(present.out, "true\n");
    EXPECT_FALSE(receive(silent_, 0)) << "reachable sent a request";
}

TEST_F(QvdctlIpc, SessionReportsBadLinesAndGoesOn) {
    // Fourteen bad lines come first, then the good ones. The empty line and the valid sleep print
    // nothing, so 20 lines of input give 14 + 4 = 18 of output. Blanks, a tab or a carriage return
    // around a line do no harm.
    const std::string input =
        "foo\n"
        "\n"
        "ensure\n"
        "ensure --lease L --arrangement middle\n"
        "send --payload \"unterminated\n"
        "send --payload 'open\n"
        "status \\\n"
        "sleep\n"
        "sleep -1\n"
        "sleep 3601\n"
        "sleep soon\n"
        "session\n"
        "host --lease L\n"
        "status --help\n"
        "status now\n"
        "  sleep 0.01\t\n"
        "reachable --port-name qvd.test.absent\r\n"
        "status --port-name qvd.test.absent\n"
        "send --payload \"a \\\"quoted\\\" 'word'\" --receive-timeout 0.1\n"
        "renew --lease 'L 1'\n";
    // The options given to session hold for its lines, and a line's own --port-name or timeout
    // takes their place. Just the last two lines therefore reach this service.
    Collector service(*this, silent_);
    ProcessResult r =
        qvdctl({"session", "--port-name", kSilent, "--receive-timeout", "0.1"}, input);
    // Bad lines do not change the exit status of the session.
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const auto received = service.stop();

    std::vector<std::string> lines;
    // Text after the last newline is not taken as a line, so an answer without its newline makes
    // the count below fail.
    for (size_t start = 0, nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(r.out.substr(start, nl - start));
    const size_t badLines = 14;
    ASSERT_EQ(lines.size(), badLines + 4) << r.out;
    for (size_t i = 0; i < badLines; ++i) {
        SCOPED_TRACE(lines[i]);
        auto members = membersOf(lines[i]);
        ASSERT_EQ(members.size(), 2u);
        EXPECT_EQ(members[0], std::make_pair(std::string("result"), std::string("\"badLine\"")));
        EXPECT_EQ(members[1].first, "error");
    }
    EXPECT_EQ(lines[badLines], "false");
    EXPECT_EQ(lines[badLines + 1], "{\"result\":\"unavailable\"}");
    EXPECT_EQ(lines[badLines + 2], "{\"result\":\"receiveTimedOut\"}");
    EXPECT_EQ(lines[badLines + 3], "{\"result\":\"receiveTimedOut\"}");

    // The two good lines that reached the service, from one process, words unquoted.
    ASSERT_EQ(received.size(), 2u) << testing::PrintToString(received);
    // Inside double quotes a backslash keeps the quote after it, and single quotes are ordinary
    // characters.
    EXPECT_EQ(received[0], "a \"quoted\" 'word'");
    // Searched for and not compared whole, since the request also carries the pid of the run.
    EXPECT_NE(received[1].find("\"leaseId\":\"L 1\""), std::string::npos) << received[1];
    EXPECT_FALSE(receive(silent_, 0));
    EXPECT_FALSE(receive(default_, 0));
}

TEST_F(QvdctlIpc, HostAttachesEnsuresAndSaysGoodbyeOnSigterm) {
    testsupport::SpawnOptions options;
    options.extraEnv = {{"XDG_RUNTIME_DIR", dir_.path()}};
    Collector service(*this, silent_);
    auto host = testsupport::SpawnedProcess::start(
        {QVD_BIN_DIR "/qvdctl", "host", "--lease", "H", "--width", "1440", "--port-name", kSilent,
         "--receive-timeout", "0.1"},
        options);
    ASSERT_TRUE(host);
    // The attach and ensure requests get no answer, so the first thing the host reports is the
    // loss. Waiting for that line also puts the signal after the host has begun its work; sent at
    // once, it might find the process still starting.
    EXPECT_EQ(host->readLine(std::chrono::seconds(20)),
              R"({"event":"lost","error":"receiveTimedOut"})");
    ASSERT_TRUE(host->signal(SIGTERM));
    EXPECT_EQ(host->readLine(std::chrono::seconds(20)), R"({"event":"exiting"})");
    auto status = host->waitExit(std::chrono::seconds(20));
    ASSERT_TRUE(status);
    // The host has to end by itself with status 0; death by the signal would not pass.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;

    std::vector<std::vector<std::pair<std::string, std::string>>> requests;
    for (const std::string& payload : service.stop()) {
        auto members = membersOf(payload);
        // Unlike above, the pid is removed just where it is found: a payload that is not JSON
        // gives a single pair and stays visible in the comparison.
        if (members.size() >= 2 && members[1].first == "clientPid")
            members.erase(members.begin() + 1);
        requests.push_back(members);
    }
    using Members = std::vector<std::pair<std::string, std::string>>;
    // Each request once and in this order. The goodbye names the lease but does not repeat the
    // width.
    const std::vector<Members> expected = {
        {{"action", "\"attachHost\""}},
        {{"action", "\"ensureDisplay\""}, {"leaseId", "\"H\""}, {"logicalWidth", "1440"}},
        {{"action", "\"hostExiting\""}, {"leaseId", "\"H\""}},
    };
    EXPECT_EQ(requests, expected);
}

}  // namespace
