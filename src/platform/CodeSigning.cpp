#include "platform/CodeSigning.h"

#include <mutex>

#include "platform/linux/OpenSSLCodeSigning.h"

namespace platform {
namespace {

// Answers every question with a failure: nothing is validly signed.
class DenyingCodeSigning final : public CodeSigning {
public:
    OSStatus requirementCreateWithString(std::string_view, uint32_t,
                                         SecRequirementRef&) override {
        return errSecCSReqInvalid;
    }
    OSStatus codeCopyGuestWithAttributes(const AuditToken&, uint32_t, SecCodeRef&) override {
        return errSecCSNoSuchCode;
    }
    OSStatus codeCheckValidity(const SecCodeRef&, uint32_t, const SecRequirementRef&) override {
        return errSecCSUnsigned;
    }
    OSStatus codeCopyStaticCode(const SecCodeRef&, uint32_t, SecStaticCodeRef&) override {
        return errSecCSNoSuchCode;
    }
    OSStatus staticCodeCreateWithPath(const std::string&, uint32_t, SecStaticCodeRef&) override {
        return errSecCSStaticCodeNotFound;
    }
    OSStatus staticCodeCheckValidity(const SecStaticCodeRef&, uint32_t,
                                     const SecRequirementRef&) override {
        return errSecCSUnsigned;
    }
    OSStatus codeCopySigningInformation(const SecStaticCodeRef&, uint32_t,
                                        std::optional<SigningInformation>&) override {
        return errSecCSUnsigned;
    }
};

std::mutex& registryMutex() {
    static std::mutex m;
    return m;
}

std::shared_ptr<CodeSigning>& installed() {
    static std::shared_ptr<CodeSigning> services;
    return services;
}

std::shared_ptr<CodeSigning> makeDefault() { return std::make_shared<OpenSSLCodeSigning>(); }

}  // namespace

std::shared_ptr<CodeSigning> codeSigning() {
    std::lock_guard lock(registryMutex());
    if (!installed()) installed() = makeDefault();
    return installed();
}

void setCodeSigning(std::shared_ptr<CodeSigning> services) {
    std::lock_guard lock(registryMutex());
    installed() = services ? std::move(services) : makeDefault();
}

}  // namespace platform
