#pragma once

// The real transport and the real signature checks, made to work together: both know the
// processes they hear from by the same records, so the program the transport checked a
// message's sender running is the one the signature check judges.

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
