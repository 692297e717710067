/*
 * Hands callers one shared port service, created on first request or replaced through the setter,
 * with a mutex guarding the slot.
 */
#include "platform/MachPorts.h"

#include <mutex>

#include "platform/linux/LinuxMachPorts.h"

namespace platform {
namespace {

std::mutex& registryMutex() {
    static std::mutex m;
    return m;
}

std::shared_ptr<MachPorts>& installed() {
    static std::shared_ptr<MachPorts> ports;
    return ports;
}

}  // namespace

std::shared_ptr<MachPorts> machPorts() {
    std::lock_guard lock(registryMutex());
    if (!installed())
        installed() = std::make_shared<LinuxMachPorts>();
    return installed();
}

// Null installs a new LinuxMachPorts. Callers that already took the old service keep it; only
// later machPorts() calls see the new one.
void setMachPorts(std::shared_ptr<MachPorts> ports) {
    std::lock_guard lock(registryMutex());
    installed() = ports ? std::move(ports) : std::make_shared<LinuxMachPorts>();
}

}  // namespace platform
