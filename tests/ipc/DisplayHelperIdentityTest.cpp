// The code-signing checks over a table-driven double: requirement texts, the order of the
// steps, and that every object obtained is released.

#include "ipc/DisplayHelperIdentity.h"

#include <gtest/gtest.h>

#include "ipc/DisplayHelperPortServer.h"
#include "platform/CodeSigning.h"
#include "support/TableCodeSigning.h"

namespace {

using Identity = testsupport::TableCodeSigning::Identity;

// This is the host's identifier plus a suffix, so a comparison by prefix would take one program
// for the other. The tests below need whole identifiers to be compared.
constexpr const char* kHelper = "me.vorlend.app.quelna.vd";
constexpr const char* kHost = "me.vorlend.app.quelna";
constexpr const char* kTeam = "R5M8Q2V7KJ";

// Every word except the pid word stays zero. The table double is filled by pid with setProcess, so
// tokenFor(100) finds the entry made for process 100.
platform::AuditToken tokenFor(int32_t pid) {
    platform::AuditToken token{};
    token[platform::kAuditTokenPidWord] = static_cast<uint32_t>(pid);
    return token;
}

class DisplayHelperIdentityTest : public ::testing::Test {
  protected:
    // Runs after each test body, even one that an ASSERT cut short, so an object leaked on a
    // failing path is caught too.
    void TearDown() override { EXPECT_EQ(signing_->liveObjects(), 0); }
    std::shared_ptr<testsupport::TableCodeSigning> signing_ =
        std::make_shared<testsupport::TableCodeSigning>();
};

// Only the exact helper identifier gets the certificate clause with the team. The host's text
// names no team, and neither does an identifier one letter longer than the helper's, so for those
// the requirement alone cannot tell teams apart.
TEST_F(DisplayHelperIdentityTest, RequirementTexts) {
    EXPECT_EQ(DisplayHelperIdentity::requirementText(kHelper),
              "anchor apple generic and identifier \"me.vorlend.app.quelna.vd\" and certificate "
              "leaf[subject.OU] = \"R5M8Q2V7KJ\"");
    EXPECT_EQ(DisplayHelperIdentity::requirementText(kHost),
              "anchor apple generic and identifier \"me.vorlend.app.quelna\"");
    EXPECT_EQ(DisplayHelperIdentity::requirementText("me.vorlend.app.quelna.vdx"),
              "anchor apple generic and identifier \"me.vorlend.app.quelna.vdx\"");
}

// The expected results are a pair because both checks run on the same peer: a signed helper passes
// isCompanion and fails verifyClientTeam, and a signed host does the reverse. No row passes both.
struct PeerCase {
    const char* what;
    Identity identity;
    bool companion;  // isCompanion
    bool host;       // verifyClientTeam
};

TEST_F(DisplayHelperIdentityTest, RunningPeers) {
    // Identity is filled by position: identifier, team, then flags that keep their defaults when
    // left out. Going by the rows, the third value false makes the signature invalid, and true in
    // the fourth, fifth or sixth makes the process, the static code or the signing information
    // unavailable.
    const PeerCase cases[] = {
        {"signed helper", {kHelper, kTeam}, true, false},
        {"signed host", {kHost, kTeam}, false, true},
        {"helper of another team", {kHelper, "ZZZZZZZZZZ"}, false, false},
        {"host of another team", {kHost, "ZZZZZZZZZZ"}, false, false},
        {"team differing in case", {kHost, "r5m8q2v7kj"}, false, false},
        {"no team recorded", {kHost, std::nullopt}, false, false},
        {"invalid signature", {kHost, kTeam, false}, false, false},
        {"process gone", {kHost, kTeam, true, true}, false, false},
        {"no static code", {kHelper, kTeam, true, false, true}, false, false},
        {"no signing information", {kHost, kTeam, true, false, false, true}, false, false},
        {"another identifier", {"me.vorlend.app.other", kTeam}, false, false},
    };
    for (const PeerCase& c : cases) {
        // Each row replaces the entry for pid 100, so no row depends on the one before.
        signing_->setProcess(100, c.identity);
        EXPECT_EQ(DisplayHelperIdentity::isCompanion(*signing_, tokenFor(100)), c.companion)
            << c.what;
        EXPECT_EQ(DisplayHelperPortServer::verifyClientTeam(*signing_, tokenFor(100)), c.host)
            << c.what;
        // Checked per row so that a leak names its case; TearDown could only report that some row
        // leaked.
        EXPECT_EQ(signing_->liveObjects(), 0) << c.what;
    }
    // Pid 101 never gets an entry, so this covers a failed process lookup rather than a refused
    // identity.
    EXPECT_FALSE(DisplayHelperIdentity::isCompanion(*signing_, tokenFor(101))) << "unknown process";
}

TEST_F(DisplayHelperIdentityTest, StepsRunInOrderAndStopAtTheFirstFailure) {
    signing_->setProcess(7, {kHost, kTeam});
    EXPECT_TRUE(DisplayHelperPortServer::verifyClientTeam(*signing_, tokenFor(7)));
    // The whole list is compared, so a step added, dropped or moved fails here. The signing
    // information is read last, after the validity check has passed and the static code has been
    // obtained.
    EXPECT_EQ(signing_->calls(),
              (std::vector<std::string>{"requirementCreateWithString",
                                        "codeCopyGuestWithAttributes", "codeCheckValidity",
                                        "codeCopyStaticCode", "codeCopySigningInformation"}));
    EXPECT_EQ(
        signing_->requirementTexts(),
        std::vector<std::string>{"anchor apple generic and identifier \"me.vorlend.app.quelna\""});

    signing_->clearCalls();
    signing_->setProcess(7, {kHost, kTeam, false});
    EXPECT_FALSE(DisplayHelperPortServer::verifyClientTeam(*signing_, tokenFor(7)));
    // With an invalid signature the validity check must be the last call, so neither the static
    // code nor the signing information is fetched. The log was cleared above, so back() belongs to
    // this run.
    EXPECT_EQ(signing_->calls().back(), "codeCheckValidity");

    signing_->clearCalls();
    signing_->failRequirements(true);
    EXPECT_FALSE(DisplayHelperIdentity::isCompanion(*signing_, tokenFor(7)));
    // Without a requirement there is nothing to check against, so the peer's code object is not
    // even requested.
    EXPECT_EQ(signing_->calls(), std::vector<std::string>{"requirementCreateWithString"});
}

TEST_F(DisplayHelperIdentityTest, BundlesOnDisk) {
    signing_->setPath("/apps/helper", {kHelper, kTeam});
    signing_->setPath("/apps/other-team", {kHelper, "ZZZZZZZZZZ"});
    signing_->setPath("/apps/host", {kHost, kTeam});
    signing_->setPath("/apps/broken", {kHelper, kTeam, false});
    EXPECT_TRUE(DisplayHelperIdentity::isTrustedCompanion(*signing_, "/apps/helper"));
    EXPECT_FALSE(DisplayHelperIdentity::isTrustedCompanion(*signing_, "/apps/other-team"));
    EXPECT_FALSE(DisplayHelperIdentity::isTrustedCompanion(*signing_, "/apps/host"));
    EXPECT_FALSE(DisplayHelperIdentity::isTrustedCompanion(*signing_, "/apps/broken"));
    // No entry was set for this path, so a bundle that cannot be opened is refused like one with a
    // wrong signature.
    EXPECT_FALSE(DisplayHelperIdentity::isTrustedCompanion(*signing_, "/apps/missing"));

    // Drops the calls logged by the five checks above, leaving a single run to compare.
    signing_->clearCalls();
    EXPECT_TRUE(DisplayHelperIdentity::isTrustedCompanion(*signing_, "/apps/helper"));
    // A path gives a static code object directly, so this run has four steps where a running peer
    // takes five: there is no separate codeCopyStaticCode.
    EXPECT_EQ(signing_->calls(),
              (std::vector<std::string>{"requirementCreateWithString", "staticCodeCreateWithPath",
                                        "staticCodeCheckValidity", "codeCopySigningInformation"}));
}

}  // namespace
