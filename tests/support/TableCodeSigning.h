/*
 * Answers code-signing queries from two in-memory tables, one for processes and one for files,
 * instead of examining real signatures. A check usually turns a requirement text into an object,
 * looks up a process or path, compares the two, and reads the team and identifier from the static
 * code. The objects handed out hold a copy of the table entry, so changing the table later affects
 * new lookups but not objects a caller already holds. One mutex guards the tables and the recorded
 * calls; the failure switch and the live count are atomic and are read without it.
 */
#pragma once

// Code-signing services that answer from a table: per process id (word 5 of the audit
// token) or per path, an identifier, a team and whether the signature is valid. Records the
// calls made and counts the objects it handed out that are still alive, so a test can
// assert that every path released what it obtained. Hand it to what checks identities.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/CodeSigning.h"

namespace testsupport {

class TableCodeSigning final : public platform::CodeSigning {
  public:
    struct Identity {
        std::string identifier;
        std::optional<std::string> team;
        bool valid = true;              // the signature checks out
        bool guestFails = false;        // the process cannot be found
        bool staticCodeFails = false;   // its on-disk code cannot be had
        bool informationFails = false;  // no signing information
    };

    // Replaces an earlier entry for the same process id. A process id without an entry is answered
    // like one whose guestFails is set.
    void setProcess(int32_t pid, Identity identity) {
        std::lock_guard lock(mutex_);
        processes_[pid] = std::move(identity);
    }
    void setPath(const std::string& path, Identity identity) {
        std::lock_guard lock(mutex_);
        paths_[path] = std::move(identity);
    }
    // Affects requirements created from now on; those already handed out go on working in the
    // validity checks.
    void failRequirements(bool fail) { failRequirements_ = fail; }

    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<std::string> requirementTexts() const {
        std::lock_guard lock(mutex_);
        return requirementTexts_;
    }
    void clearCalls() {
        std::lock_guard lock(mutex_);
        calls_.clear();
        requirementTexts_.clear();
    }
    // Counts objects, not references: two SecCodeRef copies of one object count as one, and the
    // count drops when the last copy goes.
    long liveObjects() const { return live_->load(); }

    // The call and its text are recorded before anything can fail, so a test also sees texts that
    // were refused. On failure `out` is left as it was.
    platform::OSStatus requirementCreateWithString(std::string_view text, uint32_t,
                                                   platform::SecRequirementRef& out) override {
        record("requirementCreateWithString");
        {
            // Held for this block alone; parsing and building the object need no shared state.
            std::lock_guard lock(mutex_);
            requirementTexts_.emplace_back(text);
        }
        if (failRequirements_)
            return platform::errSecCSReqInvalid;
        auto parsed = parse(text);
        if (!parsed)
            return platform::errSecCSReqInvalid;
        out = std::make_shared<Requirement>(live_, parsed->first, parsed->second);
        return platform::errSecSuccess;
    }

    platform::OSStatus codeCopyGuestWithAttributes(const platform::AuditToken& token, uint32_t,
                                                   platform::SecCodeRef& guest) override {
        // Must come before the lock below: record() takes the same mutex, which is not recursive,
        // so calling it with the lock held would deadlock.
        record("codeCopyGuestWithAttributes");
        std::lock_guard lock(mutex_);
        auto it = processes_.find(platform::auditTokenPid(token));
        if (it == processes_.end() || it->second.guestFails)
            return platform::errSecCSNoSuchCode;
        // Copies the table entry while the lock is held, so a concurrent setProcess() cannot
        // change it halfway.
        guest = std::make_shared<Code>(live_, it->second);
        return platform::errSecSuccess;
    }

    platform::OSStatus codeCheckValidity(const platform::SecCodeRef& code, uint32_t,
                                         const platform::SecRequirementRef& requirement) override {
        record("codeCheckValidity");
        // The cast gives null for an empty reference and for an object of another implementation;
        // check() turns both into errSecCSInvalidObjectRef.
        auto* c = dynamic_cast<const Code*>(code.get());
        return check(c ? &c->identity : nullptr, requirement);
    }

    platform::OSStatus codeCopyStaticCode(const platform::SecCodeRef& code, uint32_t,
                                          platform::SecStaticCodeRef& out) override {
        record("codeCopyStaticCode");
        auto* c = dynamic_cast<const Code*>(code.get());
        if (c == nullptr || c->identity.staticCodeFails)
            return platform::errSecCSNoSuchCode;
        // Built from the identity inside the code object, not from paths_, so a process and the
        // file it runs can be given different answers.
        out = std::make_shared<StaticCode>(live_, c->identity);
        return platform::errSecSuccess;
    }

    platform::OSStatus staticCodeCreateWithPath(const std::string& path, uint32_t,
                                                platform::SecStaticCodeRef& out) override {
        record("staticCodeCreateWithPath");
        std::lock_guard lock(mutex_);
        auto it = paths_.find(path);
        // guestFails plays no part for paths; staticCodeFails makes a listed path look like one
        // that is absent from the table.
        if (it == paths_.end() || it->second.staticCodeFails) {
            return platform::errSecCSStaticCodeNotFound;
        }
        out = std::make_shared<StaticCode>(live_, it->second);
        return platform::errSecSuccess;
    }

    platform::OSStatus staticCodeCheckValidity(
        const platform::SecStaticCodeRef& code, uint32_t,
        const platform::SecRequirementRef& requirement) override {
        record("staticCodeCheckValidity");
        auto* c = dynamic_cast<const StaticCode*>(code.get());
        return check(c ? &c->identity : nullptr, requirement);
    }

    platform::OSStatus codeCopySigningInformation(
        const platform::SecStaticCodeRef& code, uint32_t,
        std::optional<platform::SigningInformation>& information) override {
        record("codeCopySigningInformation");
        auto* c = dynamic_cast<const StaticCode*>(code.get());
        // `valid` is not consulted here: an identity with a bad signature still yields its team
        // and identifier, so a caller has to check validity separately.
        if (c == nullptr || c->identity.informationFails)
            return platform::errSecCSUnsigned;
        information = platform::SigningInformation{c->identity.team, c->identity.identifier};
        return platform::errSecSuccess;
    }

  private:
    using Counter = std::shared_ptr<std::atomic<long>>;

    // Ties the live count to object lifetime. Each object shares ownership of the counter, so one
    // that outlives the table can still decrement it.
    struct Counted {
        explicit Counted(Counter c) : counter(std::move(c)) { ++*counter; }
        ~Counted() { --*counter; }
        Counter counter;
    };
    struct Requirement final : platform::SecRequirement, Counted {
        Requirement(Counter c, std::string id, std::optional<std::string> ou)
            : Counted(std::move(c)), identifier(std::move(id)), leafOU(std::move(ou)) {}
        std::string identifier;
        std::optional<std::string> leafOU;
    };
    struct Code final : platform::SecCode, Counted {
        Code(Counter c, Identity i) : Counted(std::move(c)), identity(std::move(i)) {}
        Identity identity;
    };
    struct StaticCode final : platform::SecStaticCode, Counted {
        StaticCode(Counter c, Identity i) : Counted(std::move(c)), identity(std::move(i)) {}
        Identity identity;
    };

    // The two forms the identity layer writes, and nothing else.
    static std::optional<std::pair<std::string, std::optional<std::string>>> parse(
        std::string_view text) {
        // Splits the text by exact prefixes, spaces included. With identifier "a.b" and nothing
        // after its closing quote the result is "a.b" and no unit; with the clause and "T1" after
        // it, the result is "a.b" and "T1".
        constexpr std::string_view head = "anchor apple generic and identifier \"";
        constexpr std::string_view clause = " and certificate leaf[subject.OU] = \"";
        if (text.substr(0, head.size()) != head)
            return std::nullopt;
        text.remove_prefix(head.size());
        auto quote = text.find('"');
        // A missing closing quote and an empty identifier are both refused.
        if (quote == std::string_view::npos || quote == 0)
            return std::nullopt;
        std::string identifier(text.substr(0, quote));
        text.remove_prefix(quote + 1);
        if (text.empty())
            return std::make_pair(identifier, std::optional<std::string>());
        if (text.substr(0, clause.size()) != clause || text.back() != '"')
            return std::nullopt;
        text.remove_prefix(clause.size());
        text.remove_suffix(1);
        // A quote left inside the unit means more text follows the first value, such as a further
        // condition, so it is refused rather than taken as part of the unit.
        if (text.find('"') != std::string_view::npos)
            return std::nullopt;
        return std::make_pair(identifier, std::optional<std::string>(std::string(text)));
    }

    // The order decides which status is returned when several things are wrong: unusable objects
    // first, then the signature, then the identifier, then the team. An invalid signature with a
    // wrong identifier therefore gives errSecCSSignatureFailed, not errSecCSReqFailed.
    static platform::OSStatus check(const Identity* identity,
                                    const platform::SecRequirementRef& requirement) {
        auto* r = dynamic_cast<const Requirement*>(requirement.get());
        if (identity == nullptr || r == nullptr)
            return platform::errSecCSInvalidObjectRef;
        if (!identity->valid)
            return platform::errSecCSSignatureFailed;
        if (identity->identifier != r->identifier)
            return platform::errSecCSReqFailed;
        // Without a unit in the requirement the team is not looked at. With one, an identity that
        // has no team fails, since an empty optional differs from any value.
        if (r->leafOU && identity->team != r->leafOU)
            return platform::errSecCSReqFailed;
        return platform::errSecSuccess;
    }

    // Takes the mutex itself, so callers must not hold it.
    void record(const char* call) {
        std::lock_guard lock(mutex_);
        calls_.emplace_back(call);
    }

    mutable std::mutex mutex_;
    std::map<int32_t, Identity> processes_;
    std::map<std::string, Identity> paths_;
    std::vector<std::string> calls_;
    std::vector<std::string> requirementTexts_;
    std::atomic<bool> failRequirements_{false};
    // Shared with the objects handed out rather than owned by the table alone.
    Counter live_ = std::make_shared<std::atomic<long>>(0);
};

}  // namespace testsupport
