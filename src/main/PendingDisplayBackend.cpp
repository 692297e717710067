/*
 * Runs the attempts on a worker thread and forwards display calls to the backend that one of them
 * yields. run() stores the result in started_ under mutex_; services() and runtime() copy a shared
 * pointer out under the same lock, and each forwarding method calls through that copy or returns
 * its fallback when it is null. stop() sets stopping_, wakes the worker and joins it, and the
 * destructor goes through stop() too.
 */
#include "main/PendingDisplayBackend.h"

#include <utility>

using platform::DisplayStatus;

std::shared_ptr<PendingDisplayBackend> PendingDisplayBackend::create(
    Attempt attempt, std::chrono::milliseconds interval, StartedCallback onStarted) {
    // Read before the move below: a moved-from std::function is in an unspecified state, so
    // testing it afterwards would tell nothing.
    const bool tries = static_cast<bool>(attempt);
    auto backend = std::make_shared<PendingDisplayBackend>(Passkey{}, std::move(attempt), interval,
                                                           std::move(onStarted));
    // The thread starts only once the object is fully built. It holds a raw pointer because a
    // shared one would keep the object alive for as long as the attempts go on; the join in the
    // destructor keeps the raw pointer valid.
    if (tries)
        backend->thread_ = std::thread([raw = backend.get()] { raw->run(); });
    return backend;
}

PendingDisplayBackend::PendingDisplayBackend(Passkey, Attempt attempt,
                                             std::chrono::milliseconds interval,
                                             StartedCallback onStarted)
    : attempt_(std::move(attempt)), interval_(interval), onStarted_(std::move(onStarted)) {}

// Destroying a std::thread that is still joinable ends the process, and the worker uses the
// members, so it must be joined before they go.
PendingDisplayBackend::~PendingDisplayBackend() {
    stop();
}

// The flag is set under the lock so that the worker cannot miss it between its check and its wait.
// The join comes after the lock is released, since run() needs mutex_ to see the flag. A second
// call finds nothing to join and returns.
void PendingDisplayBackend::stop() {
    {
        platform::MutexLock lock(mutex_);
        stopping_ = true;
    }
    wake_.notifyAll();
    if (thread_.joinable())
        thread_.join();
}

void PendingDisplayBackend::run() {
    for (;;) {
        // Outside the lock: an attempt may wait for a desktop that is slow to answer.
        std::optional<ChosenDisplayBackend> chosen = attempt_();
        {
            platform::MutexLock lock(mutex_);
            // A stop during the attempt wins: even a backend that was found is dropped, and the
            // callback is not called.
            if (stopping_)
                return;
            if (chosen) {
                started_ = *chosen;
            } else {
                // The deadline is fixed once, so early wake-ups do not lengthen the wait. It
                // counts from the end of the attempt: with an interval of 5 s and an attempt of 3
                // s, attempts begin 8 s apart.
                const auto next = std::chrono::steady_clock::now() + interval_;
                while (!stopping_ && wake_.waitUntil(mutex_, next)) {
                }
                if (stopping_)
                    return;
                continue;
            }
        }
        // Called without the lock, so the callback may use this object's display methods, which
        // take mutex_ themselves and already find started_ set.
        if (onStarted_)
            onStarted_(*chosen);
        return;
    }
}

bool PendingDisplayBackend::hasStarted() const {
    platform::MutexLock lock(mutex_);
    return started_.has_value();
}

// The returned copy keeps the backend alive during the call, which then runs without mutex_, so a
// slow backend call does not hold up other threads.
std::shared_ptr<platform::DisplayServices> PendingDisplayBackend::services() const {
    platform::MutexLock lock(mutex_);
    return started_ ? started_->services : nullptr;
}

std::shared_ptr<platform::VirtualDisplayRuntime> PendingDisplayBackend::runtime() const {
    platform::MutexLock lock(mutex_);
    return started_ ? started_->runtime : nullptr;
}

uint32_t PendingDisplayBackend::mainDisplayID() {
    auto s = services();
    return s ? s->mainDisplayID() : 0;
}

platform::DisplayRect PendingDisplayBackend::displayBounds(uint32_t display) {
    auto s = services();
    return s ? s->displayBounds(display) : platform::DisplayRect{};
}

bool PendingDisplayBackend::isOnline(uint32_t display) {
    auto s = services();
    return s && s->isOnline(display);
}

bool PendingDisplayBackend::isActive(uint32_t display) {
    auto s = services();
    return s && s->isActive(display);
}

bool PendingDisplayBackend::isInMirrorSet(uint32_t display) {
    auto s = services();
    return s && s->isInMirrorSet(display);
}

uint32_t PendingDisplayBackend::mirrorsDisplay(uint32_t display) {
    auto s = services();
    return s ? s->mirrorsDisplay(display) : 0;
}

platform::DisplayModeRef PendingDisplayBackend::copyDisplayMode(uint32_t display) {
    auto s = services();
    return s ? s->copyDisplayMode(display) : nullptr;
}

// Before a start the result is absent rather than an empty list, so callers can tell "could not be
// read" from "no modes".
std::optional<std::vector<platform::DisplayModeRef>> PendingDisplayBackend::copyAllDisplayModes(
    uint32_t display, bool includeDuplicateLowResolutionModes) {
    auto s = services();
    if (!s)
        return std::nullopt;
    return s->copyAllDisplayModes(display, includeDuplicateLowResolutionModes);
}

DisplayStatus PendingDisplayBackend::beginConfiguration(
    std::unique_ptr<platform::DisplayConfiguration>* config) {
    auto s = services();
    return s ? s->beginConfiguration(config) : DisplayStatus::cannotComplete;
}

DisplayStatus PendingDisplayBackend::getOnlineDisplayList(uint32_t maxDisplays,
                                                          std::vector<uint32_t>* displays) {
    auto s = services();
    if (s)
        return s->getOnlineDisplayList(maxDisplays, displays);
    // A vector the caller reuses must not keep display numbers from an earlier call; a null
    // pointer is accepted on this path.
    if (displays)
        displays->clear();
    return DisplayStatus::cannotComplete;
}

bool PendingDisplayBackend::isClassAvailable(std::string_view className) {
    auto r = runtime();
    return r && r->isClassAvailable(className);
}

std::optional<platform::VirtualDisplayMode> PendingDisplayBackend::makeMode(uint32_t width,
                                                                            uint32_t height,
                                                                            double refreshRate) {
    auto r = runtime();
    return r ? r->makeMode(width, height, refreshRate) : std::nullopt;
}

std::optional<platform::VirtualDisplaySettings> PendingDisplayBackend::makeSettings(
    uint32_t hiDPI, std::vector<platform::VirtualDisplayMode> modes) {
    auto r = runtime();
    if (!r)
        return std::nullopt;
    return r->makeSettings(hiDPI, std::move(modes));
}

std::shared_ptr<platform::QVDDisplayAPI> PendingDisplayBackend::makeDisplay(
    const platform::VirtualDisplayDescriptor& descriptor) {
    auto r = runtime();
    return r ? r->makeDisplay(descriptor) : nullptr;
}
