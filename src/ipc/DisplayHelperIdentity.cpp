/*
 * Ties a process or a bundle to an identifier and the developer team through its code signature.
 * Both routes compile a requirement, check the signature against it and only then compare the team
 * read from the static code. A step that fails or yields a null object ends in false, so no later
 * step runs on it.
 */
#include "ipc/DisplayHelperIdentity.h"

#include "ipc/DisplayHelperIPC.h"

namespace DisplayHelperIdentity {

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

bool matchesTeam(platform::CodeSigning& signing, const platform::SecStaticCodeRef& staticCode) {
    if (!staticCode)
        return false;
    std::optional<platform::SigningInformation> information;
    // A signature without a team identifier, such as an ad hoc one, is refused here rather than
    // compared as an empty string.
    if (signing.codeCopySigningInformation(staticCode, platform::kSecCSSigningInformation,
                                           information) != platform::errSecSuccess ||
        !information || !information->teamIdentifier) {
        return false;
    }
    return *information->teamIdentifier == DisplayHelperIPC::teamIdentifier;
}

bool matches(platform::CodeSigning& signing, const platform::AuditToken& auditToken,
             std::string_view identifier) {
    platform::SecRequirementRef required = requirement(signing, identifier);
    // In Apple's API a null requirement asks for nothing, so going on would leave the identifier
    // unchecked.
    if (!required)
        return false;
    platform::SecCodeRef guest;
    if (signing.codeCopyGuestWithAttributes(auditToken, platform::kSecCSDefaultFlags, guest) !=
            platform::errSecSuccess ||
        !guest) {
        return false;
    }
    // Comes before the team is read: signing information can be copied from code whose signature
    // does not hold, so it means something only after this check.
    if (signing.codeCheckValidity(guest, platform::kSecCSDefaultFlags, required) !=
        platform::errSecSuccess) {
        return false;
    }
    platform::SecStaticCodeRef staticCode;
    if (signing.codeCopyStaticCode(guest, platform::kSecCSDefaultFlags, staticCode) !=
            platform::errSecSuccess ||
        !staticCode) {
        return false;
    }
    return matchesTeam(signing, staticCode);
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
    // Checks each slice of a universal binary, not just the one this machine would run.
    if (signing.staticCodeCheckValidity(staticCode, platform::kSecCSCheckAllArchitectures,
                                        required) != platform::errSecSuccess) {
        return false;
    }
    return matchesTeam(signing, staticCode);
}

}  // namespace DisplayHelperIdentity
