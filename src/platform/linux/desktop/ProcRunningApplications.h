#pragma once

// Running applications by bundle identifier on Linux: the processes of this user (from
// /proc) whose running executable carries a valid signature with that identifier, asked of
// the code-signing services with the requirement the identity checks use for it, in
// ascending pid order. A zombie counts as terminated.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/AuditToken.h"
#include "platform/CodeSigning.h"
#include "platform/RunningApplications.h"

namespace platform {

class ProcRunningApplications final : public RunningApplications {
  public:
    // The requirement text for a bundle identifier, as the identity checks build it.
    using RequirementText = std::function<std::string(std::string_view identifier)>;

    ProcRunningApplications(std::shared_ptr<CodeSigning> signing, RequirementText requirementFor);

    std::vector<RunningApplication> runningApplicationsWithBundleIdentifier(
        std::string_view bundleIdentifier) override;
    // SIGTERM, which a helper takes as the system ending it in order.
    bool terminateApplication(int32_t processIdentifier) override;

    struct ProcessRecord {
        AuditToken token{};
        bool isZombie = false;
    };
    // The record of `pid` when it belongs to this user; nullopt otherwise.
    static std::optional<ProcessRecord> readProcess(int32_t pid);

  private:
    std::shared_ptr<CodeSigning> signing_;
    RequirementText requirementFor_;
};

}  // namespace platform
