// A client for the signed-peer tests: sends one status request to the service named by
// argv[1] and prints the reply's JSON, or "no reply" and why. Replies count only from a
// validly signed helper, as in the real client.

#include <cstdio>

#include "ipc/DisplayHelperClient.h"
#include "platform/linux/ipc/LinuxIpc.h"
#include "platform/linux/ports/LinuxMachPorts.h"
#include "platform/linux/codesign/OpenSSLCodeSigning.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: qvd-signing-client SERVICE\n", stderr);
        return 2;
    }
    const auto linuxIpc = platform::LinuxIpc::make();
    const IpcServices ipc{linuxIpc.ports, linuxIpc.signing};
    const DisplayHelperClient client(ipc, argv[1], 2.0, 5.0);
    DisplayHelperIPC::Request request;
    request.action = DisplayHelperIPC::Action::status;
    const auto result = client.sendResult(request);
    using Kind = DisplayHelperClient::ReplyResult::Kind;
    if (result.kind == Kind::response && result.response) {
        std::puts(result.response->toJSON().c_str());
        return 0;
    }
    std::puts(result.kind == Kind::receiveTimedOut ? "no reply: timed out"
                                                   : "no reply: unavailable");
    return 1;
}
