// A client for the signed-peer tests: sends one request (argv[2], default "status") to the
// service named by argv[1] and prints the reply's JSON, or "no reply" and why. Replies count only from a
// validly signed helper, as in the real client.

#include <cstdio>

#include "ipc/DisplayHelperClient.h"
#include "platform/linux/ipc/LinuxIpc.h"
#include "platform/linux/ports/LinuxMachPorts.h"
#include "platform/linux/codesign/OpenSSLCodeSigning.h"

int main(int argc, char** argv) {
    const auto action = DisplayHelperIPC::actionFromRawValue(argc > 2 ? argv[2] : "status");
    if (argc < 2 || argc > 3 || !action) {
        std::fputs("usage: qvd-signing-client SERVICE [ACTION]\n", stderr);
        return 2;
    }
    const auto linuxIpc = platform::LinuxIpc::make();
    const IpcServices ipc{linuxIpc.ports, linuxIpc.signing};
    const DisplayHelperClient client(ipc, argv[1], 2.0, 5.0);
    DisplayHelperIPC::Request request;
    request.action = *action;
    request.leaseId = "L";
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
