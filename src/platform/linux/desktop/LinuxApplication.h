#pragma once

// The application on Linux. There is no Dock or application menu and nothing ends the
// process behind its back, so the activation policy and the two termination opt-outs are
// recorded and do nothing else. SIGTERM, SIGINT and SIGHUP are the system ending the
// application: they are blocked and read from a signalfd on the main queue, and lead to the
// same orderly terminate() as a quit. Construct it first in main(), before any thread starts,
// so every thread inherits the blocked signals.

#include <memory>
#include <string>

#include "platform/Application.h"
#include "platform/Dispatch.h"
#include "platform/linux/sys/SysResult.h"
#include "platform/linux/sys/UniqueFd.h"

namespace platform {

class LinuxApplication final : public Application {
  public:
    LinuxApplication();
    ~LinuxApplication() override;

    void setDelegate(std::weak_ptr<ApplicationDelegate> delegate) override {
        delegate_ = std::move(delegate);
    }
    void disableAutomaticTermination(std::string_view reason) override {
        terminationReason_ = reason;
    }
    void disableSuddenTermination() override {}
    bool setActivationPolicy(ActivationPolicy policy) override {
        policy_ = policy;
        return true;
    }
    void activateIgnoringOtherApps(bool) override {}

    void run() override;
    void terminate() override;
    bool isTerminating() const override { return terminating_; }

    std::shared_ptr<Timer> scheduledTimer(double intervalSeconds, bool repeats,
                                          std::function<void()> block) override;

    ActivationPolicy activationPolicy() const { return policy_; }
    // The signal that ended the application, 0 when none did.
    int terminationSignal() const { return terminationSignal_; }

  private:
    // Blocks the termination signals in this thread (and so in every thread started after)
    // and opens the descriptor they are read from.
    [[nodiscard]] static SysResult<UniqueFd> openTerminationSignals();
    // The last signal waiting on `fd`; 0 when none was.
    [[nodiscard]] static SysResult<int> readTerminationSignal(int fd);

    std::weak_ptr<ApplicationDelegate> delegate_;
    std::string terminationReason_;
    ActivationPolicy policy_ = ActivationPolicy::regular;
    bool terminating_ = false;
    int terminationSignal_ = 0;
    UniqueFd signalFd_;
    std::shared_ptr<DispatchSource> signalSource_;
};

}  // namespace platform
