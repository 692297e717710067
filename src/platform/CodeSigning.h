#pragma once

// The code-signing services the identity checks rely on: one method per platform
// operation, each answering a status (0 = success) and its object through an out-parameter.
// Objects are reference-counted handles, so every path releases what it obtained.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/AuditToken.h"

namespace platform {

using OSStatus = int32_t;
inline constexpr OSStatus errSecSuccess = 0;
inline constexpr OSStatus errSecCSUnsigned = -67062;
inline constexpr OSStatus errSecCSReqFailed = -67050;
inline constexpr OSStatus errSecCSSignatureFailed = -67061;
inline constexpr OSStatus errSecCSNoSuchCode = -67065;
inline constexpr OSStatus errSecCSInvalidObjectRef = -67041;
inline constexpr OSStatus errSecCSReqInvalid = -67052;
inline constexpr OSStatus errSecCSStaticCodeNotFound = -67068;
// The check could not be made (out of descriptors or memory): no verdict either way.
inline constexpr OSStatus errSecCSInternalError = -67048;

inline constexpr uint32_t kSecCSDefaultFlags = 0;
inline constexpr uint32_t kSecCSCheckAllArchitectures = 1;
inline constexpr uint32_t kSecCSSigningInformation = 2;

class SecRequirement {
  public:
    virtual ~SecRequirement() = default;
};
class SecCode {
  public:
    virtual ~SecCode() = default;
};
class SecStaticCode {
  public:
    virtual ~SecStaticCode() = default;
};

using SecRequirementRef = std::shared_ptr<const SecRequirement>;
using SecCodeRef = std::shared_ptr<const SecCode>;
using SecStaticCodeRef = std::shared_ptr<const SecStaticCode>;

// The part of the signing-information dictionary the checks read.
struct SigningInformation {
    std::optional<std::string> teamIdentifier;  // kSecCodeInfoTeamIdentifier
    std::optional<std::string> identifier;      // kSecCodeInfoIdentifier
};

class CodeSigning {
  public:
    virtual ~CodeSigning() = default;

    virtual OSStatus requirementCreateWithString(std::string_view text, uint32_t flags,
                                                 SecRequirementRef& requirement) = 0;
    // The running process named by the audit token ("no host": the system is asked).
    virtual OSStatus codeCopyGuestWithAttributes(const AuditToken& auditToken, uint32_t flags,
                                                 SecCodeRef& guest) = 0;
    virtual OSStatus codeCheckValidity(const SecCodeRef& code, uint32_t flags,
                                       const SecRequirementRef& requirement) = 0;
    virtual OSStatus codeCopyStaticCode(const SecCodeRef& code, uint32_t flags,
                                        SecStaticCodeRef& staticCode) = 0;
    virtual OSStatus staticCodeCreateWithPath(const std::string& path, uint32_t flags,
                                              SecStaticCodeRef& staticCode) = 0;
    virtual OSStatus staticCodeCheckValidity(const SecStaticCodeRef& staticCode, uint32_t flags,
                                             const SecRequirementRef& requirement) = 0;
    virtual OSStatus codeCopySigningInformation(const SecStaticCodeRef& staticCode, uint32_t flags,
                                                std::optional<SigningInformation>& information) = 0;
};

}  // namespace platform
