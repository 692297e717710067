/*
 * Decides by code signature whether a running process or a bundle on disk carries a given
 * identifier and the developer team. Both paths compile a requirement, obtain a code object, check
 * its validity against that requirement, and only then compare the team in its signing
 * information. No state is kept between calls, so each one asks the signing services afresh.
 */
#include "ipc/DisplayHelperIdentity.h"

#include "ipc/DisplayHelperIPC.h"

namespace DisplayHelperIdentity {

// Only the helper's own identifier gets the certificate clause. For another one the text ends
// after the identifier, and the team is then tested by matchesTeam alone.
std::string requirementText(std::string_view identifier) {
    std::string text = "anchor apple generic and identifier \"";
    text += identifier;
    text += '"';
    if (identifier == DisplayHelperIPC::companionBundleIdentifier) {
        text += " and certificate leaf[subject.OU] = \"";
        text += DisplayHelperIPC::teamIdentifier;
        text += '"';
    }
    return text;
}

// A text that does not compile gives null, which the callers here turn into a refusal.
platform::SecRequirementRef requirement(platform::CodeSigning& signing,
                                        std::string_view identifier) {
    platform::SecRequirementRef compiled;
    if (signing.requirementCreateWithString(requirementText(identifier),
                                            platform::kSecCSDefaultFlags,
                                            compiled) != platform::errSecSuccess) {
        return nullptr;
    }
    return compiled;
}

// Code signed without a team, as with an ad hoc signature, has no teamIdentifier and answers
// false, as do a null code and a failed query.
bool matchesTeam(platform::CodeSigning& signing, const platform::SecStaticCodeRef& staticCode) {
    if (!staticCode)
        return false;
    std::optional<platform::SigningInformation> information;
    if (signing.codeCopySigningInformation(staticCode, platform::kSecCSSigningInformation,
                                           information) != platform::errSecSuccess ||
        !information || !information->teamIdentifier) {
        return false;
    }
    return *information->teamIdentifier == DisplayHelperIPC::teamIdentifier;
}

Verdict verdict(platform::CodeSigning& signing, const platform::AuditToken& auditToken,
                std::string_view identifier) {
    // Only errSecCSInternalError leaves the question open. Other statuses count against the
    // process, and so does a success that came with a null object.
    const auto judged = [](platform::OSStatus status) {
        return status == platform::errSecCSInternalError ? Verdict::undecided : Verdict::differs;
    };
    platform::SecRequirementRef required = requirement(signing, identifier);
    if (!required)
        return Verdict::differs;
    platform::SecCodeRef guest;
    if (const auto status =
            signing.codeCopyGuestWithAttributes(auditToken, platform::kSecCSDefaultFlags, guest);
        status != platform::errSecSuccess || !guest) {
        return judged(status);
    }
    // Tests the signature and the requirement in one call, before anything is read from the
    // signing information.
    if (const auto status =
            signing.codeCheckValidity(guest, platform::kSecCSDefaultFlags, required);
        status != platform::errSecSuccess) {
        return judged(status);
    }
    // The team is read from static code, so the running guest is first mapped to it.
    platform::SecStaticCodeRef staticCode;
    if (const auto status =
            signing.codeCopyStaticCode(guest, platform::kSecCSDefaultFlags, staticCode);
        status != platform::errSecSuccess || !staticCode) {
        return judged(status);
    }
    return matchesTeam(signing, staticCode) ? Verdict::matches : Verdict::differs;
}

// Undecided becomes false here; a caller that must tell it from a real mismatch needs verdict.
bool matches(platform::CodeSigning& signing, const platform::AuditToken& auditToken,
             std::string_view identifier) {
    return verdict(signing, auditToken, identifier) == Verdict::matches;
}

bool isCompanion(platform::CodeSigning& signing, const platform::AuditToken& auditToken) {
    return matches(signing, auditToken, DisplayHelperIPC::companionBundleIdentifier);
}

bool isTrustedCompanion(platform::CodeSigning& signing, const std::string& path) {
    platform::SecRequirementRef required =
        requirement(signing, DisplayHelperIPC::companionBundleIdentifier);
    if (!required)
        return false;
    platform::SecStaticCodeRef staticCode;
    if (signing.staticCodeCreateWithPath(path, platform::kSecCSDefaultFlags, staticCode) !=
            platform::errSecSuccess ||
        !staticCode) {
        return false;
    }
    // With this flag every architecture in a universal binary is checked, not just the one that
    // would run on this machine.
    if (signing.staticCodeCheckValidity(staticCode, platform::kSecCSCheckAllArchitectures,
                                        required) != platform::errSecSuccess) {
        return false;
    }
    return matchesTeam(signing, staticCode);
}

}  // namespace DisplayHelperIdentity
