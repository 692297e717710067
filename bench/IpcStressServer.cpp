// The server side of bench/IpcStress, signed as the helper by the build: the port server
// with the real code-signing checks (only the signed host of the team is served), and
// beside it the raw floor the transport maps onto: a SOCK_SEQPACKET listener that takes
// one connection at a time, reads the peer's credentials and /proc/<pid>/stat, and
// answers the same bytes. Serves until standard input closes (at most 10 minutes).
//
//   IpcStressServer SERVICE-NAME RAW-SOCKET-PATH

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "RawFloor.h"
#include "ipc/DisplayHelperPortServer.h"
#include "platform/linux/ipc/LinuxIpc.h"
#include "platform/linux/ports/LinuxMachPorts.h"
#include "platform/linux/codesign/OpenSSLCodeSigning.h"

namespace {

DisplayHelperIPC::Response answer(const DisplayHelperIPC::Request& request) {
    DisplayHelperIPC::Response response;
    response.ok = true;
    response.supportsHostLifecycle = true;
    response.supportsUninstall = true;
    response.supportsInPlaceResize = true;
    if (request.leaseId)
        response.leaseId = request.leaseId;
    return response;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: IpcStressServer SERVICE-NAME RAW-SOCKET-PATH\n", stderr);
        return 2;
    }
    const auto linuxIpc = platform::LinuxIpc::make();
    const IpcServices ipc{linuxIpc.ports, linuxIpc.signing};
    DisplayHelperPortServer server(ipc, argv[1], true, answer);
    if (!server.start()) {
        std::fprintf(stderr, "IpcStressServer: %s\n",
                     std::string(DisplayHelperPortServer::describe(server.startFailure())).c_str());
        return 1;
    }
    DisplayHelperIPC::Request status;
    status.action = DisplayHelperIPC::Action::status;
    std::thread(bench::serveRawFloor, std::string(argv[2]),
                DisplayHelperPortServer::replyPayload(answer(status)))
        .detach();
    std::printf("ready\n");
    std::fflush(stdout);
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    char c;
    while (std::chrono::steady_clock::now() < until && ::read(0, &c, 1) > 0) {
    }
    server.stop();
    std::_Exit(0);
}
