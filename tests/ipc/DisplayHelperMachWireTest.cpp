// Message layout, the receive checks and the service lookup.

#include "ipc/DisplayHelperMachWire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/MachPorts.h"
#include "support/ForwardingMachPorts.h"
#include "support/IpcTestFixture.h"

namespace wire = DisplayHelperMachWire;

namespace {

// Copies the bytes instead of casting the pointer, because p + at need not be aligned for a
// uint32_t. The value is read in the machine's own byte order, as put() writes it.
uint32_t word(const uint8_t* p, size_t at) {
    uint32_t v;
    std::memcpy(&v, p + at, 4);
    return v;
}

void put(uint8_t* p, size_t at, uint32_t v) {
    std::memcpy(p + at, &v, 4);
}

// The size is the 32-byte prefix plus the payload, rounded up to a multiple of four: 32 + 13 = 45,
// which becomes 48.
TEST(DisplayHelperMachWireTest, ARequestOf13BytesIs48BytesWithZeroPadding) {
    auto m =
        wire::encodeMessage("{\"a\":\"bcdef\"}", 0x1103, 0x2203, 19, 21, wire::requestMessageID);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->size, 48u);
    const uint8_t* p = m->buffer.get();
    // The two dispositions share one word, the remote one in the low byte and the local one in the
    // next: 19 is 0x13 and 21 is 0x15, giving 0x1513.
    EXPECT_EQ(word(p, 0), 0x1513u);
    EXPECT_EQ(word(p, 4), 48u);
    EXPECT_EQ(word(p, 8), 0x1103u);
    EXPECT_EQ(word(p, 12), 0x2203u);
    EXPECT_EQ(word(p, 16), 0u);
    const uint8_t id[4] = {0x31, 0x44, 0x56, 0x51};
    // Compared as bytes, which fixes the order in memory and not just the number. The same four
    // bytes appear twice, as the message id at 20 and as the magic at 24; checkFrame refuses a
    // message where the two differ.
    EXPECT_EQ(std::memcmp(p + 20, id, 4), 0);
    EXPECT_EQ(std::memcmp(p + 24, id, 4), 0);
    // The length field holds the unpadded 13, which is how a receiver tells the payload from the
    // three padding bytes.
    EXPECT_EQ(word(p, 28), 13u);
    EXPECT_EQ(std::memcmp(p + 32, "{\"a\":\"bcdef\"}", 13), 0);
    // The OR is zero only if all three padding bytes are zero, so no stale memory goes out with
    // the message.
    EXPECT_EQ(p[45] | p[46] | p[47], 0);
}

TEST(DisplayHelperMachWireTest, AReplyCarriesTheSendOnceDispositionAndNoLocalPort) {
    auto m = wire::encodeMessage("{}", 0x1107, 0, 18, 0, wire::replyMessageID);
    ASSERT_TRUE(m);
    // Disposition 18 is 0x12, and the local disposition 0 leaves the second byte empty.
    EXPECT_EQ(word(m->buffer.get(), 0), 0x12u);
    EXPECT_EQ(word(m->buffer.get(), 12), 0u);
    const uint8_t id[4] = {0x32, 0x44, 0x56, 0x51};
    EXPECT_EQ(std::memcmp(m->buffer.get() + 20, id, 4), 0);
}

// The limit applies to the payload alone: 16384 bytes plus the 32-byte prefix make 16416, already
// a multiple of four. One byte more yields no message at all.
TEST(DisplayHelperMachWireTest, PayloadSizeLimits) {
    auto largest =
        wire::encodeMessage(std::string(16384, 'x'), 1, 2, 19, 21, wire::requestMessageID);
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->size, 16416u);
    EXPECT_FALSE(
        wire::encodeMessage(std::string(16385, 'x'), 1, 2, 19, 21, wire::requestMessageID));
    // Encoding accepts an empty payload and produces a bare prefix, but checkFrame refuses such a
    // message on arrival, as the FrameCheck table shows.
    auto empty = wire::encodeMessage("", 1, 2, 19, 21, wire::requestMessageID);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size, 32u);
}

// A received message as the transport leaves it: the frame, then the trailer at the
// aligned size.
struct Received {
    wire::ReceiveBuffer buffer;
    Received() { buffer.clear(); }
    uint8_t* p() { return buffer.bytes; }

    // Writes the fields without checking them, so a row can describe a frame that encodeMessage
    // would not build. The size has to be stored before trailer() is called, because trailer()
    // reads it back to find its place.
    void frame(uint32_t size, uint32_t bits, int32_t id, int32_t magic, uint32_t length) {
        put(p(), 0, bits);
        put(p(), 4, size);
        put(p(), 20, static_cast<uint32_t>(id));
        put(p(), 24, static_cast<uint32_t>(magic));
        put(p(), 28, length);
        // Stops at the message size even when the claimed length is larger: with size 48 and
        // length 17 only 16 bytes are written, and the frame lies about the seventeenth.
        for (uint32_t i = 0; i < length && 32 + i < size; ++i)
            p()[32 + i] = 'x';
        trailer(0, 52);
    }
    void trailer(uint32_t type, uint32_t size, uint32_t pid = 4242) {
        // Rounds the size up to a multiple of four, so a message of 45 bytes has its trailer at
        // 48.
        uint32_t at = (word(p(), 4) + 3) & ~3u;
        // A size that leaves no room for even the type and size words gets no trailer, which keeps
        // a row with a huge size from writing past the buffer.
        if (at + 8 > wire::receiveBufferSize)
            return;
        put(p(), at, type);
        put(p(), at + 4, size);
        // The pid sits 40 bytes into a 52-byte trailer and is stored only if the whole trailer
        // fits.
        if (at + 52 <= wire::receiveBufferSize)
            put(p(), at + 40, pid);
    }
};

TEST(DisplayHelperMachWireTest, FrameCheck) {
    constexpr int32_t req = wire::requestMessageID;
    constexpr int32_t rep = wire::replyMessageID;
    struct Case {
        const char* what;
        uint32_t size;
        uint32_t bits;
        int32_t id;
        int32_t magic;
        uint32_t length;
        int32_t expected;
        // Most refused rows break one rule at a time. A length of 17 in 48 bytes fails because 32
        // + 17 = 49; a length of 16385 in 16420 bytes does fit, 32 + 16385 = 16417, so only the
        // payload limit refuses it. The accepted size goes up to 16420, four bytes above the
        // largest message that is encoded.
        bool accepted;
    } cases[] = {
        {"13-byte payload in 48 bytes", 48, 0x1513, req, req, 13, req, true},
        {"unaligned size 45", 45, 0x1513, req, req, 13, req, true},
        {"largest message", 16416, 0x1513, req, req, 16384, req, true},
        {"16420 bytes", 16420, 0x1513, req, req, 16384, req, true},
        {"16424 bytes", 16424, 0x1513, req, req, 16384, req, false},
        {"empty payload", 32, 0x1513, req, req, 0, req, false},
        {"shorter than the prefix", 28, 0x1513, req, req, 0, req, false},
        {"magic mismatch", 48, 0x1513, req, rep, 13, req, false},
        {"complex bit", 48, 0x80001513, req, req, 13, req, false},
        {"reply id at the server", 48, 0x1513, rep, rep, 13, req, false},
        {"request id at the client", 48, 0x12, req, req, 13, rep, false},
        {"reply at the client", 48, 0x12, rep, rep, 13, rep, true},
        {"payload beyond the size", 48, 0x1513, req, req, 17, req, false},
        {"payload over the limit", 16420, 0x1513, req, req, 16385, req, false},
    };
    for (const Case& c : cases) {
        Received r;
        r.frame(c.size, c.bits, c.id, c.magic, c.length);
        // The trailer has to be good in every row, so that a refusal below can only come from the
        // frame check.
        ASSERT_TRUE(wire::checkTrailer(r.p())) << c.what;
        auto payload = wire::checkFrame(r.p(), c.expected);
        EXPECT_EQ(payload.has_value(), c.accepted) << c.what;
        if (payload) {
            EXPECT_EQ(payload->size(), c.length) << c.what;
            // The payload is a view into the receive buffer and not a copy, so it must not be used
            // once the buffer is gone or refilled.
            EXPECT_EQ(static_cast<const void*>(payload->data()), r.p() + 32) << c.what;
        }
    }
}

TEST(DisplayHelperMachWireTest, TrailerCheck) {
    struct Case {
        const char* what;
        uint32_t size;
        uint32_t type;
        uint32_t trailerSize;
        // The rows put the end of the buffer at 16532. A trailer behind 48 bytes may take 16484
        // and no more. A size of 16480 leaves exactly 52, while 16481 rounds up to 16484 and
        // leaves only 48.
        bool accepted;
    } cases[] = {
        {"well formed", 48, 0, 52, true},
        {"trailer behind an unaligned size", 45, 0, 52, true},
        {"larger trailer that fits", 48, 0, 16532 - 48, true},
        {"trailer larger than the rest", 48, 0, 16532 - 48 + 1, false},
        {"trailer too small", 48, 0, 51, false},
        {"other trailer format", 48, 1, 52, false},
        {"size below a header", 20, 0, 52, false},
        {"largest aligned size", 16480, 0, 52, true},
        {"no room for the trailer", 16481, 0, 52, false},
    };
    for (const Case& c : cases) {
        Received r;
        // Only the size field is set and the rest of the frame stays zero, so the trailer check
        // must not depend on the id, the magic or the payload length.
        put(r.p(), 4, c.size);
        r.trailer(c.type, c.trailerSize, 777);
        auto token = wire::checkTrailer(r.p());
        EXPECT_EQ(token.has_value(), c.accepted) << c.what;
        if (token) {
            EXPECT_EQ(platform::auditTokenPid(*token), 777) << c.what;
        }
    }
}

class LookUpServicePortTest : public testsupport::IpcTest {
  protected:
    // Returns with the task holding just the receive right: the send right made for the
    // registration and the bootstrap port right are both given back. The caller owns the receive
    // right and ends the service with destroy().
    platform::MachPortName registerService(const std::string& name) {
        auto self = ports_->mach_task_self();
        platform::MachPortName bp = 0, port = 0;
        ports_->task_get_special_port(self, platform::TASK_BOOTSTRAP_PORT, &bp);
        ports_->mach_port_allocate(self, platform::MACH_PORT_RIGHT_RECEIVE, &port);
        ports_->mach_port_insert_right(self, port, port, platform::MACH_MSG_TYPE_MAKE_SEND);
        EXPECT_EQ(ports_->bootstrap_register(bp, name.c_str(), port), 0);
        ports_->mach_port_deallocate(self, port);
        ports_->mach_port_deallocate(self, bp);
        return port;
    }
    // Dropping the receive right destroys the port, and send rights still held to it turn into
    // dead names.
    void destroy(platform::MachPortName port) {
        ports_->mach_port_mod_refs(ports_->mach_task_self(), port,
                                   platform::MACH_PORT_RIGHT_RECEIVE, -1);
    }
};

TEST_F(LookUpServicePortTest, FindsALiveServiceAndReleasesEverythingOtherwise) {
    const std::string name = uniqueName();
    EXPECT_FALSE(wire::lookUpServicePort(*ipc().ports, name));
    // The name holds a zero byte in the middle. Passed on through c_str() it would be cut to "a",
    // so a lookup could find a service other than the one asked for.
    EXPECT_FALSE(wire::lookUpServicePort(*ipc().ports, std::string("a\0b", 3)));
    // Counted after both failed lookups, so a bootstrap port right kept by either of them would
    // show.
    EXPECT_EQ(ports_->liveRightCount(), 0u);

    auto service = registerService(name);
    auto found = wire::lookUpServicePort(*ipc().ports, name);
    ASSERT_TRUE(found);
    EXPECT_EQ(ports_->liveRightCount(), 2u) << "the service and the one send right";
    ports_->mach_port_deallocate(ports_->mach_task_self(), *found);
    destroy(service);
}

TEST_F(LookUpServicePortTest, ADeadNameFromTheLookupIsReleased) {
    const std::string name = uniqueName();
    auto service = registerService(name);
    auto forwarding = forwardPorts();
    // The service dies right after the bootstrap server answered.
    forwarding->inject = [&](const std::string& op) -> std::optional<int32_t> {
        // The lookup asks for the port's type after the bootstrap server has answered. Destroying
        // the service at that moment makes the right it just received a dead name; returning
        // nothing then lets the call go on and report that.
        if (op == "mach_port_type")
            destroy(service);
        return std::nullopt;
    };
    EXPECT_FALSE(wire::lookUpServicePort(*ipc().ports, name));
    // One release is for the bootstrap port and one for the dead name. The releases in
    // registerService came before forwarding began and are not counted, and destroy() uses another
    // call.
    EXPECT_EQ(forwarding->count("mach_port_deallocate"), 2);
}

TEST_F(LookUpServicePortTest, NoBootstrapPortMeansNoService) {
    const std::string name = uniqueName();
    // The service does exist, so the empty result below can only come from the missing bootstrap
    // port.
    auto service = registerService(name);
    auto forwarding = forwardPorts();
    forwarding->inject = [](const std::string& op) -> std::optional<int32_t> {
        if (op == "task_get_special_port")
            return platform::KERN_FAILURE;
        return std::nullopt;
    };
    EXPECT_FALSE(wire::lookUpServicePort(*ipc().ports, name));
    forwarding->inject = nullptr;
    destroy(service);
}

}  // namespace
