#pragma once

// The shared application: its delegate, activation policy, run loop and orderly
// termination, the process's termination opt-outs, and timers on the main run loop.

#include <functional>
#include <memory>
#include <string_view>

#include "platform/Timer.h"

namespace platform {

enum class ActivationPolicy { regular = 0, accessory = 1, prohibited = 2 };

class ApplicationDelegate {
  public:
    virtual ~ApplicationDelegate() = default;
    virtual void applicationDidFinishLaunching() = 0;
    virtual void applicationWillTerminate() = 0;
};

class Application {
  public:
    virtual ~Application() = default;

    // The delegate is held weakly; the program keeps it alive while the loop runs.
    virtual void setDelegate(std::weak_ptr<ApplicationDelegate> delegate) = 0;

    // Process-info opt-outs (disableAutomaticTermination:, disableSuddenTermination).
    virtual void disableAutomaticTermination(std::string_view reason) = 0;
    virtual void disableSuddenTermination() = 0;

    virtual bool setActivationPolicy(ActivationPolicy policy) = 0;
    virtual void activateIgnoringOtherApps(bool flag) = 0;

    // Tells the delegate that launching finished, then runs the main loop until the
    // application terminates.
    virtual void run() = 0;
    // Orderly termination: the delegate's applicationWillTerminate() runs once, then the
    // run loop ends and run() returns. Later calls do nothing.
    virtual void terminate() = 0;
    virtual bool isTerminating() const = 0;

    // scheduledTimerWithTimeInterval:repeats:block: on the main run loop.
    virtual std::shared_ptr<Timer> scheduledTimer(double intervalSeconds, bool repeats,
                                                  std::function<void()> block) = 0;
};

}  // namespace platform
