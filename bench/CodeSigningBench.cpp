// Cost of the identity checks: a signed peer checked the way the identity checks ask
// (requirement, guest, validity, static code, signing information) with a warm cache (what
// every request pays) and a cold one (first contact: /proc, maps, CMS and the image's hash),
// for an image with debug information and a stripped copy of it; and a one-shot
// `qvdctl status` process against a running helper, for the build's programs and for a
// stripped, signed install of them.
//
//   build/bin/CodeSigningBench                    every benchmark
//   build/bin/CodeSigningBench --syscalls N       N cached checks, for `strace -c -f`

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/TestCertificateAuthority.h"
#include "platform/linux/codesign/CodeSignature.h"
#include "platform/linux/codesign/FileDigest.h"
#include "platform/linux/codesign/OpenSSLCodeSigning.h"
#include "platform/linux/sys/ProcFacts.h"

// Times the check of a running signed peer's identity and the cost of a whole status command. The
// peers are copies of this same executable: main() sees the flag they are started with and only
// sleeps, while the parent signs, starts and later kills them through one shared SignedPeers
// object. The check benchmarks and the counted loop all go through matches() with the token
// recorded at setup; what differs is whether the signing object is kept between checks or made
// anew. RunningHelper is independent of the peers: the status benchmark makes one per run, and its
// destructor stops the helper and removes its folder.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace platform;

// SignedPeers passes this flag and main() tests for it before anything else. If the two disagreed,
// a copy would run the benchmarks itself and start further copies.
constexpr const char* kChildFlag = "--signed-peer";
// The identifier has to be the one SignedPeers signs the copies with. The team is not part of this
// text; matches() compares it separately at the end.
const std::string kRequirement = "anchor apple generic and identifier \"me.vorlend.app.quelna\"";
const std::string kBuildBin = QVD_BIN_DIR;
const std::string kBuildDir = QVD_BUILD_DIR;

// Leaves the program itself untouched and writes a detached signature next to it, at the program's
// path plus ".sig". The manifest is made from the file as it is now, so stripping has to come
// before signing.
bool signWith(const std::string& path, const std::string& identifier, const std::string& cert,
              const std::string& key) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const auto manifest = FileDigest::manifest(fd, identifier);
    ::close(fd);
    std::string error;
    // A missing manifest becomes an empty result here, so the one test below covers both a failed
    // manifest and a failed signature.
    const auto der = manifest ? CodeSignature::sign(*manifest, cert, key, {}, error) : std::nullopt;
    if (!der)
        return false;
    std::ofstream(path + ".sig", std::ios::binary)
        .write(reinterpret_cast<const char*>(der->data()),
               static_cast<std::streamsize>(der->size()));
    return true;
}

// Writes a new file and leaves the source as it was. The shell's status must be 0, so a machine
// without the strip tool (the shell then returns 127) counts as a failure too.
bool strip(const std::string& from, const std::string& to) {
    const std::string command = "strip -o '" + to + "' '" + from + "'";
    return std::system(command.c_str()) == 0;
}

// Starts args[0] as a path, with no search through PATH, and returns -1 if that fails. The caller
// owns the child and has to wait for it.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
            bool quiet) {
    // These pointers lead into the caller's strings, which outlive the call; the cast is there
    // because posix_spawn takes non-const char pointers.
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The extra entries go before the inherited ones because getenv returns the first match: a
    // HOME given here hides the one from the parent's environment.
    std::vector<std::string> env(extraEnv);
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    // Pointers are taken only once env has stopped growing. A reallocation in between would move
    // the strings and leave earlier pointers dangling.
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The redirections happen in the child alone, so its output cannot mix with the benchmark's
    // report.
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Signed copies of this program running as peers (as built, and stripped), with the
// anchors that trust them.
struct SignedPeers {
    std::string dir;
    struct Peer {
        std::string program;
        // Stays -1 for a peer that was not signed or not started; later steps test for a pid above
        // 0.
        pid_t pid = -1;
        AuditToken token{};
    };
    Peer full;
    Peer stripped;

    // The order matters: the anchor and the leaf certificate first, then the copies, then
    // stripping, signing and starting, and the tokens last because they need live processes.
    SignedPeers() {
        char pattern[] = "/tmp/qvd-codesign-bench-XXXXXX";
        if (!::mkdtemp(pattern))
            return;
        dir = pattern;
        fs::create_directories(dir + "/anchors");
        // Modes are set outright (0755 here, 0644 for the certificate below), so the umask of
        // whoever runs the benchmark does not change them.
        fs::permissions(dir + "/anchors", fs::perms::owner_all | fs::perms::group_read |
                                              fs::perms::group_exec | fs::perms::others_read |
                                              fs::perms::others_exec);
        auto authority = testsupport::TestCertificateAuthority::create(dir + "/ca");
        fs::copy_file(authority.identity().certPath, dir + "/anchors/ca.pem");
        fs::permissions(dir + "/anchors/ca.pem", fs::perms::owner_read | fs::perms::owner_write |
                                                     fs::perms::group_read |
                                                     fs::perms::others_read);
        // This unit is the same string matches() later expects as the team identifier.
        const auto leaf = authority.issue(dir + "/leaf", {.organizationalUnits = {"R5M8Q2V7KJ"}});
        full.program = dir + "/peer";
        fs::copy_file(fs::read_symlink("/proc/self/exe"), full.program);
        stripped.program = dir + "/peer-stripped";
        // An empty program name marks the stripped peer as unavailable. The loop below then skips
        // it, and the full one can still be used.
        if (!strip(full.program, stripped.program))
            stripped.program.clear();
        for (Peer* peer : {&full, &stripped}) {
            if (peer->program.empty() ||
                !signWith(peer->program, "me.vorlend.app.quelna", leaf.certPath, leaf.keyPath))
                continue;
            peer->pid = spawn({peer->program, kChildFlag}, {}, true);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        for (Peer* peer : {&full, &stripped}) {
            if (peer->pid <= 0)
                continue;
            auto facts = ProcFacts::open(peer->pid);
            // Facts that could not be opened are turned into a failed stat, so both failures meet
            // the same test and leave the token zeroed.
            auto stat = facts ? facts->stat() : SysResult<ProcStat>(SysError{});
            if (stat)
                peer->token = ProcFacts::auditToken(peer->pid, 0, 0, 0, 0, &*stat);
        }
    }
    ~SignedPeers() {
        // Each peer is killed and reaped before the folder goes, so none still runs from an image
        // in it. The test for a positive pid is essential: kill() with -1 would signal every
        // process this user may signal.
        for (Peer* peer : {&full, &stripped}) {
            if (peer->pid > 0) {
                ::kill(peer->pid, SIGKILL);
                ::waitpid(peer->pid, nullptr, 0);
            }
        }
        // The overload with an error code does not throw, which matters in a destructor, where an
        // exception would end the program.
        std::error_code error;
        fs::remove_all(dir, error);
    }
};

SignedPeers& peers() {
    // Made at the first call, not at program start, so a copy running as a peer never makes peers
    // of its own. Destroyed when main() returns.
    static SignedPeers instance;
    return instance;
}

// The identity checks' sequence, requirement included.
bool matches(OpenSSLCodeSigning& services, const AuditToken& token) {
    // Each call feeds the next, and the chain stops at the first failure, so `info` is read only
    // after the call that fills it has succeeded.
    SecRequirementRef requirement;
    SecCodeRef guest;
    SecStaticCodeRef code;
    std::optional<SigningInformation> info;
    return services.requirementCreateWithString(kRequirement, 0, requirement) == errSecSuccess &&
           services.codeCopyGuestWithAttributes(token, 0, guest) == errSecSuccess &&
           services.codeCheckValidity(guest, 0, requirement) == errSecSuccess &&
           services.codeCopyStaticCode(guest, 0, code) == errSecSuccess &&
           services.codeCopySigningInformation(code, kSecCSSigningInformation, info) ==
               errSecSuccess &&
           info->teamIdentifier == "R5M8Q2V7KJ";
}

// Argument 0 picks the peer as built, 1 the stripped one. The first call also pays for the whole
// peer setup, which is why the benchmarks make it before their loops.
const SignedPeers::Peer& peerFor(const benchmark::State& state) {
    return state.range(0) ? peers().stripped : peers().full;
}

void BM_IdentityCheckCached(benchmark::State& state) {
    const auto& peer = peerFor(state);
    // One object serves the whole loop. The check before the loop fills its cache and proves the
    // peer valid; after SkipWithError the loop runs no iterations.
    OpenSSLCodeSigning services(peers().dir + "/anchors");
    if (!matches(services, peer.token))
        state.SkipWithError("the signed peer did not check");
    for (auto _ : state)
        benchmark::DoNotOptimize(matches(services, peer.token));
}
BENCHMARK(BM_IdentityCheckCached)->ArgName("stripped")->Arg(0)->Arg(1);

void BM_IdentityCheckCold(benchmark::State& state) {
    const auto& peer = peerFor(state);
    for (auto _ : state) {
        // A new object per iteration carries over no cache, and its construction is timed as well.
        // Only the object is cold: nothing here drops the kernel's page cache.
        OpenSSLCodeSigning services(peers().dir + "/anchors");
        if (!matches(services, peer.token))
            state.SkipWithError("the signed peer did not check");
    }
    // Reported beside the time because a cold check hashes the image, so its cost can be read
    // against the size.
    state.counters["image_bytes"] = static_cast<double>(fs::file_size(peer.program));
}
BENCHMARK(BM_IdentityCheckCold)->ArgName("stripped")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A helper serving in a private runtime folder, and the qvdctl to ask it.
struct RunningHelper {
    std::string dir;
    std::string qvdctl;
    pid_t pid = -1;
    // Used for the helper and for each qvdctl: both need the same runtime folder to meet at the
    // same socket.
    std::vector<std::string> env;

    // Any failure while preparing leaves pid at -1. A helper that starts but does not answer keeps
    // its pid, so the caller has to ask status() once more.
    explicit RunningHelper(bool stripped) {
        char pattern[] = "/tmp/qvd-status-bench-XXXXXX";
        if (!::mkdtemp(pattern))
            return;
        dir = pattern;
        std::string bin = kBuildBin;
        if (stripped) {
            // An install as packaging makes it: stripped programs, signed, the anchor beside.
            bin = dir + "/install/bin";
            const std::string anchors = dir + "/install/share/quelna-vd/anchors";
            fs::create_directories(bin);
            fs::create_directories(anchors);
            fs::permissions(dir + "/install", fs::perms::owner_all | fs::perms::group_read |
                                                  fs::perms::group_exec | fs::perms::others_read |
                                                  fs::perms::others_exec);
            fs::copy_file(kBuildDir + "/share/quelna-vd/anchors/quelna-development-anchor.pem",
                          anchors + "/quelna-development-anchor.pem");
            const std::string cert = kBuildDir + "/signing/team.crt";
            const std::string key = kBuildDir + "/signing/team.key";
            // Both programs are stripped before either is signed, since a signature describes the
            // final bytes. The first failure ends the chain and nothing is started.
            if (!strip(kBuildBin + "/quelna-vd", bin + "/quelna-vd") ||
                !strip(kBuildBin + "/qvdctl", bin + "/qvdctl") ||
                !signWith(bin + "/quelna-vd", "me.vorlend.app.quelna.vd", cert, key) ||
                !signWith(bin + "/qvdctl", "me.vorlend.app.quelna", cert, key))
                return;
        }
        qvdctl = bin + "/qvdctl";
        fs::create_directories(dir + "/run");
        // Mode 0700, as the XDG base directory specification asks of a runtime folder.
        fs::permissions(dir + "/run", fs::perms::owner_all);
        env = {"XDG_RUNTIME_DIR=" + dir + "/run", "HOME=" + dir, "XDG_CONFIG_HOME=" + dir + "/config",
               "QVD_DISPLAY_BACKEND=sim"};
        pid = spawn({bin + "/quelna-vd"}, env, true);
        // Until it serves (bounded).
        for (int i = 0; i < 100 && pid > 0; ++i) {
            // The cheap look for the socket comes first, so no qvdctl is started before there is
            // something to connect to. With 100 rounds of 50 ms the sleeps add up to at most 5 s.
            if (fs::exists(dir + "/run/R5M8Q2V7KJ.me.vorlend.app.quelna.vd.sock") &&
                status() == 0)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    // Covers the life of one qvdctl process, from start to exit. An exit code of 3 comes back as
    // 3; a failed start, a failed wait or death by a signal gives -1, so 0 only means success.
    int status() const {
        const pid_t child = spawn({qvdctl, "status"}, env, true);
        int result = 0;
        if (child <= 0 || ::waitpid(child, &result, 0) != child)
            return -1;
        return WIFEXITED(result) ? WEXITSTATUS(result) : -1;
    }
    ~RunningHelper() {
        // SIGTERM gives the helper the chance to shut down in its own way, and the wait makes sure
        // it is gone before its folder is removed.
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        std::error_code error;
        fs::remove_all(dir, error);
    }
};

void BM_QvdctlStatusOneShot(benchmark::State& state) {
    RunningHelper helper(state.range(0) != 0);
    if (helper.pid <= 0 || helper.status() != 0) {
        state.SkipWithError("the helper did not answer");
        return;
    }
    for (auto _ : state) {
        if (helper.status() != 0)
            state.SkipWithError("status failed");
    }
    state.counters["qvdctl_bytes"] = static_cast<double>(fs::file_size(helper.qvdctl));
}
// Real time, because the work happens in other processes and this one's CPU time would miss it.
BENCHMARK(BM_QvdctlStatusOneShot)
    ->ArgName("stripped")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // The peer only has to exist for a while.
    if (argc > 1 && std::strcmp(argv[1], kChildFlag) == 0) {
        // 600 sleeps of 100 ms, about a minute, so a peer that is never killed still ends by
        // itself.
        for (int i = 0; i < 600; ++i)
            ::usleep(100000);
        return 0;
    }
    if (argc > 2 && std::strcmp(argv[1], "--syscalls") == 0) {
        // The check before the marker fills the cache, so the calls after it are cached ones. The
        // marker is written to stderr and so shows in the trace as the border between setup and
        // loop.
        OpenSSLCodeSigning services(peers().dir + "/anchors");
        if (!matches(services, peers().stripped.token))
            return 1;
        const int count = std::atoi(argv[2]);
        std::fprintf(stderr, "--- %d cached checks from here\n", count);
        std::fflush(stderr);
        for (int i = 0; i < count; ++i)
            benchmark::DoNotOptimize(matches(services, peers().stripped.token));
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
