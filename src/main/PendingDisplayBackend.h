#pragma once

// The display backend of a session whose desktop has not answered (yet): both display seams,
// serving as a system without virtual displays (no classes, no displays, every
// configuration refused) until one of its attempts starts a real backend, and from then on
// passing every call to that backend. A desktop that answers late, as at a busy login, is
// thus served once it answers, without the helper ever pretending to have displays.
//
// The attempts run on a thread of its own, one every `interval`, until one succeeds or the
// object goes; its destructor waits for an attempt under way. Thread-safe.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "main/ChosenDisplayBackend.h"
#include "platform/Mutex.h"

class PendingDisplayBackend : public platform::DisplayServices,
                              public platform::VirtualDisplayRuntime {
  public:
    // One try at every candidate; nothing while none answers.
    using Attempt = std::function<std::optional<ChosenDisplayBackend>()>;
    // Told once, on the attempts' thread, after calls go to the started backend.
    using StartedCallback = std::function<void(const ChosenDisplayBackend&)>;

    // With no attempt the backend stays unsupported for good and runs no thread.
    static std::shared_ptr<PendingDisplayBackend> create(Attempt attempt,
                                                         std::chrono::milliseconds interval,
                                                         StartedCallback onStarted = {});
    ~PendingDisplayBackend() override;
    PendingDisplayBackend(const PendingDisplayBackend&) = delete;
    PendingDisplayBackend& operator=(const PendingDisplayBackend&) = delete;

    bool hasStarted() const;
    // Ends the attempts, waiting for one under way; calls already served stay served. Not
    // from the started callback.
    void stop();

    // DisplayServices
    uint32_t mainDisplayID() override;
    platform::DisplayRect displayBounds(uint32_t display) override;
    bool isOnline(uint32_t display) override;
    bool isActive(uint32_t display) override;
    bool isInMirrorSet(uint32_t display) override;
    uint32_t mirrorsDisplay(uint32_t display) override;
    platform::DisplayModeRef copyDisplayMode(uint32_t display) override;
    std::optional<std::vector<platform::DisplayModeRef>> copyAllDisplayModes(
        uint32_t display, bool includeDuplicateLowResolutionModes) override;
    platform::DisplayStatus beginConfiguration(
        std::unique_ptr<platform::DisplayConfiguration>* config) override;
    platform::DisplayStatus getOnlineDisplayList(uint32_t maxDisplays,
                                                 std::vector<uint32_t>* displays) override;

    // VirtualDisplayRuntime
    bool isClassAvailable(std::string_view className) override;
    std::optional<platform::VirtualDisplayMode> makeMode(uint32_t width, uint32_t height,
                                                         double refreshRate) override;
    std::optional<platform::VirtualDisplaySettings> makeSettings(
        uint32_t hiDPI, std::vector<platform::VirtualDisplayMode> modes) override;
    std::shared_ptr<platform::QVDDisplayAPI> makeDisplay(
        const platform::VirtualDisplayDescriptor& descriptor) override;

  private:
    struct Passkey {};

  public:
    PendingDisplayBackend(Passkey, Attempt attempt, std::chrono::milliseconds interval,
                          StartedCallback onStarted);

  private:
    void run();
    std::shared_ptr<platform::DisplayServices> services() const;
    std::shared_ptr<platform::VirtualDisplayRuntime> runtime() const;

    const Attempt attempt_;
    const std::chrono::milliseconds interval_;
    const StartedCallback onStarted_;

    mutable platform::Mutex mutex_;
    platform::CondVar wake_;
    bool stopping_ QVD_GUARDED_BY(mutex_) = false;
    std::optional<ChosenDisplayBackend> started_ QVD_GUARDED_BY(mutex_);
    // Set by create(), joined by stop() (from the thread that owns the object).
    std::thread thread_;
};
