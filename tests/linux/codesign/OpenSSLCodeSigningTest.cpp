/*
 * Checks code signatures on real files and processes. The fixture makes its own certificate
 * authorities in a temporary folder; its tests sign copies of a small child program, run them
 * where a process is needed, and ask services_ for a verdict. A process is judged in steps:
 * compile the requirement, find the guest by its token, check validity, get its static code, read
 * its team. services_ keeps a cache and reads its anchors from a folder, so tests of limits,
 * capacity or anchors replace it. Further tests inject libraries into the built qvdctl, trace
 * children and check the manifest's text.
 */
#include "platform/linux/codesign/OpenSSLCodeSigning.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/CodeSigning.h"
#include "platform/linux/codesign/CodeRequirement.h"
#include "platform/linux/codesign/CodeSignature.h"
#include "platform/linux/codesign/FileDigest.h"
#include "support/ClosedScratch.h"
#include "support/DevSigning.h"
#include "support/SignedPrograms.h"
#include "support/TestCertificateAuthority.h"

// POSIX leaves it to the program to declare this. InjectedProgram builds its child's environment
// from it.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace platform;
using testsupport::CertificateOptions;
using testsupport::RunningProgram;
using testsupport::signFile;
using testsupport::SigningIdentity;
using testsupport::TestCertificateAuthority;

// Expected as the organizational unit of the signing certificate and compared exactly: the same
// letters in lower case are another team.
const std::string kTeam = "R5M8Q2V7KJ";
const std::string kHelper = "me.vorlend.app.quelna.vd";
// The helper's identifier is this one plus ".vd", so a comparison by prefix would take one program
// for the other.
const std::string kHost = "me.vorlend.app.quelna";

// Only the helper's text names the team. For any other identifier the requirement holds for every
// team below the anchor, and the caller must compare the team from the signing information, as
// matches() does.
std::string requirementText(const std::string& identifier) {
    std::string text = "anchor apple generic and identifier \"" + identifier + "\"";
    if (identifier == kHelper)
        text += " and certificate leaf[subject.OU] = \"" + kTeam + "\"";
    return text;
}

class OpenSSLCodeSigningTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/qvd-codesign-test-XXXXXX";
        // mkdtemp writes the final name into the array, which is why it is no string literal. The
        // folder is open to its owner alone, so a test that runs a child as another user must
        // widen it.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        for (const char* sub : {"/anchors", "/certs", "/ca"})
            fs::create_directories(dir_ + sub);
        // Both authorities can issue certificates, but only the certificate of trusted_ is copied
        // into the anchors. They are optionals because they can be made only once dir_ exists.
        trusted_.emplace(TestCertificateAuthority::create(dir_ + "/ca/trusted"));
        rogue_.emplace(TestCertificateAuthority::create(dir_ + "/ca/rogue"));
        fs::copy_file(trusted_->identity().certPath, dir_ + "/anchors/trusted.pem");
        // Whatever the umask: anchors others may not write.
        fs::permissions(dir_ + "/anchors", fs::perms::owner_all | fs::perms::group_read |
                                               fs::perms::group_exec | fs::perms::others_read |
                                               fs::perms::others_exec);
        fs::permissions(dir_ + "/anchors/trusted.pem",
                        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
        services_ = std::make_shared<OpenSSLCodeSigning>(dir_ + "/anchors");
    }
    void TearDown() override {
        // With an error code, a failed clean-up does not throw out of the test.
        std::error_code error;
        fs::remove_all(dir_, error);
    }

    // Each call writes to a new path, leaf1, leaf2 and so on, so several identities in one test do
    // not overwrite each other. Every string in units becomes an organizational unit of the
    // certificate.
    SigningIdentity teamIdentity(const std::vector<std::string>& units, bool codeSigning = true) {
        return trusted_->issue(dir_ + "/certs/leaf" + std::to_string(++certificates_),
                               {.organizationalUnits = units, .codeSigningUsage = codeSigning});
    }

    // A fresh copy of the test child at <dir>/<name>, not yet signed.
    std::string copyChild(const std::string& name) {
        const std::string path = dir_ + "/" + name;
        // The name may contain folders, as in "install/bin/quelna-vd", and copy_file does not
        // create them.
        fs::create_directories(fs::path(path).parent_path());
        fs::copy_file(testsupport::kSigningChild, path, fs::copy_options::overwrite_existing);
        return path;
    }

    // The signature lands beside the program as path + ".sig". A failure is recorded with EXPECT,
    // since ASSERT cannot be used in a function that returns a value; the caller then fails at its
    // own check.
    std::string signedChild(const std::string& name, const std::string& identifier,
                            const SigningIdentity& identity) {
        const std::string path = copyChild(name);
        EXPECT_TRUE(signFile(path, identifier, identity));
        return path;
    }

    SecRequirementRef requirement(const std::string& identifier) {
        SecRequirementRef compiled;
        EXPECT_EQ(services_->requirementCreateWithString(requirementText(identifier), 0, compiled),
                  errSecSuccess);
        return compiled;
    }

    // The running-process check in the identity checks' order: requirement, guest,
    // validity, static code, team from the signing information.
    bool matches(const AuditToken& token, const std::string& identifier) {
        // Each step needs what the one before it filled in, and && stops at the first failure, so
        // no step runs on an empty reference. The team comes last: for the host it is the step
        // that refuses a program of another team.
        SecRequirementRef compiled = requirement(identifier);
        SecCodeRef guest;
        SecStaticCodeRef staticCode;
        std::optional<SigningInformation> info;
        return compiled &&
               services_->codeCopyGuestWithAttributes(token, 0, guest) == errSecSuccess &&
               services_->codeCheckValidity(guest, 0, compiled) == errSecSuccess &&
               services_->codeCopyStaticCode(guest, 0, staticCode) == errSecSuccess &&
               services_->codeCopySigningInformation(staticCode, kSecCSSigningInformation, info) ==
                   errSecSuccess &&
               info && info->teamIdentifier == kTeam;
    }

    // Returns the status of the lookup if that fails, so a test can tell "no such process" from
    // "found, but not valid". The test in the if relies on errSecSuccess being 0.
    OSStatus guestValidity(const AuditToken& token, const std::string& identifier) {
        SecCodeRef guest;
        if (OSStatus status = services_->codeCopyGuestWithAttributes(token, 0, guest))
            return status;
        return services_->codeCheckValidity(guest, 0, requirement(identifier));
    }

    // Leaves out the validity check, so an empty result for a badly signed program shows that the
    // information itself is withheld, not merely that an earlier check stopped the chain.
    std::optional<SigningInformation> guestInformation(const AuditToken& token) {
        SecCodeRef guest;
        SecStaticCodeRef staticCode;
        std::optional<SigningInformation> info;
        if (services_->codeCopyGuestWithAttributes(token, 0, guest) != errSecSuccess ||
            services_->codeCopyStaticCode(guest, 0, staticCode) != errSecSuccess ||
            services_->codeCopySigningInformation(staticCode, kSecCSSigningInformation, info) !=
                errSecSuccess)
            return std::nullopt;
        return info;
    }

    // Judges a file, or a folder holding the program, without any process. As in guestValidity, a
    // failure to find the code is returned as it is.
    OSStatus staticValidity(const std::string& path, const std::string& identifier) {
        SecStaticCodeRef code;
        if (OSStatus status = services_->staticCodeCreateWithPath(path, 0, code))
            return status;
        return services_->staticCodeCheckValidity(code, kSecCSCheckAllArchitectures,
                                                  requirement(identifier));
    }

    std::string dir_;
    int certificates_ = 0;
    std::optional<TestCertificateAuthority> trusted_;
    std::optional<TestCertificateAuthority> rogue_;
    // Shared and replaceable: tests put in an object with other anchors, limits or capacity, and
    // the helpers above use whichever is set at the time.
    std::shared_ptr<OpenSSLCodeSigning> services_;
};

TEST_F(OpenSSLCodeSigningTest, TeamAndIdentifierDecideForRunningPeers) {
    const SigningIdentity team = teamIdentity({kTeam});
    const SigningIdentity otherTeam = teamIdentity({"A1B2C3D4E5"});
    const SigningIdentity lowerCase = teamIdentity({"r5m8q2v7kj"});
    // Two units make the team unclear, so the clause fails even though both hold the right value.
    const SigningIdentity twoUnits = teamIdentity({kTeam, kTeam});
    struct Case {
        const char* what;
        // A reference, so the identities must outlive the table; they are locals declared before
        // it.
        const SigningIdentity& identity;
        std::string signedAs;
        std::string checkedAs;
        OSStatus validity;  // of the requirement check alone
        bool matches;       // with the team taken from the signing information
    };
    const Case cases[] = {
        {"helper of the team", team, kHelper, kHelper, errSecSuccess, true},
        {"host of the team", team, kHost, kHost, errSecSuccess, true},
        {"helper of another team", otherTeam, kHelper, kHelper, errSecCSReqFailed, false},
        // The host requirement has no certificate clause: the signing information decides.
        {"host of another team", otherTeam, kHost, kHost, errSecSuccess, false},
        {"helper presented as host", team, kHelper, kHost, errSecCSReqFailed, false},
        {"host presented as helper", team, kHost, kHelper, errSecCSReqFailed, false},
        {"helper, team in lower case", lowerCase, kHelper, kHelper, errSecCSReqFailed, false},
        {"host, team in lower case", lowerCase, kHost, kHost, errSecSuccess, false},
        {"helper, team OU twice", twoUnits, kHelper, kHelper, errSecCSReqFailed, false},
        {"identifier prefix", team, kHost, kHost + ".v", errSecCSReqFailed, false},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunningProgram child(signedChild("peer" + std::to_string(++index), c.signedAs, c.identity));
        ASSERT_GT(child.pid(), 0);
        // Both answers are checked because they can differ. A host signed by A1B2C3D4E5 meets its
        // requirement, which asks for anchor and identifier, yet matches() refuses it when it
        // compares that team with kTeam.
        EXPECT_EQ(guestValidity(child.token(), c.checkedAs), c.validity);
        EXPECT_EQ(matches(child.token(), c.checkedAs), c.matches);
    }
}

TEST_F(OpenSSLCodeSigningTest, SigningInformationNamesTeamAndIdentifier) {
    // Signed by a team other than kTeam, so the values below must come from the certificate and
    // the signature, not from what the tests usually expect.
    RunningProgram child(signedChild("peer", kHost, teamIdentity({"A1B2C3D4E5"})));
    const auto info = guestInformation(child.token());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->identifier, kHost);
    EXPECT_EQ(info->teamIdentifier, "A1B2C3D4E5");

    SecCodeRef guest;
    SecStaticCodeRef staticCode;
    std::optional<SigningInformation> plain;
    ASSERT_EQ(services_->codeCopyGuestWithAttributes(child.token(), 0, guest), errSecSuccess);
    ASSERT_EQ(services_->codeCopyStaticCode(guest, 0, staticCode), errSecSuccess);
    // Without the flag the call succeeds but leaves the team empty. An empty team equals no
    // expected one, so a caller that forgets the flag refuses the peer instead of admitting it.
    ASSERT_EQ(services_->codeCopySigningInformation(staticCode, kSecCSDefaultFlags, plain),
              errSecSuccess);
    EXPECT_EQ(plain->identifier, kHost);
    EXPECT_FALSE(plain->teamIdentifier) << "the team needs kSecCSSigningInformation";
}

TEST_F(OpenSSLCodeSigningTest, BrokenOrForeignSignaturesFail) {
    const SigningIdentity team = teamIdentity({kTeam});
    struct Case {
        const char* what;
        // A function, so each file is made when its case runs and a failure while making it is
        // reported under that case's name.
        std::function<std::string()> make;
        OSStatus validity;
    };
    const Case cases[] = {
        {"unsigned", [&] { return copyChild("unsigned"); }, errSecCSUnsigned},
        {"modified after signing",
         [&] {
             // One more byte after signing changes both the size and the digest, while the
             // signature beside the file stays as it was.
             const std::string path = signedChild("modified", kHelper, team);
             std::ofstream(path, std::ios::binary | std::ios::app) << '\0';
             return path;
         },
         errSecCSSignatureFailed},
        {"signed by an untrusted anchor",
         [&] {
             // Team and identifier are right here; what is wrong is the authority, whose
             // certificate is not among the anchors.
             return signedChild(
                 "rogue", kHelper,
                 rogue_->issue(dir_ + "/certs/rogue-leaf", {.organizationalUnits = {kTeam}}));
         },
         errSecCSSignatureFailed},
        {"leaf without code-signing usage",
         [&] { return signedChild("nousage", kHelper, teamIdentity({kTeam}, false)); },
         errSecCSSignatureFailed},
        {"signature of another file",
         [&] {
             const std::string path = copyChild("other");
             const std::string donor = signedChild("donor", kHelper, team);
             // The donor is the child plus one byte, so that its digest differs from the plain
             // copy's. It is signed again after the change, which makes its signature valid for
             // the donor and wrong for "other", where it is copied.
             std::ofstream(donor, std::ios::binary | std::ios::app) << '\0';
             ::unlink((donor + ".sig").c_str());
             EXPECT_TRUE(signFile(donor, kHelper, team));
             fs::copy_file(donor + ".sig", path + ".sig");
             return path;
         },
         errSecCSSignatureFailed},
        {"garbage signature",
         [&] {
             const std::string path = copyChild("garbage");
             std::ofstream(path + ".sig") << "not a signature";
             return path;
         },
         errSecCSSignatureFailed},
        {"self-signed signer",
         [&] {
             // The authority signs the program with its own certificate. It is not in the anchors
             // folder, so a signature that vouches for itself counts for nothing.
             const std::string path = copyChild("selfsigned");
             auto self = TestCertificateAuthority::create(dir_ + "/certs/self");
             EXPECT_TRUE(signFile(path, kHelper, self.identity()));
             return path;
         },
         errSecCSSignatureFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = c.make();
        {
            RunningProgram child(path);
            ASSERT_GT(child.pid(), 0);
            // A missing signature has its own status, errSecCSUnsigned. A signature that is there
            // but unreadable, foreign or untrusted gives errSecCSSignatureFailed.
            EXPECT_EQ(guestValidity(child.token(), kHelper), c.validity);
            EXPECT_FALSE(matches(child.token(), kHelper));
            // Nothing is told about a program whose signature fails, so a caller cannot pick up a
            // team or identifier that was not verified.
            EXPECT_FALSE(guestInformation(child.token()));
        }
        // The file must get the same status as the process that ran from it.
        EXPECT_EQ(staticValidity(path, kHelper), c.validity);
    }
}

TEST_F(OpenSSLCodeSigningTest, IntermediateInsideTheSignatureChainsToTheAnchor) {
    // The chain is leaf, intermediate, trusted authority. The anchors folder holds just the last,
    // so the intermediate's certificate has to come from elsewhere.
    auto intermediate = trusted_->intermediate(dir_ + "/ca/intermediate");
    const SigningIdentity leaf =
        intermediate.issue(dir_ + "/certs/below-intermediate", {.organizationalUnits = {kTeam}});
    const std::string withChain = copyChild("withchain");
    // The fourth argument puts the intermediate's certificate into the signature. It helps to
    // build the chain but is not trusted by itself: the chain must still end at an anchor.
    ASSERT_TRUE(signFile(withChain, kHelper, leaf, intermediate.identity().certPath));
    const std::string withoutChain = copyChild("withoutchain");
    ASSERT_TRUE(signFile(withoutChain, kHelper, leaf));

    EXPECT_EQ(staticValidity(withChain, kHelper), errSecSuccess);
    // The same leaf without the intermediate leaves a gap between leaf and anchor, and a gap is a
    // failed signature.
    EXPECT_EQ(staticValidity(withoutChain, kHelper), errSecCSSignatureFailed);
}

TEST_F(OpenSSLCodeSigningTest, GuestLookupNeedsTheSameLiveProcessOfTheUser) {
    const std::string path = signedChild("peer", kHost, teamIdentity({kTeam}));
    RunningProgram child(path);
    const AuditToken token = child.token();
    ASSERT_TRUE(matches(token, kHost));

    AuditToken recycled = token;
    // The same process id with another start time stands for a new process that was given the
    // number of an old one. Comparing the id alone would hand it the old one's verdict.
    recycled[kAuditTokenStartTimeWord] += 1;
    SecCodeRef guest;
    EXPECT_EQ(services_->codeCopyGuestWithAttributes(recycled, 0, guest), errSecCSNoSuchCode);

    // A token that names no process gets the same answer as one whose process is gone.
    AuditToken noPid{};
    EXPECT_EQ(services_->codeCopyGuestWithAttributes(noPid, 0, guest), errSecCSNoSuchCode);

    child.stop();
    // The token still holds the old id and start time, but there is no live process to match them.
    EXPECT_EQ(services_->codeCopyGuestWithAttributes(token, 0, guest), errSecCSNoSuchCode);
    EXPECT_FALSE(matches(token, kHost));
}

TEST_F(OpenSSLCodeSigningTest, ProcessOfAnotherUserIsNoGuest) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "starting a process as another user needs root";
    // The usual uid of "nobody" on Linux.
    constexpr uid_t kNobody = 65534;
    // The other user must be able to run the copy.
    ::chmod(dir_.c_str(), 0755);
    const std::string path = signedChild("peer", kHost, teamIdentity({kTeam}));
    RunningProgram child(path, "30", kNobody);
    ASSERT_GT(child.pid(), 0);
    const AuditToken token = child.token();
    // Without this check a child that failed to start would also give errSecCSNoSuchCode, and the
    // test would pass for the wrong reason.
    ASSERT_NE(token[kAuditTokenStartTimeWord], 0u) << "the child did not start";
    SecCodeRef guest;
    EXPECT_EQ(services_->codeCopyGuestWithAttributes(token, 0, guest), errSecCSNoSuchCode);
}

TEST_F(OpenSSLCodeSigningTest, TheRunningImageCountsNotThePathOnDisk) {
    const SigningIdentity team = teamIdentity({kTeam});
    const std::string path = signedChild("peer", kHelper, team);
    RunningProgram replacedUnderIt(path);
    ASSERT_TRUE(matches(replacedUnderIt.token(), kHelper));

    // Another file, validly signed, is renamed over the path while the old image runs.
    const std::string other = copyChild("next/peer");
    // The added text gives this build another digest, so the old and the new image cannot share a
    // signature.
    std::ofstream(other, std::ios::binary | std::ios::app) << "other build";
    ASSERT_TRUE(signFile(other, kHelper, team));
    // Renaming gives the path a new file, while the running process keeps the old one. Program and
    // signature are moved one after the other, and nothing is checked in between.
    fs::rename(other, path);
    fs::rename(other + ".sig", path + ".sig");
    // What now lies at the path is validly signed, but it is not what this process runs. The
    // process started after the renames passes.
    EXPECT_FALSE(matches(replacedUnderIt.token(), kHelper));
    RunningProgram current(path);
    EXPECT_TRUE(matches(current.token(), kHelper));

    // A deleted image has no signature beside it.
    const std::string doomed = signedChild("doomed", kHelper, team);
    // Checked as valid while the file still exists, so the later refusal must win over an answer
    // that may have been kept.
    RunningProgram deleted(doomed);
    ASSERT_TRUE(matches(deleted.token(), kHelper));
    ::unlink(doomed.c_str());
    // The kernel names it "<path> (deleted)"; a signature planted under that name is no help.
    fs::copy_file(doomed + ".sig", doomed + " (deleted).sig");
    EXPECT_EQ(guestValidity(deleted.token(), kHelper), errSecCSUnsigned);
}

TEST_F(OpenSSLCodeSigningTest, StaticCodeByBundleDirectoryOrExecutable) {
    const SigningIdentity team = teamIdentity({kTeam});
    const std::string bundle = dir_ + "/install";
    // Given a folder, the lookup finds bin/quelna-vd inside it, so the first check names just
    // "install" and still reaches this program.
    signedChild("install/bin/quelna-vd", kHelper, team);
    EXPECT_EQ(staticValidity(bundle, kHelper), errSecSuccess);
    EXPECT_EQ(staticValidity(bundle + "/bin/quelna-vd", kHelper), errSecSuccess);
    // Code found and signature good, but the identifier is the helper's: the requirement fails,
    // not the lookup.
    EXPECT_EQ(staticValidity(bundle, kHost), errSecCSReqFailed);

    // Through a symbolic link the signature is still the one beside the file itself.
    fs::create_symlink(bundle + "/bin/quelna-vd", dir_ + "/link");
    // There is no "link.sig", so this succeeds only if the link is followed before the signature
    // is looked for.
    EXPECT_EQ(staticValidity(dir_ + "/link", kHelper), errSecSuccess);

    fs::create_directories(dir_ + "/empty/bin");
    // A file written this way has no execute permission, which is what its case needs.
    std::ofstream(dir_ + "/plain") << "data";
    struct Case {
        std::string path;
        const char* what;
    };
    for (const Case& c :
         {Case{dir_ + "/empty", "directory without the executable"},
          Case{dir_ + "/missing", "nothing there"},
          Case{dir_ + "/plain", "file that is not executable"}, Case{"", "empty path"}}) {
        SCOPED_TRACE(c.what);
        SecStaticCodeRef code;
        // All four fail when the code is looked up, before any signature is read. The status
        // therefore differs from errSecCSUnsigned, which is for a program that is there but not
        // signed.
        EXPECT_EQ(services_->staticCodeCreateWithPath(c.path, 0, code), errSecCSStaticCodeNotFound);
    }
}

TEST_F(OpenSSLCodeSigningTest, RequirementsCompileOnlyInTheKnownForms) {
    struct Case {
        std::string text;
        bool compiles;
    };
    // Three clauses are known: the anchor, an identifier in quotes and the leaf's organizational
    // unit, joined by "and". Space between the parts is free. Anything else refuses the whole
    // text, because ignoring an unknown part would make the requirement weaker than it was
    // written. A clause may occur twice; with two different identifiers the text compiles but
    // nothing can satisfy it.
    const Case cases[] = {
        {requirementText(kHelper), true},
        {requirementText(kHost), true},
        {"anchor apple generic", true},
        {"identifier \"x\"", true},
        {"certificate leaf[subject.OU] = \"T\"", true},
        {"  anchor  apple\tgeneric\nand certificate leaf [ subject.OU ] = \"T\" ", true},
        {"identifier \"a\" and identifier \"b\"", true},
        {"", false},
        {"and", false},
        {"anchor apple generic and", false},
        {"and anchor apple generic", false},
        {"anchor apple", false},
        {"anchor apple generic generic", false},
        {"Anchor apple generic", false},
        {"anchor apple generic or identifier \"x\"", false},
        {"!identifier \"x\"", false},
        {"(identifier \"x\")", false},
        {"identifier x", false},
        {"identifier = \"x\"", false},
        {"identifier \"x", false},
        {"identifier \"a\"b\"", false},
        {"identifier \"a\\\"b\"", false},
        {"identifier \"a\nb\"", false},
        {"certificate leaf[subject.CN] = \"T\"", false},
        {"certificate root[subject.OU] = \"T\"", false},
        {"certificate leaf[subject.OU] \"T\"", false},
        {"certificate leaf[subject.OU] = T", false},
        {"anchor apple generic and identifier \"x\" and", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SecRequirementRef compiled;
        EXPECT_EQ(services_->requirementCreateWithString(c.text, 0, compiled) == errSecSuccess,
                  c.compiles);
        // A refused text must leave the reference null, because matches() decides by the reference
        // and not by the status.
        EXPECT_EQ(compiled != nullptr, c.compiles);
    }
    // An identifier with a quote breaks the text it is inserted into.
    SecRequirementRef compiled;
    // Refusing it keeps an inserted identifier from ending its own quotes and adding clauses.
    EXPECT_EQ(services_->requirementCreateWithString(requirementText("a\"b"), 0, compiled),
              errSecCSReqInvalid);
}

TEST_F(OpenSSLCodeSigningTest, EveryClauseMustHold) {
    // The clauses stand in another order than in requirementText(): the order has no influence on
    // the result.
    const auto requirement = CodeRequirement::compile(
        "identifier \"a\" and certificate leaf[subject.OU] = \"T\" and anchor apple generic");
    ASSERT_TRUE(requirement);
    using Facts = CodeRequirement::Facts;
    // The facts are, in order, whether the chain reaches an anchor, the identifier and the team.
    // Each later line spoils one of them and leaves the other two right.
    EXPECT_TRUE(requirement->isSatisfiedBy(Facts{true, "a", "T"}));
    EXPECT_FALSE(requirement->isSatisfiedBy(Facts{false, "a", "T"}));
    EXPECT_FALSE(requirement->isSatisfiedBy(Facts{true, "b", "T"}));
    // A signer without a clear team has no value here, and no value must not pass as a match.
    EXPECT_FALSE(requirement->isSatisfiedBy(Facts{true, "a", std::nullopt}));
    EXPECT_FALSE(requirement->isSatisfiedBy(Facts{true, "a", "t"}));
}

TEST_F(OpenSSLCodeSigningTest, ChecksWithoutRequirementOrWithForeignObjectsFail) {
    const std::string path = signedChild("peer", kHelper, teamIdentity({kTeam}));
    RunningProgram child(path);
    SecCodeRef guest;
    ASSERT_EQ(services_->codeCopyGuestWithAttributes(child.token(), 0, guest), errSecSuccess);
    // A null requirement is an error, not "nothing to ask for": a requirement that failed to
    // compile must not let a peer through.
    EXPECT_NE(services_->codeCheckValidity(guest, 0, nullptr), errSecSuccess);
    SecStaticCodeRef code;
    ASSERT_EQ(services_->staticCodeCreateWithPath(path, 0, code), errSecSuccess);
    EXPECT_NE(services_->staticCodeCheckValidity(code, 0, nullptr), errSecSuccess);

    // Derives from all three handle types, so one object can be passed wherever a handle is
    // expected although the service did not make it.
    struct Foreign : SecCode, SecStaticCode, SecRequirement {};
    auto foreign = std::make_shared<Foreign>();
    std::optional<SigningInformation> info;
    EXPECT_EQ(services_->codeCheckValidity(foreign, 0, requirement(kHelper)),
              errSecCSInvalidObjectRef);
    // The guest is a real one here, so the refusal is about the requirement.
    EXPECT_EQ(services_->codeCheckValidity(guest, 0, foreign), errSecCSInvalidObjectRef);
    EXPECT_EQ(services_->codeCopyStaticCode(foreign, 0, code), errSecCSInvalidObjectRef);
    EXPECT_EQ(services_->codeCopySigningInformation(foreign, kSecCSSigningInformation, info),
              errSecCSInvalidObjectRef);
    // A refused call leaves the output empty, even for a caller that looks at it without the
    // status.
    EXPECT_FALSE(info);
}

TEST_F(OpenSSLCodeSigningTest, WithoutAnchorsNothingIsTrusted) {
    const std::string path = signedChild("peer", kHelper, teamIdentity({kTeam}));
    fs::create_directories(dir_ + "/none");
    // An empty folder, a folder that does not exist and no folder at all. In each case a correctly
    // signed program fails, since there is nothing for its chain to end at.
    for (const std::string& anchors : {dir_ + "/none", dir_ + "/missing", std::string()}) {
        SCOPED_TRACE(anchors);
        services_ = std::make_shared<OpenSSLCodeSigning>(anchors);
        EXPECT_EQ(staticValidity(path, kHelper), errSecCSSignatureFailed);
    }
    // Anchors that arrive later count: a missing store is not remembered.
    fs::create_directories(dir_ + "/later");
    services_ = std::make_shared<OpenSSLCodeSigning>(dir_ + "/later");
    // This failed answer comes from the same object that must accept the program two lines later,
    // with nothing changed but the anchors.
    EXPECT_EQ(staticValidity(path, kHelper), errSecCSSignatureFailed);
    fs::copy_file(dir_ + "/anchors/trusted.pem", dir_ + "/later/trusted.pem");
    EXPECT_EQ(staticValidity(path, kHelper), errSecSuccess);
}

TEST_F(OpenSSLCodeSigningTest, CachedChecksDoNotHashAgain) {
    const SigningIdentity team = teamIdentity({kTeam});
    RunningProgram child(signedChild("peer", kHelper, team));
    // The counter covers the whole process, so tests compare differences and not its value.
    const uint64_t before = FileDigest::computedCount();
    ASSERT_TRUE(matches(child.token(), kHelper));
    const uint64_t afterFirst = FileDigest::computedCount();
    // matches() checks validity and then reads the signing information, and both need the verified
    // signature; the image is still hashed just once.
    EXPECT_EQ(afterFirst, before + 1);
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(matches(child.token(), kHelper));
    EXPECT_EQ(FileDigest::computedCount(), afterFirst);

    // A failed verification is remembered too, so a bad peer cannot make every request hash.
    const std::string modified = signedChild("modified", kHelper, team);
    std::ofstream(modified, std::ios::binary | std::ios::app) << '\0';
    RunningProgram bad(modified);
    EXPECT_FALSE(matches(bad.token(), kHelper));
    // The added byte changes the size, and another size is refused without a hash, so how far the
    // count rises here is left open. What must hold is that the second check adds nothing.
    const uint64_t afterBad = FileDigest::computedCount();
    EXPECT_FALSE(matches(bad.token(), kHelper));
    EXPECT_EQ(FileDigest::computedCount(), afterBad);
}

TEST_F(OpenSSLCodeSigningTest, ReplacedFilesAreVerifiedAgain) {
    const SigningIdentity team = teamIdentity({kTeam});
    const std::string path = signedChild("tool", kHelper, team);
    ASSERT_EQ(staticValidity(path, kHelper), errSecSuccess);

    // New content of the signed size under the same name (a new inode) with the old
    // signature: not the cached answer.
    const std::string next = copyChild("next");
    {
        // Opened for reading and writing, since writing alone would empty the file. One byte at
        // the end is replaced and the size stays as signed, so that only a hash can tell the
        // difference.
        std::fstream patch(next, std::ios::binary | std::ios::in | std::ios::out);
        patch.seekp(-1, std::ios::end);
        patch.put('\x5a');
    }
    fs::rename(next, path);
    uint64_t before = FileDigest::computedCount();
    EXPECT_EQ(staticValidity(path, kHelper), errSecCSSignatureFailed);
    // The size agrees with the signature, so the new file had to be read once to be refused.
    EXPECT_EQ(FileDigest::computedCount(), before + 1);
    // Of another size: refused without reading it.
    const std::string longer = copyChild("longer");
    std::ofstream(longer, std::ios::binary | std::ios::app) << "patched";
    fs::rename(longer, path);
    before = FileDigest::computedCount();
    EXPECT_EQ(staticValidity(path, kHelper), errSecCSSignatureFailed);
    EXPECT_EQ(FileDigest::computedCount(), before);

    // Signed again: valid again.
    ASSERT_TRUE(signFile(path, kHelper, team));
    // Accepts the longer file under a signature made for it: the earlier refusals belonged to the
    // old signature and must not stick to the path.
    EXPECT_EQ(staticValidity(path, kHelper), errSecSuccess);

    // Only the signature replaced, now as another identifier: that one is believed.
    ASSERT_TRUE(signFile(path, kHost, team));
    before = FileDigest::computedCount();
    EXPECT_EQ(staticValidity(path, kHelper), errSecCSReqFailed);
    EXPECT_EQ(staticValidity(path, kHost), errSecSuccess);
    // Two checks, one hash: the new signature makes the first check verify the image again, and
    // the second, with another requirement, uses what the first one learned. The requirement
    // itself is judged each time.
    EXPECT_EQ(FileDigest::computedCount(), before + 1);
}

TEST_F(OpenSSLCodeSigningTest, TheCacheIsBounded) {
    const SigningIdentity team = teamIdentity({kTeam});
    // Room for two results: after three programs are checked in order, tool1 and tool2 are known
    // and tool0 is not.
    services_ = std::make_shared<OpenSSLCodeSigning>(dir_ + "/anchors", 2);
    std::vector<std::string> paths;
    for (int i = 0; i < 3; ++i)
        paths.push_back(signedChild("tool" + std::to_string(i), kHelper, team));
    for (const std::string& path : paths)
        ASSERT_EQ(staticValidity(path, kHelper), errSecSuccess);
    // The first one was pushed out and is hashed again; the last one is still known.
    uint64_t before = FileDigest::computedCount();
    EXPECT_EQ(staticValidity(paths[2], kHelper), errSecSuccess);
    EXPECT_EQ(FileDigest::computedCount(), before);
    EXPECT_EQ(staticValidity(paths[0], kHelper), errSecSuccess);
    // One hash more, for tool0 alone; asking for tool2 just before cost nothing.
    EXPECT_EQ(FileDigest::computedCount(), before + 1);
}

TEST_F(OpenSSLCodeSigningTest, ConcurrentChecksAgree) {
    const SigningIdentity team = teamIdentity({kTeam});
    RunningProgram helper(signedChild("helper", kHelper, team));
    RunningProgram host(signedChild("host", kHost, team));
    // The threads count and the main thread judges, so a failure is reported once, after they have
    // all ended.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                // Two answers must be yes and one no. With helper and host checked side by side on
                // one service, a result handed to the wrong process would show in one of the
                // three.
                if (!matches(helper.token(), kHelper) || matches(host.token(), kHelper) ||
                    !matches(host.token(), kHost))
                    ++failures;
            }
        });
    }
    // The threads use the children and the counter by reference, so they must end before those go
    // out of scope.
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(OpenSSLCodeSigningTest, AnchorsOthersCouldWriteAreNotTrusted) {
    const std::string path = signedChild("peer", kHelper, teamIdentity({kTeam}));
    const std::string anchors = dir_ + "/anchors";
    const std::string anchor = anchors + "/trusted.pem";
    std::vector<std::string> reported;
    services_ = std::make_shared<OpenSSLCodeSigning>(
        anchors, OpenSSLCodeSigning::kDefaultCacheCapacity, CodeSigningLimits(),
        [&](const std::string& line) { reported.push_back(line); });
    // The program is known as valid before the anchors are loosened. The refusals below therefore
    // show that a kept result does not outlive trust in the anchors.
    ASSERT_EQ(staticValidity(path, kHelper), errSecSuccess);

    struct Case {
        const char* what;
        std::function<void()> loosen;
        std::function<void()> restore;
        std::string mentions;
        bool needsRoot;
    };
    const auto mode = [](const std::string& p, fs::perms perms) {
        // Captured by value: the returned function runs later, when the string that p refers to
        // may be gone.
        return [=] { fs::permissions(p, perms); };
    };
    // Mode 0755 for the folder and 0644 for the file. Each case adds one permission to these and
    // then sets them back.
    const fs::perms folder = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec;
    const fs::perms file = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                           fs::perms::others_read;
    const Case cases[] = {
        {"folder open to all", mode(anchors, fs::perms::all), mode(anchors, folder),
         anchors + " is writable by group or others", false},
        {"folder writable by its group", mode(anchors, folder | fs::perms::group_write),
         mode(anchors, folder), anchors + " is writable by group or others", false},
        {"anchor writable by others", mode(anchor, file | fs::perms::others_write),
         mode(anchor, file), anchor + " is writable by group or others", false},
        {"anchor as a symbolic link",
         [&] {
             // The certificate moves out and a link to it takes its place, so the content read
             // through the name is the same. It is the link that is refused.
             fs::rename(anchor, dir_ + "/elsewhere.pem");
             fs::create_symlink(dir_ + "/elsewhere.pem", anchor);
         },
         [&] {
             // The link goes first, then the certificate returns to its name and the next case
             // starts from a plain file.
             fs::remove(anchor);
             fs::rename(dir_ + "/elsewhere.pem", anchor);
         },
         anchor + " is a symbolic link", false},
        {"anchor of another user", [&] { ASSERT_EQ(::chown(anchor.c_str(), 65534, 65534), 0); },
         [&] { ASSERT_EQ(::chown(anchor.c_str(), 0, 0), 0); },
         anchor + " is owned by uid 65534, neither root nor this user", true},
        {"folder of another user", [&] { ASSERT_EQ(::chown(anchors.c_str(), 65534, 65534), 0); },
         [&] { ASSERT_EQ(::chown(anchors.c_str(), 0, 0), 0); },
         anchors + " is owned by uid 65534, neither root nor this user", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && ::geteuid() != 0)
            continue;
        // Emptied for each case, so the count below belongs to this case's cause alone.
        reported.clear();
        c.loosen();
        EXPECT_EQ(staticValidity(path, kHelper), errSecCSSignatureFailed);
        EXPECT_EQ(staticValidity(path, kHelper), errSecCSSignatureFailed);
        // Two refused checks give one line: the reason is told when it first appears, not for each
        // request.
        ASSERT_EQ(reported.size(), 1u) << "one line, once";
        EXPECT_EQ(reported[0], "qvd: trust anchors: " + c.mentions + "; nothing is trusted");
        EXPECT_EQ(reported[0].find('\n'), std::string::npos);
        c.restore();
        // The folder is looked at on each check, so setting it right is enough: no new service
        // object and no new signature are needed.
        EXPECT_EQ(staticValidity(path, kHelper), errSecSuccess) << "trusted again at once";
    }
}

TEST_F(OpenSSLCodeSigningTest, RemovingAnAnchorRevokesAtOnce) {
    const std::string path = signedChild("peer", kHost, teamIdentity({kTeam}));
    RunningProgram child(path);
    // Both ways of checking succeed first, so results for the process and for the file may already
    // be kept when the anchor goes.
    ASSERT_TRUE(matches(child.token(), kHost));
    ASSERT_EQ(staticValidity(path, kHost), errSecSuccess);

    const std::string anchor = dir_ + "/anchors/trusted.pem";
    fs::rename(anchor, dir_ + "/kept.pem");
    EXPECT_FALSE(matches(child.token(), kHost));
    EXPECT_EQ(staticValidity(path, kHost), errSecCSSignatureFailed);

    // The same name with another authority's certificate is another anchor.
    fs::copy_file(rogue_->identity().certPath, anchor);
    // The file name is the same, but the certificate in it did not issue this signer's. The
    // verdict hangs on the content of the anchor, not on its name.
    EXPECT_FALSE(matches(child.token(), kHost));

    fs::remove(anchor);
    fs::rename(dir_ + "/kept.pem", anchor);
    // The child has run all along. Once its anchor is back it counts again, so the refusals in
    // between were not final.
    EXPECT_TRUE(matches(child.token(), kHost));
}

TEST_F(OpenSSLCodeSigningTest, ImagesOfAnotherSizeThanSignedAreRefusedBeforeHashing) {
    const SigningIdentity team = teamIdentity({kTeam});
    // A huge sparse image beside a valid signature of a small one.
    const std::string huge = signedChild("huge", kHelper, team);
    // One gigabyte, made by setting the length without writing any data. Hashing it would cost a
    // full read, while comparing the size costs nothing.
    fs::resize_file(huge, std::uintmax_t{1} << 30);
    const std::string truncated = signedChild("truncated", kHelper, team);
    // Shorter than what was signed; the test relies on the child program being larger than 4096
    // bytes.
    fs::resize_file(truncated, 4096);
    for (const std::string& path : {huge, truncated}) {
        SCOPED_TRACE(path);
        const uint64_t before = FileDigest::computedCount();
        EXPECT_EQ(staticValidity(path, kHelper), errSecCSSignatureFailed);
        // Changing its change time does not make it worth a hash either.
        ASSERT_EQ(::chmod(path.c_str(), 0700), 0);
        EXPECT_EQ(staticValidity(path, kHelper), errSecCSSignatureFailed);
        // Counts over both checks of the file: neither the first refusal nor the one after chmod
        // read the image.
        EXPECT_EQ(FileDigest::computedCount(), before);
    }

    // Even a signed size is not read above the bound.
    CodeSigningLimits small;
    // Here signature and size agree and the limit alone decides. The child is larger than this, so
    // a program that would otherwise be valid is refused unread.
    small.maxImageSize = 4096;
    services_ = std::make_shared<OpenSSLCodeSigning>(
        dir_ + "/anchors", OpenSSLCodeSigning::kDefaultCacheCapacity, small);
    const std::string large = signedChild("large", kHelper, team);
    const uint64_t before = FileDigest::computedCount();
    EXPECT_EQ(staticValidity(large, kHelper), errSecCSSignatureFailed);
    EXPECT_EQ(FileDigest::computedCount(), before);
}

TEST_F(OpenSSLCodeSigningTest, HashingImagesThatFailIsBoundedPerSecond) {
    const SigningIdentity team = teamIdentity({kTeam});
    // The limits read this variable as their clock. The budget therefore grows only when the test
    // moves it on, however slowly the test itself runs.
    auto now = std::chrono::steady_clock::now();
    CodeSigningLimits limits;
    limits.failedHashBytesPerSecond = 1;  // one failed image per second
    limits.now = [&] { return now; };
    services_ = std::make_shared<OpenSSLCodeSigning>(
        dir_ + "/anchors", OpenSSLCodeSigning::kDefaultCacheCapacity, limits);

    // Images of the signed size whose content differs: each must be hashed to be refused.
    const std::string good = signedChild("good", kHelper, team);
    std::vector<std::string> forged;
    // Three files of the signed size that differ in their last byte (0x40, 0x41, 0x42), each with
    // a copy of the good program's signature. Size and signature look right, so the difference
    // shows only in the digest.
    for (int i = 0; i < 3; ++i) {
        const std::string path = copyChild("forged" + std::to_string(i));
        {
            std::fstream patch(path, std::ios::binary | std::ios::in | std::ios::out);
            patch.seekp(-1, std::ios::end);
            patch.put(static_cast<char>(0x40 + i));
        }
        fs::copy_file(good + ".sig", path + ".sig");
        forged.push_back(path);
    }
    uint64_t before = FileDigest::computedCount();
    EXPECT_EQ(staticValidity(forged[0], kHelper), errSecCSSignatureFailed);
    EXPECT_EQ(FileDigest::computedCount(), before + 1);
    // A new change time or new content in the same file is still the same failure.
    ASSERT_EQ(::chmod(forged[0].c_str(), 0700), 0);
    {
        // Patched in place, so this is still the same file to the cache. Otherwise one file,
        // changed again and again, could use up the budget without end.
        std::fstream patch(forged[0], std::ios::binary | std::ios::in | std::ios::out);
        patch.seekp(-1, std::ios::end);
        patch.put('\x7f');
    }
    EXPECT_EQ(staticValidity(forged[0], kHelper), errSecCSSignatureFailed);
    // Another forged file within the same second is refused without a hash.
    EXPECT_EQ(staticValidity(forged[1], kHelper), errSecCSSignatureFailed);
    // Still one hash: the first forged file took this second's budget, its later changes were not
    // hashed, and the second forged file found nothing left.
    EXPECT_EQ(FileDigest::computedCount(), before + 1);
    // A verified image costs nothing from that budget once known...
    now += std::chrono::seconds(1);
    EXPECT_EQ(staticValidity(good, kHelper), errSecSuccess);
    EXPECT_EQ(staticValidity(forged[2], kHelper), errSecCSSignatureFailed);
    // In the new second the good image is hashed (before + 2) and then the third forged one
    // (before + 3). The good one did not use up the allowance for failures, or the forged one
    // would not have been hashed.
    EXPECT_EQ(FileDigest::computedCount(), before + 3);
    // ...and stays valid while the budget is spent.
    EXPECT_EQ(staticValidity(good, kHelper), errSecSuccess);
    EXPECT_EQ(staticValidity(forged[1], kHelper), errSecCSSignatureFailed);
    // The budget is spent again: the known good image is answered from the cache and the forged
    // one is refused unread, so the count stays at before + 3.
    EXPECT_EQ(FileDigest::computedCount(), before + 3);
}

// A signed program running with something more in it.
class InjectedProgram {
  public:
    // `preload` goes into LD_PRELOAD; the program reads its standard input until the end.
    InjectedProgram(const std::string& program, const std::vector<std::string>& arguments,
                    const std::string& preload) {
        int input[2];
        // Close-on-exec keeps both ends of the pipe out of the child. If the child held the
        // writing end itself, it would never see the end of its input.
        if (::pipe2(input, O_CLOEXEC) != 0)
            return;
        input_ = input[1];
        std::vector<std::string> env;
        // Takes over the test's environment except an LD_PRELOAD already there, so that nothing
        // but the given library is injected.
        for (char** e = environ; *e; ++e)
            if (!std::string_view(*e).starts_with("LD_PRELOAD="))
                env.emplace_back(*e);
        if (!preload.empty()) {
            env.push_back("LD_PRELOAD=" + preload);
            // A sanitizer build's runtime wants to be loaded first; let it run anyway.
            env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
        }
        std::vector<char*> envp, argv{const_cast<char*>(program.c_str())};
        // envp and argv hold bare pointers into env, program and arguments. No string may be added
        // or changed from here until posix_spawn has returned.
        for (std::string& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        for (const std::string& a : arguments)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Duplicating onto descriptor 0 clears close-on-exec there, so the child keeps the reading
        // end as its standard input.
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        // Until the loader has mapped what it was asked to (bounded).
        const std::string marker = preload.empty() ? "libc.so" : preload;
        // At most 500 rounds with a pause of 10 ms, about five seconds. If the library has not
        // appeared by then, loaded_ stays false and the test stops at its ASSERT.
        for (int i = 0; i < 500 && pid_ > 0; ++i) {
            std::ifstream maps("/proc/" + std::to_string(pid_) + "/maps");
            const std::string text((std::istreambuf_iterator<char>(maps)),
                                   std::istreambuf_iterator<char>());
            std::error_code error;
            // Both must hold. Before its exec the child can still show this test's own memory map,
            // which also contains libc. The comparison is by exact text, so the program must be
            // given by its canonical path.
            if (text.find(marker) != std::string::npos &&
                fs::read_symlink("/proc/" + std::to_string(pid_) + "/exe", error) == program) {
                loaded_ = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~InjectedProgram() {
        // Closing the input would let the program end by itself; the signal makes sure of it, and
        // waitpid then collects it so that no zombie remains.
        if (input_ >= 0)
            ::close(input_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    AuditToken token() const { return testsupport::tokenFor(pid_); }
    pid_t pid() const { return pid_; }
    // Running the program with what it was asked to load mapped.
    bool loaded() const { return loaded_; }

  private:
    pid_t pid_ = -1;
    bool loaded_ = false;
    // The writing end of the child's standard input. While it is open, the program keeps waiting
    // for input and can be examined.
    int input_ = -1;
};

TEST(SignedProgramIntegrity, TheSignedHostAloneCounts) {
    // qvdctl is signed by the build, so its signature is judged with the development anchors and
    // not with those of the fixture.
    OpenSSLCodeSigning services(testsupport::kDevAnchorsDir);
    const std::string qvdctl = fs::canonical(QVD_BIN_DIR "/qvdctl").string();
    // The same steps as the fixture's matches(), against this service, with the team taken from
    // the signing information at the end.
    const auto admitted = [&](const AuditToken& token) {
        SecRequirementRef requirement;
        SecCodeRef guest;
        SecStaticCodeRef staticCode;
        std::optional<SigningInformation> info;
        return services.requirementCreateWithString(requirementText(kHost), 0, requirement) ==
                   errSecSuccess &&
               services.codeCopyGuestWithAttributes(token, 0, guest) == errSecSuccess &&
               services.codeCheckValidity(guest, 0, requirement) == errSecSuccess &&
               services.codeCopyStaticCode(guest, 0, staticCode) == errSecSuccess &&
               services.codeCopySigningInformation(staticCode, kSecCSSigningInformation, info) ==
                   errSecSuccess &&
               info && info->teamIdentifier == kTeam;
    };
    {
        InjectedProgram plain(qvdctl, {"session"}, "");
        ASSERT_TRUE(plain.loaded());
        EXPECT_TRUE(admitted(plain.token()));
        EXPECT_TRUE(admitted(plain.token())) << "and again from what was learned";
    }
}

// A signed host may load libraries from its own install folder when only root could have
// put them there, or when they carry a signature of its team; from a folder others can
// write, a library counts for nothing without one.
TEST(SignedProgramIntegrity, LibrariesCountByWhoCouldHavePlacedThem) {
    OpenSSLCodeSigning services(testsupport::kDevAnchorsDir);
    const std::string qvdctl = fs::canonical(QVD_BIN_DIR "/qvdctl").string();
    const std::string probe = fs::canonical(QVD_BUILD_DIR "/lib/libqvd-preload-probe.so").string();
    // Loads the authority behind the development anchors with its key, so that certificates issued
    // here are trusted by the service above.
    auto anchor = TestCertificateAuthority::load(
        {testsupport::kDevAnchorCert, testsupport::kDevAnchorKey});
    ASSERT_TRUE(anchor);
    // In folders that up to / only root may change when the tests run as root (as in CI),
    // wherever the build is; /tmp is open to all.
    const testsupport::ClosedScratch scratch("library-folders");
    const std::string base = scratch.path().empty() ? std::string(QVD_BUILD_DIR) +
                                                          "/library-folders-" +
                                                          std::to_string(::getpid())
                                                    : scratch.path();
    fs::create_directories(base + "/certs");
    // Removes the folder however the test ends, also when an ASSERT returns early. The programs
    // are started inside the loop and are gone before it runs.
    struct Removal {
        std::string path;
        ~Removal() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } removal{base};
    const SigningIdentity team = anchor->issue(base + "/certs/team", {.organizationalUnits = {kTeam}});
    const SigningIdentity other =
        anchor->issue(base + "/certs/other", {.organizationalUnits = {"A1B2C3D4E5"}});
    const bool root = ::geteuid() == 0;
    // Does without the team comparison: every case runs the same signed qvdctl, so the answer can
    // change only through the library.
    const auto admitted = [&](const AuditToken& token) {
        SecRequirementRef requirement;
        SecCodeRef guest;
        return services.requirementCreateWithString(requirementText(kHost), 0, requirement) ==
                   errSecSuccess &&
               services.codeCopyGuestWithAttributes(token, 0, guest) == errSecSuccess &&
               services.codeCheckValidity(guest, 0, requirement) == errSecSuccess;
    };
    struct Case {
        const char* what;
        fs::perms folder;
        fs::perms file;
        // Null leaves the library without a signature.
        const SigningIdentity* signer;
        bool admitted;
        bool needsRoot;
    };
    const fs::perms closed = fs::perms::owner_all | fs::perms::group_read |
                             fs::perms::group_exec | fs::perms::others_read |
                             fs::perms::others_exec;
    // The open folder appears three times: without a signature it is refused, with one of the
    // host's team accepted, with one of another team refused. A trusted certificate alone is not
    // enough, the team must be the same.
    const Case cases[] = {
        {"a folder only root can change", closed, closed, nullptr, true, true},
        {"a folder open to all", fs::perms::all, closed, nullptr, false, false},
        {"a root folder, the library writable by others", closed, fs::perms::all, nullptr, false,
         false},
        {"a folder open to all, signed by the team", fs::perms::all, closed, &team, true, false},
        {"a folder open to all, signed by another team", fs::perms::all, closed, &other, false,
         false},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && !root) {
            // Said aloud, since a case left out would otherwise look like one that passed.
            std::cerr << "skipped without root: " << c.what << "\n";
            continue;
        }
        const std::string folder = base + "/app" + std::to_string(++index) + "/lib";
        fs::create_directories(folder);
        // The folder above is closed in each case, whatever the umask, so that only the modes in
        // the table make a difference.
        fs::permissions(base + "/app" + std::to_string(index), closed);
        const std::string library = folder + "/libvendor.so";
        fs::copy_file(probe, library);
        if (c.signer) {
            // The library has an identifier of its own, not the host's. It is accepted for its
            // team.
            ASSERT_TRUE(signFile(library, "me.vorlend.app.quelna.vendor", *c.signer));
        }
        // Modes are set last, after copying and signing, so those steps cannot change what the
        // case asks for.
        fs::permissions(library, c.file);
        fs::permissions(folder, c.folder);
        InjectedProgram injected(qvdctl, {"session"}, library);
        // Without this, a library the loader had ignored would leave a plain qvdctl, and the
        // accepting cases would pass without testing anything.
        ASSERT_TRUE(injected.loaded()) << "the library was not loaded";
        EXPECT_EQ(admitted(injected.token()), c.admitted);
        EXPECT_EQ(admitted(injected.token()), c.admitted) << "and again";
    }
}

TEST_F(OpenSSLCodeSigningTest, ATracedProgramDoesNotCount) {
    const std::string path = signedChild("traced", kHost, teamIdentity({kTeam}));
    // The child asks to be traced by its parent and then runs the signed program, so this test is
    // the tracer from the first instruction on.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        ::execl(path.c_str(), path.c_str(), "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    // Stopped at its exec, running the signed program, traced by this test.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Stopped, not ended: had the exec failed, the child would have exited with 127 and there
    // would be no signed program to judge.
    EXPECT_TRUE(WIFSTOPPED(status));
    const AuditToken stopped = testsupport::tokenFor(pid);
    // The file is validly signed and the process is alive and of this user, so the tracer is the
    // reason for the refusal. A tracer can change what the process runs.
    EXPECT_FALSE(matches(stopped, kHost));
    // Running on under the tracer.
    ::ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    EXPECT_FALSE(matches(stopped, kHost));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);

    // The same file run without a tracer is accepted, so the refusals above were about the process
    // and left no mark on the file.
    RunningProgram untraced(path);
    EXPECT_TRUE(matches(untraced.token(), kHost));
}

// A process found sound is looked at again on every check, cheaply, through what was kept
// open for it: code it maps later and its end are seen at once; a tracer attached since, as
// soon as anything it maps makes it judged afresh.
TEST_F(OpenSSLCodeSigningTest, AProcessFoundSoundIsLookedAtAgainOnEveryCheck) {
    const std::string path = signedChild("later", kHost, teamIdentity({kTeam}));
    const std::string foreign = copyChild("foreign-code");  // no signature
    const auto waitFor = [](const std::function<bool()>& done) {
        // Up to 1000 rounds of 10 ms, about ten seconds. The condition is asked once more at the
        // end, so one that comes true during the last pause still counts.
        for (int i = 0; i < 1000 && !done(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return done();
    };
    const auto mapped = [&](pid_t pid) {
        std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
        const std::string text((std::istreambuf_iterator<char>(maps)),
                               std::istreambuf_iterator<char>());
        return text.find(foreign) != std::string::npos;
    };
    // Its handler is in place: a signal sent before that would end it instead.
    const auto catchesUsr1 = [](pid_t pid) {
        // The SigCgt line is a hexadecimal mask of the signals with a handler, signal n at bit n -
        // 1. Where SIGUSR1 is 10, that is bit 9, so a mask of 200 means the handler is in place.
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("SigCgt:", 0) == 0)
                return (std::stoull(line.substr(7), nullptr, 16) >> (SIGUSR1 - 1) & 1) != 0;
        }
        // A process that has ended has no such line and counts as not ready.
        return false;
    };

    ::setenv("QVD_SIGNING_CHILD_MAP_LATER", foreign.c_str(), 1);
    // The variable is set just around the start, so this child gets it and the ones started later
    // do not.
    RunningProgram loads(path);
    ::unsetenv("QVD_SIGNING_CHILD_MAP_LATER");
    const AuditToken loader = loads.token();
    ASSERT_TRUE(matches(loader, kHost));
    EXPECT_TRUE(matches(loader, kHost)) << "and again from what was kept";
    // The first verdicts are taken before the signal, while the foreign file is not yet mapped.
    // That makes the later refusal the effect of the mapping alone.
    ASSERT_TRUE(waitFor([&] { return catchesUsr1(loads.pid()); }));
    ASSERT_EQ(::kill(loads.pid(), SIGUSR1), 0);
    ASSERT_TRUE(waitFor([&] { return mapped(loads.pid()); }));
    EXPECT_FALSE(matches(loader, kHost)) << "code mapped after the first check";
    // The refusal stays while the foreign code is mapped; the earlier good verdict does not come
    // back.
    EXPECT_FALSE(matches(loader, kHost));

    // A library from a folder only root can change is trusted code: mapping it makes the
    // process judged afresh, and found sound again, unless a tracer has attached since.
    const std::string trusted = [] {
        std::ifstream maps("/proc/self/maps");
        for (std::string line; std::getline(maps, line);) {
            const auto at = line.find("/libc.so");
            // From the first slash on, the line is the path; the columns before it contain none.
            if (at != std::string::npos)
                return line.substr(line.find('/'));
        }
        return std::string();
    }();
    ASSERT_FALSE(trusted.empty());
    // Counts lines instead of asking whether there is one: every such child has libc mapped from
    // the start, so only a rising number shows that it was mapped again.
    const auto mapsTrusted = [&](pid_t pid) {
        std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
        int count = 0;
        for (std::string line; std::getline(maps, line);)
            count += line.find(trusted) != std::string::npos ? 1 : 0;
        return count;
    };
    ::setenv("QVD_SIGNING_CHILD_MAP_LATER", trusted.c_str(), 1);
    // Two processes of the same program do the same things from here on. The only difference is
    // that one gets a tracer, so a difference in the verdicts is due to it.
    RunningProgram untraced(path);
    RunningProgram traced(path);
    ::unsetenv("QVD_SIGNING_CHILD_MAP_LATER");
    const AuditToken plain = untraced.token();
    const AuditToken tracee = traced.token();
    ASSERT_TRUE(matches(plain, kHost));
    ASSERT_TRUE(matches(tracee, kHost));
    ASSERT_TRUE(waitFor([&] { return catchesUsr1(untraced.pid()) && catchesUsr1(traced.pid()); }));
    // Judged again once its start-up has settled: the space a program frees as it starts
    // makes it judged afresh as well.
    ASSERT_TRUE(matches(plain, kHost));
    ASSERT_TRUE(matches(tracee, kHost));
    // Serves for both children, since they run the same program and start with the same libc
    // mappings.
    const int before = mapsTrusted(traced.pid());
    // Unlike PTRACE_ATTACH, this attaches without stopping the process, so the tracee runs on as
    // before.
    ASSERT_EQ(::ptrace(PTRACE_SEIZE, traced.pid(), nullptr, nullptr), 0);
    EXPECT_TRUE(matches(tracee, kHost)) << "not judged again yet: a message costs no tracer look";
    // The signal stops the tracee on its delivery; the tracer lets it through.
    ASSERT_EQ(::kill(traced.pid(), SIGUSR1), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(traced.pid(), &status, 0), traced.pid());
    ASSERT_TRUE(WIFSTOPPED(status) && WSTOPSIG(status) == SIGUSR1);
    // Hands the held signal on to the tracee. With 0 in its place the signal would be dropped, the
    // handler would not run and nothing would be mapped.
    ASSERT_EQ(::ptrace(PTRACE_CONT, traced.pid(), nullptr, SIGUSR1), 0);
    ASSERT_EQ(::kill(untraced.pid(), SIGUSR1), 0);
    ASSERT_TRUE(waitFor([&] { return mapsTrusted(traced.pid()) > before; }));
    // Both must have mapped the library before they are judged, or a verdict could still rest on
    // the old map.
    ASSERT_TRUE(waitFor([&] { return mapsTrusted(untraced.pid()) > before; }));
    EXPECT_TRUE(matches(plain, kHost)) << "trusted code mapped: judged afresh, sound";
    EXPECT_FALSE(matches(tracee, kHost)) << "judged afresh, its tracer is seen";
    ::ptrace(PTRACE_DETACH, traced.pid(), nullptr, nullptr);

    RunningProgram ends(path);
    const AuditToken ended = ends.token();
    ASSERT_TRUE(matches(ended, kHost));
    ends.stop();
    // What was kept open for the process must not make it count after its end.
    EXPECT_FALSE(matches(ended, kHost)) << "gone";
}

TEST(DevelopmentSigning, BinariesInTheBuildFindTheDevelopmentAnchors) {
    const char* saved = std::getenv("QVD_TRUST_ANCHORS");
    // Copied at once, because the text getenv points to may no longer hold after the variable is
    // changed. From here on saved only tells whether there was a value.
    const std::string restore = saved ? saved : "";
    ::unsetenv("QVD_TRUST_ANCHORS");
    // Compared in canonical form, since the same folder may be spelled in different ways.
    EXPECT_EQ(fs::weakly_canonical(OpenSSLCodeSigning().anchorDirectory()),
              fs::weakly_canonical(testsupport::kDevAnchorsDir));
    ::setenv("QVD_TRUST_ANCHORS", "/elsewhere", 1);
    // The variable goes before the built-in folder and is taken as it stands, even though no such
    // folder need exist.
    EXPECT_EQ(OpenSSLCodeSigning().anchorDirectory(), "/elsewhere");
    // Put back as it was, set or unset, because later tests in this process see the same
    // environment.
    if (saved)
        ::setenv("QVD_TRUST_ANCHORS", restore.c_str(), 1);
    else
        ::unsetenv("QVD_TRUST_ANCHORS");
}

}  // namespace

namespace {

TEST(CodeManifestTest, TheSizeIsSignedInOneSpelling) {
    // A SHA-256 digest is 64 hexadecimal digits. Its value plays no part here, so that only the
    // size line decides.
    const std::string digest(64, 'a');
    const std::string head = "quelna-code-manifest 2\nidentifier me.vorlend.app.quelna\n";
    struct Case {
        std::string text;
        std::optional<std::uint64_t> size;
    };
    // The largest 64-bit number, 18446744073709551615, is read; one more is refused instead of
    // wrapping round to 0. A leading zero, a sign, a missing number and a trailing space are
    // refused too, although a lenient parser would accept some of them.
    const Case cases[] = {
        {head + "size 750112\nsha256 " + digest + "\n", 750112},
        {head + "size 0\nsha256 " + digest + "\n", 0},
        {head + "size 18446744073709551615\nsha256 " + digest + "\n", UINT64_MAX},
        {head + "size 18446744073709551616\nsha256 " + digest + "\n", std::nullopt},
        {head + "size 0750112\nsha256 " + digest + "\n", std::nullopt},
        {head + "size +1\nsha256 " + digest + "\n", std::nullopt},
        {head + "size -1\nsha256 " + digest + "\n", std::nullopt},
        {head + "size \nsha256 " + digest + "\n", std::nullopt},
        {head + "size 1 \nsha256 " + digest + "\n", std::nullopt},
        {head + "sha256 " + digest + "\n", std::nullopt},
        // The first version carried no size; its signatures are not read.
        {"quelna-code-manifest 1\nidentifier me.vorlend.app.quelna\nsha256 " + digest + "\n",
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto manifest = platform::CodeManifest::decode(c.text);
        // Compared before either value is used: a text that should be refused must give no
        // manifest at all, not one with a size of 0.
        ASSERT_EQ(manifest.has_value(), c.size.has_value());
        if (!manifest)
            continue;
        EXPECT_EQ(manifest->size, *c.size);
        // Encoding what was decoded gives back the same text, byte for byte. With one spelling for
        // each size, two different texts cannot mean the same manifest.
        EXPECT_EQ(manifest->encode(), c.text);
    }
}

}  // namespace
