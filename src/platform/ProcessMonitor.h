#pragma once

// The process questions the engine asks about its host: does a process still exist, and an
// event when it exits. Behind a seam so tests drive a process table of their own.

#include <sys/types.h>

#include <memory>

#include "platform/Dispatch.h"

namespace platform {

class ProcessMonitor {
  public:
    virtual ~ProcessMonitor() = default;

    // kill(pid, 0): 0 when it succeeds, else its errno. ESRCH means the process is gone;
    // EPERM means it exists but may not be signalled by us. A pid <= 0 names no single
    // process and answers EINVAL.
    virtual int existenceTest(pid_t pid) = 0;

    // A source that fires once on `queue` when `pid` has exited; not yet resumed. A pid
    // that is already gone (or cannot be watched) yields nullptr; callers re-test with
    // existenceTest right after arming, which covers an exit before the watch began.
    virtual std::shared_ptr<DispatchSource> makeExitSource(
        pid_t pid, std::shared_ptr<DispatchQueue> queue) = 0;
};

}  // namespace platform
