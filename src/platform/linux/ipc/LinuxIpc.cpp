/*
 * Builds the transport and the signature checker around one shared PeerProcesses, created when the
 * options bring none.
 */
#include "platform/linux/ipc/LinuxIpc.h"

namespace platform {

LinuxIpc LinuxIpc::make(LinuxMachPorts::Options options) {
    if (!options.peers)
        options.peers = std::make_shared<PeerProcesses>();
    // Copied out first, because options is moved from on the next line.
    auto peers = options.peers;
    return {std::make_shared<LinuxMachPorts>(std::move(options)),
            std::make_shared<OpenSSLCodeSigning>(std::move(peers))};
}

}  // namespace platform
