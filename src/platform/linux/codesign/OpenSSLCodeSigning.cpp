#include "platform/linux/codesign/OpenSSLCodeSigning.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include "platform/linux/codesign/CodeSignature.h"
#include "platform/linux/codesign/FileDigest.h"
#include "platform/linux/sys/ProcFacts.h"

namespace platform {

std::shared_ptr<const TrustAnchors::Snapshot> AnchorsOnce::get(TrustAnchors& anchors) const {
    MutexLock lock(mutex_);
    if (!value_)
        value_ = anchors.current();
    return value_;
}

namespace {

constexpr std::size_t kRequirementCacheSize = 16;

using Anchors = std::shared_ptr<const AnchorsOnce>;

class GuestCode final : public SecCode {
  public:
    GuestCode(std::shared_ptr<const CodeImage> running, bool isSound)
        : image(std::move(running)), sound(isSound), anchors(std::make_shared<AnchorsOnce>()) {}
    std::shared_ptr<const CodeImage> image;
    // False when code that no signature covers may run in the process.
    bool sound;
    Anchors anchors;
};

class DiskCode final : public SecStaticCode {
  public:
    DiskCode(std::shared_ptr<const CodeImage> onDisk, Anchors trusted)
        : image(std::move(onDisk)), anchors(std::move(trusted)) {}
    std::shared_ptr<const CodeImage> image;
    Anchors anchors;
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
        if (text.size() + static_cast<std::size_t>(n) > limit)
            return std::nullopt;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

struct ThreadStateRelease {
    ~ThreadStateRelease() {
        ERR_clear_error();
        OPENSSL_thread_stop();
    }
};

CodeRequirement::Facts factsOf(const CodeSignature::Verified& verified) {
    CodeRequirement::Facts facts;
    facts.chainsToAnchor = true;
    facts.identifier = verified.manifest.identifier;
    facts.leafOrganizationalUnit = verified.team;
    return facts;
}

}  // namespace

OpenSSLCodeSigning::OpenSSLCodeSigning() : OpenSSLCodeSigning(TrustAnchors::defaultDirectory()) {}

OpenSSLCodeSigning::OpenSSLCodeSigning(std::shared_ptr<PeerProcesses> peers)
    : OpenSSLCodeSigning(TrustAnchors::defaultDirectory(), kDefaultCacheCapacity, Limits(),
                         nullptr, std::move(peers)) {}

OpenSSLCodeSigning::OpenSSLCodeSigning(std::string anchorDirectory, std::size_t cacheCapacity,
                                       Limits limits,
                                       std::function<void(const std::string&)> report,
                                       std::shared_ptr<PeerProcesses> peers)
    : anchors_(std::move(anchorDirectory), std::move(report)),
      cache_(cacheCapacity),
      limits_(limits),
      peers_(peers ? std::move(peers) : std::make_shared<PeerProcesses>()) {
    // The checks need no OpenSSL configuration; reading the system's costs a cold check
    // more than verifying the signature does.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
}

OSStatus OpenSSLCodeSigning::requirementCreateWithString(std::string_view text, uint32_t,
                                                         SecRequirementRef& requirement) {
    {
        MutexLock lock(mutex_);
        for (const auto& [known, compiled] : requirements_) {
            if (known == text) {
                requirement = compiled;
                return errSecSuccess;
            }
        }
    }
    std::optional<CodeRequirement> compiled = CodeRequirement::compile(text);
    if (!compiled)
        return errSecCSReqInvalid;
    requirement = std::make_shared<const CodeRequirement>(std::move(*compiled));
    MutexLock lock(mutex_);
    if (requirements_.size() >= kRequirementCacheSize)
        requirements_.erase(requirements_.begin());
    requirements_.emplace_back(std::string(text), requirement);
    return errSecSuccess;
}

std::shared_ptr<const CodeImage> OpenSSLCodeSigning::stillSound(
    const std::shared_ptr<const PeerProcess>& process) {
    SoundProcess known;
    {
        MutexLock lock(mutex_);
        auto it = std::find_if(sound_.begin(), sound_.end(), [&](const SoundProcess& p) {
            return p.process.lock() == process;
        });
        if (it == sound_.end())
            return nullptr;
        it->lastUse = ++useClock_;
        known = *it;
    }
    // Read through what was opened for that very process: a process gone since fails here,
    // whoever has its pid now, and a zombie has no address space. Code mapped since (or
    // anything unmapped) changes its size. A tracer is looked for when the process is
    // judged, not here: the stop state a message's check could see tells only of a tracer
    // that has the main thread stopped at that moment, and costs as much as the rest of
    // the check.
    const auto size = ProcFacts::readSizePages(process->statmFd());
    if (!size || *size == 0 || *size != known.sizePages)
        return nullptr;
    // Its file as it was judged: deleted or replaced on disk since, it is judged afresh.
    // The transport compared it with the record a moment ago for the message checked now.
    if (known.image->identity() == process->program() &&
        process->confirmedWithin(std::chrono::milliseconds(1)))
        return known.image;
    const auto exe = process->proc()->executableStatus();
    if (!exe || FileIdentity::of(*exe) != known.image->identity())
        return nullptr;
    return known.image;
}

void OpenSSLCodeSigning::rememberSound(SoundProcess entry) {
    MutexLock lock(mutex_);
    entry.lastUse = ++useClock_;
    // Verdicts on records that have gone go with them.
    std::erase_if(sound_, [](const SoundProcess& p) { return p.process.expired(); });
    const auto process = entry.process.lock();
    auto same = std::find_if(sound_.begin(), sound_.end(), [&](const SoundProcess& p) {
        return p.process.lock() == process;
    });
    if (same != sound_.end()) {
        *same = std::move(entry);
    } else if (sound_.size() < kDefaultCacheCapacity) {
        sound_.push_back(std::move(entry));
    } else {
        *std::min_element(sound_.begin(), sound_.end(),
                          [](const SoundProcess& a, const SoundProcess& b) {
                              return a.lastUse < b.lastUse;
                          }) = std::move(entry);
    }
}

OSStatus OpenSSLCodeSigning::codeCopyGuestWithAttributes(const AuditToken& auditToken, uint32_t,
                                                         SecCodeRef& guest) {
    const int32_t pid = auditTokenPid(auditToken);
    const uint32_t startWord = auditToken[kAuditTokenStartTimeWord];
    // The process as the transport recorded it for the message: the program judged is the
    // one its sender was checked running. A process not heard from is looked at now.
    std::shared_ptr<const PeerProcess> process = peers_->find(pid, startWord);
    if (!process) {
        auto looked = peers_->look(pid);
        if (!looked)
            return isResourceShortage(looked.error().code) ? errSecCSInternalError
                                                           : errSecCSNoSuchCode;
        process = std::move(*looked);
        if (process->startWord() != startWord)
            return errSecCSNoSuchCode;
    }
    if (auto image = stillSound(process)) {
        guest = std::make_shared<const GuestCode>(std::move(image), true);
        return errSecSuccess;
    }
    // Opened now through the held entry: still that very process.
    const auto stat = process->proc()->stat();
    if (!stat || stat->startTime != process->startTime() || stat->isZombie())
        return stat || !isResourceShortage(stat.error().code) ? errSecCSNoSuchCode
                                                              : errSecCSInternalError;
    // Still the file recorded; its status now tells whether it was deleted or changed since.
    const auto exe = process->proc()->executableStatus();
    if (!exe)
        return isResourceShortage(exe.error().code) ? errSecCSInternalError : errSecCSNoSuchCode;
    if (!FileIdentity::of(*exe).sameFile(process->program()))
        return errSecCSNoSuchCode;

    const auto ids = process->proc()->ids();
    if (!ids)
        return isResourceShortage(ids.error().code) ? errSecCSInternalError : errSecCSNoSuchCode;
    if (!ids->belongsTo(::geteuid()))
        return errSecCSNoSuchCode;
    // An image whose file was deleted or replaced on disk has no signature beside it.
    const auto path = process->proc()->executablePath();
    if (!path)
        return errSecCSNoSuchCode;
    std::string signaturePath;
    constexpr std::string_view kDeleted = " (deleted)";
    if (exe->st_nlink > 0 && !std::string_view(*path).ends_with(kDeleted))
        signaturePath = *path + CodeSignature::kFileSuffix;

    // A tracer can make the process run anything; so can a library loaded from where
    // its user could write. The maps are read after the size, so a mapping added since
    // shows as a changed size next time.
    const std::shared_ptr<const ProcFacts> facts = process->proc();
    std::shared_ptr<const CodeImage> code = CodeImage::known(
        *exe, std::move(signaturePath), [facts] { return facts->openExecutable(); });
    if (!code)
        return errSecCSNoSuchCode;
    bool sound = ids->tracerPid == 0 && !stat->isTracingStop();
    uint64_t sizePages = 0;
    if (sound) {
        const auto size = ProcFacts::readSizePages(process->statmFd());
        if (!size)
            return isResourceShortage(size.error().code) ? errSecCSInternalError
                                                         : errSecCSNoSuchCode;
        sizePages = *size;
        sound = sizePages > 0;
    }
    if (sound) {
        const auto maps = facts->maps();
        if (!maps && isResourceShortage(maps.error().code))
            return errSecCSInternalError;
        const auto regions = maps ? MappedCode::executableRegions(*maps) : std::nullopt;
        // A library from a folder others can write counts when its own signature is of the
        // program's team, as the program's vendor may ship one.
        const auto anchors = std::make_shared<AnchorsOnce>();
        const auto sameTeam = [&](const MappedCode::Region& library) {
            CodeRequirement::Facts program, shipped;
            if (evaluate(*code, *anchors, program) != errSecSuccess ||
                !program.leafOrganizationalUnit)
                return false;
            UniqueFd fd(::open(library.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
            struct stat status {};
            if (!fd || ::fstat(fd.get(), &status) != 0 || status.st_ino != library.inode ||
                major(status.st_dev) != library.major || minor(status.st_dev) != library.minor)
                return false;
            auto image =
                CodeImage::adopt(std::move(fd), library.path + CodeSignature::kFileSuffix);
            return image && evaluate(*image, *anchors, shipped) == errSecSuccess &&
                   shipped.leafOrganizationalUnit == program.leafOrganizationalUnit;
        };
        sound = regions &&
                mappedCode_.onlyTrustedCode(*regions, exe->st_dev, exe->st_ino, nullptr, sameTeam);
    }

    if (sound) {
        SoundProcess entry;
        entry.process = process;
        entry.sizePages = sizePages;
        entry.image = code;
        rememberSound(std::move(entry));
    }
    guest = std::make_shared<const GuestCode>(std::move(code), sound);
    return errSecSuccess;
}

OSStatus OpenSSLCodeSigning::codeCheckValidity(const SecCodeRef& code, uint32_t,
                                               const SecRequirementRef& requirement) {
    const auto* guest = dynamic_cast<const GuestCode*>(code.get());
    if (!guest)
        return errSecCSInvalidObjectRef;
    const OSStatus result = check(*guest->image, *guest->anchors, requirement);
    // The file is signed, but the process runs more than the file.
    if (result == errSecSuccess && !guest->sound)
        return errSecCSSignatureFailed;
    return result;
}

OSStatus OpenSSLCodeSigning::codeCopyStaticCode(const SecCodeRef& code, uint32_t,
                                                SecStaticCodeRef& staticCode) {
    const auto* guest = dynamic_cast<const GuestCode*>(code.get());
    if (!guest)
        return errSecCSInvalidObjectRef;
    staticCode = std::make_shared<const DiskCode>(guest->image, guest->anchors);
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
    if (S_ISDIR(status.st_mode)) {
        executable += '/';
        executable += kBundleExecutable;
    }
    // The signature lies beside the file itself, as for a running process.
    char* resolved = ::realpath(executable.c_str(), nullptr);
    if (!resolved)
        return errSecCSStaticCodeNotFound;
    executable = resolved;
    std::free(resolved);

    UniqueFd fd(::open(executable.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        (status.st_mode & 0111) == 0)
        return errSecCSStaticCodeNotFound;
    std::shared_ptr<const CodeImage> image =
        CodeImage::adopt(std::move(fd), executable + CodeSignature::kFileSuffix);
    if (!image)
        return errSecCSStaticCodeNotFound;
    staticCode = std::make_shared<const DiskCode>(std::move(image), std::make_shared<AnchorsOnce>());
    return errSecSuccess;
}

OSStatus OpenSSLCodeSigning::staticCodeCheckValidity(const SecStaticCodeRef& staticCode, uint32_t,
                                                     const SecRequirementRef& requirement) {
    const auto* disk = dynamic_cast<const DiskCode*>(staticCode.get());
    if (!disk)
        return errSecCSInvalidObjectRef;
    return check(*disk->image, *disk->anchors, requirement);
}

OSStatus OpenSSLCodeSigning::codeCopySigningInformation(
    const SecStaticCodeRef& staticCode, uint32_t flags,
    std::optional<SigningInformation>& information) {
    const auto* disk = dynamic_cast<const DiskCode*>(staticCode.get());
    if (!disk)
        return errSecCSInvalidObjectRef;
    // Only a signature that verifies is a source of facts.
    const auto known = evaluation(*disk->image, *disk->anchors);
    if (known->status != errSecSuccess)
        return known->status;
    SigningInformation info;
    info.identifier = known->facts.identifier;
    if (flags & kSecCSSigningInformation)
        info.teamIdentifier = known->facts.leafOrganizationalUnit;
    information = std::move(info);
    return errSecSuccess;
}

OSStatus OpenSSLCodeSigning::check(const CodeImage& image, const AnchorsOnce& anchors,
                                   const SecRequirementRef& requirement) {
    const auto* compiled = dynamic_cast<const CodeRequirement*>(requirement.get());
    if (!requirement)
        return errSecCSReqFailed;
    if (!compiled)
        return errSecCSInvalidObjectRef;
    const auto known = evaluation(image, anchors);
    if (known->status != errSecSuccess)
        return known->status;
    return compiled->isSatisfiedBy(known->facts) ? errSecSuccess : errSecCSReqFailed;
}

OSStatus OpenSSLCodeSigning::evaluate(const CodeImage& image, const AnchorsOnce& anchors,
                                      CodeRequirement::Facts& facts) {
    const auto known = evaluation(image, anchors);
    facts = known->facts;
    return known->status;
}

std::shared_ptr<const CodeImage::Evaluation> OpenSSLCodeSigning::evaluation(
    const CodeImage& image, const AnchorsOnce& anchors) {
    if (auto known = image.evaluation();
        known && (known->anchorGeneration == kAnyAnchors ||
                  known->anchorGeneration == anchors.get(anchors_)->generation)) {
        return known;
    }
    CodeRequirement::Facts facts;
    std::uint64_t generation = kAnyAnchors;
    const OSStatus status = evaluateAfresh(image, anchors, facts, generation);
    auto made = std::make_shared<const CodeImage::Evaluation>(CodeImage::Evaluation{
        status, status == errSecSuccess ? std::move(facts) : CodeRequirement::Facts{},
        generation});
    if (status != errSecCSInternalError)  // no verdict to remember otherwise
        image.remember(made);
    return made;
}

bool OpenSSLCodeSigning::hashBudgetAllows(std::uint64_t bytes) {
    MutexLock lock(mutex_);
    const auto now = limits_.now ? limits_.now() : std::chrono::steady_clock::now();
    if (now - budgetWindow_ >= std::chrono::seconds(1)) {
        budgetWindow_ = now;
        failedHashBytes_ = 0;
    }
    // One image always fits an empty budget, so a limit below an image's size still lets
    // one through per second.
    return failedHashBytes_ == 0 || failedHashBytes_ + bytes <= limits_.failedHashBytesPerSecond;
}

void OpenSSLCodeSigning::chargeFailedHash(std::uint64_t bytes) {
    MutexLock lock(mutex_);
    failedHashBytes_ += bytes;
}

OSStatus OpenSSLCodeSigning::evaluateAfresh(const CodeImage& image, const AnchorsOnce& once,
                                            CodeRequirement::Facts& facts,
                                            std::uint64_t& generation) {
    if (image.signaturePath().empty())
        return errSecCSUnsigned;
    struct stat status {};
    if (::stat(image.signaturePath().c_str(), &status) != 0)
        return errSecCSUnsigned;
    const std::shared_ptr<const TrustAnchors::Snapshot> trusted = once.get(anchors_);
    const TrustAnchors::Snapshot& anchors = *trusted;
    generation = anchors.generation;
    // Without anchors nothing is trusted; anchors installed later make a new generation.
    if (!anchors.store)
        return anchors.undecided ? errSecCSInternalError : errSecCSSignatureFailed;
    if (auto cached =
            cache_.find({image.identity(), FileIdentity::of(status), anchors.generation})) {
        if (!*cached)
            return errSecCSSignatureFailed;
        facts = std::move(**cached);
        return errSecSuccess;
    }

    // Never waits on a FIFO put there instead of a signature.
    UniqueFd signatureFile(
        ::open(image.signaturePath().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!signatureFile)
        return isResourceShortage(errno) ? errSecCSInternalError : errSecCSUnsigned;
    if (::fstat(signatureFile.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return errSecCSSignatureFailed;
    const VerificationCache::Key key{image.identity(), FileIdentity::of(status),
                                     anchors.generation};
    const std::optional<std::string> der = readAll(signatureFile.get(), CodeSignature::kMaxSize);
    if (!der)
        return errSecCSSignatureFailed;

    // OpenSSL keeps per-thread state (the error queue) that it frees only when the thread
    // ends before OpenSSL's own exit-time cleanup; a queue thread ending after it would leak
    // it. The rare uncached checks release it here.
    const ThreadStateRelease releaseThreadState;
    const std::optional<CodeSignature::Verified> verified = CodeSignature::verify(
        std::vector<unsigned char>(der->begin(), der->end()), anchors.store.get());
    // The signed size decides before any of the image is read.
    const auto size = static_cast<std::uint64_t>(image.identity().size);
    if (!verified || verified->manifest.size != size || size > limits_.maxImageSize) {
        cache_.store(key, std::nullopt);
        return errSecCSSignatureFailed;
    }
    if (!hashBudgetAllows(size))
        return errSecCSSignatureFailed;
    const auto fd = image.descriptor();
    if (!fd)
        return isResourceShortage(fd.error().code) ? errSecCSInternalError
                                                   : errSecCSSignatureFailed;
    const std::optional<CodeManifest::Digest> digest = FileDigest::sha256(*fd, size);
    // A file changed while it was read is judged afresh next time.
    struct stat after {};
    if (!digest || ::fstat(*fd, &after) != 0 || FileIdentity::of(after) != image.identity())
        return errSecCSSignatureFailed;
    if (*digest != verified->manifest.sha256) {
        chargeFailedHash(size);
        cache_.store(key, std::nullopt);
        return errSecCSSignatureFailed;
    }
    facts = factsOf(*verified);
    cache_.store(key, facts);
    return errSecSuccess;
}

}  // namespace platform
