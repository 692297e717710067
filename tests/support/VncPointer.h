/*
 * Drives a VNC server on the loopback interface over one blocking TCP socket. The handshake must
 * succeed before any input is sent, since it opens the socket and learns the framebuffer size.
 * After that, clicks and key presses become small fixed-size messages written through one send
 * loop, with sleeps between them to give the receiver time. Failures come back as false rather
 * than as exceptions.
 */
#pragma once

// Pointer and keys for a headless compositor, through wayvnc: a minimal RFB 3.8 client
// (no authentication) that sends pointer and key events. wayvnc turns them into a virtual
// pointer and keyboard, which is how a test clicks in a bar or a menu drawn by a real host.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace testsupport {

class VncPointer {
  public:
    // A free TCP port on the loopback interface, for wayvnc to listen on.
    static int freePort() {
        // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname then
        // reads back. The socket is closed before returning so that another process can bind the
        // port. A result of 0 means that binding or the lookup failed.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        int port = 0;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            port = ntohs(addr.sin_port);
        ::close(fd);
        return port;
    }

    ~VncPointer() {
        if (fd_ >= 0)
            ::close(fd_);
    }

    // Connects and shakes hands, retrying until `bound` passes (wayvnc may still start).
    bool connect(int port, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < deadline) {
            if (tryConnect(port))
                return true;
            // A failed attempt may leave a half-used socket behind; each retry starts from a fresh
            // one.
            if (fd_ >= 0)
                ::close(fd_);
            fd_ = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    int width() const { return width_; }
    int height() const { return height_; }

    // Moves there, presses and releases `button` (1 left, 2 middle, 3 right).
    bool click(int x, int y, int button) {
        // RFB keeps one bit per button: 1 gives mask 1, 2 gives 2 and 3 gives 4. `button` must be
        // at least 1.
        const uint8_t mask = static_cast<uint8_t>(1u << (button - 1));
        // The move goes first with no button held, so the press happens at a position already
        // reported.
        bool ok = pointer(x, y, 0);
        pause();
        ok = ok && pointer(x, y, mask);
        pause();
        ok = ok && pointer(x, y, 0);
        pause();
        return ok;
    }
    bool pointer(int x, int y, uint8_t mask) {
        // Message type 5, with big-endian 16-bit coordinates: x = 1440 is sent as 5 and 160.
        const uint8_t message[6] = {5, mask, static_cast<uint8_t>(x >> 8),
                                    static_cast<uint8_t>(x & 0xff), static_cast<uint8_t>(y >> 8),
                                    static_cast<uint8_t>(y & 0xff)};
        return send(message, sizeof message);
    }
    // Presses and releases an X keysym (Down 0xff54, Up 0xff52, Return 0xff0d).
    bool key(uint32_t keysym) {
        bool ok = true;
        for (int down : {1, 0}) {
            // Message type 4: the down flag, two padding bytes, then the keysym in big-endian
            // order.
            const uint8_t message[8] = {4,
                                        static_cast<uint8_t>(down),
                                        0,
                                        0,
                                        static_cast<uint8_t>(keysym >> 24),
                                        static_cast<uint8_t>(keysym >> 16),
                                        static_cast<uint8_t>(keysym >> 8),
                                        static_cast<uint8_t>(keysym)};
            ok = ok && send(message, sizeof message);
            pause();
        }
        return ok;
    }

  private:
    static void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(80)); }

    bool tryConnect(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            return false;
        uint8_t version[12];
        if (!receive(version, 12))
            return false;
        if (!send(reinterpret_cast<const uint8_t*>("RFB 003.008\n"), 12))
            return false;
        uint8_t count = 0;
        // A count of zero means the server refused the connection.
        if (!receive(&count, 1) || count == 0)
            return false;
        uint8_t types[255];
        if (!receive(types, count))
            return false;
        bool none = false;
        // Security type 1 is "None", the only one this client can choose.
        for (int i = 0; i < count; ++i)
            none = none || types[i] == 1;
        const uint8_t choice = 1, shared = 1;
        uint8_t result[4];
        // RFB 3.8 sends a four-byte result even for "None", with zero for success. The shared flag
        // asks the server to keep other clients connected.
        if (!none || !send(&choice, 1) || !receive(result, 4) || result[3] != 0 ||
            !send(&shared, 1))
            return false;
        uint8_t init[24];
        if (!receive(init, 24))
            return false;
        // Sizes are big-endian: bytes 10 and 0 give 2560. The pixel format in bytes 4 to 19 is
        // ignored.
        width_ = init[0] << 8 | init[1];
        height_ = init[2] << 8 | init[3];
        uint32_t nameLength = static_cast<uint32_t>(init[20]) << 24 |
                              static_cast<uint32_t>(init[21]) << 16 |
                              static_cast<uint32_t>(init[22]) << 8 | init[23];
        std::string name(nameLength, '\0');
        // A name longer than 4096 bytes stays unread, which still counts as success because
        // nothing reads from the socket afterwards.
        return nameLength > 4096 ||
               receive(reinterpret_cast<uint8_t*>(name.data()), nameLength);
    }
    bool send(const uint8_t* data, size_t size) {
        size_t done = 0;
        while (done < size) {
            // MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE
            // that would end the test process.
            const ssize_t n = ::send(fd_, data + done, size - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    bool receive(uint8_t* data, size_t size) {
        size_t done = 0;
        while (done < size) {
            pollfd p{fd_, POLLIN, 0};
            // The five seconds apply to each wait for data, not to the whole read.
            if (::poll(&p, 1, 5000) <= 0)
                return false;
            const ssize_t n = ::recv(fd_, data + done, size - done, 0);
            // Zero means the server closed the connection.
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // -1 means no socket is open.
    int fd_ = -1;
    int width_ = 0;
    int height_ = 0;
};

}  // namespace testsupport
