#pragma once

// Who a peer is, decided by code signature: a running process by its audit token, a
// bundle on disk by its path, asked of the code-signing services given. Every check answers
// true or false and nothing else.

#include <string>
#include <string_view>

#include "platform/AuditToken.h"
#include "platform/CodeSigning.h"

namespace DisplayHelperIdentity {

// The process behind the token is a validly signed helper of the developer team.
bool isCompanion(platform::CodeSigning& signing, const platform::AuditToken& auditToken);
// The bundle at `path` is a validly signed helper of the developer team.
bool isTrustedCompanion(platform::CodeSigning& signing, const std::string& path);

// Building blocks, shared with DisplayHelperPortServer::verifyClientTeam.

// The requirement text for an identifier; the certificate clause only for the helper's own.
std::string requirementText(std::string_view identifier);
// The compiled requirement for an identifier, or null.
platform::SecRequirementRef requirement(platform::CodeSigning& signing,
                                        std::string_view identifier);
// What a check of a running process found: the process is or is not validly signed with
// the identifier by the team, or the check could not be made at all (out of descriptors
// or memory), which says nothing of the process.
enum class Verdict { matches, differs, undecided };
Verdict verdict(platform::CodeSigning& signing, const platform::AuditToken& auditToken,
                std::string_view identifier);
// The running process behind the token is validly signed with `identifier` by the team.
bool matches(platform::CodeSigning& signing, const platform::AuditToken& auditToken,
             std::string_view identifier);
// The static code's signing information names the developer team, exactly.
bool matchesTeam(platform::CodeSigning& signing, const platform::SecStaticCodeRef& staticCode);

}  // namespace DisplayHelperIdentity
