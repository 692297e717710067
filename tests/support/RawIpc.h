/*
 * Builds protocol messages word by word, so that a test can set header fields that contradict the
 * payload. RawFrame holds the choices and rawMessage lays them out in bytes. rawExchange uses that
 * for the client side, from service lookup to reply, and RawService for the server side, where a
 * test calls receive() and then reply() or release() on the port it got. Rights taken on the way
 * have to be given back, because IpcTest expects none to be left after a test.
 */
#pragma once

// Hand-made messages sent straight through the ports, for what a conforming client never
// sends (bad frames, no reply port) and for servers that answer wrongly or not at all.

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "ipc/DisplayHelperIPC.h"
#include "ipc/DisplayHelperMachWire.h"
#include "platform/MachPorts.h"

namespace testsupport {

struct RawFrame {
    RawFrame(std::string text = {}) : payload(std::move(text)) {}  // implicit on purpose
    RawFrame& withId(int32_t v) {
        id = v;
        return *this;
    }
    RawFrame& withMagic(int32_t v) {
        magic = v;
        return *this;
    }
    RawFrame& withLength(uint32_t v) {
        payloadLength = v;
        return *this;
    }
    RawFrame& withBits(uint32_t v) {
        extraBits = v;
        return *this;
    }

    std::string payload;
    int32_t id = DisplayHelperMachWire::requestMessageID;
    // Settled when the message is built: withId(7) alone puts 7 in both words, while withMagic(9)
    // changes just the second.
    std::optional<int32_t> magic;           // default: id
    std::optional<uint32_t> payloadLength;  // default: payload size
    uint32_t extraBits = 0;                 // e.g. the complex bit
};

inline void rawPut(std::vector<uint8_t>& m, size_t at, uint32_t v) {
    std::memcpy(m.data() + at, &v, 4);
}

inline uint32_t rawWord(const uint8_t* p, size_t at) {
    uint32_t v;
    std::memcpy(&v, p + at, 4);
    return v;
}

inline std::vector<uint8_t> rawMessage(const RawFrame& f, uint32_t remote, uint32_t local,
                                       uint32_t remoteBits, uint32_t localBits) {
    // Rounds 32 header bytes plus the payload up to a multiple of 4: a payload of 5 gives 37 and
    // so 40, one of 4 gives 36. The padding stays zero.
    size_t size = (32 + f.payload.size() + 3) & ~size_t{3};
    std::vector<uint8_t> m(size, 0);
    // The remote disposition goes in the low byte and the local one in the next; extraBits is
    // or-ed in on top.
    rawPut(m, 0, remoteBits | (localBits << 8) | f.extraBits);
    rawPut(m, 4, static_cast<uint32_t>(size));
    rawPut(m, 8, remote);
    rawPut(m, 12, local);
    rawPut(m, 20, static_cast<uint32_t>(f.id));
    rawPut(m, 24, static_cast<uint32_t>(f.magic.value_or(f.id)));
    rawPut(m, 28, f.payloadLength.value_or(static_cast<uint32_t>(f.payload.size())));
    std::memcpy(m.data() + 32, f.payload.data(), f.payload.size());
    return m;
}

struct RawResult {
    // -1 stands for a step not reached, as 0 means success. Both keep it when the name is not
    // found, and received keeps it when the send fails or no reply port was asked for.
    platform::MachMsgReturn sent = -1;
    platform::MachMsgReturn received = -1;
    DisplayHelperMachWire::ReceiveBuffer reply;
    std::optional<DisplayHelperIPC::Response> response() const {
        auto text =
            DisplayHelperMachWire::checkFrame(reply.bytes, DisplayHelperMachWire::replyMessageID);
        if (!text)
            return std::nullopt;
        return DisplayHelperIPC::Response::fromJSON(*text);
    }
};

// Sends one frame to the service `name` and, with a reply port, waits for the reply.
inline std::unique_ptr<RawResult> rawExchange(platform::MachPorts& ports, const std::string& name,
                                              const RawFrame& frame, bool withReplyPort,
                                              uint32_t receiveTimeout = 5000) {
    auto self = ports.mach_task_self();
    auto result = std::make_unique<RawResult>();
    result->reply.clear();
    auto service = DisplayHelperMachWire::lookUpServicePort(ports, name);
    if (!service)
        return result;
    platform::MachPortName reply = 0;
    if (withReplyPort)
        ports.mach_port_allocate(self, platform::MACH_PORT_RIGHT_RECEIVE, &reply);
    // COPY_SEND leaves our own send right to the service in place, hence the deallocate at the
    // end. MAKE_SEND_ONCE lets the receiver answer through the reply port a single time.
    auto m = rawMessage(frame, *service, reply, platform::MACH_MSG_TYPE_COPY_SEND,
                        withReplyPort ? platform::MACH_MSG_TYPE_MAKE_SEND_ONCE : 0);
    result->sent = ports.mach_msg(m.data(), DisplayHelperMachWire::sendOptions,
                                  static_cast<uint32_t>(m.size()), 0, 0, 1000, 0);
    if (withReplyPort && result->sent == 0) {
        result->received =
            ports.mach_msg(result->reply.bytes, DisplayHelperMachWire::receiveOptions, 0,
                           DisplayHelperMachWire::receiveBufferSize, reply, receiveTimeout, 0);
    }
    // Dropping the receive right destroys the port, so a reply that comes after the time-out has
    // nowhere to go.
    if (reply)
        ports.mach_port_mod_refs(self, reply, platform::MACH_PORT_RIGHT_RECEIVE, -1);
    ports.mach_port_deallocate(self, *service);
    return result;
}

// A receive right registered under a name, served by hand.
class RawService {
  public:
    RawService(std::shared_ptr<platform::MachPorts> ports, const std::string& name)
        : ports_(std::move(ports)) {
        auto self = ports_->mach_task_self();
        platform::MachPortName bp = 0;
        ports_->task_get_special_port(self, platform::TASK_BOOTSTRAP_PORT, &bp);
        ports_->mach_port_allocate(self, platform::MACH_PORT_RIGHT_RECEIVE, &port_);
        // Registration needs a send right, so one is made under the receive right's name. Ours is
        // deallocated after the registration, and the receive right stays in port_ until
        // destroy().
        ports_->mach_port_insert_right(self, port_, port_, platform::MACH_MSG_TYPE_MAKE_SEND);
        registered_ = ports_->bootstrap_register(bp, name.c_str(), port_) == 0;
        ports_->mach_port_deallocate(self, port_);
        ports_->mach_port_deallocate(self, bp);
    }
    ~RawService() { destroy(); }
    RawService(const RawService&) = delete;
    RawService& operator=(const RawService&) = delete;

    bool registered() const { return registered_; }

    // Port 0 marks a service already destroyed, so the destructor after an explicit destroy() does
    // nothing.
    void destroy() {
        if (port_) {
            ports_->mach_port_mod_refs(ports_->mach_task_self(), port_,
                                       platform::MACH_PORT_RIGHT_RECEIVE, -1);
        }
        port_ = 0;
    }

    // Receives one request; its reply port (send-once right) or nothing.
    std::optional<platform::MachPortName> receive(uint32_t timeout = 5000) {
        buffer_.clear();
        if (ports_->mach_msg(buffer_.bytes, DisplayHelperMachWire::receiveOptions, 0,
                             DisplayHelperMachWire::receiveBufferSize, port_, timeout, 0) != 0) {
            return std::nullopt;
        }
        // Offset 8 is the remote port word, which in a received request names where to reply. The
        // frame itself is not checked here.
        return rawWord(buffer_.bytes, 8);
    }

    // MOVE_SEND_ONCE gives the right away with the message, so after a successful reply the caller
    // must not release() it.
    platform::MachMsgReturn reply(platform::MachPortName replyPort, const RawFrame& frame) {
        auto m = rawMessage(frame, replyPort, 0, platform::MACH_MSG_TYPE_MOVE_SEND_ONCE, 0);
        return ports_->mach_msg(m.data(), DisplayHelperMachWire::sendOptions,
                                static_cast<uint32_t>(m.size()), 0, 0, 1000, 0);
    }

    // For the right of a request that is left unanswered.
    void release(platform::MachPortName right) {
        ports_->mach_port_deallocate(ports_->mach_task_self(), right);
    }

  private:
    std::shared_ptr<platform::MachPorts> ports_;
    platform::MachPortName port_ = 0;
    bool registered_ = false;
    DisplayHelperMachWire::ReceiveBuffer buffer_;
};

}  // namespace testsupport
