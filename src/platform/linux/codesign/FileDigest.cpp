/*
 * Computes SHA-256 over an open descriptor in one shared loop that the public calls wrap with
 * different limits. The loop reports how many bytes it hashed; one caller uses that count to
 * refuse a file that is too short, another records it as the manifest's size. Reads name their own
 * offset, so the descriptor's position neither matters nor moves.
 */
#include "platform/linux/codesign/FileDigest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <memory>

#include "platform/linux/codesign/OpenSSLHandles.h"

namespace platform {
namespace {

std::atomic<std::uint64_t> g_computed{0};

constexpr std::uint64_t kWholeFile = std::numeric_limits<std::uint64_t>::max();

// Hashes up to `limit` bytes; `hashed` is how many there were.
std::optional<CodeManifest::Digest> digest(int fd, std::uint64_t limit, std::uint64_t& hashed) {
    // Counted before the work, so an attempt that fails counts too.
    g_computed.fetch_add(1, std::memory_order_relaxed);
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return std::nullopt;
    // Not zero-filled: every byte hashed is read first.
    constexpr std::size_t kBufferSize = 256 << 10;
    const std::unique_ptr<unsigned char[]> buffer(new unsigned char[kBufferSize]);
    hashed = 0;
    while (hashed < limit) {
        // A limit of 300000 asks for 262144 bytes, then 37856; after a short read the next request
        // continues from the bytes hashed so far.
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(kBufferSize, limit - hashed));
        const ssize_t n = ::pread(fd, buffer.get(), want, static_cast<off_t>(hashed));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        if (n == 0)
            break;
        if (EVP_DigestUpdate(ctx.get(), buffer.get(), static_cast<size_t>(n)) != 1)
            return std::nullopt;
        hashed += static_cast<std::uint64_t>(n);
    }
    CodeManifest::Digest result{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), result.data(), &length) != 1 || length != result.size())
        return std::nullopt;
    return result;
}

}  // namespace

std::optional<CodeManifest::Digest> FileDigest::sha256(int fd) {
    std::uint64_t hashed = 0;
    return digest(fd, kWholeFile, hashed);
}

std::optional<CodeManifest::Digest> FileDigest::sha256(int fd, std::uint64_t size) {
    std::uint64_t hashed = 0;
    auto result = digest(fd, size, hashed);
    // A longer file passes, its bytes past size unread.
    if (!result || hashed != size)
        return std::nullopt;
    return result;
}

std::optional<CodeManifest> FileDigest::manifest(int fd, std::string identifier) {
    std::uint64_t hashed = 0;
    auto result = digest(fd, kWholeFile, hashed);
    if (!result)
        return std::nullopt;
    // The size is the count of bytes hashed, not one from a stat, so it and the digest describe
    // the same read.
    return CodeManifest{std::move(identifier), hashed, *result};
}

std::uint64_t FileDigest::computedCount() {
    return g_computed.load(std::memory_order_relaxed);
}

}  // namespace platform
