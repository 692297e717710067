// The server side of bench/IpcStress, signed as the helper by the build: the port server
// with the real code-signing checks (only the signed host of the team is served), and
// beside it the raw floor the transport maps onto: a SOCK_SEQPACKET listener that takes
// one connection at a time, reads the peer's credentials and /proc/<pid>/stat, and
// answers the same bytes. Serves until standard input closes (at most 10 minutes).
//
//   IpcStressServer SERVICE-NAME RAW-SOCKET-PATH

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ipc/DisplayHelperMachWire.h"
#include "ipc/DisplayHelperPortServer.h"
#include "platform/linux/LinuxMachPorts.h"
#include "platform/linux/OpenSSLCodeSigning.h"
#include "platform/linux/PeerCredentials.h"

namespace {

namespace wire = DisplayHelperMachWire;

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

void serveRaw(const std::string& path) {
    const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ::unlink(path.c_str());
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, SOMAXCONN) != 0) {
        return;
    }
    DisplayHelperIPC::Request status;
    status.action = DisplayHelperIPC::Action::status;
    const std::string reply = DisplayHelperPortServer::replyPayload(answer(status));
    auto message = wire::encodeMessage(reply, 0, 0, platform::MACH_MSG_TYPE_MOVE_SEND_ONCE, 0,
                                       wire::replyMessageID);
    std::vector<uint8_t> buffer(wire::receiveBufferSize);
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        auto token = platform::peerAuditToken(fd);  // SO_PEERCRED and /proc/<pid>/stat
        if (n > 0 && token)
            (void)::send(fd, message->buffer.get(), message->size, MSG_NOSIGNAL);
        ::close(fd);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: IpcStressServer SERVICE-NAME RAW-SOCKET-PATH\n", stderr);
        return 2;
    }
    const IpcServices ipc{std::make_shared<platform::LinuxMachPorts>(),
                          std::make_shared<platform::OpenSSLCodeSigning>()};
    DisplayHelperPortServer server(ipc, argv[1], true, answer);
    if (!server.start()) {
        std::fprintf(stderr, "IpcStressServer: %s\n",
                     std::string(DisplayHelperPortServer::describe(server.startFailure())).c_str());
        return 1;
    }
    std::thread(serveRaw, std::string(argv[2])).detach();
    std::printf("ready\n");
    std::fflush(stdout);
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    char c;
    while (std::chrono::steady_clock::now() < until && ::read(0, &c, 1) > 0) {
    }
    server.stop();
    std::_Exit(0);
}
