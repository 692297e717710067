#pragma once

// A timer on the main queue: `block` runs there every `interval` seconds, or once when it
// does not repeat. Invalid from the start when the interval is bad or no descriptor is left.

#include <functional>
#include <memory>

#include "platform/Dispatch.h"
#include "platform/Timer.h"

namespace platform {

class MainQueueTimer final : public Timer {
  public:
    MainQueueTimer(double interval, bool repeats, std::function<void()> block);
    ~MainQueueTimer() override;
    void invalidate() override;
    bool isValid() const override;

  private:
    std::shared_ptr<DispatchSource> source_;
};

}  // namespace platform
