#include "ipc/DisplayHelperPortServer.h"

#include "ipc/DisplayHelperIdentity.h"
#include "ipc/DisplayHelperMachWire.h"
#include "platform/Check.h"
#include "platform/MachPorts.h"

namespace {

constexpr std::string_view hostIdentifier = "me.vorlend.app.quelna";
constexpr double stopWaitSeconds = 2.0;
constexpr uint32_t replySendTimeoutMilliseconds = 1000;

char queueKeyTag;
bool queueKeyValue = true;

// The receive right's name and the ports it lives in, shared by the receive handler and
// the cancel handler of one source.
struct PortCell {
    uint32_t port;
    std::shared_ptr<platform::MachPorts> ports;
};

}  // namespace

struct DisplayHelperPortServer::Core {
    IpcServices services;
    std::string portName;
    bool requireSameTeam;
    Handler handler;
};

DisplayHelperPortServer::DisplayHelperPortServer(IpcServices services, std::string portName,
                                                 bool requireSameTeam, Handler handler)
    : core_(std::make_shared<Core>(
          Core{std::move(services), std::move(portName), requireSameTeam, std::move(handler)})),
      ipcQueue_(platform::DispatchQueue::createSerial(std::string(queueLabel))) {
    QVD_CHECK(core_->services.ports != nullptr, "a server needs its ports");
    ipcQueue_->setSpecific(ipcQueueKey(), &queueKeyValue);
}

DisplayHelperPortServer::~DisplayHelperPortServer() {
    stop();
}

const std::string& DisplayHelperPortServer::portName() const {
    return core_->portName;
}

bool DisplayHelperPortServer::requireSameTeam() const {
    return core_->requireSameTeam;
}

const void* DisplayHelperPortServer::ipcQueueKey() {
    return &queueKeyTag;
}

bool DisplayHelperPortServer::verifyClientTeam(platform::CodeSigning& signing,
                                               const platform::AuditToken& auditToken) {
    return DisplayHelperIdentity::matches(signing, auditToken, hostIdentifier);
}

DisplayHelperIPC::Response DisplayHelperPortServer::errorResponse(std::string_view code) {
    DisplayHelperIPC::Response response;
    response.ok = false;
    response.error = std::string(code);
    return response;
}

std::string DisplayHelperPortServer::replyPayload(const DisplayHelperIPC::Response& response) {
    std::string text = response.toJSON();
    if (text.size() > DisplayHelperMachWire::maxPayloadSize) {
        return std::string(responseTooLargeText);
    }
    return text;
}

DisplayHelperIPC::Response DisplayHelperPortServer::responseForMessage(
    const uint8_t* buffer, bool requireSameTeam, platform::CodeSigning* signing,
    const Handler& handler) {
    auto token = DisplayHelperMachWire::checkTrailer(buffer);
    if (!token)
        return errorResponse("unauthorized_client");
    const int32_t pid = platform::auditTokenPid(*token);
    if (pid <= 0)
        return errorResponse("invalid_pid");
    if (requireSameTeam && (signing == nullptr || !verifyClientTeam(*signing, *token)))
        return errorResponse("unauthorized_client");
    auto payload =
        DisplayHelperMachWire::checkFrame(buffer, DisplayHelperMachWire::requestMessageID);
    if (!payload)
        return errorResponse("invalid_request");
    auto request = DisplayHelperIPC::Request::fromJSON(*payload);
    if (!request)
        return errorResponse("invalid_request");
    // Whatever the client wrote there, the kernel's word is the one that counts.
    request->clientPid = pid;
    return handler(std::move(*request));
}

namespace {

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
    auto core = weakCore.lock();
    if (!core)
        return;
    auto buffer = std::make_unique<DisplayHelperMachWire::ReceiveBuffer>();
    buffer->clear();
    for (;;) {
        const auto result = cell.ports->mach_msg(
            buffer->bytes, DisplayHelperMachWire::receiveOptions, 0,
            DisplayHelperMachWire::receiveBufferSize, cell.port, 0, platform::MACH_PORT_NULL);
        if (result != platform::MACH_MSG_SUCCESS)
            break;
        const uint32_t replyPort = DisplayHelperMachWire::messageReplyPort(buffer->bytes);
        DisplayHelperIPC::Response response = DisplayHelperPortServer::responseForMessage(
            buffer->bytes, core->requireSameTeam, core->services.signing.get(), core->handler);
        // Without a reply port the work is done all the same; nothing is sent.
        if (replyPort != platform::MACH_PORT_NULL)
            sendReply(*cell.ports, replyPort, response);
        buffer->clear();
    }
}

}  // namespace

bool DisplayHelperPortServer::start() {
    std::lock_guard lock(stateLock_);
    if (receiveSource_)
        return true;

    auto ports = core_->services.ports;
    const auto self = ports->mach_task_self();
    uint32_t bootstrap = platform::MACH_PORT_NULL;
    if (ports->task_get_special_port(self, platform::TASK_BOOTSTRAP_PORT, &bootstrap) !=
            platform::KERN_SUCCESS ||
        bootstrap == platform::MACH_PORT_NULL) {
        return false;
    }
    uint32_t port = platform::MACH_PORT_NULL;
    if (ports->mach_port_allocate(self, platform::MACH_PORT_RIGHT_RECEIVE, &port) !=
            platform::KERN_SUCCESS ||
        port == platform::MACH_PORT_NULL) {
        ports->mach_port_deallocate(self, bootstrap);
        return false;
    }
    auto destroyReceiveRight = [&] {
        ports->mach_port_mod_refs(self, port, platform::MACH_PORT_RIGHT_RECEIVE, -1);
    };
    if (ports->mach_port_insert_right(self, port, port, platform::MACH_MSG_TYPE_MAKE_SEND) !=
        platform::KERN_SUCCESS) {
        destroyReceiveRight();
        ports->mach_port_deallocate(self, bootstrap);
        return false;
    }
    const auto registered = ports->bootstrap_register(bootstrap, core_->portName.c_str(), port);
    ports->mach_port_deallocate(self, port);  // the registration keeps the port reachable
    const int descriptor = ports->receiveEventDescriptor(port);
    if (registered != platform::KERN_SUCCESS || descriptor < 0) {
        destroyReceiveRight();
        ports->mach_port_deallocate(self, bootstrap);
        return false;
    }

    auto source = platform::DispatchSource::makeRead(descriptor, ipcQueue_);
    if (!source) {  // out of descriptors
        destroyReceiveRight();
        ports->mach_port_deallocate(self, bootstrap);
        return false;
    }
    auto semaphore = std::make_shared<platform::DispatchSemaphore>(0);
    auto cell = std::make_shared<PortCell>(PortCell{port, ports});
    source->setEventHandler(
        [weakCore = std::weak_ptr<Core>(core_), cell] { receiveEvent(weakCore, *cell); });
    source->setCancelHandler([cell, semaphore] {
        // Destroying the right also ends the registration, so the name is free again.
        cell->ports->mach_port_mod_refs(cell->ports->mach_task_self(), cell->port,
                                        platform::MACH_PORT_RIGHT_RECEIVE, -1);
        semaphore->signal();
    });
    receivePort_ = port;
    receiveSource_ = source;
    cancelSemaphore_ = semaphore;
    // Resumed before the lock is released, so a concurrent stop() never cancels a source
    // that was not resumed yet.
    source->resume();
    ports->mach_port_deallocate(self, bootstrap);
    return true;
}

void DisplayHelperPortServer::stop() {
    std::shared_ptr<platform::DispatchSource> source;
    std::shared_ptr<platform::DispatchSemaphore> semaphore;
    {
        std::lock_guard lock(stateLock_);
        source = std::move(receiveSource_);
        semaphore = std::move(cancelSemaphore_);
        receiveSource_.reset();
        cancelSemaphore_.reset();
        receivePort_ = 0;
    }
    if (!source)
        return;
    source->cancel();
    // On a server queue the cancel handler can only run after the present block.
    if (platform::DispatchQueue::getSpecific(ipcQueueKey()) != nullptr)
        return;
    if (semaphore)
        semaphore->wait(stopWaitSeconds);
}

std::string DisplayHelperPortServer::startFailureReason() const {
    return core_->services.ports->describeRegistrationFailure(core_->portName);
}
