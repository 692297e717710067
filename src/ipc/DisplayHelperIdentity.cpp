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

platform::SecRequirementRef requirement(std::string_view identifier) {
    platform::SecRequirementRef compiled;
    if (platform::codeSigning()->requirementCreateWithString(requirementText(identifier),
                                                             platform::kSecCSDefaultFlags,
                                                             compiled) != platform::errSecSuccess) {
        return nullptr;
    }
    return compiled;
}

bool matchesTeam(const platform::SecStaticCodeRef& staticCode) {
    if (!staticCode)
        return false;
    std::optional<platform::SigningInformation> information;
    if (platform::codeSigning()->codeCopySigningInformation(
            staticCode, platform::kSecCSSigningInformation, information) !=
            platform::errSecSuccess ||
        !information || !information->teamIdentifier) {
        return false;
    }
    return *information->teamIdentifier == DisplayHelperIPC::teamIdentifier;
}

bool matches(const platform::AuditToken& auditToken, std::string_view identifier) {
    auto services = platform::codeSigning();
    platform::SecRequirementRef required = requirement(identifier);
    if (!required)
        return false;
    platform::SecCodeRef guest;
    if (services->codeCopyGuestWithAttributes(auditToken, platform::kSecCSDefaultFlags, guest) !=
            platform::errSecSuccess ||
        !guest) {
        return false;
    }
    if (services->codeCheckValidity(guest, platform::kSecCSDefaultFlags, required) !=
        platform::errSecSuccess) {
        return false;
    }
    platform::SecStaticCodeRef staticCode;
    if (services->codeCopyStaticCode(guest, platform::kSecCSDefaultFlags, staticCode) !=
            platform::errSecSuccess ||
        !staticCode) {
        return false;
    }
    return matchesTeam(staticCode);
}

bool isCompanion(const platform::AuditToken& auditToken) {
    return matches(auditToken, DisplayHelperIPC::companionBundleIdentifier);
}

bool isTrustedCompanion(const std::string& path) {
    auto services = platform::codeSigning();
    platform::SecRequirementRef required = requirement(DisplayHelperIPC::companionBundleIdentifier);
    if (!required)
        return false;
    platform::SecStaticCodeRef staticCode;
    if (services->staticCodeCreateWithPath(path, platform::kSecCSDefaultFlags, staticCode) !=
            platform::errSecSuccess ||
        !staticCode) {
        return false;
    }
    if (services->staticCodeCheckValidity(staticCode, platform::kSecCSCheckAllArchitectures,
                                          required) != platform::errSecSuccess) {
        return false;
    }
    return matchesTeam(staticCode);
}

}  // namespace DisplayHelperIdentity
