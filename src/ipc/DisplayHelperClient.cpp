/*
 * Carries one request to the helper as a Mach message, waits for its reply and turns the outcome
 * into a value. The calls named after an action fill in a Request and pass it through sendResult
 * and sendPayload to exchange, which runs on a single serial queue. There an Attempt owns the
 * ports and the message, from the lookup until the reply is in or the try fails. A reply becomes a
 * Response only after its sender, its frame and its JSON have been accepted, in that order. A
 * timed-out receive is reported apart; other failures come back as unavailable.
 */
#include "ipc/DisplayHelperClient.h"

#include <cmath>

#include "geometry/DisplayGeometryCalculator.h"
#include "ipc/DisplayHelperIdentity.h"
#include "ipc/DisplayHelperMachWire.h"
#include "platform/Check.h"
#include "platform/MachPorts.h"

using DisplayHelperIPC::Action;
using DisplayHelperIPC::Request;
using DisplayHelperIPC::Response;

DisplayHelperClient::ReplyResult DisplayHelperClient::ReplyResult::withResponse(Response response) {
    return ReplyResult{Kind::response, std::move(response)};
}

// Returned only after the request went out, so the helper may still carry it out.
DisplayHelperClient::ReplyResult DisplayHelperClient::ReplyResult::timedOut() {
    return ReplyResult{Kind::receiveTimedOut, std::nullopt};
}

DisplayHelperClient::ReplyResult DisplayHelperClient::ReplyResult::unavailable() {
    return ReplyResult{Kind::unavailable, std::nullopt};
}

namespace {

// The lambda shares ownership of the signing service, so it stays usable for as long as the client
// keeps it. With a null service it refuses every reply.
DisplayHelperClient::Authenticator companionCheck(std::shared_ptr<platform::CodeSigning> signing) {
    return [signing = std::move(signing)](const platform::AuditToken& token) {
        return signing && DisplayHelperIdentity::isCompanion(*signing, token);
    };
}

}  // namespace

// services is copied, not moved, into the delegated call: services.signing is read in the same
// argument list, whose evaluation order is unspecified, and a move could empty it first.
DisplayHelperClient::DisplayHelperClient(IpcServices services, std::string portName,
                                         double sendTimeout, double receiveTimeout)
    : DisplayHelperClient(services, std::move(portName), sendTimeout, receiveTimeout,
                          companionCheck(services.signing)) {}

DisplayHelperClient::DisplayHelperClient(IpcServices services, std::string portName,
                                         double sendTimeout, double receiveTimeout,
                                         Authenticator authenticatesReply)
    : ports_(std::move(services.ports)),
      portName_(std::move(portName)),
      sendTimeout_(sendTimeout),
      receiveTimeout_(receiveTimeout),
      authenticatesReply_(std::move(authenticatesReply)) {
    // Only the ports are required here. An empty authenticator is accepted, but exchange then
    // turns every reply into unavailable.
    QVD_CHECK(ports_ != nullptr, "a client needs its ports");
}

DisplayHelperClient::DisplayHelperClient(IpcServices services, std::string portName,
                                         Authenticator authenticatesReply)
    : DisplayHelperClient(std::move(services), std::move(portName), defaultSendTimeout,
                          defaultReceiveTimeout, std::move(authenticatesReply)) {}

// Gives a value from 1 to UINT32_MAX: 2.5 seconds become 2500, while 0.0004 seconds round to 0 and
// are raised to 1, as are zero and negative values. NaN is handled first because it fails both
// range comparisons and would reach the cast.
uint32_t DisplayHelperClient::timeoutMilliseconds(double seconds) {
    if (std::isnan(seconds))
        return 1;
    const double ms = std::round(seconds * 1000.0);
    if (ms < 1.0)
        return 1;
    // Converting a double beyond the range of uint32_t is undefined, so large values and infinity
    // are capped before the cast.
    if (ms >= 4294967295.0)
        return UINT32_MAX;
    return static_cast<uint32_t>(ms);
}

// The static local gives all clients in the process the same queue, so exchanges run one at a
// time. A caller may therefore wait through the timeouts of those queued ahead as well as its own.
const std::shared_ptr<platform::DispatchQueue>& DisplayHelperClient::rpcQueue() {
    static const std::shared_ptr<platform::DispatchQueue> queue =
        platform::DispatchQueue::createSerial(std::string(rpcQueueLabel));
    return queue;
}

bool DisplayHelperClient::isHelperReachable() const {
    auto port = DisplayHelperMachWire::lookUpServicePort(*ports_, portName_);
    if (!port)
        return false;
    // A successful lookup hands over a right that must be given back, or each probe would leak
    // one. No message is sent, so true means that the name resolves, not that the helper answers.
    ports_->mach_port_deallocate(ports_->mach_task_self(), *port);
    return true;
}

DisplayHelperClient::ReplyResult DisplayHelperClient::sendResult(const Request& request) const {
    return sendPayload(request.toJSON());
}

DisplayHelperClient::ReplyResult DisplayHelperClient::sendPayload(std::string_view json) const {
    if (json.size() > DisplayHelperMachWire::maxPayloadSize)
        return ReplyResult::unavailable();
    const auto& queue = rpcQueue();
    // Waiting on the queue from one of its own blocks would never end.
    if (queue->isCurrent())
        return ReplyResult::unavailable();
    ReplyResult result;
    // sync returns only after the block has run, which keeps the captured references valid, as
    // well as the view into the temporary string made by sendResult.
    queue->sync([&] { result = exchange(json); });
    return result;
}

namespace {

// The rights and the message of one attempt; released together on every path.
struct Attempt {
    platform::MachPorts& ports;
    uint32_t servicePort = platform::MACH_PORT_NULL;
    uint32_t replyPort = platform::MACH_PORT_NULL;
    std::optional<DisplayHelperMachWire::EncodedMessage> message;

    explicit Attempt(platform::MachPorts& p) : ports(p) {}
    // A copy would hold the same port names and release them a second time.
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;
    ~Attempt() { release(); }

    // Each name is set to null once released, so a second call does nothing. That lets exchange
    // release before its retry and the destructor run afterwards.
    void release() {
        message.reset();
        if (replyPort != platform::MACH_PORT_NULL) {
            // Dropping the receive right destroys the reply port. A reply that arrives after a
            // timeout thus cannot be taken for the answer to a later request.
            ports.mach_port_mod_refs(ports.mach_task_self(), replyPort,
                                     platform::MACH_PORT_RIGHT_RECEIVE, -1);
            replyPort = platform::MACH_PORT_NULL;
        }
        releaseServicePort();
    }

    // Once the request is out the service right has done its part; let go of it before
    // the wait, so the service knows at once that nothing more comes from this attempt.
    void releaseServicePort() {
        if (servicePort != platform::MACH_PORT_NULL) {
            ports.mach_port_deallocate(ports.mach_task_self(), servicePort);
            servicePort = platform::MACH_PORT_NULL;
        }
    }

    // Lookup, reply port, message.
    bool prepare(const std::string& portName, std::string_view payload) {
        // Both port fields must be null on entry, since they are overwritten. On failure, whatever
        // was already obtained stays in the fields for release.
        auto found = DisplayHelperMachWire::lookUpServicePort(ports, portName);
        if (!found)
            return false;
        servicePort = *found;
        if (ports.mach_port_allocate(ports.mach_task_self(), platform::MACH_PORT_RIGHT_RECEIVE,
                                     &replyPort) != platform::KERN_SUCCESS ||
            replyPort == platform::MACH_PORT_NULL) {
            replyPort = platform::MACH_PORT_NULL;
            return false;
        }
        // COPY_SEND leaves our own right to the service in place, so it still has to be released.
        // MAKE_SEND_ONCE derives from the receive right a right that is good for a single reply.
        message = DisplayHelperMachWire::encodeMessage(
            payload, servicePort, replyPort, platform::MACH_MSG_TYPE_COPY_SEND,
            platform::MACH_MSG_TYPE_MAKE_SEND_ONCE, DisplayHelperMachWire::requestMessageID);
        return message.has_value();
    }

    // Needs a prepare that returned true, because message is dereferenced unchecked, and a new
    // prepare before each further send.
    platform::MachMsgReturn send(uint32_t timeout) {
        auto result =
            ports.mach_msg(message->buffer.get(), DisplayHelperMachWire::sendOptions, message->size,
                           0, platform::MACH_PORT_NULL, timeout, platform::MACH_PORT_NULL);
        message.reset();  // freed after the send attempt, whatever its result
        if (result == platform::MACH_MSG_SUCCESS)
            releaseServicePort();
        return result;
    }
};

}  // namespace

DisplayHelperClient::ReplyResult DisplayHelperClient::exchange(std::string_view payload) const {
    const uint32_t sendMs = timeoutMilliseconds(sendTimeout_);
    const uint32_t receiveMs = timeoutMilliseconds(receiveTimeout_);
    Attempt attempt(*ports_);
    if (!attempt.prepare(portName_, payload))
        return ReplyResult::unavailable();
    auto sent = attempt.send(sendMs);
    // Only this result is retried, and only once. The message was not delivered, so the second try
    // cannot make the helper run the request twice.
    if (sent == platform::MACH_SEND_INVALID_DEST) {
        // The registered port died after the lookup: once more, with a fresh lookup.
        attempt.release();
        if (!attempt.prepare(portName_, payload))
            return ReplyResult::unavailable();
        sent = attempt.send(sendMs);
    }
    if (sent != platform::MACH_MSG_SUCCESS)
        return ReplyResult::unavailable();

    auto buffer = std::make_unique<DisplayHelperMachWire::ReceiveBuffer>();
    buffer->clear();
    const auto received = ports_->mach_msg(buffer->bytes, DisplayHelperMachWire::receiveOptions, 0,
                                           DisplayHelperMachWire::receiveBufferSize,
                                           attempt.replyPort, receiveMs, platform::MACH_PORT_NULL);
    if (received == platform::MACH_RCV_TIMED_OUT)
        return ReplyResult::timedOut();
    if (received != platform::MACH_MSG_SUCCESS)
        return ReplyResult::unavailable();

    // The sender is judged from the message trailer before the payload is read. The authenticator
    // is tested for emptiness first because calling an empty std::function throws.
    auto token = DisplayHelperMachWire::checkTrailer(buffer->bytes);
    if (!token || !authenticatesReply_ || !authenticatesReply_(*token)) {
        return ReplyResult::unavailable();
    }
    auto text =
        DisplayHelperMachWire::checkFrame(buffer->bytes, DisplayHelperMachWire::replyMessageID);
    if (!text)
        return ReplyResult::unavailable();
    auto response = Response::fromJSON(*text);
    if (!response)
        return ReplyResult::unavailable();
    return ReplyResult::withResponse(std::move(*response));
}

// Folds a timeout and an unavailable helper into nullopt. A response that reports an error is
// still a value, so callers must look inside it.
std::optional<Response> DisplayHelperClient::send(const Request& request) const {
    return sendResult(request).response;
}

namespace {

// Every request carries the pid of this process; status, attachHost and requestUninstall send
// nothing else besides their action.
Request makeRequest(Action action) {
    Request request;
    request.action = action;
    request.clientPid = DisplayHelperIPC::currentProcessId();
    return request;
}

}  // namespace

std::optional<Response> DisplayHelperClient::queryStatus() const {
    return send(makeRequest(Action::status));
}

// The values are passed on as given, with no range check on this side.
std::optional<Response> DisplayHelperClient::ensureDisplay(
    const std::string& leaseId, int64_t logicalWidth, int64_t logicalHeight, bool hiDPI,
    int64_t refreshRate, const std::string& name, DisplayArrangement arrangement) const {
    Request request = makeRequest(Action::ensureDisplay);
    request.leaseId = leaseId;
    request.logicalWidth = logicalWidth;
    request.logicalHeight = logicalHeight;
    request.hiDPI = hiDPI;
    request.refreshRate = refreshRate;
    request.name = name;
    request.arrangement = arrangement;
    return send(request);
}

std::optional<Response> DisplayHelperClient::ensureDisplay(const std::string& leaseId,
                                                           int64_t logicalWidth,
                                                           int64_t logicalHeight,
                                                           DisplayArrangement arrangement) const {
    return ensureDisplay(leaseId, logicalWidth, logicalHeight, true, 60,
                         std::string(DisplayGeometryCalculator::defaultDisplayName),
                         arrangement);
}

// Keeps the full result, so a caller can tell a helper that was too slow to answer from one that
// was unavailable; renewLease drops that difference.
DisplayHelperClient::ReplyResult DisplayHelperClient::renewLeaseResult(
    const std::string& leaseId) const {
    Request request = makeRequest(Action::renewLease);
    request.leaseId = leaseId;
    return sendResult(request);
}

std::optional<Response> DisplayHelperClient::renewLease(const std::string& leaseId) const {
    return renewLeaseResult(leaseId).response;
}

std::optional<Response> DisplayHelperClient::releaseDisplay(const std::string& leaseId) const {
    Request request = makeRequest(Action::releaseDisplay);
    request.leaseId = leaseId;
    return send(request);
}

std::optional<Response> DisplayHelperClient::attachHost() const {
    return send(makeRequest(Action::attachHost));
}

// Without a lease id the request still goes out, with that field left empty.
std::optional<Response> DisplayHelperClient::hostExiting(
    const std::optional<std::string>& leaseId) const {
    Request request = makeRequest(Action::hostExiting);
    request.leaseId = leaseId;
    return send(request);
}

std::optional<Response> DisplayHelperClient::requestUninstall() const {
    return send(makeRequest(Action::requestUninstall));
}
