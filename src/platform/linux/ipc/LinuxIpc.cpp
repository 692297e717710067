#include "platform/linux/ipc/LinuxIpc.h"

namespace platform {

LinuxIpc LinuxIpc::make(LinuxMachPorts::Options options) {
    auto sightings = std::make_shared<ExecutableSightings>();
    options.sightings = sightings;
    return {std::make_shared<LinuxMachPorts>(std::move(options)),
            std::make_shared<OpenSSLCodeSigning>(std::move(sightings))};
}

}  // namespace platform
