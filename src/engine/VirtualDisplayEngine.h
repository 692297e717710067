#pragma once

// The one virtual display and everything that says who holds it: a host's lease, a display
// switched on from the menu, the watched host process, the last error and the two stored
// preferences. Every field below lives on the engine queue; nothing else touches it, so no
// lock is used. Callbacks are read on the queue and invoked on the main queue, never inside
// an engine task.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "display/QVDVirtualDisplayHandle.h"
#include "engine/EngineMenuSnapshot.h"
#include "geometry/DisplayArrangement.h"
#include "geometry/DisplayGeometryCalculator.h"
#include "ipc/DisplayHelperIPC.h"
#include "platform/BundleInfo.h"
#include "platform/Dispatch.h"
#include "platform/PreferenceStore.h"
#include "platform/ProcessMonitor.h"
#include "platform/Waiter.h"

class VirtualDisplayEngine : public std::enable_shared_from_this<VirtualDisplayEngine> {
  public:
    // What the engine works with, injected so tests run it on fakes.
    struct Environment {
        DisplayBackend backend;
        // Its uptime() is the system uptime the lease is measured in; backend.waiter if null.
        std::shared_ptr<platform::Waiter> clock;
        std::shared_ptr<platform::ProcessMonitor> processMonitor;
        std::shared_ptr<platform::PreferenceStore> preferences;
        // The bundle's short version text; "unknown" when absent.
        std::optional<std::string> bundleShortVersion = platform::bundleShortVersionString();
        // Where callbacks run; platform::DispatchQueue::main() if null.
        std::shared_ptr<platform::DispatchQueue> mainQueue;
    };

    using StateChangedCallback = std::function<void()>;
    using HostProcessExitedCallback = std::function<void(int32_t pid, bool shouldTerminate)>;
    using UninstallRequestedCallback = std::function<void()>;

    static constexpr std::string_view queueLabel = "me.vorlend.app.quelna.vd.controller";
    static constexpr std::string_view arrangementDefaultsKey =
        "me.vorlend.app.quelna.vd.arrangement";
    static constexpr std::string_view quitWithQuelnaDefaultsKey =
        "me.vorlend.app.quelna.vd.quitWithQuelna";

    static constexpr int64_t defaultLogicalWidth = 1280;
    static constexpr int64_t defaultLogicalHeight = 800;
    static constexpr bool defaultHiDPI = true;
    static constexpr int64_t defaultRefreshRate = 60;
    static constexpr std::string_view defaultDisplayName =
        DisplayGeometryCalculator::defaultDisplayName;
    static constexpr uint32_t displaySerialNumber = 1364525057;  // 0x51550001

    // Reads the two stored preferences before returning; no display exists afterwards.
    static std::shared_ptr<VirtualDisplayEngine> create(Environment environment);
    ~VirtualDisplayEngine();
    VirtualDisplayEngine(const VirtualDisplayEngine&) = delete;
    VirtualDisplayEngine& operator=(const VirtualDisplayEngine&) = delete;

    // Version text put into responses and shown by the menu.
    const std::string helperVersion;

    // Set by the application on the main thread before any request arrives.
    void setOnStateChanged(StateChangedCallback callback);
    void setOnHostProcessExited(HostProcessExitedCallback callback);
    void setOnUninstallRequested(UninstallRequestedCallback callback);

    // Runs one request on the engine queue and waits for its response. Not from that queue.
    DisplayHelperIPC::Response handleIPC(const DisplayHelperIPC::Request& request);
    // A consistent copy of what the menu shows, taken on the engine queue. Not from it.
    EngineMenuSnapshot snapshotForMenu();
    // Whether virtual displays can be made here; any thread.
    bool isSupportedOnCurrentSystem() const;

    // These post their work to the engine queue and return at once.
    void setLastError(std::optional<std::string> error);
    void checkLeaseLivenessAsync();
    void transferAttachedHost(int32_t pid);
    void disableAsync();
    void enableManualPreset(int64_t logicalWidth, int64_t logicalHeight);
    void updateArrangement(DisplayArrangement arrangement);
    void setQuitWithQuelna(bool enabled);
    // The backend's support changed (a desktop answered late): the menu reads it again.
    void supportChangedAsync();

    // Ends the host watch and removes the display, then returns; no host-exit callback.
    // Every shutdown path calls it. Not from the engine queue.
    void destroySync();

    // The engine queue, so tests can wait for posted work with an empty sync block.
    const std::shared_ptr<platform::DispatchQueue>& queue() const { return vdQueue_; }

  private:
    struct Passkey {};

  public:
    VirtualDisplayEngine(Passkey, Environment environment);

  private:
    void assertOnEngineQueue() const;
    void assertOffEngineQueue() const;
    void postToEngineQueue(std::function<void(VirtualDisplayEngine&)> task);
    void postToMainQueue(std::function<void()> task);

    // Engine-queue operations.
    void notifyStateChanged();
    DisplayHelperIPC::Response currentStatusResponseLocked(bool ok,
                                                           std::optional<std::string> error);
    DisplayHelperIPC::Response errorOnlyResponseLocked(std::string error) const;
    void destroyVirtualDisplayLocked();
    void handleReconfigureFailure(const DisplayError& error);
    // Resizes the display in place, or creates it when there is none. False when that
    // failed; the failure is then recorded and announced.
    bool createOrResizeDisplayLocked(const std::string& name, int64_t width, int64_t height,
                                     bool hiDPI, double refreshRate,
                                     const std::string& arrangementText);
    void saveArrangement(DisplayArrangement arrangement);

    DisplayHelperIPC::Response handleRequestLocked(const DisplayHelperIPC::Request& request);
    DisplayHelperIPC::Response ensureDisplayLocked(const DisplayHelperIPC::Request& request);
    DisplayHelperIPC::Response renewLeaseLocked(const DisplayHelperIPC::Request& request);
    DisplayHelperIPC::Response releaseDisplayLocked(const DisplayHelperIPC::Request& request);
    DisplayHelperIPC::Response attachHostLocked(const DisplayHelperIPC::Request& request);
    DisplayHelperIPC::Response hostExitingLocked(const DisplayHelperIPC::Request& request);
    DisplayHelperIPC::Response requestUninstallLocked();

    void checkLeaseLivenessLocked();
    void attachHostPidLocked(int32_t pid);
    void handleHostExitedLocked(int32_t pid);
    void endHostWatchLocked();
    bool shouldTerminateOnHostExitLocked() const;

    void enableManualPresetLocked(int64_t logicalWidth, int64_t logicalHeight);
    void updateArrangementLocked(DisplayArrangement arrangement);
    void setQuitWithQuelnaLocked(bool enabled);

    const DisplayBackend backend_;
    const std::shared_ptr<platform::Waiter> clock_;
    const std::shared_ptr<platform::ProcessMonitor> processMonitor_;
    const std::shared_ptr<platform::PreferenceStore> preferences_;
    const std::shared_ptr<platform::DispatchQueue> mainQueue_;

    // Engine queue state.
    StateChangedCallback onStateChanged_;
    HostProcessExitedCallback onHostProcessExited_;
    UninstallRequestedCallback onUninstallRequested_;
    const std::shared_ptr<platform::DispatchQueue> vdQueue_;
    int64_t activeRefreshRate_ = defaultRefreshRate;
    std::shared_ptr<QVDVirtualDisplayHandle> activeHandle_;
    std::optional<std::string> activeLeaseId_;
    int32_t activeClientPid_ = 0;
    int32_t attachedHostPid_ = 0;
    bool linkedToHost_ = false;
    std::shared_ptr<platform::DispatchSource> hostExitSource_;
    double leaseLastRenewedUptime_ = 0;
    bool isManualMode_ = false;
    std::optional<std::string> lastError_;
    bool quitWithQuelna_ = true;
    DisplayArrangement currentArrangement_ = DisplayArrangement::right;
};
