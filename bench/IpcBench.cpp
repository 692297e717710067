// A `status` exchange through DisplayHelperClient and a DisplayHelperPortServer running
// in another process, beside the floor it maps onto: a new SOCK_SEQPACKET connection per
// exchange carrying the same bytes, with the same peer-credential reads on both ends.
// Prints the ratio of the two medians (per exchange).
//
// The server process is this program run again with --serve-peer; it answers the identity
// checks with the table test double, so those figures are the transport's alone. The
// signed cases run against bench/IpcStressServer (signed as the helper, real signature
// checks) from this program (signed as the host), with the raw floor that server offers,
// each on its own and then side by side (one of each per iteration).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/TableCodeSigning.h"
#include "RawFloor.h"
#include "StressServer.h"
#include "ipc/DisplayHelperClient.h"
#include "ipc/DisplayHelperIdentity.h"
#include "ipc/DisplayHelperMachWire.h"
#include "ipc/DisplayHelperPortServer.h"
#include "platform/CodeSigning.h"
#include "platform/MachPorts.h"
#include "platform/linux/ipc/LinuxIpc.h"
#include "platform/linux/ports/LinuxMachPorts.h"
#include "platform/linux/codesign/OpenSSLCodeSigning.h"

// Compares the time of one helper exchange with that of a bare socket exchange. main() starts two
// servers, this program again with table-based identities and the separately built signed one,
// then registers and runs the benchmarks, stops both servers and prints the ratios. The loops that
// time an exchange append its microseconds to the global sample vectors, and the medians printed
// at the end come from those vectors, not from the library's averages. If the signed server does
// not start, its benchmarks are not registered and its lines are left out of the report.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace wire = DisplayHelperMachWire;

// The child registers this name and the parent looks it up; they meet only because both also use
// the same namespace directory.
const std::string kServiceName = "qvd.bench.status";
const std::string kRawName = "raw.sock";

// One fixed answer for the port server, the raw floor and the decoding benchmark, so all of them
// handle the same content.
DisplayHelperIPC::Response statusResponse() {
    DisplayHelperIPC::Response response;
    response.ok = true;
    response.supportsHostLifecycle = true;
    response.supportsUninstall = true;
    response.supportsInPlaceResize = true;
    return response;
}

std::string requestText() {
    DisplayHelperIPC::Request request;
    request.action = DisplayHelperIPC::Action::status;
    return request.toJSON();
}

// The child's side of startPeer(). It knows the parent by the pid on the command line, reports
// "ready" once both servers are up, and then lives until its standard input closes.
int servePeer(const std::string& dir, int parentPid) {
    platform::LinuxMachPorts::Options options;
    options.namespaceDirectory = dir;
    auto signing = std::make_shared<testsupport::TableCodeSigning>();
    // The table maps a pid to the identity it is to have. main() makes the opposite entry, giving
    // this child's pid the helper's identity.
    signing->setProcess(parentPid, {"me.vorlend.app.quelna", "R5M8Q2V7KJ"});
    const IpcServices ipc{std::make_shared<platform::LinuxMachPorts>(options), signing};
    DisplayHelperPortServer server(ipc, kServiceName, true,
                                   [](DisplayHelperIPC::Request) { return statusResponse(); });
    if (!server.start())
        return 1;
    // The floor's reply is built once with the port server's own function, so both send the same
    // payload. The thread is never joined; it ends with the process.
    std::thread(bench::serveRawFloor, dir + "/" + kRawName,
                DisplayHelperPortServer::replyPayload(statusResponse()))
        .detach();
    // The raw thread does not report when it is listening, so it gets 50 ms before the parent is
    // told to go ahead.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::printf("ready\n");
    // Standard output is a pipe here and therefore fully buffered. Without the flush the line
    // would stay in this process and the parent's wait would run out.
    std::fflush(stdout);
    char c;
    // What is read does not matter, only the end of the stream. It comes when the parent closes
    // its end, and also if the parent dies, so the child does not outlive it.
    while (::read(0, &c, 1) > 0) {
    }
    server.stop();
    // Skips static destructors and exit handlers, because the detached raw thread may still be
    // running and using what they would tear down.
    std::_Exit(0);
}

struct Peer {
    pid_t pid = -1;
    // Write end of the child's standard input; closing it is the request to stop.
    int input = -1;
    std::string dir;
};

Peer& peer() {
    static Peer p;
    return p;
}

// True only after the child has said it is ready. On failure, what was already made stays recorded
// in peer(), so main() calls stopPeer() in that case too.
bool startPeer() {
    char pattern[] = "/tmp/qvd-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        return false;
    Peer& p = peer();
    p.dir = pattern;
    int in[2], out[2];
    // Close-on-exec keeps the child from inheriting the parent's end of its own input; with that
    // open it would never see the end of the stream. The copies made by dup2 below do not carry
    // the flag, so they survive the exec.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
        return false;
    // The child resolves this path while it still runs the present image, so the same program
    // starts again. Our own pid goes along for the child's identity table.
    std::string exe = "/proc/self/exe", flag = "--serve-peer", pid = std::to_string(::getpid());
    char* argv[] = {exe.data(), flag.data(), p.dir.data(), pid.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    int rc = ::posix_spawn(&p.pid, exe.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    p.input = in[1];
    if (rc != 0)
        return false;
    // At most 10 s. The parent has closed its copy of the write end, so a child that dies early
    // ends the stream and the read returns 0 at once instead of using up the timeout.
    pollfd pfd{out[0], POLLIN, 0};
    // Zeroed and read one byte short, so the text is terminated whatever arrives.
    char line[16] = {};
    bool ready = ::poll(&pfd, 1, 10000) == 1 && ::read(out[0], line, sizeof line - 1) > 0 &&
                 std::strncmp(line, "ready", 5) == 0;
    ::close(out[0]);
    return ready;
}

// Closing the pipe asks the child to end. It is then looked at up to 200 times, 10 ms apart, so it
// has about 2 s before SIGKILL. Works after a partial start as well, since unset fields are
// skipped.
void stopPeer() {
    Peer& p = peer();
    if (p.input >= 0)
        ::close(p.input);
    if (p.pid > 0) {
        int status;
        for (int i = 0; i < 200 && ::waitpid(p.pid, &status, WNOHANG) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(p.pid, SIGKILL);
        ::waitpid(p.pid, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(p.dir, ec);
}

// Microseconds per exchange. The library may call a benchmark several times to find its iteration
// count, and the samples of all those calls collect here.
std::vector<double> clientSamples, rawSamples, directSamples;
std::vector<double> signedStatusSamples, signedRenewSamples, signedRawSamples;
// The three again, side by side: one of each per iteration, in a fresh random order.
std::vector<double> sideStatusSamples, sideRenewSamples, sideRawSamples;

// The signed server and where it listens.
struct SignedPeer {
    std::string dir;
    // Given to the signed server at start, and used by both benchmarks that measure its raw floor.
    std::string rawPath;
    bench::StressServer server;
};

SignedPeer& signedPeer() {
    static SignedPeer p;
    return p;
}

const std::string kSignedServiceName = "R5M8Q2V7KJ.bench.signed";

// Sets the environment before the server is started and before any benchmark makes its own signing
// services. A failure is not fatal: main() goes on without the signed cases.
bool startSignedPeer() {
    char pattern[] = "/tmp/qvd-bench-signed-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        return false;
    SignedPeer& p = signedPeer();
    p.dir = pattern;
    p.rawPath = p.dir + "/raw.sock";
    // Taken from the real path of this program, so the server beside it is found whatever the
    // current directory is.
    const std::filesystem::path bin = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    // The server finds its service folder and both sides their anchors from the environment.
    ::setenv("XDG_RUNTIME_DIR", p.dir.c_str(), 1);
    // A value set by the user wins. Otherwise the folder is derived from the program's place: with
    // the program in /b/bin, the anchors are expected in /b/share/quelna-vd/anchors.
    if (std::getenv("QVD_TRUST_ANCHORS") == nullptr) {
        const std::string anchors = (bin.parent_path() / "share/quelna-vd/anchors").string();
        ::setenv("QVD_TRUST_ANCHORS", anchors.c_str(), 1);
    }
    p.server =
        bench::StressServer::start((bin / "IpcStressServer").string(), kSignedServiceName, p.rawPath);
    return p.server.pid > 0;
}

// Also called when the start failed, hence the test for an empty folder name. The server is
// stopped before its folder is removed.
void stopSignedPeer() {
    SignedPeer& p = signedPeer();
    p.server.stop();
    std::error_code ec;
    if (!p.dir.empty())
        std::filesystem::remove_all(p.dir, ec);
}

// One exchange on the raw floor of the signed server: connect, send, receive, close.
// The same exchange as the client's, on the calling thread instead of the client's
// queue: the difference to BM_ClientStatus is the queue hop.
bool directExchange(const IpcServices& ipc, const std::string& payload,
                    wire::ReceiveBuffer& buffer) {
    auto& ports = ipc.ports;
    auto self = ports->mach_task_self();
    // Looked up anew for each exchange and released at the end. Leaving here is harmless for the
    // ports, since the reply port has not been allocated yet.
    auto service = wire::lookUpServicePort(*ports, kServiceName);
    if (!service)
        return false;
    platform::MachPortName reply = 0;
    ports->mach_port_allocate(self, platform::MACH_PORT_RIGHT_RECEIVE, &reply);
    auto message = wire::encodeMessage(payload, *service, reply, 19, 21, wire::requestMessageID);
    // A pure send: the receive size and port are 0. The answer is fetched by a second call on the
    // reply port, and each call is given 2000 as its timeout argument.
    bool ok = ports->mach_msg(message->buffer.get(), wire::sendOptions, message->size, 0, 0, 2000,
                              0) == 0;
    // The buffer is reused from one exchange to the next, so it is cleared to keep an old reply
    // from being taken for a new one.
    buffer.clear();
    ok = ok && ports->mach_msg(buffer.bytes, wire::receiveOptions, 0, wire::receiveBufferSize,
                               reply, 2000, 0) == 0;
    // From here each check runs only if the one before it passed: trailer, sender's identity,
    // frame, then JSON. The text is not decoded until the sender has been accepted.
    auto token = ok ? wire::checkTrailer(buffer.bytes) : std::nullopt;
    ok = token && DisplayHelperIdentity::isCompanion(*ipc.signing, *token);
    auto text = ok ? wire::checkFrame(buffer.bytes, wire::replyMessageID) : std::nullopt;
    ok = text && DisplayHelperIPC::Response::fromJSON(*text).has_value();
    // Reached on success and on failure alike. Without these two calls every iteration would leave
    // a receive right and a service reference behind.
    ports->mach_port_mod_refs(self, reply, platform::MACH_PORT_RIGHT_RECEIVE, -1);
    ports->mach_port_deallocate(self, *service);
    return ok;
}

void BM_TransportOnCallingThread(benchmark::State& state, const IpcServices& ipc) {
    // Request text and buffer are made once, so the JSON encoding of the request is not in this
    // figure; building the message around it is.
    const std::string payload = requestText();
    auto buffer = std::make_unique<wire::ReceiveBuffer>();
    for (auto _ : state) {
        auto start = Clock::now();
        bool ok = directExchange(ipc, payload, *buffer);
        directSamples.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (!ok) {
            state.SkipWithError("no response");
            break;
        }
    }
}

void BM_ClientStatus(benchmark::State& state, const IpcServices& ipc) {
    // One client serves all iterations, so making it is not part of any sample.
    DisplayHelperClient client(ipc, kServiceName, 2.0, 2.0);
    for (auto _ : state) {
        auto start = Clock::now();
        auto response = client.queryStatus();
        clientSamples.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (!response) {
            state.SkipWithError("no response");
            break;
        }
    }
}

void BM_RawSeqpacketFloor(benchmark::State& state) {
    const auto addr = bench::addressOf(peer().dir + "/" + kRawName);
    const std::string request = requestText();
    // Encoded once and sent again each time, so the floor pays for no encoding.
    auto message = wire::encodeMessage(request, 0, 0, 19, 21, wire::requestMessageID);
    std::vector<uint8_t> buffer(wire::receiveBufferSize);
    for (auto _ : state) {
        auto start = Clock::now();
        int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        // SOCK_SEQPACKET keeps message boundaries, so one recv takes one whole reply, and 0 means
        // the server closed without answering. MSG_NOSIGNAL turns a vanished server into an error
        // instead of a SIGPIPE that would end the program.
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
            ::send(fd, message->buffer.get(), message->size, MSG_NOSIGNAL) < 0 ||
            ::recv(fd, buffer.data(), buffer.size(), 0) <= 0) {
            ::close(fd);
            state.SkipWithError("raw exchange failed");
            break;
        }
        // Reads the peer's credentials as the real transport does and keeps the compiler from
        // dropping the result. This and the close belong to the sample.
        auto token = bench::rawPeerToken(fd);
        benchmark::DoNotOptimize(token);
        ::close(fd);
        rawSamples.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
}

// Real signatures on both sides, and the floor beside them.
void BM_SignedExchange(benchmark::State& state, DisplayHelperIPC::Action action,
                       std::vector<double>* samples) {
    // Made anew each time the library calls this function, so the first exchange below is needed
    // on each call, not just once per program.
    const auto linuxIpc = platform::LinuxIpc::make();
    const IpcServices ipc{linuxIpc.ports, linuxIpc.signing};
    const DisplayHelperClient client(ipc, kSignedServiceName, 2.0, 8.0);
    DisplayHelperIPC::Request request;
    request.action = action;
    request.clientPid = ::getpid();
    // A renewal has to name a lease; the side-by-side benchmark uses the same one.
    if (action == DisplayHelperIPC::Action::renewLease)
        request.leaseId = "bench-lease";
    // The first contact pays the cold image checks; that is not what this measures.
    if (client.sendResult(request).kind != DisplayHelperClient::ReplyResult::Kind::response) {
        state.SkipWithError("the signed server did not answer");
        return;
    }
    for (auto _ : state) {
        const auto start = Clock::now();
        const auto result = client.sendResult(request);
        samples->push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        // An answer alone is not enough: it must carry a response whose ok flag is set, so a
        // refusal is not counted as a served exchange.
        if (result.kind != DisplayHelperClient::ReplyResult::Kind::response || !result.response ||
            !result.response->ok) {
            state.SkipWithError("not served");
            break;
        }
    }
}

void BM_SignedRawFloor(benchmark::State& state) {
    const auto addr = bench::addressOf(signedPeer().rawPath);
    // No ports exist on this path. The 1 and 2 fill the two places where directExchange() passes
    // the service and reply ports.
    auto message = wire::encodeMessage(requestText(), 1, 2, 19, 21, wire::requestMessageID);
    std::vector<uint8_t> buffer(wire::receiveBufferSize);
    for (auto _ : state) {
        const auto start = Clock::now();
        if (!bench::rawExchange(addr, *message, buffer)) {
            state.SkipWithError("raw exchange failed");
            break;
        }
        signedRawSamples.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
}

// The floor, status and renewLease in turn within each iteration (the order shuffled),
// so that all three see the same machine: run one after another, the benchmarks above
// can meet it in different moods.
void BM_SignedSideBySide(benchmark::State& state) {
    const auto linuxIpc = platform::LinuxIpc::make();
    const IpcServices ipc{linuxIpc.ports, linuxIpc.signing};
    const DisplayHelperClient client(ipc, kSignedServiceName, 2.0, 8.0);
    DisplayHelperIPC::Request status;
    status.action = DisplayHelperIPC::Action::status;
    status.clientPid = ::getpid();
    // Copied from the status request, so the client pid is the same and only the action and the
    // lease differ.
    DisplayHelperIPC::Request renew = status;
    renew.action = DisplayHelperIPC::Action::renewLease;
    renew.leaseId = "bench-lease";
    const auto addr = bench::addressOf(signedPeer().rawPath);
    auto message = wire::encodeMessage(requestText(), 1, 2, 19, 21, wire::requestMessageID);
    std::vector<uint8_t> buffer(wire::receiveBufferSize);
    // Pays the first contact outside the loop, so the first timed exchange is not charged for it,
    // whichever of the three it is.
    if (client.sendResult(status).kind != DisplayHelperClient::ReplyResult::Kind::response) {
        state.SkipWithError("the signed server did not answer");
        return;
    }
    const auto micros = [](Clock::time_point start) {
        return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    };
    // A fixed seed, so each run goes through the same sequence of orders.
    std::mt19937 shuffler(20261231);
    int order[3] = {0, 1, 2};
    for (auto _ : state) {
        // Each kind runs exactly once per iteration, in a new order: 0 is the floor, 1 status, 2
        // renewLease. With {2, 0, 1} the renewal goes first, then the floor, then status. The
        // three vectors therefore grow together.
        std::shuffle(std::begin(order), std::end(order), shuffler);
        for (const int which : order) {
            const auto start = Clock::now();
            bool ok = true;
            if (which == 0) {
                ok = bench::rawExchange(addr, *message, buffer);
                sideRawSamples.push_back(micros(start));
            } else {
                const auto result = client.sendResult(which == 1 ? status : renew);
                (which == 1 ? sideStatusSamples : sideRenewSamples).push_back(micros(start));
                ok = result.kind == DisplayHelperClient::ReplyResult::Kind::response &&
                     result.response && result.response->ok;
            }
            if (!ok) {
                // Returns instead of breaking, because a break would leave only the inner loop.
                state.SkipWithError("an exchange failed");
                return;
            }
        }
    }
}

// Pieces of the exchange on their own, to see where its time goes.
void BM_PartRequestEncodeAndResponseDecode(benchmark::State& state) {
    // The reply is encoded once, outside the loop; what is timed is encoding a request and
    // decoding this reply.
    const std::string reply = DisplayHelperPortServer::replyPayload(statusResponse());
    for (auto _ : state) {
        benchmark::DoNotOptimize(requestText());
        benchmark::DoNotOptimize(DisplayHelperIPC::Response::fromJSON(reply));
    }
}

void BM_PartIdentityCheck(benchmark::State& state, const IpcServices& ipc) {
    // Only the pid word is filled in, since main() enters the child in the table by its pid alone.
    platform::AuditToken token{};
    token[platform::kAuditTokenPidWord] = static_cast<uint32_t>(peer().pid);
    for (auto _ : state)
        benchmark::DoNotOptimize(DisplayHelperIdentity::isCompanion(*ipc.signing, token));
}

// Asks about this process itself, a pid that is sure to exist.
void BM_PartPeerRecord(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(platform::PeerProcess::record(::getpid()));
}

// The ones that talk through ports and ask code signing get them from main.
void registerBenchmarks(const IpcServices& ipc) {
    benchmark::RegisterBenchmark("BM_PartRequestEncodeAndResponseDecode",
                                 BM_PartRequestEncodeAndResponseDecode);
    benchmark::RegisterBenchmark("BM_PartIdentityCheck", BM_PartIdentityCheck, ipc);
    benchmark::RegisterBenchmark("BM_PartPeerRecord", BM_PartPeerRecord);
    // Two seconds give the median many samples. Real time is used because the other process does
    // part of the work, which this one's CPU time would not show.
    benchmark::RegisterBenchmark("BM_ClientStatus", BM_ClientStatus, ipc)
        ->MinTime(2.0)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_RawSeqpacketFloor", BM_RawSeqpacketFloor)
        ->MinTime(2.0)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_TransportOnCallingThread", BM_TransportOnCallingThread, ipc)
        ->MinTime(2.0)
        ->UseRealTime();
    // Decided at registration, so startSignedPeer() has to have run before this function.
    if (signedPeer().server.pid > 0) {
        benchmark::RegisterBenchmark("BM_SignedRawFloor", BM_SignedRawFloor)
            ->MinTime(2.0)
            ->UseRealTime();
        // The same function serves status and renewLease; the action and the vector passed here
        // keep their samples apart.
        benchmark::RegisterBenchmark("BM_SignedStatus", BM_SignedExchange,
                                     DisplayHelperIPC::Action::status, &signedStatusSamples)
            ->MinTime(2.0)
            ->UseRealTime();
        benchmark::RegisterBenchmark("BM_SignedRenewLease", BM_SignedExchange,
                                     DisplayHelperIPC::Action::renewLease, &signedRenewSamples)
            ->MinTime(2.0)
            ->UseRealTime();
        benchmark::RegisterBenchmark("BM_SignedSideBySide", BM_SignedSideBySide)
            ->MinTime(3.0)
            ->UseRealTime();
    }
}

// Takes a copy, so sorting leaves the caller's samples in order. An even count gives the upper of
// the two middle values: 1, 2, 3, 4 yields 3. Empty input gives 0, which main() reads as not
// measured.
double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    // Tested before anything else, so the child never starts servers of its own. The count of four
    // matches what startPeer() passes: program, flag, folder and pid.
    if (argc == 4 && std::string(argv[1]) == "--serve-peer") {
        return servePeer(argv[2], std::atoi(argv[3]));
    }
    if (!startPeer()) {
        std::cerr << "IpcBench: the server process did not start\n";
        stopPeer();
        return 1;
    }
    platform::LinuxMachPorts::Options options;
    // The child's folder, so that the service name it registered can be found from here.
    options.namespaceDirectory = peer().dir;
    auto signing = std::make_shared<testsupport::TableCodeSigning>();
    signing->setProcess(peer().pid, {"me.vorlend.app.quelna.vd", "R5M8Q2V7KJ"});
    const IpcServices ipc{std::make_shared<platform::LinuxMachPorts>(options), signing};

    if (!startSignedPeer())
        std::cerr << "IpcBench: the signed server did not start; only the transport is measured\n";
    registerBenchmarks(ipc);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The servers can go before the report, because the samples are all in this process.
    stopPeer();
    stopSignedPeer();

    // With medians of 52 us and 40 us the ratio is 1.30x. If a filter left the floor out, its
    // median is 0 and the ratio is printed as 0.00x instead of dividing by it.
    const double client = median(clientSamples), raw = median(rawSamples);
    std::printf(
        "median per exchange: client %.1f us, raw floor %.1f us, ratio %.2fx (goal <= 1.30x)\n",
        client, raw, raw > 0 ? client / raw : 0.0);
    const double direct = median(directSamples);
    std::printf("  the same exchange without the client queue hop: %.1f us (%.2fx the floor)\n",
                direct, raw > 0 ? direct / raw : 0.0);
    const double signedRaw = median(signedRawSamples);
    // Without floor samples there is nothing to divide by, so the whole line is dropped; the
    // side-by-side line below follows the same rule.
    if (signedRaw > 0) {
        const double status = median(signedStatusSamples), renew = median(signedRenewSamples);
        std::printf("real signatures on both sides, each benchmark on its own: raw floor %.1f us, "
                    "status %.1f us (%.2fx), renewLease %.1f us (%.2fx)\n",
                    signedRaw, status, status / signedRaw, renew, renew / signedRaw);
    }
    const double sideRaw = median(sideRawSamples);
    if (sideRaw > 0) {
        const double status = median(sideStatusSamples), renew = median(sideRenewSamples);
        std::printf("real signatures on both sides, side by side: raw floor %.1f us, status %.1f us "
                    "(%.2fx), renewLease %.1f us (%.2fx) (goal <= 1.30x)\n",
                    sideRaw, status, status / sideRaw, renew, renew / sideRaw);
    }
    return 0;
}
