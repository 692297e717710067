#pragma once

// The compiled form of a code requirement, in the subset of the requirement language the
// identity checks use: clauses joined by "and", each one of
//   anchor apple generic
//   identifier "X"
//   certificate leaf[subject.OU] = "T"
// Every clause must hold. Any other text does not compile.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/CodeSigning.h"

namespace platform {

class CodeRequirement final : public SecRequirement {
  public:
    struct Clause {
        enum class Kind { anchorTrusted, identifier, leafOrganizationalUnit };
        Kind kind;
        std::string value;  // empty for anchorTrusted
        bool operator==(const Clause&) const = default;
    };

    // What a verified signature says about the code it covers.
    struct Facts {
        bool chainsToAnchor = false;
        std::string identifier;
        std::optional<std::string> leafOrganizationalUnit;
    };

    static std::optional<CodeRequirement> compile(std::string_view text);

    const std::vector<Clause>& clauses() const { return clauses_; }
    // Exact, case-sensitive comparisons.
    bool isSatisfiedBy(const Facts& facts) const;

  private:
    explicit CodeRequirement(std::vector<Clause> clauses) : clauses_(std::move(clauses)) {}
    std::vector<Clause> clauses_;
};

}  // namespace platform
