#pragma once

#include "platform/ProcessMonitor.h"

namespace platform {

// kill(2) for the existence test, a pidfd for the exit event.
class LinuxProcessMonitor final : public ProcessMonitor {
  public:
    int existenceTest(pid_t pid) override;
    std::shared_ptr<DispatchSource> makeExitSource(pid_t pid,
                                                   std::shared_ptr<DispatchQueue> queue) override;
};

std::shared_ptr<ProcessMonitor> makeLinuxProcessMonitor();

}  // namespace platform
