// The port calls over the table of names, the receive ports and the socket helpers. Each
// call takes the table's lock only for the table itself: socket work and waiting happen
// outside it.

#include "platform/linux/ports/LinuxMachPorts.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "platform/ProcessInfo.h"
#include "platform/linux/ports/BootstrapDiagnosis.h"
#include "platform/linux/ports/BootstrapDirectory.h"
#include "platform/linux/ports/ReceivePort.h"
#include "platform/linux/ports/ReceivedMessage.h"
#include "platform/linux/ports/SeqPacketSocket.h"
#include "platform/linux/ports/SenderCredentials.h"
#include "platform/linux/sys/ProcFacts.h"

namespace platform {

namespace {

constexpr MachPortName kTaskSelf = PortNameTable::kTaskSelf;
// How long a look at a service's process stands for the next connection to it.
constexpr auto kListenerConfirmed = std::chrono::milliseconds(500);

std::optional<PortClock::time_point> deadlineFor(bool timed, uint32_t timeoutMilliseconds) {
    if (!timed)
        return std::nullopt;
    return PortClock::now() + std::chrono::milliseconds(timeoutMilliseconds);
}

// A send-once right released unused tells the receiver so. Its connection never left its
// service, which may get further requests on it.
void releaseSendOnce(const std::shared_ptr<SendOnce>& right, bool notify) {
    if (right && right->connection && notify)
        sendSendOnceNotification(right->connection->fd());
}

}  // namespace

LinuxMachPorts::LinuxMachPorts() : LinuxMachPorts(Options{}) {}

LinuxMachPorts::LinuxMachPorts(Options options)
    : options_(std::move(options)),
      peers_(options_.peers ? options_.peers : std::make_shared<PeerProcesses>()) {}

// A connection to a service, asking for the credentials of whoever sends the reply and
// the kernel's stamp of when it was queued; with the service's process recorded, and the
// token this process has from it.
SysResult<std::shared_ptr<PortConnection>> LinuxMachPorts::connectToService(
    const std::string& path) {
    auto connected = connectSeqPacket(path);
    if (!connected)
        return connected.error();
    if (auto enabled = enableSenderCredentials(connected->get()); !enabled)
        return enabled.error();
    if (auto enabled = enableArrivalStamps(connected->get()); !enabled)
        return enabled.error();
    // The listener's program now: a reply counts only from that process, running it still,
    // and queued after it was read (a stamp from before is of something sent before).
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (::getsockopt(connected->get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return SysError::fromErrno("SO_PEERCRED");
    // A record confirmed a moment ago needs no look now: a reply counts only once the
    // record is confirmed again, and only if queued after it was made, so a process that
    // went or exec'd meanwhile gets nothing past that check. The window keeps a record of
    // a process gone since from standing in for a new one that has its pid.
    std::shared_ptr<const PeerProcess> listener = peers_->confirmed(cred.pid, kListenerConfirmed);
    if (!listener) {
        if (auto looked = peers_->look(cred.pid))
            listener = *looked;
        else if (isResourceShortage(looked.error().code))
            return looked.error();
    }
    std::shared_ptr<TokenCell> token;
    if (listener) {
        const std::pair<pid_t, uint64_t> key{listener->pid(), listener->startTime()};
        MutexLock lock(tokensMutex_);
        auto it = tokens_.find(key);
        if (it == tokens_.end()) {
            if (tokens_.size() >= PeerProcesses::kKept)
                tokens_.erase(tokens_.begin());
            it = tokens_.emplace(key, std::make_shared<TokenCell>()).first;
        }
        token = it->second;
    }
    return std::make_shared<PortConnection>(std::move(*connected), std::move(listener),
                                            std::move(token));
}

LinuxMachPorts::~LinuxMachPorts() {
    std::map<MachPortName, PortNameTable::Entry> entries;
    {
        MutexLock lock(mutex_);
        entries = table_.takeAll();
    }
    for (auto& [name, entry] : entries) {
        if (entry.receive)
            entry.receive->destroy();
    }
}

std::optional<std::string> LinuxMachPorts::socketPathFor(const std::string& directory,
                                                         const std::string& serviceName) {
    if (serviceName.empty() || serviceName.front() == '.' ||
        serviceName.find('/') != std::string::npos || serviceName.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    std::string path = directory + "/" + serviceName + ".sock";
    if (path.size() >= sizeof(sockaddr_un::sun_path))
        return std::nullopt;
    return path;
}

void LinuxMachPorts::finishReleased(PortNameTable::Released released) {
    if (released.destroyed)
        released.destroyed->destroy();
    releaseSendOnce(released.sendOnce, true);
    if (released.sendRight) {
        std::shared_ptr<PortConnection> connection;
        {
            MutexLock remoteLock(released.sendRight->mutex);
            connection = std::move(released.sendRight->connection);
        }
        // A reply port still waits on the connection: nothing more is sent on it, which its
        // service learns at once and so ends its side as soon as it has answered. The
        // client's own close then wakes no one. A request sent without a token may have to
        // go again with the one the service hands over.
        if (connection && connection.use_count() > 1 && connection->needsNoResend())
            ::shutdown(connection->fd(), SHUT_WR);
    }
}

MachPortName LinuxMachPorts::mach_task_self() {
    return kTaskSelf;
}

KernReturn LinuxMachPorts::task_get_special_port(MachPortName task, int which,
                                                 MachPortName* specialPort) {
    if (task != kTaskSelf)
        return KERN_INVALID_TASK;
    if (which != TASK_BOOTSTRAP_PORT || specialPort == nullptr)
        return KERN_INVALID_ARGUMENT;
    std::optional<std::string> checked;
    {
        MutexLock lock(mutex_);
        checked = checkedDirectory_;
    }
    // The folder is checked once per process's ports, not on every lookup.
    if (!checked) {
        auto directory = bootstrapDirectory(options_.namespaceDirectory);
        if (!directory)
            return KERN_FAILURE;
        checked = *directory;
    }
    PortNameTable::Entry entry;
    entry.bootstrap = true;
    entry.sendRefs = 1;
    entry.directory = *checked;
    MutexLock lock(mutex_);
    checkedDirectory_ = *checked;
    *specialPort = table_.insert(std::move(entry));
    return KERN_SUCCESS;
}

KernReturn LinuxMachPorts::bootstrap_look_up(MachPortName bootstrapPort, const char* serviceName,
                                             MachPortName* servicePort) {
    if (serviceName == nullptr || servicePort == nullptr)
        return KERN_INVALID_ARGUMENT;
    std::string directory;
    {
        MutexLock lock(mutex_);
        auto* entry = table_.find(bootstrapPort);
        if (entry == nullptr || !entry->bootstrap || entry->sendRefs == 0)
            return MACH_SEND_INVALID_DEST;
        directory = entry->directory;
    }
    auto path = socketPathFor(directory, serviceName);
    if (!path)
        return BOOTSTRAP_UNKNOWN_SERVICE;
    auto remote = std::make_shared<RemoteSend>();
    auto connected = connectToService(*path);
    if (connected) {
        MutexLock remoteLock(remote->mutex);
        remote->connection = std::move(*connected);
    } else if (connected.error().code == EAGAIN) {
        remote->path = *path;  // alive but busy: connect again when sending
    } else {
        return BOOTSTRAP_UNKNOWN_SERVICE;
    }
    PortNameTable::Entry entry;
    entry.remote = std::move(remote);
    entry.sendRefs = 1;
    MutexLock lock(mutex_);
    *servicePort = table_.insert(std::move(entry));
    return KERN_SUCCESS;
}

KernReturn LinuxMachPorts::bootstrap_register(MachPortName bootstrapPort, const char* serviceName,
                                              MachPortName servicePort) {
    if (serviceName == nullptr)
        return KERN_INVALID_ARGUMENT;
    std::string directory;
    std::shared_ptr<ReceivePort> port;
    {
        MutexLock lock(mutex_);
        auto* bootstrap = table_.find(bootstrapPort);
        if (bootstrap == nullptr || !bootstrap->bootstrap || bootstrap->sendRefs == 0)
            return MACH_SEND_INVALID_DEST;
        directory = bootstrap->directory;
        auto* service = table_.find(servicePort);
        if (service == nullptr)
            return KERN_INVALID_NAME;
        if (!service->receive || service->sendRefs == 0)
            return KERN_INVALID_RIGHT;
        port = service->receive;
    }
    auto path = socketPathFor(directory, serviceName);
    if (!path)
        return BOOTSTRAP_NOT_PRIVILEGED;
    std::string lockPath = path->substr(0, path->size() - 5) + ".lock";
    return port->registerService(*path, lockPath);
}

KernReturn LinuxMachPorts::mach_port_allocate(MachPortName task, MachPortRight right,
                                              MachPortName* name) {
    if (task != kTaskSelf)
        return KERN_INVALID_TASK;
    if (name == nullptr)
        return KERN_INVALID_ARGUMENT;
    if (right != MACH_PORT_RIGHT_RECEIVE)
        return KERN_INVALID_VALUE;
    auto port = ReceivePort::create({options_.idleConnectionTimeout,
                                     options_.maxSilentConnections, options_.silentGrace,
                                     options_.listenBacklog});
    if (!port)
        return KERN_RESOURCE_SHORTAGE;
    PortNameTable::Entry entry;
    entry.receive = std::move(*port);
    MutexLock lock(mutex_);
    *name = table_.insert(std::move(entry));
    return KERN_SUCCESS;
}

KernReturn LinuxMachPorts::mach_port_insert_right(MachPortName task, MachPortName name,
                                                  MachPortName poly, MachMsgTypeName polyPoly) {
    if (task != kTaskSelf)
        return KERN_INVALID_TASK;
    if (polyPoly != MACH_MSG_TYPE_MAKE_SEND || name != poly)
        return KERN_INVALID_VALUE;
    MutexLock lock(mutex_);
    auto* entry = table_.find(name);
    if (entry == nullptr)
        return KERN_INVALID_NAME;
    if (!entry->receive)
        return KERN_INVALID_RIGHT;
    if (entry->sendRefs == UINT32_MAX)
        return KERN_UREFS_OVERFLOW;
    ++entry->sendRefs;
    return KERN_SUCCESS;
}

KernReturn LinuxMachPorts::mach_port_mod_refs(MachPortName task, MachPortName name,
                                              MachPortRight right, int32_t delta) {
    if (task != kTaskSelf)
        return KERN_INVALID_TASK;
    PortNameTable::Released released;
    KernReturn kr;
    {
        MutexLock lock(mutex_);
        kr = table_.modRefs(name, right, delta, released);
    }
    finishReleased(std::move(released));
    return kr;
}

KernReturn LinuxMachPorts::mach_port_deallocate(MachPortName task, MachPortName name) {
    if (task != kTaskSelf)
        return KERN_INVALID_TASK;
    PortNameTable::Released released;
    KernReturn kr;
    {
        MutexLock lock(mutex_);
        kr = table_.deallocate(name, released);
    }
    finishReleased(std::move(released));
    return kr;
}

KernReturn LinuxMachPorts::mach_port_type(MachPortName task, MachPortName name,
                                          MachPortType* type) {
    if (task != kTaskSelf)
        return KERN_INVALID_TASK;
    if (type == nullptr)
        return KERN_INVALID_ARGUMENT;
    MutexLock lock(mutex_);
    return table_.type(name, *type);
}

MachMsgReturn LinuxMachPorts::mach_msg(void* msg, MachMsgOption option, uint32_t sendSize,
                                       uint32_t receiveLimit, MachPortName receiveName,
                                       uint32_t timeoutMilliseconds, MachPortName /*notify*/) {
    if (msg == nullptr)
        return (option & MACH_SEND_MSG) ? MACH_SEND_INVALID_DATA : MACH_RCV_INVALID_DATA;
    auto* bytes = static_cast<uint8_t*>(msg);
    if (option & MACH_SEND_MSG) {
        MachMsgReturn r =
            send(bytes, sendSize, (option & MACH_SEND_TIMEOUT) != 0, timeoutMilliseconds);
        if (r != MACH_MSG_SUCCESS)
            return r;
    }
    if (option & MACH_RCV_MSG) {
        return receive(bytes, receiveLimit, receiveName, (option & MACH_RCV_TIMEOUT) != 0,
                       timeoutMilliseconds);
    }
    return MACH_MSG_SUCCESS;
}

MachMsgReturn LinuxMachPorts::send(const uint8_t* msg, uint32_t sendSize, bool timed,
                                   uint32_t timeout) {
    if (sendSize < kMachMsgHeaderSize || sendSize % 4 != 0)
        return MACH_SEND_MSG_TOO_SMALL;
    const auto deadline = deadlineFor(timed, timeout);

    const uint32_t bits = loadMessageWord(msg, 0);
    const MachPortName remoteName = loadMessageWord(msg, 8);
    const MachPortName localName = loadMessageWord(msg, 12);
    const uint32_t remoteType = MACH_MSGH_BITS_REMOTE(bits);
    const uint32_t localType = MACH_MSGH_BITS_LOCAL(bits);

    std::shared_ptr<RemoteSend> remote;
    std::shared_ptr<SendOnce> sendOnce;
    std::shared_ptr<ReceivePort> replyPort;
    {
        MutexLock lock(mutex_);
        auto* dest = table_.find(remoteName);
        if (dest == nullptr)
            return MACH_SEND_INVALID_DEST;
        if (remoteType == MACH_MSG_TYPE_COPY_SEND || remoteType == MACH_MSG_TYPE_MOVE_SEND) {
            if (dest->sendRefs == 0 || !dest->remote)
                return MACH_SEND_INVALID_DEST;
            remote = dest->remote;
        } else if (remoteType == MACH_MSG_TYPE_MOVE_SEND_ONCE) {
            if (!dest->sendOnce)
                return MACH_SEND_INVALID_DEST;
            sendOnce = dest->sendOnce;
        } else {
            return MACH_SEND_INVALID_HEADER;
        }
        if (localType == MACH_MSG_TYPE_MAKE_SEND_ONCE) {
            auto* local = table_.find(localName);
            if (local == nullptr || !local->receive)
                return MACH_SEND_INVALID_REPLY;
            replyPort = local->receive;
        } else if (localType != 0 || localName != MACH_PORT_NULL) {
            return MACH_SEND_INVALID_HEADER;
        }
    }

    std::shared_ptr<PortConnection> connection;
    if (sendOnce) {
        connection = sendOnce->connection;
    } else {
        MutexLock remoteLock(remote->mutex);
        while (!remote->connection) {
            auto connected = connectToService(remote->path);
            if (connected) {
                remote->connection = std::move(*connected);
                break;
            }
            if (connected.error().code != EAGAIN)
                return MACH_SEND_INVALID_DEST;
            if (deadline && PortClock::now() >= *deadline)
                return MACH_SEND_TIMED_OUT;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        connection = remote->connection;
    }

    // The wire carries the message as given; the receiving side rewrites the header. A
    // request to a service goes with this process's token for it.
    MachMsgReturn result =
        sendOnce ? sendDatagram(connection->fd(), msg, sendSize, deadline)
                 : connection->sendRequest(msg, sendSize, replyPort != nullptr, deadline);

    if (sendOnce && (result == MACH_MSG_SUCCESS || result == MACH_SEND_INVALID_DEST)) {
        // A send-once right is used up by the send, and gone with a dead destination.
        {
            MutexLock lock(mutex_);
            auto* entry = table_.find(remoteName);
            if (entry != nullptr && entry->sendOnce == sendOnce) {
                entry->sendOnce.reset();
                table_.eraseIfEmpty(remoteName);
            }
        }
        if (result == MACH_MSG_SUCCESS)
            releaseSendOnce(sendOnce, false);
    }
    if (result == MACH_MSG_SUCCESS && remoteType == MACH_MSG_TYPE_MOVE_SEND)
        (void)mach_port_deallocate(kTaskSelf, remoteName);
    if (result == MACH_MSG_SUCCESS && replyPort)
        replyPort->adopt(connection, true);
    if (result == MACH_MSG_SUCCESS) {
        std::vector<std::shared_ptr<PortConnection>> spent;
        {
            MutexLock lock(mutex_);
            spent.swap(spent_);
        }
    }
    return result;
}

void LinuxMachPorts::closeLater(std::shared_ptr<PortConnection> connection) {
    std::shared_ptr<PortConnection> oldest;  // closed once the lock is let go
    MutexLock lock(mutex_);
    if (spent_.size() >= kSpent) {
        oldest = std::move(spent_.front());
        spent_.erase(spent_.begin());
    }
    spent_.push_back(std::move(connection));
}

MachMsgReturn LinuxMachPorts::receive(uint8_t* msg, uint32_t limit, MachPortName name, bool timed,
                                      uint32_t timeout) {
    std::shared_ptr<ReceivePort> port;
    {
        MutexLock lock(mutex_);
        auto* entry = table_.find(name);
        if (entry == nullptr || !entry->receive)
            return MACH_RCV_INVALID_NAME;
        port = entry->receive;
    }
    const auto deadline = deadlineFor(timed, timeout);

    ReceivePort::Taken taken;
    AuditToken requestToken{};
    // A receive that may wait looks first whether something came: a reply is rarely there
    // before its wait begins, and this saves a read that would find nothing.
    bool waitFirst = timeout > 0 || !timed;
    for (;;) {
        if (waitFirst) {
            waitFirst = false;
            const int wait = deadline ? remainingMilliseconds(*deadline) : -1;
            if (wait != 0)
                port->waitReadable(wait);
        }
        MachMsgReturn r = port->take(msg, limit, taken);
        if (r == MACH_MSG_SUCCESS) {
            if (taken.answered)
                break;
            // A request: it counts only with its sender's token (see PortToken).
            if (auto sender = requestSender(taken)) {
                requestToken = *sender;
                break;
            }
            taken = {};
            continue;
        }
        if (r != MACH_RCV_TIMED_OUT)
            return r;
        int wait = deadline ? remainingMilliseconds(*deadline) : -1;
        if (wait == 0)
            return MACH_RCV_TIMED_OUT;
        port->waitReadable(wait);
    }

    ReceivedMessage presented;
    presented.size = taken.size;
    presented.receivedOn = name;
    presented.sequence = taken.sequence;
    presented.sender = taken.answered ? replySender(taken) : requestToken;
    if (taken.carriesReplyRight) {
        PortNameTable::Entry entry;
        entry.sendOnce = std::make_shared<SendOnce>(SendOnce{taken.connection});
        MutexLock lock(mutex_);
        presented.replyName = table_.insert(std::move(entry));
    }
    presentReceivedMessage(msg, presented);
    if (taken.answered)
        closeLater(std::move(taken.connection));
    return MACH_MSG_SUCCESS;
}

namespace {

AuditToken unvouched(const SenderRecord& sender) {
    if (!sender.present || sender.pid <= 0)
        return AuditToken{};
    return ProcFacts::auditToken(sender.pid, sender.uid, sender.gid, sender.uid, sender.gid,
                                 nullptr);
}

}  // namespace

AuditToken LinuxMachPorts::replySender(const ReceivePort::Taken& taken) {
    const SenderRecord& sender = taken.sender;
    const auto& service = taken.connection->peer();
    // From the service's process, queued after its program was read, which it runs still.
    if (!service || !sender.present || sender.pid != service->pid() || !taken.queuedAtNs ||
        *taken.queuedAtNs <= service->recordedAtNs() || !service->runsItsProgram())
        return unvouched(sender);
    return service->auditToken(sender.uid, sender.gid);
}

std::optional<AuditToken> LinuxMachPorts::requestSender(const ReceivePort::Taken& taken) {
    const SenderRecord& sender = taken.sender;
    if (!sender.present || sender.pid <= 0)
        return unvouched(sender);
    // This process's own messages: its service's socket was made by the program running
    // now, so nothing on it was sent by one that ran here before.
    if (sender.pid == currentProcessId()) {
        if (auto self = peers_->look(sender.pid))
            return (*self)->auditToken(sender.uid, sender.gid);
        return unvouched(sender);
    }
    if (!taken.token)
        return unvouched(sender);  // not from a port layer: never vouched for
    std::optional<Issued> issued;
    {
        MutexLock lock(mutex_);
        if (auto it = issued_.find(*taken.token); it != issued_.end())
            issued = it->second;
    }
    if (issued) {
        if (issued->pid != sender.pid)
            return unvouched(sender);  // another process's token
        auto process = peers_->look(sender.pid);
        if (process && (*process)->startTime() == issued->startTime &&
            (*process)->program() == issued->program)
            return (*process)->auditToken(sender.uid, sender.gid);
        if (process || !isResourceShortage(process.error().code)) {
            // Gone, or exec'd since: what it sent may come from another program.
            MutexLock lock(mutex_);
            issued_.erase(*taken.token);
            return unvouched(sender);
        }
    } else {
        // No token of this service (none yet, or forgotten): the sender's program is
        // recorded now and the token handed over; the message does not count.
        auto process = peers_->look(sender.pid);
        const auto token = process ? PortToken::fresh() : std::nullopt;
        if (process && token) {
            {
                MutexLock lock(mutex_);
                issued_[*token] = {sender.pid, (*process)->startTime(), (*process)->program()};
                issuedOrder_.push_back(*token);
                while (issuedOrder_.size() > kIssuedTokens) {
                    issued_.erase(issuedOrder_.front());
                    issuedOrder_.pop_front();
                }
            }
            const auto notice = noticeFor(*token);
            (void)::send(taken.connection->fd(), notice.data(), notice.size(),
                         MSG_DONTWAIT | MSG_NOSIGNAL);
            return std::nullopt;
        }
        if (process || !isResourceShortage(process.error().code))
            return std::nullopt;  // gone: nobody to answer
    }
    // Out of descriptors: nothing can be said of the sender, so nothing is. Its client
    // sees the connection end, not a refusal.
    ::shutdown(taken.connection->fd(), SHUT_RDWR);
    return std::nullopt;
}

int LinuxMachPorts::receiveEventDescriptor(MachPortName receiveRight) {
    MutexLock lock(mutex_);
    auto* entry = table_.find(receiveRight);
    if (entry == nullptr || !entry->receive)
        return -1;
    auto port = entry->receive;
    return port->eventDescriptor();
}

void LinuxMachPorts::disconnectSender(MachPortName receiveRight, uint32_t sequence) {
    std::shared_ptr<ReceivePort> port;
    {
        MutexLock lock(mutex_);
        auto* entry = table_.find(receiveRight);
        if (entry == nullptr || !entry->receive)
            return;
        port = entry->receive;
    }
    port->dropSender(sequence);
}

size_t LinuxMachPorts::serviceConnectionCount() {
    std::vector<std::shared_ptr<ReceivePort>> ports;
    {
        MutexLock lock(mutex_);
        table_.forEachReceiveRight([&](const std::shared_ptr<ReceivePort>& port) {
            ports.push_back(port);
        });
    }
    size_t count = 0;
    for (auto& port : ports)
        count += port->serviceConnectionCount();
    return count;
}

size_t LinuxMachPorts::keptDescriptorCount() {
    size_t spent = 0;
    {
        MutexLock lock(mutex_);
        spent = spent_.size();
    }
    return 2 * peers_->keptCount() + spent;
}

size_t LinuxMachPorts::liveRightCount() {
    MutexLock lock(mutex_);
    return table_.size();
}

int32_t LinuxMachPorts::serviceHolder(const std::string& serviceName) {
    auto directory = bootstrapDirectory(options_.namespaceDirectory);
    if (!directory)
        return 0;
    return flockHolder(*directory + "/" + serviceName + ".lock");
}

std::string LinuxMachPorts::describeRegistrationFailure(const std::string& serviceName) {
    return platform::describeRegistrationFailure(options_.namespaceDirectory, serviceName);
}

}  // namespace platform
