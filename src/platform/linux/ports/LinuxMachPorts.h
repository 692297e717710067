#pragma once

// Ports over Unix-domain SOCK_SEQPACKET sockets. A registered receive right listens on
// <dir>/<name>.sock and holds an exclusive flock on <dir>/<name>.lock for its whole life;
// a looked-up send right is one connection to that socket; the send-once right made from
// a reply port with a request is the same connection, so the one reply comes back on it.
// The receive side delivers only complete datagrams, from its connections in the order
// they arrived, with the audit trailer filled from the peer's kernel credentials.

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/MachPorts.h"
#include "platform/Mutex.h"
#include "platform/linux/ports/PortNameTable.h"
#include "platform/linux/ports/PortToken.h"
#include "platform/linux/ports/ReceivePort.h"
#include "platform/linux/sys/PeerProcesses.h"

namespace platform {

class LinuxMachPorts final : public MachPorts {
  public:
    struct Options {
        // Where service sockets live; default $XDG_RUNTIME_DIR, else /tmp/qvd-<uid>.
        std::optional<std::string> namespaceDirectory;
        // A connection that has sent nothing for this long is dropped.
        std::chrono::milliseconds idleConnectionTimeout{5000};
        // Connections a service keeps that have not sent anything yet; the oldest of them
        // with nothing waiting is dropped to make room. Connections that have sent (and
        // those that have finished) do not count.
        size_t maxSilentConnections = 256;
        // A silent connection younger than this is not dropped to make room.
        std::chrono::milliseconds silentGrace{200};
        // Connections the kernel queues for a service before connects are refused as busy.
        int listenBacklog = 4096;
        // The processes heard from, shared with the signature checks, which judge the
        // program recorded here; the ports' own when not given.
        std::shared_ptr<PeerProcesses> peers;
    };

    LinuxMachPorts();
    explicit LinuxMachPorts(Options options);
    ~LinuxMachPorts() override;

    LinuxMachPorts(const LinuxMachPorts&) = delete;
    LinuxMachPorts& operator=(const LinuxMachPorts&) = delete;

    MachPortName mach_task_self() override;
    KernReturn task_get_special_port(MachPortName task, int which,
                                     MachPortName* specialPort) override;
    KernReturn bootstrap_look_up(MachPortName bootstrapPort, const char* serviceName,
                                 MachPortName* servicePort) override;
    KernReturn bootstrap_register(MachPortName bootstrapPort, const char* serviceName,
                                  MachPortName servicePort) override;
    KernReturn mach_port_allocate(MachPortName task, MachPortRight right,
                                  MachPortName* name) override;
    KernReturn mach_port_insert_right(MachPortName task, MachPortName name, MachPortName poly,
                                      MachMsgTypeName polyPoly) override;
    KernReturn mach_port_mod_refs(MachPortName task, MachPortName name, MachPortRight right,
                                  int32_t delta) override;
    KernReturn mach_port_deallocate(MachPortName task, MachPortName name) override;
    KernReturn mach_port_type(MachPortName task, MachPortName name, MachPortType* type) override;
    MachMsgReturn mach_msg(void* msg, MachMsgOption option, uint32_t sendSize,
                           uint32_t receiveLimit, MachPortName receiveName,
                           uint32_t timeoutMilliseconds, MachPortName notify) override;
    int receiveEventDescriptor(MachPortName receiveRight) override;
    void disconnectSender(MachPortName receiveRight, uint32_t sequence) override;
    std::string describeRegistrationFailure(const std::string& serviceName) override;
    int32_t serviceHolder(const std::string& serviceName) override;
    size_t liveRightCount() override;
    // Descriptors kept open to know senders again quickly (two per process kept), and
    // answered connections not yet closed (see spent_).
    size_t keptDescriptorCount();

    // Connections that the registered services of this process have taken in (tests
    // wait on it: order is exact only between messages sent after that).
    size_t serviceConnectionCount();

    // The socket path a service name maps to, or nothing for a name that cannot be one
    // (empty, a '/', a leading '.', or too long for a socket address).
    static std::optional<std::string> socketPathFor(const std::string& directory,
                                                    const std::string& serviceName);

  private:
    [[nodiscard]] MachMsgReturn send(const uint8_t* msg, uint32_t sendSize, bool timed,
                                     uint32_t timeout);
    [[nodiscard]] MachMsgReturn receive(uint8_t* msg, uint32_t limit, MachPortName name,
                                        bool timed, uint32_t timeout);
    void finishReleased(PortNameTable::Released released);
    // What a received message's audit token says of its sender (start time 0, which no
    // identity check passes, when it cannot be vouched for); nothing when the message does
    // not count at all and is dropped (its sender was handed a token instead).
    [[nodiscard]] std::optional<AuditToken> requestSender(const ReceivePort::Taken& taken);
    [[nodiscard]] static AuditToken replySender(const ReceivePort::Taken& taken);
    [[nodiscard]] SysResult<std::shared_ptr<PortConnection>> connectToService(
        const std::string& path);
    // Keeps an answered reply connection for closing later.
    void closeLater(std::shared_ptr<PortConnection> connection);

    const Options options_;
    Mutex mutex_;
    PortNameTable table_ QVD_GUARDED_BY(mutex_);
    std::optional<std::string> checkedDirectory_ QVD_GUARDED_BY(mutex_);
    const std::shared_ptr<PeerProcesses> peers_;
    // The tokens this process's services handed out, by token: whom each was handed to
    // and the program that process ran then. Bounded: a sender whose token was forgotten
    // is handed a new one, which costs it one more round.
    struct Issued {
        pid_t pid = 0;
        uint64_t startTime = 0;
        FileIdentity program;
    };
    static constexpr std::size_t kIssuedTokens = 4096;
    std::unordered_map<PortToken, Issued, PortTokenHash> issued_ QVD_GUARDED_BY(mutex_);
    std::deque<PortToken> issuedOrder_ QVD_GUARDED_BY(mutex_);
    // The tokens services handed this process, by service process (pid and start time);
    // bounded like the processes kept. Its own lock: a send connects while it holds the
    // remote's lock, which the name table takes under mutex_.
    Mutex tokensMutex_;
    std::map<std::pair<pid_t, uint64_t>, std::shared_ptr<TokenCell>> tokens_
        QVD_GUARDED_BY(tokensMutex_);
    // Reply connections whose reply has been taken. Closing a socket takes about 3 us, so
    // they are closed after the next send, while its reply is on its way, instead of
    // before the reply is handed over; at most kSpent wait.
    static constexpr std::size_t kSpent = 4;
    std::vector<std::shared_ptr<PortConnection>> spent_ QVD_GUARDED_BY(mutex_);
};

}  // namespace platform
