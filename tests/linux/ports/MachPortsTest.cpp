// The Unix-socket ports: right bookkeeping, the bootstrap name space, message delivery
// with its trailer, time-outs and what a dead peer looks like.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/MachPorts.h"
#include "platform/linux/ports/BootstrapDirectory.h"
#include "platform/linux/ports/LinuxMachPorts.h"
#include "platform/linux/ports/PortToken.h"
#include "support/IpcTestFixture.h"

using namespace platform;
using testsupport::ScratchDir;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kLimit = 16532;

uint32_t word(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

std::vector<uint8_t> message(uint32_t remote, uint32_t local, uint32_t remoteBits,
                             uint32_t localBits, int32_t id, size_t bodyBytes = 8) {
    std::vector<uint8_t> m(24 + bodyBytes, 0);
    uint32_t header[6] = {MACH_MSGH_BITS(remoteBits, localBits),
                          static_cast<uint32_t>(m.size()),
                          remote,
                          local,
                          0,
                          static_cast<uint32_t>(id)};
    std::memcpy(m.data(), header, sizeof header);
    for (size_t i = 24; i < m.size(); ++i)
        m[i] = static_cast<uint8_t>(i);
    return m;
}

uint32_t startTimeOfSelf() {
    std::ifstream in("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22; ++i)
        rest >> field;
    return static_cast<uint32_t>(std::stoull(field));
}

class MachPortsTest : public testsupport::IpcTest {
  protected:
    MachPortName self() { return ports_->mach_task_self(); }

    MachPortName bootstrap() {
        MachPortName bp = 0;
        EXPECT_EQ(ports_->task_get_special_port(self(), TASK_BOOTSTRAP_PORT, &bp), KERN_SUCCESS);
        return bp;
    }

    // A receive right registered under `name`; 0 when registration failed.
    MachPortName registerService(const std::string& name, KernReturn* result = nullptr) {
        MachPortName bp = bootstrap(), port = 0;
        EXPECT_EQ(ports_->mach_port_allocate(self(), MACH_PORT_RIGHT_RECEIVE, &port), 0);
        EXPECT_EQ(ports_->mach_port_insert_right(self(), port, port, MACH_MSG_TYPE_MAKE_SEND), 0);
        KernReturn kr = ports_->bootstrap_register(bp, name.c_str(), port);
        if (result)
            *result = kr;
        ports_->mach_port_deallocate(self(), port);
        ports_->mach_port_deallocate(self(), bp);
        if (kr != KERN_SUCCESS) {
            ports_->mach_port_mod_refs(self(), port, MACH_PORT_RIGHT_RECEIVE, -1);
            return 0;
        }
        return port;
    }

    std::optional<MachPortName> lookUp(const std::string& name, KernReturn* result = nullptr) {
        MachPortName bp = bootstrap(), port = 0;
        KernReturn kr = ports_->bootstrap_look_up(bp, name.c_str(), &port);
        ports_->mach_port_deallocate(self(), bp);
        if (result)
            *result = kr;
        if (kr != KERN_SUCCESS)
            return std::nullopt;
        return port;
    }

    MachPortName allocate() {
        MachPortName port = 0;
        EXPECT_EQ(ports_->mach_port_allocate(self(), MACH_PORT_RIGHT_RECEIVE, &port), 0);
        return port;
    }

    void destroy(MachPortName port) {
        EXPECT_EQ(ports_->mach_port_mod_refs(self(), port, MACH_PORT_RIGHT_RECEIVE, -1), 0);
    }

    MachMsgReturn send(std::vector<uint8_t> m, uint32_t timeout = 500) {
        return ports_->mach_msg(m.data(), MACH_SEND_MSG | MACH_SEND_TIMEOUT,
                                static_cast<uint32_t>(m.size()), 0, 0, timeout, 0);
    }

    MachMsgReturn receive(MachPortName port, std::vector<uint8_t>& buffer, uint32_t timeout = 0,
                          uint32_t limit = kLimit) {
        buffer.assign(kLimit, 0);
        return ports_->mach_msg(
            buffer.data(),
            MACH_RCV_MSG | MACH_RCV_TIMEOUT | MACH_RCV_TRAILER_ELEMENTS(MACH_RCV_TRAILER_AUDIT), 0,
            limit, port, timeout, 0);
    }

    MachPortType type(MachPortName name) {
        MachPortType t = 0;
        EXPECT_EQ(ports_->mach_port_type(self(), name, &t), KERN_SUCCESS);
        return t;
    }

    std::string socketPath(const std::string& name) { return dir_.path() + "/" + name + ".sock"; }
};

TEST_F(MachPortsTest, RightsCarryUserReferencesAndDieWithTheirPort) {
    MachPortName port = allocate();
    EXPECT_EQ(type(port), MACH_PORT_TYPE_RECEIVE);
    EXPECT_EQ(ports_->mach_port_insert_right(self(), port, port, MACH_MSG_TYPE_MAKE_SEND), 0);
    EXPECT_EQ(ports_->mach_port_mod_refs(self(), port, MACH_PORT_RIGHT_SEND, 1), 0);
    EXPECT_EQ(type(port), MACH_PORT_TYPE_RECEIVE | MACH_PORT_TYPE_SEND);
    EXPECT_EQ(ports_->mach_port_deallocate(self(), port), 0);
    EXPECT_EQ(type(port), MACH_PORT_TYPE_RECEIVE | MACH_PORT_TYPE_SEND);
    // Destroying the receive right turns the remaining send right into a dead name.
    destroy(port);
    EXPECT_EQ(type(port), MACH_PORT_TYPE_DEAD_NAME);
    EXPECT_EQ(ports_->liveRightCount(), 1u);
    EXPECT_EQ(ports_->mach_port_deallocate(self(), port), 0);
    MachPortType t;
    EXPECT_EQ(ports_->mach_port_type(self(), port, &t), KERN_INVALID_NAME);
}

TEST_F(MachPortsTest, MisusedRightsAreRefused) {
    MachPortName port = allocate(), out = 0;
    EXPECT_EQ(ports_->mach_port_allocate(self(), MACH_PORT_RIGHT_SEND, &out), KERN_INVALID_VALUE);
    EXPECT_EQ(ports_->mach_port_allocate(self() + 1, MACH_PORT_RIGHT_RECEIVE, &out),
              KERN_INVALID_TASK);
    EXPECT_EQ(ports_->mach_port_deallocate(self(), port), KERN_INVALID_RIGHT);
    EXPECT_EQ(ports_->mach_port_mod_refs(self(), port, MACH_PORT_RIGHT_RECEIVE, 1),
              KERN_INVALID_VALUE);
    EXPECT_EQ(ports_->mach_port_mod_refs(self(), port, MACH_PORT_RIGHT_SEND, -1),
              KERN_INVALID_RIGHT);
    EXPECT_EQ(ports_->mach_port_insert_right(self(), port, port, MACH_MSG_TYPE_COPY_SEND),
              KERN_INVALID_VALUE);
    EXPECT_EQ(ports_->mach_port_deallocate(self(), 0x7777), KERN_INVALID_NAME);
    EXPECT_EQ(ports_->receiveEventDescriptor(0x7777), -1);
    destroy(port);
}

TEST(BootstrapDirectoryTest, OnlyAPrivateDirectoryOfThisUserIsUsed) {
    ScratchDir scratch;
    const std::string base = scratch.path();
    for (const std::string& given : {base, base + "/"}) {
        auto found = bootstrapDirectory(given);
        ASSERT_TRUE(found) << found.error().describe();
        EXPECT_EQ(found.value(), base);
    }
    struct Case {
        const char* what;
        std::string path;
    };
    ::mkdir((base + "/group").c_str(), 0750);
    ::chmod((base + "/group").c_str(), 0750);
    ::mkdir((base + "/others").c_str(), 0701);
    ::chmod((base + "/others").c_str(), 0701);
    ::mkdir((base + "/real").c_str(), 0700);
    ::symlink((base + "/real").c_str(), (base + "/link").c_str());
    std::ofstream(base + "/file") << "x";
    ::chmod((base + "/file").c_str(), 0600);
    for (const Case& c :
         {Case{"open to the group", base + "/group"}, Case{"open to others", base + "/others"},
          Case{"a symbolic link", base + "/link"}, Case{"a plain file", base + "/file"},
          Case{"missing", base + "/missing"}, Case{"owned by root", "/"}}) {
        auto found = bootstrapDirectory(c.path);
        EXPECT_FALSE(found) << c.what;
        if (!found) {
            EXPECT_NE(found.error().describe().find(c.path), std::string::npos) << c.what;
        }
    }
}

TEST_F(MachPortsTest, AnUnsafeNamespaceDirectoryYieldsNoBootstrapPort) {
    ::chmod(dir_.path().c_str(), 0755);
    MachPortName bp = 0;
    EXPECT_EQ(ports_->task_get_special_port(self(), TASK_BOOTSTRAP_PORT, &bp), KERN_FAILURE);
    ::chmod(dir_.path().c_str(), 0700);
}

TEST(LinuxMachPortsPathTest, ServiceNamesNeverLeaveTheDirectory) {
    EXPECT_EQ(LinuxMachPorts::socketPathFor("/d", "a.b"), "/d/a.b.sock");
    for (const char* bad : {"", "a/b", "../x", ".hidden", "/abs"}) {
        EXPECT_FALSE(LinuxMachPorts::socketPathFor("/d", bad)) << bad;
    }
    EXPECT_FALSE(LinuxMachPorts::socketPathFor("/d", std::string(120, 'n')));
}

TEST_F(MachPortsTest, ANameIsBoundOnlyOnceAndFreedWithItsReceiveRight) {
    const std::string name = uniqueName();
    KernReturn kr = 0;
    EXPECT_FALSE(lookUp(name, &kr));
    EXPECT_EQ(kr, BOOTSTRAP_UNKNOWN_SERVICE);

    MachPortName first = registerService(name);
    ASSERT_NE(first, 0u);
    EXPECT_EQ(registerService(name, &kr), 0u);
    EXPECT_EQ(kr, BOOTSTRAP_SERVICE_ACTIVE);

    // The first registration still answers.
    auto port = lookUp(name);
    ASSERT_TRUE(port);
    EXPECT_EQ(type(*port), MACH_PORT_TYPE_SEND);
    EXPECT_EQ(send(message(*port, 0, MACH_MSG_TYPE_COPY_SEND, 0, 7)), MACH_MSG_SUCCESS);
    std::vector<uint8_t> buffer;
    EXPECT_EQ(receive(first, buffer, 1000), MACH_MSG_SUCCESS);

    destroy(first);
    // The send right looked up before now names a dead port.
    EXPECT_EQ(type(*port), MACH_PORT_TYPE_DEAD_NAME);
    EXPECT_EQ(send(message(*port, 0, MACH_MSG_TYPE_COPY_SEND, 0, 7)), MACH_SEND_INVALID_DEST);
    ports_->mach_port_deallocate(self(), *port);
    EXPECT_FALSE(lookUp(name, &kr));
    EXPECT_EQ(kr, BOOTSTRAP_UNKNOWN_SERVICE);
    EXPECT_FALSE(std::filesystem::exists(socketPath(name)));

    MachPortName again = registerService(name);
    EXPECT_NE(again, 0u);
    destroy(again);
}

TEST_F(MachPortsTest, RegistrationNeedsAReceiveAndASendRight) {
    MachPortName bp = bootstrap(), port = allocate();
    EXPECT_EQ(ports_->bootstrap_register(bp, uniqueName().c_str(), port), KERN_INVALID_RIGHT);
    EXPECT_EQ(ports_->mach_port_insert_right(self(), port, port, MACH_MSG_TYPE_MAKE_SEND), 0);
    EXPECT_EQ(ports_->bootstrap_register(bp, "../escape", port), BOOTSTRAP_NOT_PRIVILEGED);
    EXPECT_EQ(ports_->bootstrap_register(port, uniqueName().c_str(), port), MACH_SEND_INVALID_DEST);
    ports_->mach_port_deallocate(self(), port);
    ports_->mach_port_deallocate(self(), bp);
    destroy(port);
}

TEST_F(MachPortsTest, AStaleSocketFileIsReplaced) {
    const std::string name = uniqueName();
    // What a killed server leaves behind: a socket file nobody listens on.
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socketPath(name).c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    EXPECT_FALSE(lookUp(name));

    MachPortName port = registerService(name);
    ASSERT_NE(port, 0u);
    auto found = lookUp(name);
    ASSERT_TRUE(found);
    ports_->mach_port_deallocate(self(), *found);
    destroy(port);
}

TEST_F(MachPortsTest, ARequestAndItsReplyCarryRewrittenHeadersAndAuditTrailers) {
    const std::string name = uniqueName();
    MachPortName service = registerService(name);
    auto remote = lookUp(name);
    ASSERT_TRUE(remote);
    MachPortName reply = allocate();

    // 13 body bytes: an odd size, so the trailer sits at the next multiple of 4.
    auto request = message(*remote, reply, MACH_MSG_TYPE_COPY_SEND, MACH_MSG_TYPE_MAKE_SEND_ONCE,
                           0x51564431, 16);
    ASSERT_EQ(send(request), MACH_MSG_SUCCESS);

    std::vector<uint8_t> got;
    ASSERT_EQ(receive(service, got, 1000), MACH_MSG_SUCCESS);
    EXPECT_EQ(word(got, 0), MACH_MSGH_BITS(MACH_MSG_TYPE_PORT_SEND_ONCE, MACH_MSG_TYPE_PORT_SEND));
    EXPECT_EQ(word(got, 4), 40u);
    MachPortName sendOnce = word(got, 8);
    EXPECT_EQ(type(sendOnce), MACH_PORT_TYPE_SEND_ONCE);
    EXPECT_EQ(word(got, 12), service);
    EXPECT_EQ(word(got, 20), 0x51564431u);
    EXPECT_EQ(std::memcmp(got.data() + 24, request.data() + 24, 16), 0);
    EXPECT_EQ(word(got, 40), MACH_MSG_TRAILER_FORMAT_0);
    EXPECT_EQ(word(got, 44), 52u);
    EXPECT_EQ(word(got, 40 + 20 + 5 * 4), static_cast<uint32_t>(::getpid()));
    EXPECT_EQ(word(got, 40 + 20 + 1 * 4), ::geteuid());
    EXPECT_EQ(word(got, 40 + 20 + 2 * 4), ::getegid());
    EXPECT_EQ(word(got, 40 + 20 + 7 * 4), startTimeOfSelf());

    ASSERT_EQ(send(message(sendOnce, 0, MACH_MSG_TYPE_MOVE_SEND_ONCE, 0, 0x51564432)),
              MACH_MSG_SUCCESS);
    MachPortType t;
    EXPECT_EQ(ports_->mach_port_type(self(), sendOnce, &t), KERN_INVALID_NAME) << "used once";

    ASSERT_EQ(receive(reply, got, 1000), MACH_MSG_SUCCESS);
    EXPECT_EQ(word(got, 0), MACH_MSGH_BITS(0, MACH_MSG_TYPE_PORT_SEND_ONCE));
    EXPECT_EQ(word(got, 8), 0u);
    EXPECT_EQ(word(got, 12), reply);
    EXPECT_EQ(word(got, 20), 0x51564432u);
    EXPECT_EQ(word(got, 32 + 20 + 5 * 4), static_cast<uint32_t>(::getpid()));
    // Used once: nothing more comes on the reply port.
    EXPECT_EQ(receive(reply, got, 0), MACH_RCV_TIMED_OUT);

    destroy(reply);
    ports_->mach_port_deallocate(self(), *remote);
    destroy(service);
}

TEST_F(MachPortsTest, ReceivingTimesOutOrPolls) {
    MachPortName port = allocate();
    std::vector<uint8_t> buffer;
    EXPECT_EQ(receive(port, buffer, 0), MACH_RCV_TIMED_OUT);
    EXPECT_EQ(receive(port, buffer, 30), MACH_RCV_TIMED_OUT);
    EXPECT_EQ(receive(0x7777, buffer, 0), MACH_RCV_INVALID_NAME);
    destroy(port);
}

TEST_F(MachPortsTest, SendsThatCannotBeMadeAreRefused) {
    const std::string name = uniqueName();
    MachPortName service = registerService(name);
    auto remote = lookUp(name);
    ASSERT_TRUE(remote);
    MachPortName reply = allocate();
    EXPECT_EQ(send(message(0x7777, 0, MACH_MSG_TYPE_COPY_SEND, 0, 1)), MACH_SEND_INVALID_DEST);
    EXPECT_EQ(send(message(*remote, 0, MACH_MSG_TYPE_MAKE_SEND, 0, 1)), MACH_SEND_INVALID_HEADER);
    EXPECT_EQ(
        send(message(*remote, 0x7777, MACH_MSG_TYPE_COPY_SEND, MACH_MSG_TYPE_MAKE_SEND_ONCE, 1)),
        MACH_SEND_INVALID_REPLY);
    EXPECT_EQ(send(message(reply, 0, MACH_MSG_TYPE_MOVE_SEND_ONCE, 0, 1)), MACH_SEND_INVALID_DEST);
    auto odd = message(*remote, 0, MACH_MSG_TYPE_COPY_SEND, 0, 1);
    EXPECT_EQ(ports_->mach_msg(odd.data(), MACH_SEND_MSG, 30, 0, 0, 0, 0), MACH_SEND_MSG_TOO_SMALL);
    destroy(reply);
    ports_->mach_port_deallocate(self(), *remote);
    destroy(service);
}

TEST_F(MachPortsTest, ATooLargeMessageIsDiscardedAndItsReplyRightDies) {
    const std::string name = uniqueName();
    MachPortName service = registerService(name);
    auto remote = lookUp(name);
    MachPortName reply = allocate();
    ASSERT_EQ(send(message(*remote, reply, MACH_MSG_TYPE_COPY_SEND, MACH_MSG_TYPE_MAKE_SEND_ONCE, 5,
                           200)),
              MACH_MSG_SUCCESS);
    std::vector<uint8_t> got;
    // 224 bytes of message and 52 of trailer do not fit in 250.
    EXPECT_EQ(receive(service, got, 1000, 250), MACH_RCV_TOO_LARGE);
    EXPECT_EQ(receive(service, got, 0), MACH_RCV_TIMED_OUT) << "discarded";
    // The client learns at once that no reply will come.
    ASSERT_EQ(receive(reply, got, 1000), MACH_MSG_SUCCESS);
    EXPECT_EQ(static_cast<int32_t>(word(got, 20)), MACH_NOTIFY_SEND_ONCE);
    EXPECT_EQ(word(got, 4), 24u);
    destroy(reply);
    ports_->mach_port_deallocate(self(), *remote);
    destroy(service);
}

TEST_F(MachPortsTest, AnUnusedSendOnceRightNotifiesAndAVanishedServerEndsTheWait) {
    const std::string name = uniqueName();
    // A second table stands for the server process.
    auto server = std::make_shared<LinuxMachPorts>(portOptions());
    MachPortName bp = 0, service = 0;
    server->task_get_special_port(server->mach_task_self(), TASK_BOOTSTRAP_PORT, &bp);
    server->mach_port_allocate(server->mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &service);
    server->mach_port_insert_right(server->mach_task_self(), service, service,
                                   MACH_MSG_TYPE_MAKE_SEND);
    ASSERT_EQ(server->bootstrap_register(bp, name.c_str(), service), 0);

    auto remote = lookUp(name);
    MachPortName reply = allocate();
    std::vector<uint8_t> got(kLimit);
    auto receiveAtServer = [&] {
        got.assign(kLimit, 0);
        return server->mach_msg(got.data(), MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, kLimit, service,
                                1000, 0);
    };
    ASSERT_EQ(
        send(message(*remote, reply, MACH_MSG_TYPE_COPY_SEND, MACH_MSG_TYPE_MAKE_SEND_ONCE, 1)), 0);
    ASSERT_EQ(receiveAtServer(), 0);
    EXPECT_EQ(server->mach_port_deallocate(server->mach_task_self(), word(got, 8)), 0);
    ASSERT_EQ(receive(reply, got, 1000), MACH_MSG_SUCCESS);
    EXPECT_EQ(static_cast<int32_t>(word(got, 20)), MACH_NOTIFY_SEND_ONCE);

    // Same connection, second request; then the server's whole table goes away.
    ASSERT_EQ(
        send(message(*remote, reply, MACH_MSG_TYPE_COPY_SEND, MACH_MSG_TYPE_MAKE_SEND_ONCE, 2)), 0);
    ASSERT_EQ(receiveAtServer(), 0);
    server.reset();
    // Port died, not timed out: the end of the connection is seen as it happens.
    EXPECT_EQ(receive(reply, got, 30000), MACH_RCV_PORT_DIED);
    destroy(reply);
    ports_->mach_port_deallocate(self(), *remote);
}

TEST_F(MachPortsTest, TheEventDescriptorIsReadableWhileMessagesWait) {
    const std::string name = uniqueName();
    MachPortName service = registerService(name);
    int fd = ports_->receiveEventDescriptor(service);
    ASSERT_GE(fd, 0);
    auto readable = [&](int timeout) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, timeout) == 1;
    };
    EXPECT_FALSE(readable(0));
    auto remote = lookUp(name);
    ASSERT_EQ(send(message(*remote, 0, MACH_MSG_TYPE_COPY_SEND, 0, 1)), 0);
    ASSERT_EQ(send(message(*remote, 0, MACH_MSG_TYPE_COPY_SEND, 0, 2)), 0);
    EXPECT_TRUE(readable(1000));
    std::vector<uint8_t> got;
    EXPECT_EQ(receive(service, got, 0), MACH_MSG_SUCCESS);
    EXPECT_TRUE(readable(0));
    EXPECT_EQ(receive(service, got, 0), MACH_MSG_SUCCESS);
    EXPECT_EQ(receive(service, got, 0), MACH_RCV_TIMED_OUT);
    EXPECT_FALSE(readable(0));
    ports_->mach_port_deallocate(self(), *remote);
    destroy(service);
}

TEST_F(MachPortsTest, SendingTimesOutWhenTheServiceStopsReading) {
    const std::string name = uniqueName();
    MachPortName service = registerService(name);
    auto remote = lookUp(name);
    MachMsgReturn result = MACH_MSG_SUCCESS;
    int sent = 0;
    for (; sent < 1000 && result == MACH_MSG_SUCCESS; ++sent) {
        result = send(message(*remote, 0, MACH_MSG_TYPE_COPY_SEND, 0, 1, 16000), 20);
    }
    EXPECT_EQ(result, MACH_SEND_TIMED_OUT) << "after " << sent << " messages";
    ports_->mach_port_deallocate(self(), *remote);
    destroy(service);
}

class BusyServiceTest : public MachPortsTest {
  protected:
    LinuxMachPorts::Options portOptions() override {
        auto options = MachPortsTest::portOptions();
        options.listenBacklog = 0;
        return options;
    }
};

TEST_F(BusyServiceTest, AFullBacklogMakesTheSendTimeOutInsteadOfBlocking) {
    const std::string name = uniqueName();
    MachPortName service = registerService(name);
    // The service accepts nothing for now; lookups beyond its backlog stay unconnected.
    std::vector<MachPortName> rights;
    MachMsgReturn result = MACH_MSG_SUCCESS;
    for (int i = 0; i < 16 && result == MACH_MSG_SUCCESS; ++i) {
        auto right = lookUp(name);
        ASSERT_TRUE(right);
        EXPECT_EQ(type(*right), MACH_PORT_TYPE_SEND);
        rights.push_back(*right);
        result = send(message(*right, 0, MACH_MSG_TYPE_COPY_SEND, 0, i), 50);
    }
    // The send gave up at its own timeout: it did not block until the service accepted.
    ASSERT_EQ(result, MACH_SEND_TIMED_OUT);
    // Once the service takes its connections, the waiting right connects and sends.
    std::vector<uint8_t> got;
    while (receive(service, got, 0) == MACH_MSG_SUCCESS) {
    }
    EXPECT_EQ(send(message(rights.back(), 0, MACH_MSG_TYPE_COPY_SEND, 0, 99), 2000),
              MACH_MSG_SUCCESS);
    for (auto r : rights)
        ports_->mach_port_deallocate(self(), r);
    destroy(service);
}

class SilentPeerTest : public MachPortsTest {
  protected:
    LinuxMachPorts::Options portOptions() override {
        auto options = MachPortsTest::portOptions();
        options.idleConnectionTimeout = std::chrono::milliseconds(100);
        options.maxSilentConnections = 2;
        options.silentGrace = std::chrono::milliseconds(0);
        return options;
    }
};

TEST_F(SilentPeerTest, ASilentPeerNeitherBlocksOthersNorStaysForever) {
    const std::string name = uniqueName();
    MachPortName service = registerService(name);
    auto silent = lookUp(name);
    auto first = lookUp(name);
    auto second = lookUp(name);
    ASSERT_TRUE(silent && first && second);
    ASSERT_EQ(send(message(*second, 0, MACH_MSG_TYPE_COPY_SEND, 0, 22)), 0);
    ASSERT_EQ(send(message(*first, 0, MACH_MSG_TYPE_COPY_SEND, 0, 11)), 0);

    // Sent before the service took their connections: served in the order the connections
    // arrived (what the kernel's backlog tells); the silent one is skipped.
    std::vector<uint8_t> got;
    ASSERT_EQ(receive(service, got, 0), MACH_MSG_SUCCESS);
    EXPECT_EQ(word(got, 20), 11u);
    ASSERT_EQ(receive(service, got, 0), MACH_MSG_SUCCESS);
    EXPECT_EQ(word(got, 20), 22u);
    EXPECT_EQ(receive(service, got, 0), MACH_RCV_TIMED_OUT);

    // The event descriptor wakes a receiver when the idle time is up; the poll then drops
    // the quiet connections.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int wakeups = 0;
    while ((type(*silent) != MACH_PORT_TYPE_DEAD_NAME || type(*first) != MACH_PORT_TYPE_DEAD_NAME ||
            type(*second) != MACH_PORT_TYPE_DEAD_NAME) &&
           std::chrono::steady_clock::now() < deadline) {
        pollfd p{ports_->receiveEventDescriptor(service), POLLIN, 0};
        if (::poll(&p, 1, 1000) == 1)
            ++wakeups;
        EXPECT_EQ(receive(service, got, 0), MACH_RCV_TIMED_OUT);
    }
    EXPECT_GE(wakeups, 1);
    EXPECT_EQ(type(*silent), MACH_PORT_TYPE_DEAD_NAME);
    EXPECT_EQ(type(*first), MACH_PORT_TYPE_DEAD_NAME);
    EXPECT_EQ(type(*second), MACH_PORT_TYPE_DEAD_NAME);
    for (auto n : {*silent, *first, *second})
        ports_->mach_port_deallocate(self(), n);
    destroy(service);
}

// As from one port queue: messages are taken in the order they were sent, across
// connections, whichever connection came first and whether or not a message carries a
// reply right; the sender of each is the one whose credentials come with it.
TEST_F(MachPortsTest, MessagesAreTakenInTheOrderSentAcrossConnections) {
    const std::string name = uniqueName();
    MachPortName service = registerService(name);
    auto x = lookUp(name);
    auto y = lookUp(name);
    ASSERT_TRUE(x && y);
    std::vector<uint8_t> got;
    EXPECT_EQ(receive(service, got, 0), MACH_RCV_TIMED_OUT);  // both connections taken in
    MachPortName reply = allocate();
    struct Step {
        MachPortName from;
        bool replyRight;
        int32_t id;
    };
    const Step steps[] = {{*y, false, 1}, {*x, true, 2}, {*y, false, 3}, {*y, false, 4},
                          {*x, false, 5}};
    for (const Step& step : steps) {
        ASSERT_EQ(send(step.replyRight ? message(step.from, reply, MACH_MSG_TYPE_COPY_SEND,
                                                 MACH_MSG_TYPE_MAKE_SEND_ONCE, step.id)
                                       : message(step.from, 0, MACH_MSG_TYPE_COPY_SEND, 0, step.id)),
                  0);
    }
    for (const Step& step : steps) {
        ASSERT_EQ(receive(service, got, 0), MACH_MSG_SUCCESS) << step.id;
        EXPECT_EQ(static_cast<int32_t>(word(got, 20)), step.id);
        const uint32_t at = (word(got, 4) + 3) & ~3u;
        EXPECT_EQ(word(got, at + 20 + 4 * kAuditTokenPidWord), static_cast<uint32_t>(::getpid()));
        if (step.replyRight) {
            EXPECT_EQ(ports_->mach_port_deallocate(self(), word(got, 8)), 0);
        }
    }
    EXPECT_EQ(receive(service, got, 0), MACH_RCV_TIMED_OUT);
    ASSERT_EQ(receive(reply, got, 1000), MACH_MSG_SUCCESS);  // the unused right's notice
    destroy(reply);
    ports_->mach_port_deallocate(self(), *x);
    ports_->mach_port_deallocate(self(), *y);
    destroy(service);
}

// A one-shot client lets go of its send right once the request is out: its service then
// ends the connection as soon as it has answered, without waiting for the client to close,
// and the reply still arrives. A client that keeps its right keeps the connection.
TEST_F(MachPortsTest, AServiceEndsAConnectionWhoseClientKeepsOnlyItsReplyPort) {
    const std::string name = uniqueName();
    MachPortName service = registerService(name);
    for (const bool keepsSendRight : {false, true}) {
        SCOPED_TRACE(keepsSendRight ? "send right kept" : "send right released");
        auto remote = lookUp(name);
        ASSERT_TRUE(remote);
        MachPortName reply = allocate();
        ASSERT_EQ(send(message(*remote, reply, MACH_MSG_TYPE_COPY_SEND,
                               MACH_MSG_TYPE_MAKE_SEND_ONCE, 7)),
                  MACH_MSG_SUCCESS);
        if (!keepsSendRight) {
            EXPECT_EQ(ports_->mach_port_deallocate(self(), *remote), KERN_SUCCESS);
        }
        std::vector<uint8_t> got;
        ASSERT_EQ(receive(service, got, 1000), MACH_MSG_SUCCESS);
        ASSERT_EQ(send(message(word(got, 8), 0, MACH_MSG_TYPE_MOVE_SEND_ONCE, 0, 8)),
                  MACH_MSG_SUCCESS);
        // The service's next look finds the end.
        EXPECT_EQ(receive(service, got, 0), MACH_RCV_TIMED_OUT);
        EXPECT_EQ(ports_->serviceConnectionCount(), keepsSendRight ? 1u : 0u);

        ASSERT_EQ(receive(reply, got, 1000), MACH_MSG_SUCCESS);
        EXPECT_EQ(word(got, 20), 8u);
        destroy(reply);
        if (keepsSendRight) {
            EXPECT_EQ(ports_->mach_port_deallocate(self(), *remote), KERN_SUCCESS);
        }
        EXPECT_EQ(receive(service, got, 0), MACH_RCV_TIMED_OUT);
        EXPECT_EQ(ports_->serviceConnectionCount(), 0u);
    }
    destroy(service);
}

class ConnectionLimitTest : public MachPortsTest {
  protected:
    LinuxMachPorts::Options portOptions() override {
        auto options = MachPortsTest::portOptions();
        options.maxSilentConnections = 2;
        options.silentGrace = std::chrono::milliseconds(0);
        return options;
    }
};

// Over the limit of silent connections the oldest silent one goes, but never one with a
// message waiting, and connections that have sent (or finished) do not count.
TEST_F(ConnectionLimitTest, ConnectionsWithAMessageWaitingOrThatHaveSentAreKept) {
    const std::string name = uniqueName();
    MachPortName service = registerService(name);
    std::vector<uint8_t> got;
    // Three that have sent and were served: they no longer count.
    std::vector<MachPortName> served;
    for (int i = 0; i < 3; ++i) {
        auto right = lookUp(name);
        ASSERT_TRUE(right);
        ASSERT_EQ(send(message(*right, 0, MACH_MSG_TYPE_COPY_SEND, 0, 10 + i)), 0);
        ASSERT_EQ(receive(service, got, 0), MACH_MSG_SUCCESS);
        served.push_back(*right);
    }
    // One with a message waiting, then more silent ones than the limit.
    auto waiting = lookUp(name);
    ASSERT_TRUE(waiting);
    ASSERT_EQ(send(message(*waiting, 0, MACH_MSG_TYPE_COPY_SEND, 0, 20)), 0);
    std::vector<MachPortName> silent;
    for (int i = 0; i < 4; ++i) {
        auto right = lookUp(name);
        ASSERT_TRUE(right);
        silent.push_back(*right);
    }
    ASSERT_EQ(receive(service, got, 0), MACH_MSG_SUCCESS);
    EXPECT_EQ(word(got, 20), 20u) << "the connection with a message waiting was kept";
    for (MachPortName right : served)
        EXPECT_EQ(type(right), MACH_PORT_TYPE_SEND) << "a connection that has sent is kept";
    EXPECT_EQ(type(silent[0]), MACH_PORT_TYPE_DEAD_NAME) << "the oldest silent one went";
    EXPECT_EQ(type(silent[3]), MACH_PORT_TYPE_SEND);
    for (MachPortName right : served)
        ports_->mach_port_deallocate(self(), right);
    ports_->mach_port_deallocate(self(), *waiting);
    for (MachPortName right : silent)
        ports_->mach_port_deallocate(self(), right);
    destroy(service);
}

// A raw connection to the socket at `path`, -1 when the backlog refused it.
int rawConnect(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A request with message id `id` written straight to a raw connection.
bool sendRawRequest(int fd, int32_t id) {
    auto m = message(1, 0, MACH_MSG_TYPE_COPY_SEND, 0, id);
    return ::send(fd, m.data(), m.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(m.size());
}

// Word `which` of the audit token in a received message's trailer.
uint32_t auditWord(const std::vector<uint8_t>& got, int which) {
    const uint32_t at = (word(got, 4) + 3) & ~3u;
    return word(got, at + 20 + 4 * static_cast<uint32_t>(which));
}

// A request with message id `id` and the envelope of `token`.
bool sendRequestWith(int fd, int32_t id, const PortToken& token) {
    auto m = message(1, 0, MACH_MSG_TYPE_COPY_SEND, 0, id);
    const auto envelope = envelopeFor(token);
    m.insert(m.end(), envelope.begin(), envelope.end());
    return ::send(fd, m.data(), m.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(m.size());
}

// The token a service hands over on `fd`, waited for (bounded).
std::optional<PortToken> noticeOn(int fd) {
    pollfd p{fd, POLLIN, 0};
    uint8_t bytes[64];
    if (::poll(&p, 1, 5000) != 1)
        return std::nullopt;
    const ssize_t n = ::recv(fd, bytes, sizeof bytes, 0);
    return n > 0 ? noticeOf(bytes, static_cast<size_t>(n)) : std::nullopt;
}

// Another process's messages count only with the token the service handed that process
// once it had recorded the program it runs, and only while it runs that program still: a
// message without a token is not vouched for, one asking for a token is not taken at all
// (the token comes instead), and a token sent by another process, or by the same one
// after an exec, proves nothing.
TEST_F(MachPortsTest, AMessageCountsOnlyWithTheTokenOfTheProgramItsSenderRunsStill) {
    const std::string name = uniqueName();
    MachPortName service = registerService(name);
    const std::string path = socketPath(name);
    std::vector<uint8_t> got;

    // A child of this program: its steps come from the test over a pipe, one byte each.
    int steps[2], done[2], tokenPipe[2];
    ASSERT_EQ(::pipe(steps), 0);
    ASSERT_EQ(::pipe(done), 0);
    ASSERT_EQ(::pipe(tokenPipe), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = rawConnect(path);
        PortToken token;
        char step = 0;
        while (::read(steps[0], &step, 1) == 1) {
            bool ok = true;
            switch (step) {
                case 'r': ok = sendRawRequest(fd, 1); break;
                case 'a': ok = sendRequestWith(fd, 2, PortToken{}); break;
                case 'n': {
                    const auto handed = noticeOn(fd);
                    ok = handed.has_value();
                    if (handed)
                        token = *handed;
                    (void)!::write(tokenPipe[1], token.bytes.data(), token.bytes.size());
                    break;
                }
                case 't': ok = sendRequestWith(fd, 3, token); break;
                case 'x':
                    ok = sendRequestWith(fd, 4, token);
                    (void)!::write(done[1], ok ? "s" : "f", 1);
                    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
                    ::_exit(127);
            }
            (void)!::write(done[1], ok ? "s" : "f", 1);
        }
        ::_exit(0);
    }
    struct Reap {
        pid_t pid;
        ~Reap() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reap{child};
    const auto step = [&](char what) {
        char byte = 0;
        return ::write(steps[1], &what, 1) == 1 && ::read(done[0], &byte, 1) == 1 && byte == 's';
    };
    const auto startOf = [](pid_t pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), {});
        std::istringstream rest(text.substr(text.rfind(')') + 2));
        std::string field;
        for (int i = 3; i <= 22; ++i)
            rest >> field;
        return static_cast<uint32_t>(std::stoull(field));
    };

    ASSERT_TRUE(step('r'));
    ASSERT_EQ(receive(service, got, 1000), MACH_MSG_SUCCESS);
    EXPECT_EQ(word(got, 20), 1u);
    EXPECT_EQ(static_cast<pid_t>(auditWord(got, kAuditTokenPidWord)), child);
    EXPECT_EQ(auditWord(got, kAuditTokenStartTimeWord), 0u) << "no token: not vouched for";

    ASSERT_TRUE(step('a'));
    EXPECT_EQ(receive(service, got, 200), MACH_RCV_TIMED_OUT) << "asking for a token is no message";
    ASSERT_TRUE(step('n')) << "no token was handed over";
    PortToken token;
    ASSERT_EQ(::read(tokenPipe[0], token.bytes.data(), token.bytes.size()),
              static_cast<ssize_t>(token.bytes.size()));

    ASSERT_TRUE(step('t'));
    ASSERT_EQ(receive(service, got, 1000), MACH_MSG_SUCCESS);
    EXPECT_EQ(word(got, 20), 3u);
    EXPECT_EQ(auditWord(got, kAuditTokenStartTimeWord), startOf(child)) << "with its token";

    // The same token from this process (another one) proves nothing of it; this process's
    // own messages are its own.
    const int own = rawConnect(path);
    ASSERT_GE(own, 0);
    ASSERT_TRUE(sendRequestWith(own, 5, token));
    ASSERT_EQ(receive(service, got, 1000), MACH_MSG_SUCCESS);
    EXPECT_EQ(word(got, 20), 5u);
    EXPECT_EQ(auditWord(got, kAuditTokenStartTimeWord), startOf(::getpid()));

    // Sent with the token, then the sender execs before the message is read.
    ASSERT_TRUE(step('x'));
    const std::string exe = "/proc/" + std::to_string(child) + "/exe";
    bool execd = false;
    for (int i = 0; i < 1000 && !execd; ++i) {
        std::error_code error;
        execd = std::filesystem::equivalent(exe, "/bin/sleep", error);
        if (!execd)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(execd);
    ASSERT_EQ(receive(service, got, 1000), MACH_MSG_SUCCESS);
    EXPECT_EQ(word(got, 20), 4u);
    EXPECT_EQ(auditWord(got, kAuditTokenStartTimeWord), 0u) << "sent by a program exec'd since";

    for (int fd : {steps[0], steps[1], done[0], done[1], tokenPipe[0], tokenPipe[1], own})
        ::close(fd);
    destroy(service);
}

// A connect flood leaves the backlog full of connections that hung up unread. They are
// closed as they are accepted without counting as taken in, so the first take finds the
// request behind them; a connection that sent before hanging up, and one still open, are
// kept. (Once a message waits, the rest of the backlog may be drained by the helper
// thread, so the later receives wait for what it hands over.)
TEST_F(MachPortsTest, ConnectionsThatHungUpUnreadDoNotHoldBackTheRequestsBehindThem) {
    const std::string name = uniqueName();
    MachPortName service = registerService(name);
    const std::string path = socketPath(name);
    auto hangUps = [&](int count) {
        for (int i = 0; i < count; ++i) {
            const int fd = rawConnect(path);
            ASSERT_GE(fd, 0);
            ::close(fd);
        }
    };
    auto sendRaw = [](int fd, int32_t id) {
        auto m = message(1, 0, MACH_MSG_TYPE_COPY_SEND, 0, id);
        ASSERT_EQ(::send(fd, m.data(), m.size(), MSG_NOSIGNAL), static_cast<ssize_t>(m.size()));
    };
    // Nothing is accepted until the first take: the kernel holds all of these, in order.
    hangUps(50);
    const int sentThenGone = rawConnect(path);
    ASSERT_GE(sentThenGone, 0);
    sendRaw(sentThenGone, 1);
    ::close(sentThenGone);
    hangUps(50);
    const int open = rawConnect(path);  // has sent nothing yet
    ASSERT_GE(open, 0);
    hangUps(20);
    const int sender = rawConnect(path);
    ASSERT_GE(sender, 0);
    sendRaw(sender, 2);

    std::vector<uint8_t> got;
    ASSERT_EQ(receive(service, got, 0), MACH_MSG_SUCCESS) << "one take reached the first request";
    EXPECT_EQ(word(got, 20), 1u);
    ASSERT_EQ(receive(service, got, 5000), MACH_MSG_SUCCESS);
    EXPECT_EQ(word(got, 20), 2u);
    EXPECT_EQ(receive(service, got, 0), MACH_RCV_TIMED_OUT);
    pollfd p{open, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "the open connection was kept";
    // It is still served when it sends.
    sendRaw(open, 3);
    ASSERT_EQ(receive(service, got, 5000), MACH_MSG_SUCCESS);
    EXPECT_EQ(word(got, 20), 3u);
    ::close(open);
    ::close(sender);
    destroy(service);
}

// A message too large for any receive buffer is discarded, and so is its sender's
// connection: it cannot hold the receiver with more of them. Others are served on.
TEST_F(MachPortsTest, AnOversizedMessageEndsItsSendersConnection) {
    const std::string name = uniqueName();
    MachPortName service = registerService(name);
    auto big = lookUp(name);
    auto fine = lookUp(name);
    ASSERT_TRUE(big && fine);
    ASSERT_EQ(send(message(*big, 0, MACH_MSG_TYPE_COPY_SEND, 0, 1, 20000)), 0);
    ASSERT_EQ(send(message(*fine, 0, MACH_MSG_TYPE_COPY_SEND, 0, 2)), 0);
    std::vector<uint8_t> got;
    EXPECT_EQ(receive(service, got, 0), MACH_RCV_TOO_LARGE);
    ASSERT_EQ(receive(service, got, 0), MACH_MSG_SUCCESS);
    EXPECT_EQ(word(got, 20), 2u);
    EXPECT_EQ(type(*big), MACH_PORT_TYPE_DEAD_NAME);
    EXPECT_EQ(type(*fine), MACH_PORT_TYPE_SEND);
    ports_->mach_port_deallocate(self(), *big);
    ports_->mach_port_deallocate(self(), *fine);
    destroy(service);
}

// At the descriptor limit with connections waiting, the service neither spins on its
// listener (CPU time stays low) nor leaves the clients waiting: their connections are
// closed, which a client tells from a refusal, and standard error says why.
TEST_F(MachPortsTest, AtTheDescriptorLimitConnectionsAreShedWithoutSpinning) {
    const std::string name = uniqueName();
    const std::string socketPath = dir_.path() + "/" + name + ".sock";
    int errPipe[2], cpuPipe[2], readyPipe[2];
    ASSERT_EQ(::pipe(errPipe), 0);
    ASSERT_EQ(::pipe(cpuPipe), 0);
    ASSERT_EQ(::pipe(readyPipe), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(errPipe[1], 2);
        ::close(readyPipe[0]);
        LinuxMachPorts::Options options;
        options.namespaceDirectory = dir_.path();
        auto service = std::make_shared<LinuxMachPorts>(options);
        const auto self = service->mach_task_self();
        MachPortName bp = 0, port = 0;
        service->task_get_special_port(self, TASK_BOOTSTRAP_PORT, &bp);
        service->mach_port_allocate(self, MACH_PORT_RIGHT_RECEIVE, &port);
        service->mach_port_insert_right(self, port, port, MACH_MSG_TYPE_MAKE_SEND);
        if (service->bootstrap_register(bp, name.c_str(), port) != KERN_SUCCESS)
            ::_exit(3);
        // No descriptor left beyond those open now (the gaps below the highest filled).
        int highest = 0;
        for (int fd = 0; fd < 1024; ++fd) {
            if (::fcntl(fd, F_GETFD) >= 0)
                highest = fd;
        }
        for (int fd = 0; fd < highest; ++fd) {
            if (::fcntl(fd, F_GETFD) < 0)
                (void)::open("/dev/null", O_RDONLY);
        }
        rlimit limit{static_cast<rlim_t>(highest + 1), static_cast<rlim_t>(highest + 1)};
        ::setrlimit(RLIMIT_NOFILE, &limit);
        // The limit is in place. The write end stays open: closing it would free a descriptor.
        const char ready = 1;
        if (::write(readyPipe[1], &ready, 1) != 1)
            ::_exit(4);
        std::vector<uint8_t> buffer(kLimit);
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
        while (std::chrono::steady_clock::now() < until)
            (void)service->mach_msg(buffer.data(), MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, kLimit, port,
                                    200, 0);
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        [[maybe_unused]] const ssize_t put = ::write(cpuPipe[1], &cpu, sizeof cpu);
        ::_exit(0);
    }
    ::close(errPipe[1]);
    ::close(cpuPipe[1]);
    ::close(readyPipe[1]);
    // The service registers (and its socket appears) before it lowers its descriptor limit:
    // wait for the child to say the limit is set. A child that failed before ends the pipe.
    pollfd readyPoll{readyPipe[0], POLLIN, 0};
    char ready = 0;
    const bool limited = ::poll(&readyPoll, 1, 10000) == 1 && ::read(readyPipe[0], &ready, 1) == 1;
    ::close(readyPipe[0]);
    if (!limited) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        ::close(errPipe[0]);
        ::close(cpuPipe[0]);
        FAIL() << "the service never set its descriptor limit";
    }
    std::vector<int> clients;
    for (int i = 0; i < 8; ++i) {
        int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        auto m = message(1, 0, MACH_MSG_TYPE_COPY_SEND, 0, i);
        (void)::send(fd, m.data(), m.size(), MSG_NOSIGNAL);
        clients.push_back(fd);
    }
    int ended = 0;
    for (int fd : clients) {
        pollfd p{fd, POLLIN, 0};
        char byte;
        // Closed with the request unread: the client sees a reset (or the end).
        if (::poll(&p, 1, 3000) == 1) {
            const ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno == ECONNRESET))
                ++ended;
        }
        ::close(fd);
    }
    EXPECT_EQ(ended, 8) << "every waiting client saw its connection end";
    double cpu = -1;
    EXPECT_EQ(::read(cpuPipe[0], &cpu, sizeof cpu), static_cast<ssize_t>(sizeof cpu));
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_GE(cpu, 0.0);
    EXPECT_LT(cpu, 0.5) << "1.5 s at the limit cost this much CPU: spinning";
    std::string err(4096, '\0');
    err.resize(static_cast<size_t>(std::max<ssize_t>(0, ::read(errPipe[0], err.data(), err.size()))));
    EXPECT_NE(err.find("out of file descriptors"), std::string::npos) << err;
    ::close(errPipe[0]);
    ::close(cpuPipe[0]);
}

}  // namespace
