/*
 * Takes a single picture of a display over a real socket. take() connects, then frame() walks
 * through the protocol in wire order: greeting, security type, login, screen description, request
 * and pixel data. Each step relies on the one before having read exactly its own bytes, and the
 * first failure ends the attempt with a reason. Connecting and all reads share one deadline, so
 * the time bound is not renewed from step to step. The resulting VncImage keeps the server's pixel
 * layout, and rgb() decodes it on demand.
 */
#pragma once

// One frame from a VNC server, as a viewer gets it: a minimal RFB 3.8 client over TCP that
// authenticates with the VNC password scheme (DES of the server's challenge, from OpenSSL's
// legacy provider in a library context of its own) or with none, asks for the whole
// framebuffer in raw encoding and reads it. A test streams a display with x11vnc and checks
// what a person's viewer would receive.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// `pixels` holds width * height * bytesPerPixel bytes with no padding between rows.
struct VncImage {
    size_t width = 0;
    size_t height = 0;
    size_t bytesPerPixel = 0;
    uint8_t shifts[3] = {16, 8, 0};  // of red, green and blue in a pixel value
    std::vector<uint8_t> pixels;     // the server's own pixel format, rows top to bottom

    // 0xRRGGBB of one pixel (the format is little-endian true colour).
    uint32_t rgb(size_t x, size_t y) const {
        uint32_t value = 0;
        // The caller keeps x below width and y below height. In an image 100 wide with 4 bytes per
        // pixel, pixel (3, 2) starts at (2 * 100 + 3) * 4 = 812.
        const size_t at = (y * width + x) * bytesPerPixel;
        // The lowest byte comes first: bytes 33 22 11 00 make 0x00112233, and shifts 16, 8 and 0
        // then give 0x112233. Each channel is read as eight bits wide.
        for (size_t b = 0; b < bytesPerPixel; ++b)
            value |= uint32_t{pixels[at + b]} << (8 * b);
        return ((value >> shifts[0]) & 0xff) << 16 | ((value >> shifts[1]) & 0xff) << 8 |
               ((value >> shifts[2]) & 0xff);
    }
};

class VncFrame {
  public:
    // Connects to 127.0.0.1:`port` (retrying while the server starts, within `bound`), logs
    // in with `password` (empty: a server without authentication) and reads one full frame.
    // Nothing, with the reason, when any step fails.
    static std::optional<VncImage> take(int port, const std::string& password,
                                        std::chrono::milliseconds bound, std::string* why) {
        // Used for one frame and dropped on return, which closes the connection. `why` must not be
        // null and is written on failure alone.
        VncFrame client(bound);
        if (!client.connect(port)) {
            *why = "no VNC server answered on port " + std::to_string(port);
            return std::nullopt;
        }
        return client.frame(password, why);
    }

    ~VncFrame() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // The descriptor has one owner; a copy would close it a second time.
    VncFrame(const VncFrame&) = delete;
    VncFrame& operator=(const VncFrame&) = delete;

  private:
    using Clock = std::chrono::steady_clock;

    explicit VncFrame(std::chrono::milliseconds bound) : deadline_(Clock::now() + bound) {}

    bool connect(int port) {
        while (Clock::now() < deadline_) {
            // Each attempt gets a new socket, because one whose connect failed cannot be reused
            // portably.
            fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<uint16_t>(port));
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
                return true;
            ::close(fd_);
            // Marks the descriptor as closed, so the destructor does not close it again if the
            // time runs out here.
            fd_ = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Collects exactly `size` bytes, since TCP may deliver a message in pieces. It fails on a
    // timeout, an error or a closed connection, and a size of zero succeeds without touching the
    // socket.
    bool readExact(void* data, size_t size) {
        auto* out = static_cast<uint8_t*>(data);
        size_t done = 0;
        while (done < size) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
            if (left.count() <= 0)
                return false;
            // poll waits no longer than what is left of the shared deadline, so a server that
            // falls silent cannot hang the test.
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) != 1)
                return false;
            const ssize_t n = ::recv(fd_, out + done, size - done, 0);
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    bool writeAll(const void* data, size_t size) {
        // A partial send counts as failure, which is reasonable for messages of at most 16 bytes.
        // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the
        // process.
        return ::send(fd_, data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
    }
    // RFB sends numbers with the high byte first: 0x07 0x80 is 1920.
    static uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
    static uint32_t u32(const uint8_t* p) {
        return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
    }

    // The VNC scheme: the challenge DES-encrypted with the password (8 bytes, each byte's
    // bits reversed) as the key.
    static std::optional<std::vector<uint8_t>> answer(const uint8_t challenge[16],
                                                      const std::string& password) {
        // A shorter password is padded with zero bytes, and characters after the eighth are
        // ignored.
        uint8_t key[8] = {};
        for (size_t i = 0; i < 8 && i < password.size(); ++i) {
            uint8_t b = static_cast<uint8_t>(password[i]), r = 0;
            // Bit 0 moves to bit 7 and so on: 'a' is 0x61, binary 01100001, and becomes 10000110,
            // which is 0x86.
            for (int bit = 0; bit < 8; ++bit)
                r = static_cast<uint8_t>(r | (((b >> bit) & 1) << (7 - bit)));
            key[i] = r;
        }
        // The provider is loaded into a private context, so the process's default OpenSSL context
        // is left as it was. Each step runs if the one before gave a result, so a failure leaves
        // the later pointers null.
        OSSL_LIB_CTX* context = OSSL_LIB_CTX_new();
        OSSL_PROVIDER* legacy = context ? OSSL_PROVIDER_load(context, "legacy") : nullptr;
        EVP_CIPHER* des = legacy ? EVP_CIPHER_fetch(context, "DES-ECB", nullptr) : nullptr;
        EVP_CIPHER_CTX* cipher = des ? EVP_CIPHER_CTX_new() : nullptr;
        std::vector<uint8_t> out(32);
        int length = 0;
        // With padding off, the 16-byte challenge is two whole DES blocks and gives 16 bytes, so
        // no final call is needed.
        const bool ok = cipher && EVP_EncryptInit_ex(cipher, des, nullptr, key, nullptr) == 1 &&
                        EVP_CIPHER_CTX_set_padding(cipher, 0) == 1 &&
                        EVP_EncryptUpdate(cipher, out.data(), &length, challenge, 16) == 1 &&
                        length == 16;
        // Released in reverse order, the cipher before its provider and context. The free
        // functions accept null, which covers a chain that broke off early.
        EVP_CIPHER_CTX_free(cipher);
        EVP_CIPHER_free(des);
        if (legacy)
            OSSL_PROVIDER_unload(legacy);
        OSSL_LIB_CTX_free(context);
        if (!ok)
            return std::nullopt;
        out.resize(16);
        return out;
    }

    std::optional<VncImage> frame(const std::string& password, std::string* why) {
        auto fail = [&](const std::string& text) -> std::optional<VncImage> {
            *why = text;
            return std::nullopt;
        };
        char version[12];
        // Compares the first 8 of the 12 bytes, so any 3.x server passes. The buffer has no
        // terminator, hence memcmp.
        if (!readExact(version, 12) || std::memcmp(version, "RFB 003.", 8) != 0)
            return fail("no RFB greeting");
        if (!writeAll("RFB 003.008\n", 12))
            return fail("greeting not sent");
        uint8_t count = 0;
        if (!readExact(&count, 1) || count == 0)
            return fail("the server offers no security type");
        std::vector<uint8_t> types(count);
        if (!readExact(types.data(), count))
            return fail("security types cut short");
        // There is no fallback: with a password the server must offer type 2, and without one it
        // must offer type 1.
        const uint8_t wanted = password.empty() ? 1 : 2;  // none, VNC authentication
        if (std::find(types.begin(), types.end(), wanted) == types.end())
            return fail("the server does not offer security type " + std::to_string(wanted));
        if (!writeAll(&wanted, 1))
            return fail("security type not sent");
        if (wanted == 2) {
            uint8_t challenge[16];
            if (!readExact(challenge, 16))
                return fail("no challenge");
            auto response = answer(challenge, password);
            if (!response)
                return fail("DES is not available");
            if (!writeAll(response->data(), response->size()))
                return fail("response not sent");
        }
        // Version 3.8 sends this result for both security types, so it is read even when no
        // password was exchanged. Zero means success.
        uint8_t result[4];
        if (!readExact(result, 4) || u32(result) != 0)
            return fail("the server refused the login");
        // Asks for a shared session, so other viewers of the display stay connected.
        const uint8_t shared = 1;
        uint8_t init[24];
        if (!writeAll(&shared, 1) || !readExact(init, 24))
            return fail("no ServerInit");
        VncImage image;
        image.width = u16(init);
        image.height = u16(init + 2);
        // ServerInit has the size in bytes 0 to 3, the pixel format from byte 4 and the name's
        // length at byte 20. 32 bits per pixel gives 4 bytes.
        image.bytesPerPixel = size_t{init[4]} / 8;
        image.shifts[0] = init[14];
        image.shifts[1] = init[15];
        image.shifts[2] = init[16];
        // The name is not used but must be read, or its bytes would be taken for the next message.
        std::vector<uint8_t> name(u32(init + 20));
        if (!readExact(name.data(), name.size()))
            return fail("no desktop name");
        // The client adopts the server's format instead of asking for another, so it must refuse
        // those that rgb() cannot decode. Byte 6 is the big-endian flag and byte 7 the true-colour
        // flag.
        if (image.bytesPerPixel < 1 || image.bytesPerPixel > 4 || init[6] != 0 || init[7] == 0)
            return fail("not a true-colour little-endian format");
        const uint8_t encodings[8] = {2, 0, 0, 1, 0, 0, 0, 0};  // raw only
        // The second byte, zero, asks for a full update and not just for changes. The size goes
        // out high byte first, so a width of 1920 becomes 7 and 128.
        const uint8_t request[10] = {3,
                                     0,
                                     0,
                                     0,
                                     0,
                                     0,
                                     static_cast<uint8_t>(image.width >> 8),
                                     static_cast<uint8_t>(image.width & 0xff),
                                     static_cast<uint8_t>(image.height >> 8),
                                     static_cast<uint8_t>(image.height & 0xff)};
        if (!writeAll(encodings, sizeof encodings) || !writeAll(request, sizeof request))
            return fail("request not sent");
        image.pixels.assign(image.width * image.height * image.bytesPerPixel, 0);
        // Counts received pixels, because the server may spread the frame over several rectangles
        // and updates. A 1920 by 1080 screen is complete at 2073600.
        size_t covered = 0;
        while (covered < image.width * image.height) {
            uint8_t type = 0;
            if (!readExact(&type, 1))
                return fail("the frame was cut short");
            // A bell has no body, so the next byte starts a new message.
            if (type == 2)  // bell
                continue;
            // Other messages have bodies that this client does not parse, so it could not find
            // where the next one starts.
            if (type != 0)
                return fail("unexpected server message " + std::to_string(type));
            // One padding byte, then the number of rectangles.
            uint8_t header[3];
            if (!readExact(header, 3))
                return fail("no update header");
            for (uint16_t r = 0, rects = u16(header + 1); r < rects; ++r) {
                uint8_t rect[12];
                if (!readExact(rect, 12))
                    return fail("no rectangle header");
                const size_t x = u16(rect), y = u16(rect + 2), w = u16(rect + 4), h = u16(rect + 6);
                // Checked before any pixel is stored, so the writes below stay inside `pixels`.
                // The values are size_t, so the sums of two 16-bit numbers cannot wrap.
                if (u32(rect + 8) != 0 || x + w > image.width || y + h > image.height)
                    return fail("a rectangle not in raw encoding or out of the frame");
                const size_t row = w * image.bytesPerPixel;
                for (size_t line = 0; line < h; ++line) {
                    // Rows are placed one by one because a rectangle may be narrower than the
                    // frame. With a frame 100 wide and 4 bytes per pixel, row 2 of a rectangle at
                    // (10, 5) starts at (7 * 100 + 10) * 4 = 2840.
                    uint8_t* at =
                        image.pixels.data() + ((y + line) * image.width + x) * image.bytesPerPixel;
                    if (!readExact(at, row))
                        return fail("a rectangle was cut short");
                }
                covered += w * h;
            }
        }
        return image;
    }

    // Set once in the constructor and not extended afterwards.
    Clock::time_point deadline_;
    // -1 while there is no open socket, which the destructor checks.
    int fd_ = -1;
};

}  // namespace testsupport
