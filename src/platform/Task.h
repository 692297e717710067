#pragma once

// Child processes (NSTask): an executable, arguments, the null device for output, a
// termination handler; no shell.

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

class Task {
  public:
    virtual ~Task() = default;
    virtual void setExecutablePath(std::string path) = 0;
    virtual void setArguments(std::vector<std::string> arguments) = 0;
    // Standard output and standard error to the null device (fileHandleWithNullDevice).
    virtual void setStandardOutputToNullDevice() = 0;
    virtual void setStandardErrorToNullDevice() = 0;
    // Runs once, on some thread, when the child has ended.
    virtual void setTerminationHandler(std::function<void()> handler) = 0;
    virtual bool launchAndReturnError(std::string& errorDescription) = 0;
    virtual bool isRunning() = 0;
    virtual void terminate() = 0;
};

class TaskFactory {
  public:
    virtual ~TaskFactory() = default;
    virtual std::shared_ptr<Task> makeTask() = 0;
    // Where the system keeps its application-registration tool (Launch Services').
    virtual std::string registrationToolPath() = 0;
};

}  // namespace platform
