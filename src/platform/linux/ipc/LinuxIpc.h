#pragma once

// The real transport and the real signature checks, made to work together: the image the
// transport sees each sender run as it reads a message is the one the check of that
// message takes, instead of looking again.

#include <memory>

#include "platform/linux/ports/LinuxMachPorts.h"
#include "platform/linux/codesign/OpenSSLCodeSigning.h"

namespace platform {

struct LinuxIpc {
    std::shared_ptr<LinuxMachPorts> ports;
    std::shared_ptr<OpenSSLCodeSigning> signing;

    // Signature checks trusting TrustAnchors::defaultDirectory().
    [[nodiscard]] static LinuxIpc make(LinuxMachPorts::Options options = {});
};

}  // namespace platform
