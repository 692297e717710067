#pragma once

// Code-signing services over detached CMS signatures (see CodeSignature), trusting the
// certificates of an anchors directory. A running process is known by its audit token and
// examined through /proc; a bundle is an install directory whose main executable is
// bin/quelna-vd, or an executable file itself.

#include <cstddef>
#include <string>

#include "platform/CodeSigning.h"
#include "platform/linux/VerificationCache.h"

namespace platform {

class OpenSSLCodeSigning final : public CodeSigning {
  public:
    static constexpr std::size_t kDefaultCacheCapacity = 64;
    static constexpr const char* kBundleExecutable = "bin/quelna-vd";

    // Trusts TrustAnchors::defaultDirectory().
    OpenSSLCodeSigning();
    explicit OpenSSLCodeSigning(std::string anchorDirectory,
                                std::size_t cacheCapacity = kDefaultCacheCapacity);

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

    const std::string& anchorDirectory() const { return anchorDirectory_; }

  private:
    // errSecSuccess with the facts of a valid signature, or why there are none.
    OSStatus evaluate(const CodeImage& image, CodeRequirement::Facts& facts);
    OSStatus check(const CodeImage& image, const SecRequirementRef& requirement);

    std::string anchorDirectory_;
    VerificationCache cache_;
};

}  // namespace platform
