#include "HostCommand.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "IpcCommands.h"
#include "json/Json.h"

namespace qvdctl {

namespace {

using Clock = std::chrono::steady_clock;
using DisplayHelperIPC::Action;
using DisplayHelperIPC::Request;
using ReplyResult = DisplayHelperClient::ReplyResult;

// The two stop signals stay blocked and are taken with sigtimedwait between steps, so no
// work ever runs in a signal handler and a signal during an exchange waits for its end.
sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// Waits until `deadline` or a stop signal; true for the signal.
bool waitForStop(const sigset_t& set, Clock::time_point deadline) {
    while (true) {
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
            const timespec zero{0, 0};
            return sigtimedwait(&set, nullptr, &zero) >= 0;
        }
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        const timespec timeout{static_cast<time_t>(ns / 1000000000),
                               static_cast<long>(ns % 1000000000)};
        if (sigtimedwait(&set, nullptr, &timeout) >= 0)
            return true;
        if (errno != EINTR && errno != EAGAIN)
            return false;
    }
}

std::string eventLine(std::string_view event) {
    std::string out;
    json::ObjectWriter(out).string("event", event).finish();
    return out;
}

std::string lostLine(std::string_view error) {
    std::string out;
    json::ObjectWriter(out).string("event", "lost").string("error", error).finish();
    return out;
}

// Why an exchange left the host without a display.
std::string failureOf(const ReplyResult& result) {
    switch (result.kind) {
        case ReplyResult::Kind::response:
            return result.response->error.value_or("not_ok");
        case ReplyResult::Kind::receiveTimedOut:
            return "receiveTimedOut";
        case ReplyResult::Kind::unavailable:
            break;
    }
    return "unavailable";
}

class Host {
  public:
    Host(const IpcInvocation& invocation, CommandIO& io)
        : client_(invocation.client.makeClient(io.ipc)), ensure_(invocation.request), io_(io) {}

    // One step: ask for the display when it is not held, else renew the lease.
    void step() {
        if (!held_) {
            acquire();
            return;
        }
        Request renew = request(Action::renewLease);
        const ReplyResult result = client_.sendResult(renew);
        if (result.isResponse() && result.response->ok) {
            print(eventLine("renewed"));
            return;
        }
        held_ = false;
        attached_ = result.isResponse();
        const std::string error = failureOf(result);
        print(lostLine(error));
        // The helper says the lease is gone: ask again now rather than at the next step.
        if (error == "lease_not_found" || error == "invalid_lease_display")
            acquire();
    }

    void exit() {
        Request exiting = request(Action::hostExiting);
        client_.sendResult(exiting);
        print(eventLine("exiting"));
    }

  private:
    void acquire() {
        if (!attached_) {
            Request attach;
            attach.action = Action::attachHost;  // carries no lease
            const ReplyResult attached = client_.sendResult(attach);
            attached_ = attached.isResponse();
        }
        const ReplyResult result = client_.sendResult(ensure_);
        if (result.isResponse() && result.response->ok) {
            held_ = true;
            attached_ = true;
            // The response's own fields follow the event, in the helper's order.
            print(R"({"event":"ensured",)" + result.response->toJSON().substr(1));
            return;
        }
        attached_ = attached_ && result.isResponse();
        print(lostLine(failureOf(result)));
    }

    Request request(Action action) const {
        Request r;
        r.action = action;
        r.leaseId = ensure_.leaseId;
        return r;
    }

    void print(const std::string& line) { io_.out << line << '\n' << std::flush; }

    const DisplayHelperClient client_;
    const Request ensure_;
    CommandIO& io_;
    bool attached_ = false;
    bool held_ = false;
};

}  // namespace

int runHost(const IpcInvocation& invocation, CommandIO& io) {
    // Before the first exchange starts the client's thread, which inherits the mask.
    const sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    const auto interval = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(DisplayHelperIPC::leaseRenewIntervalSeconds));
    Host host(invocation, io);
    while (true) {
        const auto started = Clock::now();
        host.step();
        if (waitForStop(set, started + interval))
            break;
    }
    host.exit();
    return kExitOk;
}

}  // namespace qvdctl
