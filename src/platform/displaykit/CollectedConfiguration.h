#pragma once

// The configuration transaction of the kit's backends: each step is checked when it is
// configured and kept only when the check succeeds; complete() hands every kept step to the
// system at once, and nothing takes effect before. After complete() or cancel() every call
// answers invalidOperation. Dropping an open transaction cancels it.

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/DisplayServices.h"
#include "platform/displaykit/VirtualDisplayModeList.h"

namespace platform {

struct ConfigurationStep {
    enum class Kind { mirror, mode, origin };
    Kind kind = Kind::origin;
    uint32_t display = 0;
    uint32_t master = 0;  // mirror: the display to mirror; 0 ends mirroring
    ListedMode mode;      // mode: one of the display's own
    int32_t x = 0;        // origin
    int32_t y = 0;
};

// The system a transaction configures.
class ConfigurationTarget {
  public:
    virtual ~ConfigurationTarget() = default;
    // Whether the step can be taken now.
    virtual DisplayStatus checkStep(const ConfigurationStep& step) = 0;
    // Applies the kept steps together.
    virtual DisplayStatus completeSteps(std::vector<ConfigurationStep>& steps,
                                        ConfigureOption option) = 0;
    // An open transaction was cancelled or dropped.
    virtual void cancelled() {}
};

class CollectedConfiguration : public DisplayConfiguration {
  public:
    explicit CollectedConfiguration(std::shared_ptr<ConfigurationTarget> target)
        : target_(std::move(target)) {}
    ~CollectedConfiguration() override;
    CollectedConfiguration(const CollectedConfiguration&) = delete;
    CollectedConfiguration& operator=(const CollectedConfiguration&) = delete;

    DisplayStatus configureMirrorOfDisplay(uint32_t display, uint32_t masterDisplay) override;
    // A mode that is not a ListedDisplayMode of `display` is an illegal argument.
    DisplayStatus configureWithDisplayMode(uint32_t display, const DisplayModeRef& mode) override;
    DisplayStatus configureOrigin(uint32_t display, int32_t x, int32_t y) override;
    DisplayStatus complete(ConfigureOption option) override;
    DisplayStatus cancel() override;

  private:
    DisplayStatus add(const ConfigurationStep& step);

    std::shared_ptr<ConfigurationTarget> target_;
    std::vector<ConfigurationStep> steps_;
    bool open_ = true;
};

}  // namespace platform
