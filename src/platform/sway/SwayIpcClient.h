#pragma once

// One connection to a sway compositor's IPC socket (the i3-compatible protocol): a message
// is "i3-ipc", a 32-bit payload length and a 32-bit type in native byte order, then the
// JSON payload. Every exchange has one deadline for writing and reading; a reply that is
// larger than the bound, of another type, or not JSON is refused. After any failure the
// stream may be out of step, so the connection closes and every later call fails.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/Json.h"
#include "platform/linux/sys/SysResult.h"
#include "platform/linux/sys/UniqueFd.h"

namespace platform {

enum class SwayMessage : uint32_t {
    runCommand = 0,
    getWorkspaces = 1,
    subscribe = 2,
    getOutputs = 3,
    getVersion = 7
};

// The type of a workspace event, sent to a client that subscribed to them.
constexpr uint32_t kSwayWorkspaceEvent = 0x80000000u;

// One message as it came: its type and its parsed payload.
struct SwayIncoming {
    uint32_t type = 0;
    json::Document payload;
};

class SwayIpcClient {
  public:
    struct Options {
        // Bounds one whole exchange (and the connect).
        std::chrono::milliseconds timeout{1000};
        // Largest payload accepted from the compositor.
        uint32_t maxReplyBytes = 1u << 20;
    };

    static constexpr std::string_view kMagic = "i3-ipc";
    static constexpr size_t kHeaderSize = 14;

    // Connects to the socket at `path`. The peer must run as our user or as root; a root
    // client accepts any peer (it may drive any user's compositor).
    static SysResult<SwayIpcClient> connect(const std::string& path, Options options);
    static SysResult<SwayIpcClient> connect(const std::string& path) {
        return connect(path, Options{});
    }

    SwayIpcClient(SwayIpcClient&&) noexcept = default;
    SwayIpcClient& operator=(SwayIpcClient&&) noexcept = default;

    bool connected() const { return fd_.valid(); }
    // Between exchanges nothing may arrive: a readable or hung-up socket means the peer
    // went away (or broke the protocol), and the connection closes. No waiting.
    bool checkIdle();
    // The compositor's process, from the socket's peer credentials.
    pid_t peerPid() const { return peerPid_; }

    // Sends one message and answers its reply, parsed.
    SysResult<json::Document> exchange(SwayMessage type, std::string_view payload);
    // The next message that arrives (an event, after a subscription), read within the
    // timeout once it has begun to arrive.
    SysResult<SwayIncoming> receive();
    // For waiting on the socket beside other descriptors; -1 once closed.
    int fd() const { return fd_.get(); }

    // The framed bytes of one message (also what a test peer expects to read).
    static std::string frame(uint32_t type, std::string_view payload);

  private:
    SwayIpcClient(UniqueFd fd, Options options, pid_t peerPid)
        : fd_(std::move(fd)), options_(options), peerPid_(peerPid) {}

    using Deadline = std::chrono::steady_clock::time_point;
    SysStatus writeAllBy(std::string_view bytes, Deadline deadline);
    SysStatus readExactlyBy(char* out, size_t size, Deadline deadline);
    SysResult<SwayIncoming> readMessageBy(Deadline deadline);
    SysError fail(SysError error);

    UniqueFd fd_;
    Options options_;
    pid_t peerPid_ = 0;
};

}  // namespace platform
