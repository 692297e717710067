#pragma once

namespace platform {

// A timer scheduled on the main run loop. Invalidating stops it for good; a timer that is
// dropped without being invalidated stops as well.
class Timer {
  public:
    virtual ~Timer() = default;
    virtual void invalidate() = 0;
    virtual bool isValid() const = 0;
};

}  // namespace platform
