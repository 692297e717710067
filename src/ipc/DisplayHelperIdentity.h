#pragma once

// Who a peer is, decided by code signature: a running process by its audit token, a
// bundle on disk by its path. Every check answers true or false and nothing else.

#include <string>
#include <string_view>

#include "platform/AuditToken.h"
#include "platform/CodeSigning.h"

namespace DisplayHelperIdentity {

// The process behind the token is a validly signed helper of the developer team.
bool isCompanion(const platform::AuditToken& auditToken);
// The bundle at `path` is a validly signed helper of the developer team.
bool isTrustedCompanion(const std::string& path);

// Building blocks, shared with DisplayHelperPortServer::verifyClientTeam.

// The requirement text for an identifier; the certificate clause only for the helper's own.
std::string requirementText(std::string_view identifier);
// The compiled requirement for an identifier, or null.
platform::SecRequirementRef requirement(std::string_view identifier);
// The running process behind the token is validly signed with `identifier` by the team.
bool matches(const platform::AuditToken& auditToken, std::string_view identifier);
// The static code's signing information names the developer team, exactly.
bool matchesTeam(const platform::SecStaticCodeRef& staticCode);

}  // namespace DisplayHelperIdentity
