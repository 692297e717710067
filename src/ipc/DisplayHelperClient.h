#pragma once

// The requesting end of the IPC channel: one request, one reply per exchange, with a fresh
// reply port each time. Exchanges of every client in the process run one at a time on a
// shared serial queue; a reply counts only when its sender passes the reply authenticator.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "geometry/DisplayArrangement.h"
#include "ipc/DisplayHelperIPC.h"
#include "ipc/IpcServices.h"
#include "platform/AuditToken.h"
#include "platform/Dispatch.h"

class DisplayHelperClient {
  public:
    using Authenticator = std::function<bool(const platform::AuditToken&)>;

    static constexpr std::string_view rpcQueueLabel = "me.vorlend.app.quelna.vd.rpc";
    static constexpr double defaultSendTimeout = 2.0;
    static constexpr double defaultReceiveTimeout = 8.0;

    // The outcome of one exchange.
    struct ReplyResult {
        enum class Kind { response, receiveTimedOut, unavailable };

        Kind kind = Kind::unavailable;
        std::optional<DisplayHelperIPC::Response> response;  // present exactly for `response`

        static ReplyResult withResponse(DisplayHelperIPC::Response response);
        static ReplyResult timedOut();
        static ReplyResult unavailable();

        bool isResponse() const { return kind == Kind::response; }
        bool operator==(const ReplyResult&) const = default;
    };

    // Replies are accepted from a validly signed helper of the developer team, as the
    // services' code signing tells.
    explicit DisplayHelperClient(
        IpcServices services, std::string portName = std::string(DisplayHelperIPC::defaultPortName),
        double sendTimeout = defaultSendTimeout, double receiveTimeout = defaultReceiveTimeout);
    DisplayHelperClient(IpcServices services, std::string portName, double sendTimeout,
                        double receiveTimeout, Authenticator authenticatesReply);
    DisplayHelperClient(IpcServices services, std::string portName,
                        Authenticator authenticatesReply);

    const std::string& portName() const { return portName_; }
    double sendTimeout() const { return sendTimeout_; }
    double receiveTimeout() const { return receiveTimeout_; }

    // A live service is registered under the port name. Sends nothing.
    bool isHelperReachable() const;

    // One complete exchange.
    ReplyResult sendResult(const DisplayHelperIPC::Request& request) const;
    // One exchange carrying `json` as the request payload exactly as given (unparsed).
    ReplyResult sendPayload(std::string_view json) const;
    // The response, or nothing when the exchange did not produce one.
    std::optional<DisplayHelperIPC::Response> send(const DisplayHelperIPC::Request& request) const;

    std::optional<DisplayHelperIPC::Response> queryStatus() const;
    std::optional<DisplayHelperIPC::Response> ensureDisplay(
        const std::string& leaseId, int64_t logicalWidth, int64_t logicalHeight, bool hiDPI,
        int64_t refreshRate, const std::string& name, DisplayArrangement arrangement) const;
    // hiDPI true, 60 Hz, the name "Quelna Extended".
    std::optional<DisplayHelperIPC::Response> ensureDisplay(const std::string& leaseId,
                                                            int64_t logicalWidth,
                                                            int64_t logicalHeight,
                                                            DisplayArrangement arrangement) const;
    ReplyResult renewLeaseResult(const std::string& leaseId) const;
    std::optional<DisplayHelperIPC::Response> renewLease(const std::string& leaseId) const;
    std::optional<DisplayHelperIPC::Response> releaseDisplay(const std::string& leaseId) const;
    std::optional<DisplayHelperIPC::Response> attachHost() const;
    std::optional<DisplayHelperIPC::Response> hostExiting(
        const std::optional<std::string>& leaseId) const;
    std::optional<DisplayHelperIPC::Response> requestUninstall() const;

    // Seconds to whole milliseconds: rounded half away from zero, at least 1. A NaN counts
    // as 0; anything beyond 4294967.295 s (infinity included) becomes 4294967295.
    static uint32_t timeoutMilliseconds(double seconds);

    // The process-wide exchange queue.
    static const std::shared_ptr<platform::DispatchQueue>& rpcQueue();

  private:
    ReplyResult exchange(std::string_view payload) const;

    std::shared_ptr<platform::MachPorts> ports_;
    std::string portName_;
    double sendTimeout_;
    double receiveTimeout_;
    Authenticator authenticatesReply_;
};
