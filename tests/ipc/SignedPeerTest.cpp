// The identity checks over real signatures: a small server signed as the helper by the
// build, and copies of a small client, signed one way or another, sending it requests.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>

#include "ipc/DisplayHelperClient.h"
#include "ipc/DisplayHelperIPC.h"
#include "ipc/DisplayHelperIdentity.h"
#include "ipc/DisplayHelperPortServer.h"
#include "platform/linux/CodeSignature.h"
#include "platform/linux/FileDigest.h"
#include "platform/linux/LinuxMachPorts.h"
#include "platform/linux/OpenSSLCodeSigning.h"
#include "support/DevSigning.h"
#include "support/RunProcess.h"
#include "support/SignedPrograms.h"
#include "support/TestCertificateAuthority.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using testsupport::RunningProgram;
using testsupport::signFile;
using testsupport::SigningIdentity;
using testsupport::TestCertificateAuthority;

const std::string kHelper(DisplayHelperIPC::companionBundleIdentifier);
const std::string kHost = "me.vorlend.app.quelna";
const std::string kSigningClient = QVD_BIN_DIR "/qvd-signing-client";
const std::string kSigningServer = QVD_BIN_DIR "/qvd-signing-server";

class SignedPeerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/qvd-signed-peer-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // A private service directory of our own, shared with the programs we start.
        runtime_ = dir_ + "/runtime";
        fs::create_directory(runtime_);
        fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
        const char* saved = std::getenv("XDG_RUNTIME_DIR");
        savedRuntime_ = saved ? std::optional<std::string>(saved) : std::nullopt;
        ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
        platform::LinuxMachPorts::Options ports;
        ports.namespaceDirectory = runtime_;
        ipc_ = {std::make_shared<platform::LinuxMachPorts>(ports),
                std::make_shared<platform::OpenSSLCodeSigning>()};

        portName_ = "R5M8Q2V7KJ.test.signed-peer." + std::to_string(::getpid());
        server_ = std::make_unique<RunningProgram>(kSigningServer, portName_);
        ASSERT_GT(server_->pid(), 0);
        const DisplayHelperClient probe(ipc_, portName_);
        for (int i = 0; i < 500 && !probe.isHelperReachable(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(probe.isHelperReachable()) << "the signed server did not start";

        fs::create_directory(dir_ + "/certs");
        anchor_ = TestCertificateAuthority::load(
            {testsupport::kDevAnchorCert, testsupport::kDevAnchorKey});
        ASSERT_TRUE(anchor_) << "the build's development anchor is missing";
    }
    void TearDown() override {
        server_.reset();
        if (savedRuntime_)
            ::setenv("XDG_RUNTIME_DIR", savedRuntime_->c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
        std::error_code error;
        fs::remove_all(dir_, error);
    }

    SigningIdentity teamCertificate(const std::string& name, const std::string& team) {
        return anchor_->issue(dir_ + "/certs/" + name, {.organizationalUnits = {team}});
    }

    std::string clientCopy(const std::string& name) {
        const std::string path = dir_ + "/" + name;
        fs::copy_file(kSigningClient, path);
        return path;
    }

    // What the client printed: the reply's JSON, or "no reply".
    std::string ask(const std::string& program) {
        testsupport::RunOptions options;
        options.extraEnv = {{"XDG_RUNTIME_DIR", runtime_},
                            {"QVD_TRUST_ANCHORS", testsupport::kDevAnchorsDir}};
        options.timeout = std::chrono::seconds(20);
        const auto result = testsupport::runProcess({program, portName_}, options);
        // A refusal is a reply too; any other end (a sanitizer report included) is a fault.
        EXPECT_EQ(result.exitCode, 0) << result.err;
        return result.out;
    }

    std::string dir_;
    std::string runtime_;
    std::optional<std::string> savedRuntime_;
    IpcServices ipc_;
    std::string portName_;
    std::unique_ptr<RunningProgram> server_;
    std::optional<TestCertificateAuthority> anchor_;
};

TEST_F(SignedPeerTest, OnlyTheSignedHostOfTheTeamIsServed) {
    const SigningIdentity team = teamCertificate("team", "R5M8Q2V7KJ");
    const SigningIdentity otherTeam = teamCertificate("other", "A1B2C3D4E5");
    const SigningIdentity lowerCase = teamCertificate("lower", "r5m8q2v7kj");
    auto rogue = TestCertificateAuthority::create(dir_ + "/certs/rogue-ca");
    const SigningIdentity untrusted =
        rogue.issue(dir_ + "/certs/rogue", {.organizationalUnits = {"R5M8Q2V7KJ"}});
    auto signedCopy = [&](const std::string& name, const std::string& identifier,
                          const SigningIdentity& identity) {
        const std::string path = clientCopy(name);
        EXPECT_TRUE(signFile(path, identifier, identity));
        return path;
    };

    struct Case {
        const char* what;
        std::function<std::string()> program;
        bool served;
    };
    const Case cases[] = {
        {"the build's signed client, as qvdctl is", [] { return kSigningClient; }, true},
        {"host signed by the team here", [&] { return signedCopy("host", kHost, team); }, true},
        {"unsigned", [&] { return clientCopy("unsigned"); }, false},
        {"helper presented as host", [&] { return signedCopy("helper", kHelper, team); }, false},
        {"host of another team", [&] { return signedCopy("other", kHost, otherTeam); }, false},
        {"host, team in lower case", [&] { return signedCopy("lower", kHost, lowerCase); }, false},
        {"host under an untrusted anchor", [&] { return signedCopy("rogue", kHost, untrusted); },
         false},
        {"host modified after signing",
         [&] {
             const std::string path = signedCopy("modified", kHost, team);
             std::ofstream(path, std::ios::binary | std::ios::app) << '\0';
             return path;
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string reply = ask(c.program());
        const auto response = DisplayHelperIPC::Response::fromJSON(reply);
        ASSERT_TRUE(response) << reply;
        if (c.served) {
            EXPECT_TRUE(response->ok);
            EXPECT_FALSE(response->error);
        } else {
            EXPECT_FALSE(response->ok);
            EXPECT_EQ(response->error, "unauthorized_client");
        }
    }
}

TEST_F(SignedPeerTest, TheBuildsQvdctlIsServedAndAnUnsignedCopyIsNot) {
    const std::string qvdctl = QVD_BIN_DIR "/qvdctl";
    if (!fs::exists(qvdctl))
        GTEST_SKIP() << "qvdctl is not built";
    const std::string unsignedCopy = dir_ + "/qvdctl";
    fs::copy_file(qvdctl, unsignedCopy);
    struct Case {
        std::string program;
        int exitCode;
        bool ok;
    };
    for (const Case& c : {Case{qvdctl, 0, true}, Case{unsignedCopy, 1, false}}) {
        SCOPED_TRACE(c.program);
        testsupport::RunOptions options;
        options.extraEnv = {{"XDG_RUNTIME_DIR", runtime_},
                            {"QVD_TRUST_ANCHORS", testsupport::kDevAnchorsDir}};
        const auto result =
            testsupport::runProcess({c.program, "status", "--port-name", portName_}, options);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.out << result.err;
        const auto response = DisplayHelperIPC::Response::fromJSON(
            result.out.substr(0, result.out.find_last_not_of('\n') + 1));
        ASSERT_TRUE(response) << result.out;
        EXPECT_EQ(response->ok, c.ok);
        if (!c.ok) {
            EXPECT_EQ(response->error, "unauthorized_client");
        }
    }
}

TEST_F(SignedPeerTest, IdentityChecksOnRunningProcessesAndBundles) {
    const SigningIdentity team = teamCertificate("team", "R5M8Q2V7KJ");
    const SigningIdentity otherTeam = teamCertificate("other", "A1B2C3D4E5");
    struct Case {
        const char* what;
        std::string identifier;
        const SigningIdentity* identity;
        bool isCompanion;
        bool isHost;
    };
    const Case cases[] = {
        {"helper of the team", kHelper, &team, true, false},
        {"host of the team", kHost, &team, false, true},
        {"helper of another team", kHelper, &otherTeam, false, false},
        {"host of another team", kHost, &otherTeam, false, false},
        {"unsigned", kHost, nullptr, false, false},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string bundle = dir_ + "/bundle" + std::to_string(++index);
        fs::create_directories(bundle + "/bin");
        const std::string program = bundle + "/bin/quelna-vd";
        fs::copy_file(testsupport::kSigningChild, program);
        if (c.identity) {
            ASSERT_TRUE(signFile(program, c.identifier, *c.identity));
        }
        RunningProgram peer(program);
        ASSERT_GT(peer.pid(), 0);
        const platform::AuditToken token = peer.token();
        EXPECT_EQ(DisplayHelperIdentity::isCompanion(*ipc_.signing, token), c.isCompanion);
        EXPECT_EQ(DisplayHelperPortServer::verifyClientTeam(*ipc_.signing, token), c.isHost);
        EXPECT_EQ(DisplayHelperIdentity::isTrustedCompanion(*ipc_.signing, bundle), c.isCompanion);
    }
    // The build signed the server as the helper.
    EXPECT_TRUE(DisplayHelperIdentity::isCompanion(*ipc_.signing, server_->token()));
    EXPECT_FALSE(DisplayHelperPortServer::verifyClientTeam(*ipc_.signing, server_->token()));
}

}  // namespace
