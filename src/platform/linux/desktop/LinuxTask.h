#pragma once

// NSTask over posix_spawn: the child is watched by a thread that reaps it and runs the
// termination handler; terminate() signals it through a pidfd, so a reaped and recycled pid
// is never hit.

#include <memory>
#include <string>
#include <vector>

#include "platform/Task.h"

namespace platform {

class LinuxTask final : public Task {
  public:
    ~LinuxTask() override;

    void setExecutablePath(std::string path) override { path_ = std::move(path); }
    void setArguments(std::vector<std::string> arguments) override {
        arguments_ = std::move(arguments);
    }
    // Children always get the null device for every standard stream.
    void setStandardOutputToNullDevice() override {}
    void setStandardErrorToNullDevice() override {}
    void setTerminationHandler(std::function<void()> handler) override;
    bool launchAndReturnError(std::string& errorDescription) override;
    bool isRunning() override;
    void terminate() override;

  private:
    struct Shared;
    std::string path_;
    std::vector<std::string> arguments_;
    std::function<void()> handler_;
    std::shared_ptr<Shared> shared_;
};

// Tasks of this system, and the registration tool beside the running program.
class LinuxTaskFactory final : public TaskFactory {
  public:
    // `toolPath` empty: the tool of the running program (toolPathForExecutable), looked up at
    // each call (after the bundle moved to the Trash, the program's folder moved with it).
    explicit LinuxTaskFactory(std::string toolPath = {}) : toolPath_(std::move(toolPath)) {}
    std::shared_ptr<Task> makeTask() override { return std::make_shared<LinuxTask>(); }
    std::string registrationToolPath() override;

    // "qvd-lsregister" beside the program (a build tree), else in ../libexec/quelna-vd/ of
    // its folder (an installed prefix or a portable bundle); the first path when neither is
    // an executable file. Empty for an empty or relative path without a folder.
    static std::string toolPathForExecutable(const std::string& executablePath);

  private:
    std::string toolPath_;
};

}  // namespace platform
