#pragma once

// The helper's end of the IPC channel: a receive right registered under a service name,
// served on its own serial queue. Each request is checked (trailer, sender, frame, JSON),
// handed to the handler with the sender's real process id, and answered on the reply
// right that came with it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ipc/DisplayHelperIPC.h"
#include "ipc/IpcServices.h"
#include "platform/AuditToken.h"
#include "platform/Dispatch.h"
#include "platform/Mutex.h"

class DisplayHelperPortServer {
  public:
    // Called once for every well-formed, admitted request, on the server queue.
    using Handler = std::function<DisplayHelperIPC::Response(DisplayHelperIPC::Request)>;

    static constexpr std::string_view queueLabel = "me.vorlend.app.quelna.vd.ipc.server";
    // The reply sent when the handler's response does not fit in a message (65 bytes).
    static constexpr std::string_view responseTooLargeText =
        R"({"ok":false,"helperVersion":"4.0.0","error":"response_too_large"})";

    // How stop() waits for the cancel handler: on the semaphore, until it is signalled or
    // `seconds` pass. Tests give their own clock here.
    using StopWait = std::function<void(platform::DispatchSemaphore&, double seconds)>;
    static StopWait realStopWait();

    // With requireSameTeam, senders are checked with the services' code signing.
    DisplayHelperPortServer(IpcServices services, std::string portName, bool requireSameTeam,
                            Handler handler, StopWait stopWait = nullptr);
    // Stops, with the same wait as stop().
    ~DisplayHelperPortServer();
    DisplayHelperPortServer(const DisplayHelperPortServer&) = delete;
    DisplayHelperPortServer& operator=(const DisplayHelperPortServer&) = delete;

    // Registers the service and starts receiving. True when running afterwards (also when
    // it already was); false when the name could not be registered or a right not made.
    bool start();
    // After a failed start(): what kept the service from starting, in one line for a person
    // (empty when the port layer cannot tell).
    std::string startFailureReason() const;
    // Stops receiving and releases the service name. Safe at any time, from any thread and
    // from inside the handler (then without waiting); otherwise waits up to 2.0 s for the
    // request being handled.
    void stop();

    // Why the last start() failed.
    enum class StartFailure {
        none,
        nameInUse,
        noBootstrapPort,
        registrationRefused,
        outOfResources
    };
    StartFailure startFailure() const;
    static std::string_view describe(StartFailure failure);

    const std::string& portName() const;
    bool requireSameTeam() const;

    // The sender is a validly signed host application of the developer team.
    static bool verifyClientTeam(platform::CodeSigning& signing,
                                 const platform::AuditToken& auditToken);

    // The identity of the command-line tools a user installs. They forward what their
    // caller asks, so they never carry the host's identity; signed with this one they may
    // ask for the helper's status and nothing else.
    static constexpr std::string_view toolIdentifier = "me.vorlend.app.quelna.vd.qvdctl";
    // The sender is a validly signed installed tool of the developer team.
    static bool verifyTool(platform::CodeSigning& signing, const platform::AuditToken& auditToken);

    // What the server makes of one message: the response, and whether the server itself
    // refused it (the trailer, the sender, the frame or the JSON failed its check).
    struct Outcome {
        DisplayHelperIPC::Response response;
        bool refused = false;
        // The sender could not be checked at all (out of descriptors or memory): nothing
        // is answered and the connection ends, so its client sees the service unavailable
        // rather than a verdict on itself.
        bool unanswered = false;
    };
    static Outcome handleMessage(const uint8_t* buffer, bool requireSameTeam,
                                 platform::CodeSigning* signing, const Handler& handler);
    // The checks and the handler call for one received message in a buffer of
    // DisplayHelperMachWire::receiveBufferSize bytes: the response to send back. With
    // requireSameTeam and no code signing, no sender is admitted.
    static DisplayHelperIPC::Response responseForMessage(const uint8_t* buffer,
                                                         bool requireSameTeam,
                                                         platform::CodeSigning* signing,
                                                         const Handler& handler);
    // The reply's JSON text: the response's, or responseTooLargeText when that is too long.
    static std::string replyPayload(const DisplayHelperIPC::Response& response);
    // An error response as the server builds it.
    static DisplayHelperIPC::Response errorResponse(std::string_view code);

    // The queue-specific key (value: a true Bool) that marks every server's queue.
    static const void* ipcQueueKey();

  private:
    struct Core;
    std::shared_ptr<Core> core_;
    std::shared_ptr<platform::DispatchQueue> ipcQueue_;

    bool failUnderLock(StartFailure why) QVD_REQUIRES(stateLock_);

    mutable platform::Mutex stateLock_;
    StartFailure startFailure_ QVD_GUARDED_BY(stateLock_) = StartFailure::none;
    uint32_t receivePort_ QVD_GUARDED_BY(stateLock_) = 0;
    std::shared_ptr<platform::DispatchSource> receiveSource_ QVD_GUARDED_BY(stateLock_);
    std::shared_ptr<platform::DispatchSemaphore> cancelSemaphore_ QVD_GUARDED_BY(stateLock_);
};
