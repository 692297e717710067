#pragma once

// Code-signing services over detached CMS signatures (see CodeSignature), trusting the
// certificates of an anchors folder (see TrustAnchors). A running process is known by its
// audit token and examined through /proc: it must be the process the token names, belong
// to this user, not be traced, and run only its signed image and system libraries (see
// MappedCode). A bundle is an install folder whose main executable is bin/quelna-vd, or an
// executable file itself.
//
// What one check may cost is bounded: a signature names the size of the file it covers,
// compared before any of it is read; an image larger than maxImageSize is not read; and
// once images that failed have been hashed for failedHashBytesPerSecond in the last second,
// further unknown images are refused without being read until the second is over. A peer
// already verified is checked again with a few system calls: its /proc stat line, its
// image's status, its signature's status and the anchors' (see VerificationCache).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/CodeSigning.h"
#include "platform/Mutex.h"
#include "platform/linux/codesign/MappedCode.h"
#include "platform/linux/sys/PeerProcesses.h"
#include "platform/linux/codesign/TrustAnchors.h"
#include "platform/linux/codesign/VerificationCache.h"

namespace platform {

// What verifying one unknown image may cost.
struct CodeSigningLimits {
    std::uint64_t maxImageSize = std::uint64_t{128} << 20;
    std::uint64_t failedHashBytesPerSecond = std::uint64_t{64} << 20;
    // The clock of that budget; steady_clock when empty.
    std::function<std::chrono::steady_clock::time_point()> now;
};

// The anchors a code object is judged under: looked at when first needed, then kept, so
// the questions asked of one object (validity, then signing information) look once, and
// an object that is never judged never loads them.
class AnchorsOnce {
  public:
    std::shared_ptr<const TrustAnchors::Snapshot> get(TrustAnchors& anchors) const;

  private:
    mutable Mutex mutex_;
    mutable std::shared_ptr<const TrustAnchors::Snapshot> value_ QVD_GUARDED_BY(mutex_);
};

class OpenSSLCodeSigning final : public CodeSigning {
  public:
    static constexpr std::size_t kDefaultCacheCapacity = 64;
    static constexpr const char* kBundleExecutable = "bin/quelna-vd";

    using Limits = CodeSigningLimits;

    // Trusts TrustAnchors::defaultDirectory().
    OpenSSLCodeSigning();
    // The same, judging the processes the transport recorded in `peers`: the program a
    // message's sender was checked running there is the one judged.
    explicit OpenSSLCodeSigning(std::shared_ptr<PeerProcesses> peers);
    explicit OpenSSLCodeSigning(std::string anchorDirectory,
                                std::size_t cacheCapacity = kDefaultCacheCapacity,
                                Limits limits = Limits(),
                                std::function<void(const std::string&)> report = nullptr,
                                std::shared_ptr<PeerProcesses> peers = nullptr);

    OSStatus requirementCreateWithString(std::string_view text, uint32_t flags,
                                         SecRequirementRef& requirement) override;
    OSStatus codeCopyGuestWithAttributes(const AuditToken& auditToken, uint32_t flags,
                                         SecCodeRef& guest) override;
    OSStatus codeCheckValidity(const SecCodeRef& code, uint32_t flags,
                               const SecRequirementRef& requirement) override;
    OSStatus codeCopyStaticCode(const SecCodeRef& code, uint32_t flags,
                                SecStaticCodeRef& staticCode) override;
    OSStatus staticCodeCreateWithPath(const std::string& path, uint32_t flags,
                                      SecStaticCodeRef& staticCode) override;
    OSStatus staticCodeCheckValidity(const SecStaticCodeRef& staticCode, uint32_t flags,
                                     const SecRequirementRef& requirement) override;
    OSStatus codeCopySigningInformation(const SecStaticCodeRef& staticCode, uint32_t flags,
                                        std::optional<SigningInformation>& information) override;

    const std::string& anchorDirectory() const { return anchors_.directory(); }

  private:
    // The verdict on a running process found sound (same user, untraced, only trusted code
    // mapped), for as long as its record lives and the size of its address space stays as
    // it was: looking again is one read of its held stat file. Only a weak hold, so the
    // records' bound is the bound on descriptors.
    struct SoundProcess {
        std::weak_ptr<const PeerProcess> process;
        uint64_t sizePages = 0;  // its address space when judged (statm)
        // Its program, with the evaluation of its signature once made.
        std::shared_ptr<const CodeImage> image;
        uint64_t lastUse = 0;
    };

    // The image a known sound process still runs, or null when it must be examined afresh.
    std::shared_ptr<const CodeImage> stillSound(const std::shared_ptr<const PeerProcess>& process);
    void rememberSound(SoundProcess entry);

    // errSecSuccess with the facts of a valid signature, or why there are none; once per
    // image object and anchor generation, and shared, not copied.
    std::shared_ptr<const CodeImage::Evaluation> evaluation(const CodeImage& image,
                                                            const AnchorsOnce& anchors);
    // The same, with the facts copied out.
    OSStatus evaluate(const CodeImage& image, const AnchorsOnce& anchors,
                      CodeRequirement::Facts& facts);
    // `generation` is the anchors' it was judged under; kAnyAnchors when none were needed.
    OSStatus evaluateAfresh(const CodeImage& image, const AnchorsOnce& anchors,
                            CodeRequirement::Facts& facts, std::uint64_t& generation);
    static constexpr std::uint64_t kAnyAnchors = 0;
    OSStatus check(const CodeImage& image, const AnchorsOnce& anchors,
                   const SecRequirementRef& requirement);
    // May images that turn out not to match be hashed for `bytes` more now?
    bool hashBudgetAllows(std::uint64_t bytes);
    void chargeFailedHash(std::uint64_t bytes);

    TrustAnchors anchors_;
    VerificationCache cache_;
    MappedCode mappedCode_;
    const Limits limits_;
    const std::shared_ptr<PeerProcesses> peers_;

    Mutex mutex_;
    std::vector<SoundProcess> sound_ QVD_GUARDED_BY(mutex_);
    uint64_t useClock_ QVD_GUARDED_BY(mutex_) = 0;
    std::vector<std::pair<std::string, SecRequirementRef>> requirements_ QVD_GUARDED_BY(mutex_);
    std::chrono::steady_clock::time_point budgetWindow_ QVD_GUARDED_BY(mutex_);
    std::uint64_t failedHashBytes_ QVD_GUARDED_BY(mutex_) = 0;
};

}  // namespace platform
