/*
 * Runs the receiving side of a request and response channel. start() registers a receive right
 * under the port name and attaches a read source to the serial queue; each event there drains the
 * port, passes each message through handleMessage() and sends the outcome back with sendReply().
 * Settings and handler live in a shared Core, which the event handler holds weakly, while the
 * right and its buffer live in a PortCell owned by the source's handlers. stateLock_ guards only
 * the start and stop state, not message handling. stop() takes that state out, cancels the source
 * and leaves it to the cancel handler to destroy the right.
 */
#include "ipc/DisplayHelperPortServer.h"

#include "ipc/DisplayHelperIdentity.h"
#include "ipc/DisplayHelperMachWire.h"
#include "ipc/ScopedPortRight.h"
#include "platform/Check.h"
#include "platform/MachPorts.h"

namespace {

constexpr std::string_view hostIdentifier = "me.vorlend.app.quelna";
constexpr double stopWaitSeconds = 2.0;
// While a reply waits to be sent, the serial queue handles nothing else, so this bounds the delay
// one client can cause the others.
constexpr uint32_t replySendTimeoutMilliseconds = 1000;

// Only the address is used, as a key that no other object in the process can share; the char
// itself is never read.
char queueKeyTag;
// The queue stores a pointer to this, so it needs static storage. stop() tests that pointer for
// null and does not look at the value.
bool queueKeyValue = true;

// The receive right's name and the ports it lives in, shared by the receive handler and
// the cancel handler of one source.
struct PortCell {
    uint32_t port;
    std::shared_ptr<platform::MachPorts> ports;
    // Used by one event at a time (the source's queue is serial), and left clear after
    // each message, so a request finds it ready without 16 KB to allocate and clear.
    std::unique_ptr<DisplayHelperMachWire::ReceiveBuffer> buffer;
};

}  // namespace

// Nothing here is reassigned after construction, so the queue reads it without stateLock_.
struct DisplayHelperPortServer::Core {
    IpcServices services;
    std::string portName;
    bool requireSameTeam;
    Handler handler;
    // Never empty: the constructor puts realStopWait() in place of a null one.
    StopWait stopWait;
};

// The result of the wait is dropped because stop() returns in the same way whether the semaphore
// was signalled or the time ran out.
DisplayHelperPortServer::StopWait DisplayHelperPortServer::realStopWait() {
    return [](platform::DispatchSemaphore& semaphore, double seconds) {
        (void)semaphore.wait(seconds);
    };
}

DisplayHelperPortServer::DisplayHelperPortServer(IpcServices services, std::string portName,
                                                 bool requireSameTeam, Handler handler,
                                                 StopWait stopWait)
    : core_(std::make_shared<Core>(Core{std::move(services), std::move(portName), requireSameTeam,
                                        std::move(handler),
                                        stopWait ? std::move(stopWait) : realStopWait()})),
      ipcQueue_(platform::DispatchQueue::createSerial(std::string(queueLabel))) {
    // Later code dereferences ports without a test. A null signing is allowed, and handleMessage()
    // then refuses senders whose identity it has to check.
    QVD_CHECK(core_->services.ports != nullptr, "a server needs its ports");
    // The mark has to be on the queue before start() can put work there, since stop() relies on it
    // to recognise a call from the handler.
    ipcQueue_->setSpecific(ipcQueueKey(), &queueKeyValue);
}

DisplayHelperPortServer::~DisplayHelperPortServer() {
    // If the wait runs out while a request is still in the handler, the running event's own
    // reference to Core keeps the handler object alive until it returns.
    stop();
}

const std::string& DisplayHelperPortServer::portName() const {
    return core_->portName;
}

bool DisplayHelperPortServer::requireSameTeam() const {
    return core_->requireSameTeam;
}

const void* DisplayHelperPortServer::ipcQueueKey() {
    // All servers share this one key, so stop() called on another server's queue also returns
    // without waiting, and two servers stopping each other do not block.
    return &queueKeyTag;
}

bool DisplayHelperPortServer::verifyClientTeam(platform::CodeSigning& signing,
                                               const platform::AuditToken& auditToken) {
    return DisplayHelperIdentity::matches(signing, auditToken, hostIdentifier);
}

bool DisplayHelperPortServer::verifyTool(platform::CodeSigning& signing,
                                         const platform::AuditToken& auditToken) {
    return DisplayHelperIdentity::matches(signing, auditToken, toolIdentifier);
}

DisplayHelperIPC::Response DisplayHelperPortServer::errorResponse(std::string_view code) {
    DisplayHelperIPC::Response response;
    response.ok = false;
    response.error = std::string(code);
    return response;
}

std::string DisplayHelperPortServer::replyPayload(const DisplayHelperIPC::Response& response) {
    std::string text = response.toJSON();
    // A text of exactly maxPayloadSize bytes still goes out unchanged. A longer one is replaced
    // whole, because JSON cut short would not parse.
    if (text.size() > DisplayHelperMachWire::maxPayloadSize) {
        return std::string(responseTooLargeText);
    }
    return text;
}

// Checks run in a fixed order: trailer, process id, identity, then frame and JSON, so the payload
// is not parsed before the sender is admitted. The handler is reached only in the last statement.
// For example, a tool sending a well-formed request other than status passes every check up to the
// action test and gets "unauthorized_client".
DisplayHelperPortServer::Outcome DisplayHelperPortServer::handleMessage(
    const uint8_t* buffer, bool requireSameTeam, platform::CodeSigning* signing,
    const Handler& handler) {
    auto refuse = [](std::string_view code) { return Outcome{errorResponse(code), true}; };
    auto token = DisplayHelperMachWire::checkTrailer(buffer);
    if (!token)
        return refuse("unauthorized_client");
    const int32_t pid = platform::auditTokenPid(*token);
    if (pid <= 0)
        return refuse("invalid_pid");
    // An installed tool is admitted for what is harmless whoever runs it: the status.
    bool statusOnly = false;
    if (requireSameTeam) {
        if (signing == nullptr)
            return refuse("unauthorized_client");
        using DisplayHelperIdentity::Verdict;
        Verdict host = DisplayHelperIdentity::verdict(*signing, *token, hostIdentifier);
        // Only a definite mismatch leads to the second identity; an undecided host check goes
        // straight to the "unavailable" outcome. The variable then holds the tool's verdict, so
        // the two tests below serve both identities.
        if (host == Verdict::differs) {
            host = DisplayHelperIdentity::verdict(*signing, *token, toolIdentifier);
            statusOnly = true;
        }
        if (host == Verdict::undecided)
            return Outcome{errorResponse("unavailable"), true, true};
        if (host == Verdict::differs)
            return refuse("unauthorized_client");
    }
    auto payload =
        DisplayHelperMachWire::checkFrame(buffer, DisplayHelperMachWire::requestMessageID);
    if (!payload)
        return refuse("invalid_request");
    auto request = DisplayHelperIPC::Request::fromJSON(*payload);
    if (!request)
        return refuse("invalid_request");
    // The action is known only once the JSON is parsed, so the tool's restriction cannot be
    // applied earlier.
    if (statusOnly && request->action != DisplayHelperIPC::Action::status)
        return refuse("unauthorized_client");
    // Whatever the client wrote there, the kernel's word is the one that counts.
    request->clientPid = pid;
    // An error returned by the handler itself still counts as not refused, so that client keeps
    // its connection.
    return Outcome{handler(std::move(*request)), false};
}

DisplayHelperIPC::Response DisplayHelperPortServer::responseForMessage(
    const uint8_t* buffer, bool requireSameTeam, platform::CodeSigning* signing,
    const Handler& handler) {
    // Drops the refused and unanswered flags; receiveEvent() calls handleMessage() directly
    // because it acts on both.
    return handleMessage(buffer, requireSameTeam, signing, handler).response;
}

namespace {

// Takes over replyPort on every path, so the caller must not use or release it afterwards.
void sendReply(platform::MachPorts& ports, uint32_t replyPort,
               const DisplayHelperIPC::Response& response) {
    const auto self = ports.mach_task_self();
    const std::string text = DisplayHelperPortServer::replyPayload(response);
    auto message = DisplayHelperMachWire::encodeMessage(text, replyPort, platform::MACH_PORT_NULL,
                                                        platform::MACH_MSG_TYPE_MOVE_SEND_ONCE, 0,
                                                        DisplayHelperMachWire::replyMessageID);
    if (!message) {
        ports.mach_port_deallocate(self, replyPort);
        return;
    }
    const auto result = ports.mach_msg(message->buffer.get(), DisplayHelperMachWire::sendOptions,
                                       message->size, 0, platform::MACH_PORT_NULL,
                                       replySendTimeoutMilliseconds, platform::MACH_PORT_NULL);
    // A dead destination has taken the right with it; any other failure leaves it ours.
    if (result != platform::MACH_MSG_SUCCESS && result != platform::MACH_SEND_INVALID_DEST) {
        ports.mach_port_deallocate(self, replyPort);
    }
}

// One event of the receive source: drains every message waiting on the port.
template <typename CoreT>
void receiveEvent(const std::weak_ptr<CoreT>& weakCore, const PortCell& cell) {
    // The strong reference lasts for the whole drain, so handler and signing stay valid if the
    // server is destroyed meanwhile. CoreT is a template parameter because Core is a private
    // nested type that a free function cannot name.
    auto core = weakCore.lock();
    if (!core)
        return;
    DisplayHelperMachWire::ReceiveBuffer* const buffer = cell.buffer.get();
    for (;;) {
        // The zero timeout lets an empty port end the loop. A blocking receive would hold the
        // serial queue, and the cancel handler could never run.
        const auto result = cell.ports->mach_msg(
            buffer->bytes, DisplayHelperMachWire::receiveOptions, 0,
            DisplayHelperMachWire::receiveBufferSize, cell.port, 0, platform::MACH_PORT_NULL);
        if (result != platform::MACH_MSG_SUCCESS) {
            // Nothing was there; anything else may have left part of a message behind.
            if (result != platform::MACH_RCV_TIMED_OUT)
                buffer->clear();
            break;
        }
        const uint32_t replyPort = DisplayHelperMachWire::messageReplyPort(buffer->bytes);
        const auto outcome = DisplayHelperPortServer::handleMessage(
            buffer->bytes, core->requireSameTeam, core->services.signing.get(), core->handler);
        // Without a reply port the work is done all the same; nothing is sent.
        if (outcome.unanswered) {
            // Nobody else will consume this right, so it is given back here instead of in
            // sendReply().
            if (replyPort != platform::MACH_PORT_NULL)
                cell.ports->mach_port_deallocate(cell.ports->mach_task_self(), replyPort);
        } else if (replyPort != platform::MACH_PORT_NULL) {
            sendReply(*cell.ports, replyPort, outcome.response);
        }
        // A refused peer gets its answer, then loses its connection: it cannot keep the
        // only queue busy with requests that will never be served.
        if (outcome.refused) {
            if (auto sequence = DisplayHelperMachWire::messageSequence(buffer->bytes))
                cell.ports->disconnectSender(cell.port, *sequence);
        }
        buffer->clear();
    }
}

}  // namespace

bool DisplayHelperPortServer::start() {
    // Held to the end, so of two concurrent calls the second finds receiveSource_ set and does not
    // register again.
    platform::MutexLock lock(stateLock_);
    if (receiveSource_)
        return true;

    auto ports = core_->services.ports;
    const auto self = ports->mach_task_self();
    ScopedPortRight bootstrap(*ports, ScopedPortRight::Kind::send);
    if (ports->task_get_special_port(self, platform::TASK_BOOTSTRAP_PORT, bootstrap.out()) !=
            platform::KERN_SUCCESS ||
        !bootstrap.valid()) {
        return failUnderLock(StartFailure::noBootstrapPort);
    }
    ScopedPortRight port(*ports, ScopedPortRight::Kind::receive);
    if (ports->mach_port_allocate(self, platform::MACH_PORT_RIGHT_RECEIVE, port.out()) !=
            platform::KERN_SUCCESS ||
        !port.valid()) {
        return failUnderLock(StartFailure::outOfResources);
    }
    // Registration needs a send right, and it is made under the same name as the receive right,
    // hence port.get() twice.
    if (ports->mach_port_insert_right(self, port.get(), port.get(),
                                      platform::MACH_MSG_TYPE_MAKE_SEND) !=
        platform::KERN_SUCCESS) {
        return failUnderLock(StartFailure::outOfResources);
    }
    const auto registered =
        ports->bootstrap_register(bootstrap.get(), core_->portName.c_str(), port.get());
    // Done before the result is examined, so a refused registration gives the send right back too;
    // ScopedPortRight drops only the receive right.
    ports->mach_port_deallocate(self, port.get());  // the registration keeps the port reachable
    switch (registered) {
        case platform::KERN_SUCCESS:
            break;
        case platform::BOOTSTRAP_SERVICE_ACTIVE:
        case platform::BOOTSTRAP_NAME_IN_USE:
            return failUnderLock(StartFailure::nameInUse);
        case platform::KERN_RESOURCE_SHORTAGE:
            return failUnderLock(StartFailure::outOfResources);
        default:
            return failUnderLock(StartFailure::registrationRefused);
    }
    // The name is already registered here. An early return from now on destroys the receive right
    // through ScopedPortRight, which withdraws the name as well.
    const int descriptor = ports->receiveEventDescriptor(port.get());
    if (descriptor < 0)
        return failUnderLock(StartFailure::outOfResources);
    auto source = platform::DispatchSource::makeRead(descriptor, ipcQueue_);
    if (!source)  // out of descriptors
        return failUnderLock(StartFailure::outOfResources);
    startFailure_ = StartFailure::none;
    auto semaphore = std::make_shared<platform::DispatchSemaphore>(0);
    // From here the cancel handler owns the receive right.
    auto buffer = std::make_unique<DisplayHelperMachWire::ReceiveBuffer>();
    buffer->clear();
    // Without release(), the ScopedPortRight would destroy the right when start() returns, under a
    // source that is still listening.
    auto cell = std::make_shared<PortCell>(PortCell{port.release(), ports, std::move(buffer)});
    source->setEventHandler(
        [weakCore = std::weak_ptr<Core>(core_), cell] { receiveEvent(weakCore, *cell); });
    // Captures the cell and not Core, so the right is destroyed and the semaphore signalled even
    // when the server is already gone.
    source->setCancelHandler([cell, semaphore] {
        // Destroying the right also ends the registration, so the name is free again.
        cell->ports->mach_port_mod_refs(cell->ports->mach_task_self(), cell->port,
                                        platform::MACH_PORT_RIGHT_RECEIVE, -1);
        semaphore->signal();
    });
    receivePort_ = cell->port;
    receiveSource_ = source;
    cancelSemaphore_ = semaphore;
    // Resumed before the lock is released, so a concurrent stop() never cancels a source
    // that was not resumed yet.
    source->resume();
    return true;
}

// The constant false lets start() record the reason and return in one statement.
bool DisplayHelperPortServer::failUnderLock(StartFailure why) {
    startFailure_ = why;
    return false;
}

DisplayHelperPortServer::StartFailure DisplayHelperPortServer::startFailure() const {
    platform::MutexLock lock(stateLock_);
    return startFailure_;
}

std::string_view DisplayHelperPortServer::describe(StartFailure failure) {
    switch (failure) {
        case StartFailure::none:
            return "running";
        case StartFailure::nameInUse:
            return "the service name is registered by another running instance";
        case StartFailure::noBootstrapPort:
            return "no service folder: $XDG_RUNTIME_DIR (or /tmp/qvd-<uid>) is missing, cannot "
                   "be made, or is not a folder private to this user";
        case StartFailure::registrationRefused:
            return "the service's socket or lock file cannot be made in the service folder";
        case StartFailure::outOfResources:
            return "out of file descriptors or memory";
    }
    // Reached only by a value outside the enumeration. The switch has no default, so a compiler
    // can warn when a new reason lacks its text.
    return "unknown";
}

void DisplayHelperPortServer::stop() {
    std::shared_ptr<platform::DispatchSource> source;
    std::shared_ptr<platform::DispatchSemaphore> semaphore;
    {
        platform::MutexLock lock(stateLock_);
        // Moving the source out under the lock means only one of several concurrent calls cancels
        // it; the others find it null and return.
        source = std::move(receiveSource_);
        semaphore = std::move(cancelSemaphore_);
        receiveSource_.reset();
        cancelSemaphore_.reset();
        receivePort_ = 0;
    }
    if (!source)
        return;
    // Cancelling and waiting happen outside the lock; otherwise a handler calling stop() or
    // startFailure() would block on the very thread that waits for it.
    source->cancel();
    // On a server queue the cancel handler can only run after the present block.
    if (platform::DispatchQueue::getSpecific(ipcQueueKey()) != nullptr)
        return;
    if (semaphore)
        core_->stopWait(*semaphore, stopWaitSeconds);
}

std::string DisplayHelperPortServer::startFailureReason() const {
    // Asks the port layer anew and does not consult startFailure_, so no lock is needed.
    return core_->services.ports->describeRegistrationFailure(core_->portName);
}
