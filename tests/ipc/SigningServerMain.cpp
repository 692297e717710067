// A server for the signed-peer tests, signed as the helper by the build: serves status
// requests on the service named by argv[1], admitting only the signed host of the team,
// for argv[2] seconds (default 30, at most 60).

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "ipc/DisplayHelperPortServer.h"
#include "platform/linux/ipc/LinuxIpc.h"
#include "platform/linux/ports/LinuxMachPorts.h"
#include "platform/linux/codesign/OpenSSLCodeSigning.h"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fputs("usage: qvd-signing-server SERVICE [SECONDS]\n", stderr);
        return 2;
    }
    long seconds = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 30;
    if (seconds < 0 || seconds > 60)
        seconds = 60;
    const auto linuxIpc = platform::LinuxIpc::make();
    const IpcServices ipc{linuxIpc.ports, linuxIpc.signing};
    DisplayHelperPortServer server(ipc, argv[1], true, [](DisplayHelperIPC::Request) {
        DisplayHelperIPC::Response response;
        response.ok = true;
        return response;
    });
    if (!server.start())
        return 1;
    for (long i = 0; i < seconds * 10; ++i)
        ::usleep(100000);
    server.stop();
    return 0;
}
