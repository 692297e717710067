#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace platform {

struct RunningApplication {
    int32_t processIdentifier = 0;
    bool isTerminated = false;

    bool operator==(const RunningApplication&) const = default;
};

// runningApplicationsWithBundleIdentifier:
class RunningApplications {
  public:
    virtual ~RunningApplications() = default;
    virtual std::vector<RunningApplication> runningApplicationsWithBundleIdentifier(
        std::string_view bundleIdentifier) = 0;
    // terminate: asks the application with this process id to end in order; false when the
    // request could not be delivered.
    virtual bool terminateApplication(int32_t /*processIdentifier*/) { return false; }
};

}  // namespace platform
