#pragma once

// Port rights, messages and the bootstrap name service, one method per kernel or
// bootstrap call the IPC transport makes, with the same arguments, results and numeric
// codes. Port names are small integers in a per-process table of rights with user
// references; a receive right can be registered under a service name and looked up by
// name from another process. Messages carry the sender's audit token in a trailer.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace platform {

using MachPortName = uint32_t;
using KernReturn = int32_t;
using MachMsgReturn = int32_t;
using MachMsgOption = uint32_t;
using MachPortRight = uint32_t;
using MachPortType = uint32_t;
using MachMsgTypeName = uint32_t;

inline constexpr MachPortName MACH_PORT_NULL = 0;

// Kernel results.
inline constexpr KernReturn KERN_SUCCESS = 0;
inline constexpr KernReturn KERN_INVALID_ARGUMENT = 4;
inline constexpr KernReturn KERN_FAILURE = 5;
inline constexpr KernReturn KERN_RESOURCE_SHORTAGE = 6;
inline constexpr KernReturn KERN_INVALID_NAME = 15;
inline constexpr KernReturn KERN_INVALID_TASK = 16;
inline constexpr KernReturn KERN_INVALID_RIGHT = 17;
inline constexpr KernReturn KERN_INVALID_VALUE = 18;
inline constexpr KernReturn KERN_UREFS_OVERFLOW = 19;
inline constexpr KernReturn KERN_INVALID_CAPABILITY = 20;

// Bootstrap results.
inline constexpr KernReturn BOOTSTRAP_NOT_PRIVILEGED = 1100;
inline constexpr KernReturn BOOTSTRAP_NAME_IN_USE = 1101;
inline constexpr KernReturn BOOTSTRAP_UNKNOWN_SERVICE = 1102;
inline constexpr KernReturn BOOTSTRAP_SERVICE_ACTIVE = 1103;
inline constexpr KernReturn BOOTSTRAP_NO_MEMORY = 1105;

inline constexpr int TASK_BOOTSTRAP_PORT = 4;

// Rights (mach_port_allocate, mach_port_mod_refs).
inline constexpr MachPortRight MACH_PORT_RIGHT_SEND = 0;
inline constexpr MachPortRight MACH_PORT_RIGHT_RECEIVE = 1;
inline constexpr MachPortRight MACH_PORT_RIGHT_SEND_ONCE = 2;
inline constexpr MachPortRight MACH_PORT_RIGHT_DEAD_NAME = 4;

// Type bits (mach_port_type).
inline constexpr MachPortType MACH_PORT_TYPE_SEND = 0x10000;
inline constexpr MachPortType MACH_PORT_TYPE_RECEIVE = 0x20000;
inline constexpr MachPortType MACH_PORT_TYPE_SEND_ONCE = 0x40000;
inline constexpr MachPortType MACH_PORT_TYPE_DEAD_NAME = 0x100000;

// Dispositions in msgh_bits and for mach_port_insert_right.
inline constexpr MachMsgTypeName MACH_MSG_TYPE_MOVE_SEND = 17;
inline constexpr MachMsgTypeName MACH_MSG_TYPE_MOVE_SEND_ONCE = 18;
inline constexpr MachMsgTypeName MACH_MSG_TYPE_COPY_SEND = 19;
inline constexpr MachMsgTypeName MACH_MSG_TYPE_MAKE_SEND = 20;
inline constexpr MachMsgTypeName MACH_MSG_TYPE_MAKE_SEND_ONCE = 21;
// How a received message presents its rights.
inline constexpr MachMsgTypeName MACH_MSG_TYPE_PORT_SEND = MACH_MSG_TYPE_MOVE_SEND;
inline constexpr MachMsgTypeName MACH_MSG_TYPE_PORT_SEND_ONCE = MACH_MSG_TYPE_MOVE_SEND_ONCE;

inline constexpr uint32_t MACH_MSGH_BITS_COMPLEX = 0x80000000u;
constexpr uint32_t MACH_MSGH_BITS(uint32_t remote, uint32_t local) {
    return remote | (local << 8);
}
constexpr uint32_t MACH_MSGH_BITS_REMOTE(uint32_t bits) {
    return bits & 0x1fu;
}
constexpr uint32_t MACH_MSGH_BITS_LOCAL(uint32_t bits) {
    return (bits >> 8) & 0x1fu;
}

// mach_msg options.
inline constexpr MachMsgOption MACH_SEND_MSG = 0x1;
inline constexpr MachMsgOption MACH_RCV_MSG = 0x2;
inline constexpr MachMsgOption MACH_SEND_TIMEOUT = 0x10;
inline constexpr MachMsgOption MACH_RCV_TIMEOUT = 0x100;
inline constexpr uint32_t MACH_RCV_TRAILER_AUDIT = 3;
constexpr MachMsgOption MACH_RCV_TRAILER_ELEMENTS(uint32_t elements) {
    return (elements & 0xfu) << 24;
}
inline constexpr uint32_t MACH_MSG_TRAILER_FORMAT_0 = 0;

// mach_msg results.
inline constexpr MachMsgReturn MACH_MSG_SUCCESS = 0;
inline constexpr MachMsgReturn MACH_SEND_INVALID_DATA = 0x10000002;
inline constexpr MachMsgReturn MACH_SEND_INVALID_DEST = 0x10000003;
inline constexpr MachMsgReturn MACH_SEND_TIMED_OUT = 0x10000004;
inline constexpr MachMsgReturn MACH_SEND_MSG_TOO_SMALL = 0x10000008;
inline constexpr MachMsgReturn MACH_SEND_INVALID_REPLY = 0x10000009;
inline constexpr MachMsgReturn MACH_SEND_INVALID_RIGHT = 0x1000000a;
inline constexpr MachMsgReturn MACH_SEND_NO_BUFFER = 0x1000000d;
inline constexpr MachMsgReturn MACH_SEND_TOO_LARGE = 0x1000000e;
inline constexpr MachMsgReturn MACH_SEND_INVALID_HEADER = 0x10000010;
inline constexpr MachMsgReturn MACH_RCV_INVALID_NAME = 0x10004002;
inline constexpr MachMsgReturn MACH_RCV_TIMED_OUT = 0x10004003;
inline constexpr MachMsgReturn MACH_RCV_TOO_LARGE = 0x10004004;
inline constexpr MachMsgReturn MACH_RCV_INVALID_DATA = 0x10004008;
inline constexpr MachMsgReturn MACH_RCV_PORT_DIED = 0x10004009;

// The message a receiver gets when a send-once right to its port is destroyed unused.
inline constexpr int32_t MACH_NOTIFY_SEND_ONCE = 0107;

inline constexpr uint32_t kMachMsgHeaderSize = 24;

// Message words are 32-bit in host byte order at any byte offset.
inline uint32_t loadMessageWord(const uint8_t* message, size_t offset) {
    uint32_t v;
    std::memcpy(&v, message + offset, 4);
    return v;
}
inline void storeMessageWord(uint8_t* message, size_t offset, uint32_t v) {
    std::memcpy(message + offset, &v, 4);
}
inline constexpr uint32_t kMachMsgAuditTrailerSize = 52;

class MachPorts {
  public:
    virtual ~MachPorts() = default;

    virtual MachPortName mach_task_self() = 0;
    virtual KernReturn task_get_special_port(MachPortName task, int which,
                                             MachPortName* specialPort) = 0;
    virtual KernReturn bootstrap_look_up(MachPortName bootstrapPort, const char* serviceName,
                                         MachPortName* servicePort) = 0;
    // Binds the name to the port (a receive right with a send right) for as long as the
    // receive right lives; fails while the name is bound to a live port.
    virtual KernReturn bootstrap_register(MachPortName bootstrapPort, const char* serviceName,
                                          MachPortName servicePort) = 0;
    virtual KernReturn mach_port_allocate(MachPortName task, MachPortRight right,
                                          MachPortName* name) = 0;
    virtual KernReturn mach_port_insert_right(MachPortName task, MachPortName name,
                                              MachPortName poly, MachMsgTypeName polyPoly) = 0;
    virtual KernReturn mach_port_mod_refs(MachPortName task, MachPortName name, MachPortRight right,
                                          int32_t delta) = 0;
    virtual KernReturn mach_port_deallocate(MachPortName task, MachPortName name) = 0;
    virtual KernReturn mach_port_type(MachPortName task, MachPortName name, MachPortType* type) = 0;
    // Send (MACH_SEND_MSG: `sendSize` bytes of `msg`) and/or receive (MACH_RCV_MSG: into
    // `msg`, at most `receiveLimit` bytes including the audit trailer behind the message).
    virtual MachMsgReturn mach_msg(void* msg, MachMsgOption option, uint32_t sendSize,
                                   uint32_t receiveLimit, MachPortName receiveName,
                                   uint32_t timeoutMilliseconds, MachPortName notify) = 0;

    // The descriptor behind a receive-right dispatch source: readable while the right has
    // something to take (a message, or transport work that a receive poll clears, after
    // which it may report no message). -1 for a name that is not a receive right.
    virtual int receiveEventDescriptor(MachPortName receiveRight) = 0;
    // Ends the transport's connection to the sender of the message received on
    // `receiveRight` with trailer sequence number `sequence`, when that was the last one
    // taken there: a peer that was refused cannot go on occupying the receiver. Where
    // messages travel without connections this does nothing.
    virtual void disconnectSender(MachPortName /*receiveRight*/, uint32_t /*sequence*/) {}
    // Why registering `serviceName` fails now, in one line for a person (the service folder,
    // the path, descriptors, another holder of the name); empty when nothing explains it.
    virtual std::string describeRegistrationFailure(const std::string& /*serviceName*/) {
        return {};
    }
    // The process that holds `serviceName` registered now; 0 when none is known.
    virtual int32_t serviceHolder(const std::string& /*serviceName*/) { return 0; }
    // Names that currently denote at least one right in this process's table.
    virtual size_t liveRightCount() = 0;
};

}  // namespace platform
