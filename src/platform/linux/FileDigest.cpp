/*
 * Hashes a file in 64 KiB pieces, keeping its own offset, so the descriptor's file position is
 * neither used nor moved and other users of it are not disturbed.
 */
#include "platform/linux/FileDigest.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "platform/linux/OpenSSLHandles.h"

namespace platform {
namespace {

std::atomic<std::uint64_t> g_computed{0};

}  // namespace

std::optional<CodeManifest::Digest> FileDigest::sha256(int fd) {
    // Counted at the start, so failed attempts count too. Relaxed order is enough because no other
    // data depends on the counter.
    g_computed.fetch_add(1, std::memory_order_relaxed);
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return std::nullopt;
    std::vector<unsigned char> buffer(1 << 16);
    off_t offset = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        // Only zero means the end of the file; a short read just advances the offset by what came.
        if (n == 0)
            break;
        if (EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n)) != 1)
            return std::nullopt;
        offset += n;
    }
    CodeManifest::Digest digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1 || length != digest.size())
        return std::nullopt;
    return digest;
}

std::uint64_t FileDigest::computedCount() {
    return g_computed.load(std::memory_order_relaxed);
}

}  // namespace platform
