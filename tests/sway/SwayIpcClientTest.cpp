// The sway IPC client against a scripted peer on a Unix socket: framing both ways, replies in
// pieces, and every way a reply can be refused (magic, type, size, not JSON, too slow, cut).

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/sys/UniqueFd.h"
#include "platform/sway/SwayIpcClient.h"

namespace {

using platform::SwayIpcClient;
using platform::SwayMessage;
using platform::UniqueFd;
using namespace std::chrono_literals;

// The client is run against a peer thread on a Unix socket in a fresh temporary directory, except
// in the last test, which has no listener. The peer reads one complete message, keeps it, sends
// its scripted chunks as they stand, and then closes unless told to hold the connection open.
// Frames are put together by hand here (magic, then length and type as four bytes each in host
// order), so the client's framing is compared with a layout it did not produce. What the peer
// received is read after its thread has been joined.
std::string header(std::string_view magic, uint32_t length, uint32_t type) {
    std::string out(magic);
    out.append(reinterpret_cast<const char*>(&length), 4);
    out.append(reinterpret_cast<const char*>(&type), 4);
    return out;
}

// One scripted peer: accepts one connection, reads one message, then sends its chunks.
struct Script {
    std::vector<std::string> chunks;
    // Slept before the first chunk as well, so a reply comes a little after the message it
    // answers.
    std::chrono::milliseconds pause{0};  // between chunks
    bool holdOpen = false;               // after the chunks, until the test ends
};

class FakeSwayPeer {
  public:
    // The socket is listening before the constructor returns, so a client may connect at once: the
    // connection waits in the backlog until the thread accepts it. If bind or listen fails no
    // thread is started, hence the joinable() checks elsewhere.
    explicit FakeSwayPeer(Script script) : script_(std::move(script)) {
        char pattern[] = "/tmp/qvd-swayipc-XXXXXX";
        dir_ = ::mkdtemp(pattern);
        path_ = dir_ + "/sock";
        listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The address is zeroed, so the path is terminated though just its characters are copied.
        // At 23 + 5 = 28 bytes it fits well within sun_path.
        std::memcpy(addr.sun_path, path_.c_str(), path_.size());
        if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_.get(), 4) != 0) {
            ADD_FAILURE() << "no listening socket";
            return;
        }
        // Started in the body and not in an initialiser, because received_ and release_ are
        // declared after thread_ and must exist before serve() touches them.
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeSwayPeer() {
        // The order matters: the flag ends a held connection, the shutdown wakes a thread still
        // waiting in accept, and after that the join can return.
        release_ = true;
        ::shutdown(listener_.get(), SHUT_RDWR);
        if (thread_.joinable())
            thread_.join();
        std::filesystem::remove_all(dir_);
    }

    const std::string& path() const { return path_; }
    // The bytes of the one message the client sent.
    std::string received() {
        // The join puts the read of received_ after serve() wrote it, and means the peer's end is
        // closed. With holdOpen the thread runs until the destructor, so joining here would block
        // for good.
        if (thread_.joinable() && !script_.holdOpen)
            thread_.join();
        return received_;
    }

  private:
    void serve() {
        UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!conn)
            return;
        // Header, then as much payload as it announces.
        std::string in;
        char buf[4096];
        // The first half keeps announced() from reading the length before it has arrived. With a
        // 14-byte header, create_output ends the loop at 14 + 13 = 27 bytes.
        while (in.size() < SwayIpcClient::kHeaderSize ||
               in.size() < SwayIpcClient::kHeaderSize + announced(in)) {
            const ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
            if (n <= 0)
                break;
            in.append(buf, static_cast<size_t>(n));
        }
        received_ = in;
        for (const std::string& chunk : script_.chunks) {
            std::this_thread::sleep_for(script_.pause);
            // A client that refuses a reply may close before the rest is sent. Without
            // MSG_NOSIGNAL that would raise SIGPIPE and end the whole test process.
            if (::send(conn.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0)
                return;
        }
        // Returning closes conn, which the client sees as the end of the stream. Waiting here
        // gives it silence instead, and so a timeout in place of a reset.
        while (script_.holdOpen && !release_)
            std::this_thread::sleep_for(5ms);
    }
    static uint32_t announced(const std::string& in) {
        uint32_t length = 0;
        // Copied rather than cast, as offset 6, right after the magic, is not aligned for a 32-bit
        // read.
        std::memcpy(&length, in.data() + 6, 4);
        return length;
    }

    Script script_;
    std::string dir_;
    std::string path_;
    UniqueFd listener_;
    std::thread thread_;
    std::string received_;
    std::atomic<bool> release_{false};
};

SwayIpcClient connectTo(const FakeSwayPeer& peer, std::chrono::milliseconds timeout = 2000ms,
                        uint32_t maxReply = 1u << 20) {
    auto client = SwayIpcClient::connect(peer.path(), {.timeout = timeout, .maxReplyBytes = maxReply});
    EXPECT_TRUE(client) << (client ? "" : client.error().describe());
    return std::move(client.value());
}

TEST(SwayIpcClient, FramesTheMessageAndReadsAReplyInAnyPieces) {
    const std::string body = R"([{"success":true}])";
    const std::string reply = header("i3-ipc", static_cast<uint32_t>(body.size()), 0) + body;
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
    };
    // The reply is 14 + 18 = 32 bytes, so this case sends 32 chunks about a millisecond apart, far
    // within the two seconds allowed.
    std::vector<std::string> bytes;
    for (char c : reply)
        bytes.emplace_back(1, c);
    const std::vector<Case> cases = {
        {"whole", {reply}},
        {"header then body", {reply.substr(0, 14), reply.substr(14)}},
        {"byte by byte", bytes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSwayPeer peer({.chunks = c.chunks, .pause = 1ms});
        SwayIpcClient client = connectTo(peer);
        EXPECT_GT(client.peerPid(), 0);
        auto doc = client.exchange(SwayMessage::runCommand, "create_output");
        ASSERT_TRUE(doc) << doc.error().describe();
        auto first = doc->root().elements();
        ASSERT_EQ(first.size(), 1u);
        EXPECT_EQ(first[0].member("success")->asBool(), true);
        EXPECT_TRUE(client.connected());
        EXPECT_EQ(peer.received(), header("i3-ipc", 13, 0) + "create_output");
    }
}

TEST(SwayIpcClient, AnEmptyPayloadIsJustTheHeader) {
    const std::string body = R"({"major":1})";
    FakeSwayPeer peer({.chunks = {header("i3-ipc", static_cast<uint32_t>(body.size()), 7) + body}});
    SwayIpcClient client = connectTo(peer);
    auto doc = client.exchange(SwayMessage::getVersion, "");
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->root().member("major")->asInt64(), 1);
    EXPECT_EQ(peer.received(), header("i3-ipc", 0, 7));
    EXPECT_EQ(SwayIpcClient::frame(3, "x"), header("i3-ipc", 1, 3) + "x");
}

TEST(SwayIpcClient, RefusesRepliesThatAreNotWhatSwaySendsAndCloses) {
    const std::string ok = R"([])";
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        int error;
    };
    // The request is getOutputs, type 3, and the limit is 32 bytes. The 64-byte case sends no
    // body: the size must be refused from the header, or the peer's close would give ECONNRESET
    // instead. The bodies of 9 and 5 bytes are complete frames whose text does not parse, while
    // "[1," brings 3 of 10 announced bytes.
    const std::vector<Case> cases = {
        {"wrong magic", {header("i3-ipX", 2, 3) + ok}, EPROTO},
        {"reply to another message", {header("i3-ipc", 2, 0) + ok}, EPROTO},
        {"an event", {header("i3-ipc", 2, 0x80000000u | 3) + ok}, EPROTO},
        {"too large", {header("i3-ipc", 64, 3)}, EMSGSIZE},
        {"not JSON", {header("i3-ipc", 9, 3) + "not json!"}, EPROTO},
        {"truncated JSON", {header("i3-ipc", 5, 3) + "[{\"a\""}, EPROTO},
        {"closed after half a header", {std::string("i3-i")}, ECONNRESET},
        {"closed inside the body", {header("i3-ipc", 10, 3) + "[1,"}, ECONNRESET},
        {"closed without a reply", {}, ECONNRESET},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSwayPeer peer({.chunks = c.chunks});
        SwayIpcClient client = connectTo(peer, 2000ms, /*maxReply=*/32);
        auto doc = client.exchange(SwayMessage::getOutputs, "");
        ASSERT_FALSE(doc);
        EXPECT_EQ(doc.error().code, c.error) << doc.error().describe();
        EXPECT_FALSE(client.connected());
        // Nothing more goes over a connection that may be out of step.
        auto again = client.exchange(SwayMessage::getOutputs, "");
        ASSERT_FALSE(again);
        // A code of its own shows that the second call was turned down for the closed connection,
        // not for another bad reply.
        EXPECT_EQ(again.error().code, ENOTCONN);
    }
}

TEST(SwayIpcClient, APeerThatStallsRunsIntoTheDeadline) {
    // The stall comes before the first byte, after 7 of the header's 14 bytes, and after 3 of the
    // body's 8.
    for (auto chunks : {std::vector<std::string>{}, std::vector<std::string>{"i3-ipc\x02"},
                        std::vector<std::string>{header("i3-ipc", 8, 3) + "[1,"}}) {
        FakeSwayPeer peer({.chunks = chunks, .holdOpen = true});
        SwayIpcClient client = connectTo(peer, 100ms);
        auto doc = client.exchange(SwayMessage::getOutputs, "");
        ASSERT_FALSE(doc);
        EXPECT_EQ(doc.error().code, ETIMEDOUT) << doc.error().describe();
        EXPECT_FALSE(client.connected());
    }
}

TEST(SwayIpcClient, AnIdleConnectionNoticesAPeerThatWentAway) {
    const std::string body = R"({"major":1})";
    const std::string reply = header("i3-ipc", static_cast<uint32_t>(body.size()), 7) + body;
    for (bool peerStays : {true, false}) {
        SCOPED_TRACE(peerStays ? "peer stays" : "peer goes");
        FakeSwayPeer peer({.chunks = {reply}, .holdOpen = peerStays});
        SwayIpcClient client = connectTo(peer);
        ASSERT_TRUE(client.exchange(SwayMessage::getVersion, ""));
        // Joining the peer's thread makes the close certain before checkIdle() looks; otherwise
        // the check could run first and find the connection still good.
        if (!peerStays)
            peer.received();  // the peer has closed its end
        EXPECT_EQ(client.checkIdle(), peerStays);
        EXPECT_EQ(client.connected(), peerStays);
    }
    // Bytes nobody asked for break the protocol just as well.
    FakeSwayPeer chatty({.chunks = {reply, reply}, .holdOpen = true});
    SwayIpcClient client = connectTo(chatty);
    ASSERT_TRUE(client.exchange(SwayMessage::getVersion, ""));
    // The second reply may arrive after the exchange has ended, so the check is repeated for about
    // a second (500 times 2 ms).
    bool idle = true;
    for (int i = 0; i < 500 && idle; ++i) {
        idle = client.checkIdle();
        if (idle)
            std::this_thread::sleep_for(2ms);
    }
    EXPECT_FALSE(idle);
}

TEST(SwayIpcClient, ConnectFailsWithoutAListener) {
    char pattern[] = "/tmp/qvd-swayipc-XXXXXX";
    const std::string dir = ::mkdtemp(pattern);
    // A path with no socket, an empty one, and one of 200 characters, longer than the 108 bytes of
    // sun_path.
    for (const std::string& path :
         {dir + "/missing", std::string(), std::string(200, 'x')}) {
        auto client = SwayIpcClient::connect(path);
        EXPECT_FALSE(client) << path;
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
