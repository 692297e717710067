#pragma once

// The outputs a helper holds on one desktop instance, noted in a file, for backends whose
// outputs outlive the helper: a helper restarted on the same instance takes them back instead
// of making more. The record names the helper process that keeps it (pid and start time, so a
// reused pid is not taken for it): a second helper beside a running one neither takes that
// one's outputs nor writes over its record, until that one has ended.
//
// The file is one JSON object: {"desktop", "desktopPid", "desktopStartTime", "helperPid",
// "helperStartTime", "outputs": [names]}, replaced whole on every write.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/displaykit/OutputDriver.h"

namespace platform {

class OwnedOutputRecord {
  public:
    // Empty `path`: nothing noted, nothing taken back. `helperPid` 0: this process.
    OwnedOutputRecord(std::string path, pid_t helperPid);

    // On connecting to `instance` (a new one, or the first): the outputs a helper before us
    // noted on this very instance. None when another helper that still runs keeps the record.
    std::vector<std::string> takeBack(const DesktopInstance& instance);
    // Notes `outputs` as ours on `instance`; held back while another helper keeps the record.
    void write(const DesktopInstance& instance, const std::vector<std::string>& outputs);

    pid_t helperPid() const { return helperPid_; }

  private:
    bool keptByAnotherHelper(const std::string& text) const;

    std::string path_;
    pid_t helperPid_;
    uint64_t helperStartTime_;
    bool keptElsewhere_ = false;
};

// Field 22 of /proc/<pid>/stat: with the pid, it names one process for good. 0 when the
// process is gone, also when it is a zombie its parent has not reaped.
uint64_t processStartTime(pid_t pid);

}  // namespace platform
