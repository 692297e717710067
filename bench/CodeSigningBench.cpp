// Cost of the per-request identity check: a signed peer checked with a warm cache (what
// the server pays for every request) and with a cold one (hash and CMS verification).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "../tests/support/TestCertificateAuthority.h"
#include "platform/linux/CodeSignature.h"
#include "platform/linux/FileDigest.h"
#include "platform/linux/OpenSSLCodeSigning.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace platform;

constexpr const char* kChildFlag = "--signed-peer";
const std::string kRequirement = "anchor apple generic and identifier \"me.vorlend.app.quelna\"";

// A signed copy of this program running as a peer, with the anchors that trust it.
struct SignedPeer {
    std::string dir;
    std::string program;
    pid_t pid = -1;
    AuditToken token{};

    SignedPeer() {
        char pattern[] = "/tmp/qvd-codesign-bench-XXXXXX";
        if (!::mkdtemp(pattern))
            return;
        dir = pattern;
        fs::create_directories(dir + "/anchors");
        auto authority = testsupport::TestCertificateAuthority::create(dir + "/ca");
        fs::copy_file(authority.identity().certPath, dir + "/anchors/ca.pem");
        const auto leaf = authority.issue(dir + "/leaf", {.organizationalUnits = {"R5M8Q2V7KJ"}});
        program = dir + "/peer";
        fs::copy_file(fs::read_symlink("/proc/self/exe"), program);
        const int fd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
        const auto manifest = FileDigest::manifest(fd, "me.vorlend.app.quelna");
        ::close(fd);
        std::string error;
        const auto der = CodeSignature::sign(*manifest, leaf.certPath,
                                             leaf.keyPath, {}, error);
        std::ofstream(program + ".sig", std::ios::binary)
            .write(reinterpret_cast<const char*>(der->data()),
                   static_cast<std::streamsize>(der->size()));
        char* argv[] = {program.data(), const_cast<char*>(kChildFlag), nullptr};
        if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0)
            pid = -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        for (int i = 3; i <= 22 && fields >> field; ++i)
            if (i == 22)
                token[kAuditTokenStartTimeWord] = static_cast<uint32_t>(std::stoull(field));
        token[kAuditTokenPidWord] = static_cast<uint32_t>(pid);
    }
    ~SignedPeer() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        std::error_code error;
        fs::remove_all(dir, error);
    }
};

SignedPeer& peer() {
    static SignedPeer instance;
    return instance;
}

bool matches(OpenSSLCodeSigning& services, const SecRequirementRef& requirement) {
    SecCodeRef guest;
    SecStaticCodeRef code;
    std::optional<SigningInformation> info;
    return services.codeCopyGuestWithAttributes(peer().token, 0, guest) == errSecSuccess &&
           services.codeCheckValidity(guest, 0, requirement) == errSecSuccess &&
           services.codeCopyStaticCode(guest, 0, code) == errSecSuccess &&
           services.codeCopySigningInformation(code, kSecCSSigningInformation, info) ==
               errSecSuccess &&
           info->teamIdentifier == "R5M8Q2V7KJ";
}

void BM_GuestCheckCached(benchmark::State& state) {
    OpenSSLCodeSigning services(peer().dir + "/anchors");
    SecRequirementRef requirement;
    services.requirementCreateWithString(kRequirement, 0, requirement);
    if (!matches(services, requirement))
        state.SkipWithError("the signed peer did not check");
    for (auto _ : state)
        benchmark::DoNotOptimize(matches(services, requirement));
}
BENCHMARK(BM_GuestCheckCached);

void BM_GuestCheckCold(benchmark::State& state) {
    SecRequirementRef requirement;
    for (auto _ : state) {
        OpenSSLCodeSigning services(peer().dir + "/anchors");
        services.requirementCreateWithString(kRequirement, 0, requirement);
        benchmark::DoNotOptimize(matches(services, requirement));
    }
    state.counters["image_bytes"] = static_cast<double>(fs::file_size(peer().program));
}
BENCHMARK(BM_GuestCheckCold)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // The peer only has to exist for a while.
    if (argc > 1 && std::strcmp(argv[1], kChildFlag) == 0) {
        for (int i = 0; i < 600; ++i)
            ::usleep(100000);
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
