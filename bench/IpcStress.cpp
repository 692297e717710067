// Load and attack on the real transport, bounded in count and time, over Unix sockets in
// a private folder only. Starts bench/IpcStressServer (signed as the helper; real
// signature checks), then:
//   floor    one process, one exchange at a time: the raw floor (a fresh SOCK_SEQPACKET
//            connection per exchange, the server reading SO_PEERCRED and /proc/<pid>/stat)
//            beside real `status` and `renewLease` exchanges, with their ratios, to the
//            stress server and to the build's own helper (simulated displays; a real
//            lease, renewed);
//   load     N signed client processes x M requests (status, ensureDisplay, renewLease in
//            turn), counting every request not answered, with latency percentiles;
//   hostile  the same load while unsigned peers attack: connect floods, request streams
//            without a reply right, silent connections, peers that never read their
//            replies, oversized frames.
// This program is signed as the host, so its clients are served; the attackers run from an
// unsigned copy of it.
//
//   IpcStress [--clients N] [--requests M] [--floor K] [--hostile KIND|all|none|each]
//             [--seconds LIMIT] [--no-helper]      (--help: this usage)

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ipc/DisplayHelperClient.h"
#include "ipc/DisplayHelperIPC.h"
#include "ipc/DisplayHelperMachWire.h"
#include "platform/linux/ipc/LinuxIpc.h"
#include "platform/linux/ports/LinuxMachPorts.h"
#include "platform/linux/codesign/OpenSSLCodeSigning.h"
#include "RawFloor.h"
#include "StressServer.h"

// One executable plays three roles. main parses options, prepares a private runtime folder, starts
// the server, times single exchanges in its own process, and then runs each load scenario in turn.
// A load forks clients that keep their timings to themselves until they finish and then pass them
// up a pipe, where the parent merges them into one result. Hostile peers are spawned from a copied
// binary that re-enters main with --attack, started before a load and killed after it. The
// environment has to be set before the server or any client exists, because they inherit it.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace wire = DisplayHelperMachWire;
using Clock = std::chrono::steady_clock;

const std::string kService = "R5M8Q2V7KJ.bench.stress";
const char* const kUsage =
    "usage: IpcStress [--clients N] [--requests M] [--floor K] [--hostile KIND] [--seconds LIMIT]\n"
    "                 [--no-helper | --helper-only]\n"
    "  --clients N       signed client processes (1-512, default 128)\n"
    "  --requests M      requests per client (1-100000, default 1000)\n"
    "  --floor K         one-at-a-time exchanges for the floor (0: none, default 2000)\n"
    "  --hostile KIND    none, flood, noreply, silent, noread, oversize, all (together) or\n"
    "                    each (alone, then each kind, then all; the default)\n"
    "  --seconds LIMIT   bound on each load run and its attackers (default 300)\n"
    "  --no-helper       the floor without the build's helper beside the stress server\n"
    "  --helper-only     the floor beside the helper's series alone, without the stress\n"
    "                    server's: what one host sees of the real helper\n";
// These names are compared literally in attack(), and their order here is the order in which
// "each" runs them. main takes the range as kKinds to kKinds + 5, so a new kind needs that bound
// changed too, along with a branch in attack() and the usage text.
const char* kKinds[] = {"flood", "noreply", "silent", "noread", "oversize"};

double micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

// Takes its own copy because it sorts, leaving the caller's samples in order. The index is p times
// the count, rounded down: 2000 samples give index 1000 for 0.5 and 1980 for 0.99. The minimum
// keeps p = 1 inside the vector, and no samples give 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t at = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
    return v[at];
}

// Returns a connected descriptor that the caller must close, or -1 with nothing left open. The
// socket is non-blocking, so a full listen queue makes connect fail at once instead of stalling
// the caller's timed loop.
int connectTo(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const sockaddr_un addr = bench::addressOf(path);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

IpcServices realServices() {
    const auto linuxIpc = platform::LinuxIpc::make();
    return {linuxIpc.ports, linuxIpc.signing};
}

// ---- attackers (run from the unsigned copy) ----

int attack(const std::string& kind, const std::string& path, double seconds) {
    // The process carries its own end time, and every wait below is short, so it finishes by
    // itself even if nobody is left to kill it.
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(seconds));
    const std::string status = R"({"action":"status","clientPid":1})";
    // Encoded once, ahead of the loop, so that the loop spends its time sending. The two messages
    // hold the same JSON and differ in the reply right: this one names none, the next asks for a
    // send-once right.
    auto noReply = wire::encodeMessage(status, 1, 0, platform::MACH_MSG_TYPE_COPY_SEND, 0,
                                       wire::requestMessageID);
    auto withReply = wire::encodeMessage(status, 1, 2, platform::MACH_MSG_TYPE_COPY_SEND,
                                         platform::MACH_MSG_TYPE_MAKE_SEND_ONCE,
                                         wire::requestMessageID);
    std::vector<uint8_t> huge(20000, 0x55);
    std::vector<int> held;
    int fd = -1;
    while (Clock::now() < until) {
        if (kind == "flood") {
            const int c = connectTo(path);
            if (c >= 0)
                ::close(c);
            continue;
        }
        // The connections are opened and then never written to; the point is to hold them.
        if (kind == "silent") {
            // Keep 300 silent connections; make up for those the server drops.
            held.erase(std::remove_if(held.begin(), held.end(),
                                      [](int c) {
                                          // Nothing was sent, so no reply is due, and a descriptor
                                          // that polls readable is taken as one the server has
                                          // closed. The zero timeout makes this a quick sweep over
                                          // all held connections.
                                          pollfd p{c, POLLIN, 0};
                                          if (::poll(&p, 1, 0) == 1) {
                                              ::close(c);
                                              return true;
                                          }
                                          return false;
                                      }),
                       held.end());
            // Tops the set back up: if the server dropped 40 of 300, this opens 40 more. A failed
            // connect ends the round rather than spinning, and the next attempt comes after the 20
            // ms sleep.
            while (held.size() < 300) {
                const int c = connectTo(path);
                if (c < 0)
                    break;
                held.push_back(c);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        // The remaining kinds reuse one connection for as long as it lasts and never receive on
        // it. The 1 ms pause keeps a refused connect from becoming a busy loop.
        if (fd < 0) {
            fd = connectTo(path);
            if (fd < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
        }
        ssize_t sent = -1;
        if (kind == "noreply")
            sent = ::send(fd, noReply->buffer.get(), noReply->size, MSG_NOSIGNAL);
        else if (kind == "noread")
            sent = ::send(fd, withReply->buffer.get(), withReply->size, MSG_NOSIGNAL);
        else if (kind == "oversize")
            sent = ::send(fd, huge.data(), huge.size(), MSG_NOSIGNAL);
        // The send would block because the queue is full. The connection is kept and the loop
        // waits at most 10 ms for room, so the end time is still checked often.
        if (sent < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            (void)::poll(&p, 1, 10);
            continue;
        }
        // Any other error means the connection is finished. MSG_NOSIGNAL turns a closed peer into
        // an error here instead of a SIGPIPE, and the next pass connects again.
        if (sent < 0) {
            ::close(fd);
            fd = -1;
        }
    }
    return 0;
}

// ---- signed clients ----

struct ClientReport {
    // Crosses the pipe as raw bytes, which works because writer and reader are the same
    // executable. It must stay trivially copyable.
    uint32_t answered = 0;
    uint32_t lost = 0;
};

// One client process: `requests` exchanges, reported through `out` as the counts and
// then one latency (µs, float) per exchange.
int runClient(int out, int requests) {
    const IpcServices ipc = realServices();
    const DisplayHelperClient client(ipc, kService, 2.0, 8.0);
    ClientReport report;
    std::vector<float> latencies;
    latencies.reserve(static_cast<size_t>(requests));
    // The process id keeps leases apart between clients that run at the same time.
    const std::string lease = "lease-" + std::to_string(::getpid());
    for (int i = 0; i < requests; ++i) {
        DisplayHelperIPC::Request request;
        request.clientPid = ::getpid();
        // The order matters: a client's first renewLease comes after an ensureDisplay for the same
        // lease. With 1000 requests this makes 334 status, 333 ensureDisplay and 333 renewLease.
        switch (i % 3) {
            case 0:
                request.action = DisplayHelperIPC::Action::status;
                break;
            case 1:
                request.action = DisplayHelperIPC::Action::ensureDisplay;
                request.leaseId = lease;
                request.logicalWidth = 1440;
                request.logicalHeight = 900;
                break;
            default:
                request.action = DisplayHelperIPC::Action::renewLease;
                request.leaseId = lease;
                break;
        }
        const auto start = Clock::now();
        const auto result = client.sendResult(request);
        // Recorded whatever the outcome, so exchanges that failed or timed out also weigh on the
        // percentiles and the maximum.
        latencies.push_back(static_cast<float>(micros(Clock::now() - start)));
        if (result.kind == DisplayHelperClient::ReplyResult::Kind::response && result.response &&
            result.response->ok) {
            ++report.answered;
        } else {
            ++report.lost;
        }
    }
    // Written only after the last exchange, so a pipe that fills up cannot disturb a measurement.
    // The counts go first because the parent needs them even when the latencies arrive incomplete.
    const bool reported = ::write(out, &report, sizeof report) == sizeof report &&
                          ::write(out, latencies.data(), latencies.size() * sizeof(float)) >= 0;
    return reported ? 0 : 1;
}

// Totals over all clients of one run. The percentiles and max are in microseconds over the merged
// samples, not averages per client; seconds is wall time from before the first fork until the last
// client is reaped.
struct LoadResult {
    uint64_t answered = 0;
    uint64_t lost = 0;
    double p50 = 0, p99 = 0, max = 0, seconds = 0;
};

// Forks all clients first and then collects them in order, against one deadline shared by the
// whole run. A client that has not delivered its report by then is killed and its requests count
// as lost.
LoadResult runLoad(int clients, int requests, double limitSeconds) {
    struct Child {
        pid_t pid;
        int out;
    };
    std::vector<Child> children;
    const auto start = Clock::now();
    for (int c = 0; c < clients; ++c) {
        int pipeFds[2];
        if (::pipe(pipeFds) != 0)
            break;
        // The child writes and the parent reads. The parent closes its copy of the write end
        // before the next fork, so later clients do not inherit it and end of file arrives as soon
        // as this client exits.
        const pid_t pid = ::fork();
        // The child leaves through _exit, so output still buffered in the parent at the fork is
        // not printed a second time.
        if (pid == 0) {
            ::close(pipeFds[0]);
            ::_exit(runClient(pipeFds[1], requests));
        }
        ::close(pipeFds[1]);
        children.push_back({pid, pipeFds[0]});
    }
    LoadResult result;
    std::vector<double> all;
    const auto deadline = start + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(limitSeconds));
    // Clients further down the list may block in write once their pipe is full, until their turn
    // comes. Their exchanges are over by then, so only the run's total time can grow.
    for (const Child& child : children) {
        std::vector<uint8_t> data;
        uint8_t chunk[65536];
        for (;;) {
            pollfd p{child.out, POLLIN, 0};
            // Clamped at zero because a negative timeout would make poll wait forever. At zero,
            // poll still reports data that is already there, so a client that finished in time is
            // counted even when its turn comes after the deadline.
            const int wait = static_cast<int>(std::max<int64_t>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                       .count()));
            if (::poll(&p, 1, wait) != 1)
                break;
            const ssize_t n = ::read(child.out, chunk, sizeof chunk);
            if (n <= 0)
                break;
            // A read can end anywhere, even inside a float, so the bytes are gathered in full
            // before they are interpreted.
            data.insert(data.end(), chunk, chunk + n);
        }
        ::close(child.out);
        ::kill(child.pid, SIGKILL);  // a no-op for one that finished
        ::waitpid(child.pid, nullptr, 0);
        if (data.size() < sizeof(ClientReport)) {
            result.lost += static_cast<uint64_t>(requests);  // never reported: all lost
            continue;
        }
        ClientReport report;
        std::memcpy(&report, data.data(), sizeof report);
        result.answered += report.answered;
        // The client's own lost count cancels out, leaving requests minus answered: with 1000
        // requests and 990 answered, 10 are lost. Anything not confirmed as answered therefore
        // counts as lost.
        result.lost += report.lost + static_cast<uint64_t>(requests) - report.answered - report.lost;
        // The division drops a trailing partial float. A full report of 1000 requests is 8 bytes
        // of counts plus 4000 bytes of latencies.
        const size_t count = (data.size() - sizeof report) / sizeof(float);
        for (size_t i = 0; i < count; ++i) {
            float v;
            std::memcpy(&v, data.data() + sizeof report + i * sizeof(float), sizeof v);
            all.push_back(v);
        }
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.p50 = percentile(all, 0.50);
    result.p99 = percentile(all, 0.99);
    result.max = all.empty() ? 0 : *std::max_element(all.begin(), all.end());
    return result;
}

// ---- the floor and one-at-a-time exchanges ----

double rawExchangeMicros(const std::string& path, const std::string& requestJson) {
    // Encoding and the buffer allocation stay outside the timed span, which covers just connect,
    // send, receive and close.
    auto message = wire::encodeMessage(requestJson, 1, 2, platform::MACH_MSG_TYPE_COPY_SEND,
                                       platform::MACH_MSG_TYPE_MAKE_SEND_ONCE,
                                       wire::requestMessageID);
    std::vector<uint8_t> buffer(wire::receiveBufferSize);
    const auto start = Clock::now();
    (void)bench::rawExchange(bench::addressOf(path), *message, buffer);
    return micros(Clock::now() - start);
}

// The build's own helper (simulated displays) serving in this run's runtime folder, so
// the floor is also measured against what hosts really talk to.
struct RealHelper {
    pid_t pid = -1;

    static RealHelper start(const fs::path& bin, const std::string& dir) {
        RealHelper helper;
        fs::create_directories(dir + "/helper-home");
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string_view entry(*e);
            if (!entry.starts_with("HOME=") && !entry.starts_with("XDG_CONFIG_HOME=") &&
                !entry.starts_with("QVD_DISPLAY_BACKEND=") && !entry.starts_with("SWAYSOCK="))
                env.emplace_back(entry);
        }
        env.push_back("HOME=" + dir + "/helper-home");
        env.push_back("XDG_CONFIG_HOME=" + dir + "/helper-home/config");
        env.push_back("QVD_DISPLAY_BACKEND=sim");
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        const std::string log = dir + "/helper.log";
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT, 0600);
        std::string program = (bin / "quelna-vd").string();
        char* argv[] = {program.data(), nullptr};
        if (::posix_spawn(&helper.pid, argv[0], &actions, nullptr, argv, envp.data()) != 0)
            helper.pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        return helper;
    }

    void stop() {
        if (pid > 0)
            ::kill(pid, SIGTERM);
        bench::waitOrKill(pid);
    }
};

void printSeries(const char* what, const std::vector<double>& samples, double floor) {
    std::printf("  %-26s %8.1f  %8.1f   %.2fx the floor\n", what, percentile(samples, 0.5),
                percentile(samples, 0.99), percentile(samples, 0.5) / floor);
}

void runFloor(const std::string& rawPath, int exchanges, bool withHelper, bool helperOnly) {
    const IpcServices ipc = realServices();
    const DisplayHelperClient client(ipc, kService, 2.0, 8.0);
    const DisplayHelperClient helper(ipc, std::string(DisplayHelperIPC::defaultPortName), 2.0,
                                     8.0);
    DisplayHelperIPC::Request status;
    status.action = DisplayHelperIPC::Action::status;
    status.clientPid = ::getpid();
    DisplayHelperIPC::Request renew;
    renew.action = DisplayHelperIPC::Action::renewLease;
    renew.leaseId = "floor-lease";
    renew.clientPid = ::getpid();
    const std::string statusJson = status.toJSON();
    uint64_t lost = 0;
    const auto exchange = [](const DisplayHelperClient& to,
                             const DisplayHelperIPC::Request& request) {
        return to.sendResult(request).kind == DisplayHelperClient::ReplyResult::Kind::response;
    };
    // The helper's lease is real: a display made for it, renewed from then on.
    DisplayHelperIPC::Request helperRenew = renew;
    if (withHelper) {
        bool serving = false;
        for (int i = 0; i < 200 && !serving; ++i) {
            serving = exchange(helper, status);
            if (!serving)
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        DisplayHelperIPC::Request ensure = status;
        ensure.action = DisplayHelperIPC::Action::ensureDisplay;
        ensure.leaseId = "floor-helper-lease";
        ensure.logicalWidth = 1440;
        ensure.logicalHeight = 900;
        const auto made = helper.sendResult(ensure);
        if (!serving || !made.response || !made.response->ok) {
            std::fprintf(stderr, "IpcStress: the helper did not serve; measuring without it\n");
            withHelper = false;
        } else {
            helperRenew.leaseId = made.response->leaseId.value_or("floor-helper-lease");
        }
    }
    // Warm: the first contact pays the cold image check on both sides.
    for (int i = 0; i < 20; ++i) {
        (void)exchange(client, status);
        (void)rawExchangeMicros(rawPath, statusJson);
        if (withHelper)
            (void)exchange(helper, status);
    }
    struct Series {
        const char* what;
        const DisplayHelperClient* to;  // null for the raw floor
        const DisplayHelperIPC::Request* request;
        std::vector<double> samples;
    };
    std::vector<Series> series{{"raw SOCK_SEQPACKET floor", nullptr, &status, {}},
                               {"signed status", &client, &status, {}},
                               {"signed renewLease", &client, &renew, {}}};
    if (withHelper) {
        series.push_back({"helper status", &helper, &status, {}});
        series.push_back({"helper renewLease", &helper, &helperRenew, {}});
    }
    if (withHelper && helperOnly)
        series.erase(series.begin() + 1, series.begin() + 3);
    // Interleaved, so that all see the same machine, in a fresh random order each round:
    // an exchange right after another one to the same server finds it warmer, and in a
    // fixed order some series would always follow their own server.
    std::vector<size_t> order(series.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::mt19937 shuffler(20261231);
    for (int i = 0; i < exchanges; ++i) {
        std::shuffle(order.begin(), order.end(), shuffler);
        for (const size_t k : order) {
            Series& one = series[k];
            if (one.to == nullptr) {
                one.samples.push_back(rawExchangeMicros(rawPath, statusJson));
                continue;
            }
            const auto start = Clock::now();
            lost += exchange(*one.to, *one.request) ? 0u : 1u;
            one.samples.push_back(micros(Clock::now() - start));
        }
    }
    const double floor = percentile(series[0].samples, 0.5);
    std::printf("floor: %d exchanges each, one at a time (median / p99, microseconds)\n",
                exchanges);
    std::printf("  %-26s %8.1f  %8.1f\n", series[0].what, floor,
                percentile(series[0].samples, 0.99));
    for (size_t k = 1; k < series.size(); ++k)
        printSeries(series[k].what, series[k].samples, floor);
    std::printf("  not answered               %8llu\n", static_cast<unsigned long long>(lost));
}

// Starts one process per kind and returns those that did start; the caller must pass them to
// stopAll.
std::vector<pid_t> startAttackers(const std::string& unsignedCopy, const std::vector<std::string>& kinds,
                                  const std::string& socketPath, double seconds) {
    std::vector<pid_t> pids;
    for (const std::string& kind : kinds) {
        // argv needs writable strings, so each argument gets a local copy that outlives the spawn
        // call. Their order is the one main expects after --attack: kind, socket path, seconds.
        std::string p = unsignedCopy, flag = "--attack", k = kind, path = socketPath,
                    secs = std::to_string(seconds);
        char* argv[] = {p.data(), flag.data(), k.data(), path.data(), secs.data(), nullptr};
        pid_t pid = -1;
        if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) == 0)
            pids.push_back(pid);
    }
    return pids;
}

// Waits for each process after killing it, so no zombie remains and no hostile peer carries over
// into the next scenario.
void stopAll(const std::vector<pid_t>& pids) {
    for (pid_t pid : pids) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

void printLoad(const char* what, int clients, int requests, const LoadResult& r) {
    std::printf("  %-28s %3d x %5d  lost %6llu  p50 %8.1f  p99 %8.1f  max %9.1f us  %6.1f s\n",
                what, clients, requests, static_cast<unsigned long long>(r.lost), r.p50, r.p99,
                r.max, r.seconds);
    // Shows each row as soon as its run ends, even when the output goes to a file or a pipe.
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--attack")
        return attack(argv[2], argv[3], std::strtod(argv[4], nullptr));

    int clients = 128, requests = 1000, floorExchanges = 2000;
    double limit = 300;
    std::string hostile = "each";
    bool withHelper = true;
    bool helperOnly = false;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--help" || flag == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (flag == "--no-helper") {
            withHelper = false;
            continue;
        }
        if (flag == "--helper-only") {
            helperOnly = true;
            continue;
        }
        const bool known = flag == "--clients" || flag == "--requests" || flag == "--floor" ||
                           flag == "--hostile" || flag == "--seconds";
        if (!known || i + 1 == argc) {
            std::fprintf(stderr, "IpcStress: %s %s\n%s", known ? "no value for" : "unknown option",
                         flag.c_str(), kUsage);
            return 2;
        }
        const char* value = argv[++i];
        if (flag == "--clients")
            clients = std::atoi(value);
        else if (flag == "--requests")
            requests = std::atoi(value);
        else if (flag == "--floor")
            floorExchanges = std::atoi(value);
        else if (flag == "--hostile")
            hostile = value;
        else
            limit = std::strtod(value, nullptr);
    }
    if (hostile != "none" && hostile != "all" && hostile != "each" &&
        std::find(std::begin(kKinds), std::end(kKinds), hostile) == std::end(kKinds)) {
        std::fprintf(stderr, "IpcStress: unknown --hostile %s\n%s", hostile.c_str(), kUsage);
        return 2;
    }
    clients = std::clamp(clients, 1, 512);
    requests = std::clamp(requests, 1, 100000);
    ::signal(SIGPIPE, SIG_IGN);

    char pattern[] = "/tmp/qvd-stress-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        return 1;
    const std::string dir = pattern;
    const std::string runtime = dir + "/runtime";
    ::mkdir(runtime.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
    if (std::getenv("QVD_TRUST_ANCHORS") == nullptr) {
        const std::string anchors = (bin.parent_path() / "share/quelna-vd/anchors").string();
        ::setenv("QVD_TRUST_ANCHORS", anchors.c_str(), 1);
    }
    // The attackers run from a copy without the signature beside it.
    const std::string unsignedCopy = dir + "/IpcStress-unsigned";
    fs::copy_file("/proc/self/exe", unsignedCopy);
    ::chmod(unsignedCopy.c_str(), 0755);

    const std::string rawPath = runtime + "/raw.sock";
    const std::string socketPath = runtime + "/" + kService + ".sock";
    bench::StressServer server =
        bench::StressServer::start((bin / "IpcStressServer").string(), kService, rawPath);
    if (server.pid < 0)
        return 1;

    if (floorExchanges > 0) {
        RealHelper helper = withHelper ? RealHelper::start(bin, dir) : RealHelper{};
        runFloor(rawPath, floorExchanges, helper.pid > 0, helperOnly);
        helper.stop();
    }

    std::printf("load: signed client processes x requests each\n");
    std::vector<std::vector<std::string>> scenarios;
    if (hostile == "none" || hostile == "each")
        scenarios.push_back({});
    if (hostile == "each") {
        for (const char* kind : kKinds)
            scenarios.push_back({kind});
        scenarios.push_back({kKinds, kKinds + 5});
    } else if (hostile == "all") {
        scenarios.push_back({kKinds, kKinds + 5});
    } else if (hostile != "none") {
        scenarios.push_back({hostile});
    }
    for (const auto& kinds : scenarios) {
        std::string what = kinds.empty() ? "no attacker" : "";
        for (const auto& k : kinds)
            what += (what.empty() ? "" : "+") + k;
        auto attackers = startAttackers(unsignedCopy, kinds, socketPath, limit);
        if (!kinds.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const LoadResult result = runLoad(clients, requests, limit);
        stopAll(attackers);
        printLoad(what.c_str(), clients, requests, result);
    }

    server.stop();
    std::error_code error;
    fs::remove_all(dir, error);
    return 0;
}
