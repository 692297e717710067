/*
 * Gathers display changes and passes them to the target as one batch. Each configure call fills
 * one step and sends it through add(), which asks the target first. complete(), cancel() and the
 * destructor share open_, so the target hears of the end once: as completeSteps() or as
 * cancelled().
 */
#include "platform/displaykit/CollectedConfiguration.h"

#include "platform/displaykit/ListedDisplayMode.h"

namespace platform {

CollectedConfiguration::~CollectedConfiguration() {
    if (open_)
        target_->cancelled();
}

DisplayStatus CollectedConfiguration::configureMirrorOfDisplay(uint32_t display,
                                                               uint32_t masterDisplay) {
    ConfigurationStep step;
    step.kind = ConfigurationStep::Kind::mirror;
    step.display = display;
    step.master = masterDisplay;
    return add(step);
}

DisplayStatus CollectedConfiguration::configureWithDisplayMode(uint32_t display,
                                                               const DisplayModeRef& mode) {
    // Asked here as well as in add(), so a closed transaction answers invalidOperation before the
    // mode is judged.
    if (!open_)
        return DisplayStatus::invalidOperation;
    const auto* own = dynamic_cast<const ListedDisplayMode*>(mode.get());
    // The cast gives null for a null mode and for one of another class alike.
    if (!own || own->display() != display)
        return DisplayStatus::illegalArgument;
    ConfigurationStep step;
    step.kind = ConfigurationStep::Kind::mode;
    step.display = display;
    step.mode = own->entry();
    return add(step);
}

DisplayStatus CollectedConfiguration::configureOrigin(uint32_t display, int32_t x, int32_t y) {
    ConfigurationStep step;
    step.kind = ConfigurationStep::Kind::origin;
    step.display = display;
    step.x = x;
    step.y = y;
    return add(step);
}

DisplayStatus CollectedConfiguration::complete(ConfigureOption option) {
    if (!open_)
        return DisplayStatus::invalidOperation;
    // Closed before the call: a failed completion cannot be tried again, and the destructor does
    // not report a cancellation on top.
    open_ = false;
    return target_->completeSteps(steps_, option);
}

DisplayStatus CollectedConfiguration::cancel() {
    if (!open_)
        return DisplayStatus::invalidOperation;
    open_ = false;
    steps_.clear();
    target_->cancelled();
    return DisplayStatus::success;
}

DisplayStatus CollectedConfiguration::add(const ConfigurationStep& step) {
    if (!open_)
        return DisplayStatus::invalidOperation;
    const DisplayStatus status = target_->checkStep(step);
    if (status == DisplayStatus::success)
        steps_.push_back(step);
    return status;
}

}  // namespace platform
