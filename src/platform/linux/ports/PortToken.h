#pragma once

// What tells a service that a message was sent by the program it checked. Linux keeps a
// process's pid and start time across exec, so the credentials of a message name the
// process that sent it, not the program that ran in it then. A service therefore records
// the program a sending process runs, then hands that process a token over the connection
// (a notice); the port layer of the process keeps it in memory, which the next exec wipes,
// and puts it behind every message it sends to that service (an envelope). A message
// counts only with the token of its sender's record, from a sender still running the
// program recorded: one queued before the token existed, or sent by a program that
// exec'd since, does not.
//
// On the wire, after the message: the 16 token bytes and a magic word (the envelope); the
// notice is a datagram of its own, shorter than any message.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

namespace platform {

struct PortToken {
    std::array<uint8_t, 16> bytes{};
    bool operator==(const PortToken&) const = default;
    [[nodiscard]] bool empty() const { return *this == PortToken{}; }
    // Random, from the kernel; nothing when none could be had.
    [[nodiscard]] static std::optional<PortToken> fresh();
};

struct PortTokenHash {
    std::size_t operator()(const PortToken& token) const {
        std::size_t h;
        std::memcpy(&h, token.bytes.data(), sizeof h);
        return h;
    }
};

inline constexpr uint32_t kEnvelopeMagic = 0x74445651;  // "QVDt"
inline constexpr uint32_t kNoticeMagic = 0x6e445651;    // "QVDn"
inline constexpr std::size_t kEnvelopeSize = 20;
inline constexpr std::size_t kNoticeSize = 20;

// The envelope's 20 bytes for `token` (an empty token asks for one).
[[nodiscard]] std::array<uint8_t, kEnvelopeSize> envelopeFor(const PortToken& token);
// The token behind a datagram of `size` bytes, when it ends in an envelope.
[[nodiscard]] std::optional<PortToken> envelopeOf(const uint8_t* datagram, std::size_t size);
// The notice handing over `token`, and the token of a notice.
[[nodiscard]] std::array<uint8_t, kNoticeSize> noticeFor(const PortToken& token);
[[nodiscard]] std::optional<PortToken> noticeOf(const uint8_t* datagram, std::size_t size);

}  // namespace platform
