/*
 * Makes random tokens and converts them to and from their two wire forms. An envelope ends in its
 * magic word and is found from the datagram's end, while a notice starts with its own and is known
 * by its exact size.
 */
#include "platform/linux/ports/PortToken.h"

#include <sys/random.h>

#include "platform/MachPorts.h"

namespace platform {

std::optional<PortToken> PortToken::fresh() {
    PortToken token;
    std::size_t got = 0;
    while (got < token.bytes.size()) {
        // A short read is continued from where it stopped; an error gives no token rather than a
        // partly filled one.
        const ssize_t n = ::getrandom(token.bytes.data() + got, token.bytes.size() - got, 0);
        if (n <= 0)
            return std::nullopt;
        got += static_cast<std::size_t>(n);
    }
    return token;
}

std::array<uint8_t, kEnvelopeSize> envelopeFor(const PortToken& token) {
    std::array<uint8_t, kEnvelopeSize> out{};
    std::memcpy(out.data(), token.bytes.data(), token.bytes.size());
    storeMessageWord(out.data(), 16, kEnvelopeMagic);
    return out;
}

std::optional<PortToken> envelopeOf(const uint8_t* datagram, std::size_t size) {
    // The size check comes first, so the offsets below cannot go negative. In 100 bytes the token
    // is at 80 to 95 and the magic at 96.
    if (size < kMachMsgHeaderSize + kEnvelopeSize ||
        loadMessageWord(datagram, size - 4) != kEnvelopeMagic)
        return std::nullopt;
    PortToken token;
    std::memcpy(token.bytes.data(), datagram + size - kEnvelopeSize, token.bytes.size());
    return token;
}

std::array<uint8_t, kNoticeSize> noticeFor(const PortToken& token) {
    std::array<uint8_t, kNoticeSize> out{};
    storeMessageWord(out.data(), 0, kNoticeMagic);
    std::memcpy(out.data() + 4, token.bytes.data(), token.bytes.size());
    return out;
}

std::optional<PortToken> noticeOf(const uint8_t* datagram, std::size_t size) {
    if (size != kNoticeSize || loadMessageWord(datagram, 0) != kNoticeMagic)
        return std::nullopt;
    PortToken token;
    std::memcpy(token.bytes.data(), datagram + 4, token.bytes.size());
    return token;
}

}  // namespace platform
