/*
 * Decides whether an executable, running or on disk, carries a valid detached signature and meets
 * a requirement. A process or path is first turned into a handle around a CodeImage, which holds
 * the open file and the path of its signature. The validity checks and the information query
 * unwrap that handle and pass the image to evaluate, which verifies the signature, hashes the open
 * file and yields facts. check then tests those facts against a compiled requirement. Verdicts are
 * shared through cache_, keyed by the identities of both image and signature file, so replacing
 * either one leads to a new evaluation.
 */
#include "platform/linux/OpenSSLCodeSigning.h"

#include <fcntl.h>
#include <limits.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <utility>
#include <vector>

#include "platform/linux/CodeSignature.h"
#include "platform/linux/FileDigest.h"
#include "platform/linux/TrustAnchors.h"

namespace platform {
namespace {

// Handle for a running process. It is a separate type from DiskCode so that the dynamic_cast in
// each entry point can reject a handle of the wrong kind.
class GuestCode final : public SecCode {
  public:
    explicit GuestCode(std::shared_ptr<const CodeImage> running) : image(std::move(running)) {}
    std::shared_ptr<const CodeImage> image;
};

class DiskCode final : public SecStaticCode {
  public:
    explicit DiskCode(std::shared_ptr<const CodeImage> onDisk) : image(std::move(onDisk)) {}
    std::shared_ptr<const CodeImage> image;
};

// Sole owner of a descriptor, so the early returns below need no close of their own. Copying is
// deleted because two owners would close the same number twice.
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // Leaves -1 behind, which the destructor skips; from then on the caller answers for closing
    // the descriptor.
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

// Reads a small file whole; nothing on error or when it is larger than limit.
std::optional<std::string> readAll(int fd, std::size_t limit) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        if (n == 0)
            return text;
        // Tested before appending, so text never grows past limit. A file of exactly limit bytes
        // is accepted: with 65536, sixteen reads of 4096 pass and one more byte gives nothing.
        if (text.size() + static_cast<std::size_t>(n) > limit)
            return std::nullopt;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

// The name is resolved relative to the open process directory, not through a fresh /proc/<pid>
// path, which ties the result to that process. Files over 64 KiB count as unreadable.
std::optional<std::string> readProcFile(int procDir, const char* name) {
    Descriptor fd(::openat(procDir, name, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return std::nullopt;
    return readAll(fd.get(), 1 << 16);
}

// Field 22 of /proc/<pid>/stat; the command name (field 2) may hold spaces and parentheses,
// so counting starts after its last ')'.
std::optional<std::uint64_t> startTime(const std::string& stat) {
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::size_t pos = close + 1;
    // Counting starts at 3 because the state letter is the first field after the name. For "7 (a)
    // b) S 1 ..." the last ')' precedes " S", so S is field 3 and 1 is field 4.
    for (int field = 3; field <= 22; ++field) {
        while (pos < stat.size() && stat[pos] == ' ')
            ++pos;
        const std::size_t end = stat.find(' ', pos);
        if (field == 22) {
            const std::size_t stop = end == std::string::npos ? stat.size() : end;
            std::uint64_t value = 0;
            const auto [ptr, ec] = std::from_chars(stat.data() + pos, stat.data() + stop, value);
            // The whole field must be digits: an empty field, a trailing character or an overflow
            // yields nothing, not a partial number.
            if (ec != std::errc() || ptr != stat.data() + stop || stop == pos)
                return std::nullopt;
            return value;
        }
        if (end == std::string::npos)
            return std::nullopt;
        pos = end;
    }
    return std::nullopt;
}

// True when the real and effective user ids on the "Uid:" line both equal uid.
bool ownedBy(const std::string& status, uid_t uid) {
    // The leading newline ties the match to the start of a line; the five characters skipped below
    // are that newline and "Uid:".
    const std::size_t line = status.find("\nUid:");
    if (line == std::string::npos)
        return false;
    std::size_t pos = line + 5;
    // The first pass reads the real id, the second the effective one. For "Uid: 1000 1000 0 0" and
    // uid 1000 both match and the later ids are not looked at.
    for (int i = 0; i < 2; ++i) {
        while (pos < status.size() && (status[pos] == ' ' || status[pos] == '\t'))
            ++pos;
        std::uint64_t value = 0;
        const auto [ptr, ec] =
            std::from_chars(status.data() + pos, status.data() + status.size(), value);
        if (ec != std::errc() || value != uid)
            return false;
        pos = static_cast<std::size_t>(ptr - status.data());
    }
    return true;
}

std::optional<std::string> readLink(int dir, const char* name) {
    std::vector<char> buffer(PATH_MAX + 1);
    const ssize_t n = ::readlinkat(dir, name, buffer.data(), buffer.size());
    // readlinkat neither terminates the text nor reports truncation, so a completely filled buffer
    // may hold a cut path and is refused.
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size())
        return std::nullopt;
    return std::string(buffer.data(), static_cast<std::size_t>(n));
}

// Works through its destructor, so it covers each return after its declaration in evaluate. Locals
// declared later, such as the anchor store, are destroyed before it runs, so OpenSSL objects are
// freed before the thread's state goes.
struct ThreadStateRelease {
    ~ThreadStateRelease() {
        ERR_clear_error();
        OPENSSL_thread_stop();
    }
};

// Must be given only the result of a successful CodeSignature::verify, since chainsToAnchor is set
// without a further test. It always returns a value; the optional matches what the cache stores,
// where an empty one means failure.
std::optional<CodeRequirement::Facts> factsOf(const CodeSignature::Verified& verified) {
    CodeRequirement::Facts facts;
    facts.chainsToAnchor = true;
    facts.identifier = verified.manifest.identifier;
    facts.leafOrganizationalUnit = verified.team;
    return facts;
}

}  // namespace

OpenSSLCodeSigning::OpenSSLCodeSigning() : OpenSSLCodeSigning(TrustAnchors::defaultDirectory()) {}

OpenSSLCodeSigning::OpenSSLCodeSigning(std::string anchorDirectory, std::size_t cacheCapacity)
    : anchorDirectory_(std::move(anchorDirectory)), cache_(cacheCapacity) {}

OSStatus OpenSSLCodeSigning::requirementCreateWithString(std::string_view text, uint32_t,
                                                         SecRequirementRef& requirement) {
    // A text that does not compile leaves the caller's requirement untouched.
    std::optional<CodeRequirement> compiled = CodeRequirement::compile(text);
    if (!compiled)
        return errSecCSReqInvalid;
    requirement = std::make_shared<const CodeRequirement>(std::move(*compiled));
    return errSecSuccess;
}

OSStatus OpenSSLCodeSigning::codeCopyGuestWithAttributes(const AuditToken& auditToken, uint32_t,
                                                         SecCodeRef& guest) {
    const int32_t pid = auditTokenPid(auditToken);
    if (pid <= 0)
        return errSecCSNoSuchCode;
    // Every later read goes through this directory, so they all concern the same process:
    // once it has exited they fail, even if its pid has been given to another.
    Descriptor procDir(
        ::open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (procDir.get() < 0)
        return errSecCSNoSuchCode;

    // The pid alone could name a later process. The start time must match the token too, compared
    // on its low 32 bits because a token word holds no more: 4294967301 ticks matches a word of 5.
    const std::optional<std::string> stat = readProcFile(procDir.get(), "stat");
    const std::optional<std::uint64_t> started = stat ? startTime(*stat) : std::nullopt;
    if (!started || static_cast<uint32_t>(*started) != auditToken[kAuditTokenStartTimeWord])
        return errSecCSNoSuchCode;

    // Only processes whose real and effective user are both this process's effective user get a
    // handle; others are reported as not found.
    const std::optional<std::string> status = readProcFile(procDir.get(), "status");
    if (!status || !ownedBy(*status, ::geteuid()))
        return errSecCSNoSuchCode;

    // Opening the link in /proc reaches the file the process is executing, even when its path has
    // since been deleted or now names another file.
    Descriptor exe(::openat(procDir.get(), "exe", O_RDONLY | O_CLOEXEC));
    if (exe.get() < 0)
        return errSecCSNoSuchCode;
    struct stat exeStatus {};
    if (::fstat(exe.get(), &exeStatus) != 0)
        return errSecCSNoSuchCode;

    // An image whose file was deleted or replaced on disk has no signature beside it.
    std::string signaturePath;
    // The path serves only to locate the signature; the content to be hashed comes from the
    // descriptor above.
    const std::optional<std::string> path = readLink(procDir.get(), "exe");
    if (!path)
        return errSecCSNoSuchCode;
    constexpr std::string_view kDeleted = " (deleted)";
    // Both tests are needed: a file removed under this name but hard-linked elsewhere still has a
    // link count above 0, and only the kernel's suffix shows it. The handle is created even so,
    // with an empty signature path that evaluate reports as errSecCSUnsigned.
    if (exeStatus.st_nlink > 0 && !std::string_view(*path).ends_with(kDeleted))
        signaturePath = *path + CodeSignature::kFileSuffix;

    std::shared_ptr<const CodeImage> image = CodeImage::adopt(exe.release(), signaturePath);
    if (!image)
        return errSecCSNoSuchCode;
    guest = std::make_shared<const GuestCode>(std::move(image));
    return errSecSuccess;
}

OSStatus OpenSSLCodeSigning::codeCheckValidity(const SecCodeRef& code, uint32_t,
                                               const SecRequirementRef& requirement) {
    // dynamic_cast on a null pointer gives null, so an empty handle and one of another kind are
    // refused alike.
    const auto* guest = dynamic_cast<const GuestCode*>(code.get());
    if (!guest)
        return errSecCSInvalidObjectRef;
    return check(*guest->image, requirement);
}

OSStatus OpenSSLCodeSigning::codeCopyStaticCode(const SecCodeRef& code, uint32_t,
                                                SecStaticCodeRef& staticCode) {
    const auto* guest = dynamic_cast<const GuestCode*>(code.get());
    if (!guest)
        return errSecCSInvalidObjectRef;
    // Shares the process's image and does not reopen its path, so a static check judges the file
    // being executed, not whatever lies at that path now.
    staticCode = std::make_shared<const DiskCode>(guest->image);
    return errSecSuccess;
}

OSStatus OpenSSLCodeSigning::staticCodeCreateWithPath(const std::string& path, uint32_t,
                                                      SecStaticCodeRef& staticCode) {
    if (path.empty())
        return errSecCSStaticCodeNotFound;
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return errSecCSStaticCodeNotFound;
    std::string executable = path;
    // A directory stands for the bundle's main executable: "/opt/x" becomes "/opt/x/" plus
    // kBundleExecutable.
    if (S_ISDIR(status.st_mode)) {
        executable += '/';
        executable += kBundleExecutable;
    }
    // The signature lies beside the file itself, as for a running process.
    char* resolved = ::realpath(executable.c_str(), nullptr);
    if (!resolved)
        return errSecCSStaticCodeNotFound;
    // realpath allocated this buffer with malloc, so it is copied and then freed by hand.
    executable = resolved;
    std::free(resolved);

    Descriptor fd(::open(executable.c_str(), O_RDONLY | O_CLOEXEC));
    // The status is taken again from the open descriptor, so type and mode describe the file that
    // is adopted and not one swapped in since the first stat. One execute bit, whether owner,
    // group or other, is enough.
    if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        (status.st_mode & 0111) == 0)
        return errSecCSStaticCodeNotFound;
    std::shared_ptr<const CodeImage> image =
        CodeImage::adopt(fd.release(), executable + CodeSignature::kFileSuffix);
    if (!image)
        return errSecCSStaticCodeNotFound;
    staticCode = std::make_shared<const DiskCode>(std::move(image));
    return errSecSuccess;
}

OSStatus OpenSSLCodeSigning::staticCodeCheckValidity(const SecStaticCodeRef& staticCode, uint32_t,
                                                     const SecRequirementRef& requirement) {
    const auto* disk = dynamic_cast<const DiskCode*>(staticCode.get());
    if (!disk)
        return errSecCSInvalidObjectRef;
    return check(*disk->image, requirement);
}

OSStatus OpenSSLCodeSigning::codeCopySigningInformation(
    const SecStaticCodeRef& staticCode, uint32_t flags,
    std::optional<SigningInformation>& information) {
    const auto* disk = dynamic_cast<const DiskCode*>(staticCode.get());
    if (!disk)
        return errSecCSInvalidObjectRef;
    // Only a signature that verifies is a source of facts.
    CodeRequirement::Facts facts;
    if (const OSStatus result = evaluate(*disk->image, facts); result != errSecSuccess)
        return result;
    SigningInformation info;
    info.identifier = facts.identifier;
    // The team is filled in only on request; the identifier is given in either case.
    if (flags & kSecCSSigningInformation)
        info.teamIdentifier = facts.leafOrganizationalUnit;
    information = std::move(info);
    return errSecSuccess;
}

OSStatus OpenSSLCodeSigning::check(const CodeImage& image, const SecRequirementRef& requirement) {
    // An absent requirement is an unmet one, while an object of a foreign type is an invalid
    // reference, hence two tests with different codes.
    const auto* compiled = dynamic_cast<const CodeRequirement*>(requirement.get());
    if (!requirement)
        return errSecCSReqFailed;
    if (!compiled)
        return errSecCSInvalidObjectRef;
    CodeRequirement::Facts facts;
    if (const OSStatus result = evaluate(image, facts); result != errSecSuccess)
        return result;
    return compiled->isSatisfiedBy(facts) ? errSecSuccess : errSecCSReqFailed;
}

// Runs from cheap to costly: cache lookup, signature verification, then hashing the image. facts
// is written only when the result is errSecSuccess.
OSStatus OpenSSLCodeSigning::evaluate(const CodeImage& image, CodeRequirement::Facts& facts) {
    if (image.signaturePath().empty())
        return errSecCSUnsigned;
    struct stat status {};
    if (::stat(image.signaturePath().c_str(), &status) != 0)
        return errSecCSUnsigned;
    // Two levels of optional: an unset outer one means this pair is unknown, a set outer with an
    // empty inner one is a remembered failure.
    if (auto cached = cache_.find({image.identity(), FileIdentity::of(status)})) {
        if (!*cached)
            return errSecCSSignatureFailed;
        facts = std::move(**cached);
        return errSecSuccess;
    }

    Descriptor signatureFile(::open(image.signaturePath().c_str(), O_RDONLY | O_CLOEXEC));
    if (signatureFile.get() < 0)
        return errSecCSUnsigned;
    if (::fstat(signatureFile.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return errSecCSSignatureFailed;
    // The key is rebuilt from the open descriptor because the signature may have been replaced
    // since the stat above; the verdict must be stored under the file whose bytes were read.
    const VerificationCache::Key key{image.identity(), FileIdentity::of(status)};
    const std::optional<std::string> der = readAll(signatureFile.get(), CodeSignature::kMaxSize);
    if (!der)
        return errSecCSSignatureFailed;

    // OpenSSL keeps per-thread state (the error queue) that it frees only when the thread
    // ends before OpenSSL's own exit-time cleanup; a queue thread ending after it would leak
    // it. The rare uncached checks release it here.
    const ThreadStateRelease releaseThreadState;

    // Without anchors nothing is trusted; that is not remembered, so anchors installed
    // later count.
    const X509StorePtr anchors = TrustAnchors::load(anchorDirectory_);
    if (!anchors)
        return errSecCSSignatureFailed;
    const std::optional<CodeSignature::Verified> verified =
        CodeSignature::verify(std::vector<unsigned char>(der->begin(), der->end()), anchors.get());
    // A rejected signature is remembered, so asking again about the same two files costs only the
    // lookup.
    if (!verified) {
        cache_.store(key, std::nullopt);
        return errSecCSSignatureFailed;
    }
    const std::optional<CodeManifest::Digest> digest = FileDigest::sha256(image.fd());
    // A file changed while it was read is judged afresh next time.
    struct stat after {};
    if (!digest || ::fstat(image.fd(), &after) != 0 || FileIdentity::of(after) != image.identity())
        return errSecCSSignatureFailed;
    // The signature is genuine but made for other content. Both files are settled at this point,
    // so the failure can be stored.
    if (*digest != verified->manifest.sha256) {
        cache_.store(key, std::nullopt);
        return errSecCSSignatureFailed;
    }
    std::optional<CodeRequirement::Facts> result = factsOf(*verified);
    // Stored before the move on the next line, which would leave emptied strings in the cache.
    cache_.store(key, result);
    facts = std::move(*result);
    return errSecSuccess;
}

}  // namespace platform
