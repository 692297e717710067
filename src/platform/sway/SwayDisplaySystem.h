#pragma once

// The displays of a running sway compositor, driven over its IPC socket: both display
// seams at once. A virtual display is a headless output (`create_output`); every other
// output is a display the backend did not make. How the seams map onto sway:
//
// - Identifiers are our own 32-bit numbers, never reused: an output the backend did not
//   make keeps its number for as long as the same compositor runs; each virtual display
//   gets a fresh one, also when it reuses a spare output.
// - The main display is the output named by `mainOutput` when set (and active), else the
//   first active output in sway's order that this backend did not make.
// - Coordinates are relative to the main display's top-left corner, in points (sway's
//   layout units), y downward; origins are translated to sway's layout and back.
// - Modes of a virtual display come from its applied settings: each settings mode W x H
//   (pixels) is a 1x mode of W x H points, and with HiDPI settings also a mode of W/2 x H/2
//   points backed by W x H pixels (scale 2); one whose point size equals a 1x mode's is a
//   duplicate low-resolution mode, listed only when asked for. The current mode is read
//   from sway: the layout rectangle (points), the mode's pixels and its refresh rate.
// - A transaction collects its steps and `complete` sends them as one RUN_COMMAND (the main
//   output's position pinned in it, since sway may move an output that has none), then
//   reads the outputs back. sway has no mirroring: un-mirroring is a successful no-op,
//   mirroring onto another display is notImplemented. `permanently` acts as `forSession`
//   (sway keeps IPC changes until it exits or reloads); `forAppOnly` is notImplemented.
// - Dropping a display object unplugs its output where sway can (`output NAME unplug`,
//   found out by trying). Where it cannot, the output stays as a spare: out of every list,
//   1 x 1 pixel at the main display's bottom-right corner, and the next display reuses it.
//   The outputs this backend holds are noted in `recordPath`, so a helper restarted on the
//   same compositor takes them back instead of making more. The record names the helper
//   process that keeps it: a second helper beside a running one neither takes that one's
//   live outputs nor writes over its record.
// - When sway goes away every virtual display is lost (offline, settings refused); the
//   backend connects again, at most every `reconnectInterval`, and serves a new sway.
//
// Thread-safe: one mutex; an IPC exchange under it is bounded by `timeout`.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/DisplayServices.h"
#include "platform/Mutex.h"
#include "platform/OwnedVirtualDisplay.h"
#include "platform/VirtualDisplayModeList.h"
#include "platform/VirtualDisplayRuntime.h"
#include "platform/Waiter.h"
#include "platform/sway/SwayIpcClient.h"
#include "platform/sway/SwayOutput.h"

namespace platform {

class SwayDisplaySystem : public DisplayServices,
                          public VirtualDisplayRuntime,
                          public std::enable_shared_from_this<SwayDisplaySystem> {
  public:
    struct Options {
        std::string socketPath;
        std::optional<std::string> mainOutput;
        // Empty: nothing noted, nothing taken back.
        std::string recordPath;
        // The helper process the record is kept for; 0: this one.
        pid_t helperPid = 0;
        // Bounds each exchange. Generous: a mode change makes sway allocate and draw the new
        // buffers, which on a loaded machine can take a while, and giving up mid-change
        // would cost the display.
        std::chrono::milliseconds timeout{5000};
        std::chrono::milliseconds reconnectInterval{250};
        // How long one GET_OUTPUTS answers the queries (Waiter uptime, seconds).
        double snapshotMaxAge = 0.015;
    };

    // Null with a reason when the socket does not answer GET_VERSION within the timeout.
    static std::shared_ptr<SwayDisplaySystem> create(std::shared_ptr<Waiter> waiter,
                                                     Options options, std::string* error);
    // True when `socketPath` names a sway that answers GET_VERSION within `timeout`.
    static bool answers(const std::string& socketPath, std::chrono::milliseconds timeout);

    // DisplayServices
    uint32_t mainDisplayID() override;
    DisplayRect displayBounds(uint32_t display) override;
    bool isOnline(uint32_t display) override;
    bool isActive(uint32_t display) override;
    bool isInMirrorSet(uint32_t display) override;
    uint32_t mirrorsDisplay(uint32_t display) override;
    DisplayModeRef copyDisplayMode(uint32_t display) override;
    std::optional<std::vector<DisplayModeRef>> copyAllDisplayModes(
        uint32_t display, bool includeDuplicateLowResolutionModes) override;
    DisplayStatus beginConfiguration(std::unique_ptr<DisplayConfiguration>* config) override;
    DisplayStatus getOnlineDisplayList(uint32_t maxDisplays,
                                       std::vector<uint32_t>* displays) override;

    // VirtualDisplayRuntime: the four classes are there while sway answers.
    bool isClassAvailable(std::string_view className) override;
    std::optional<VirtualDisplayMode> makeMode(uint32_t width, uint32_t height,
                                               double refreshRate) override;
    std::optional<VirtualDisplaySettings> makeSettings(
        uint32_t hiDPI, std::vector<VirtualDisplayMode> modes) override;
    std::shared_ptr<QVDDisplayAPI> makeDisplay(const VirtualDisplayDescriptor& descriptor) override;

    // Inspection.
    // The sway output behind a display; nothing for an unknown or lost one.
    std::optional<std::string> outputName(uint32_t display);
    std::vector<std::string> spareOutputs() const;
    // Known once a removal has tried.
    std::optional<bool> unplugSupported() const;

    ~SwayDisplaySystem() override;

  private:
    class Configuration;
    using Display = OwnedVirtualDisplay<SwayDisplaySystem>;
    friend class OwnedVirtualDisplay<SwayDisplaySystem>;
    class Mode;

    using ModeEntry = ListedMode;

    struct Virtual {
        std::string output;
        uint32_t maxPixelsWide = 0;
        uint32_t maxPixelsHigh = 0;
        bool hasSettings = false;
        std::vector<ModeEntry> modes;
    };

    struct Spare {
        std::string output;
        bool parked = false;
    };

    struct Op {
        enum class Kind { mode, origin } kind;
        uint32_t display = 0;
        ModeEntry mode;
        int32_t x = 0;
        int32_t y = 0;
    };

    SwayDisplaySystem(std::shared_ptr<Waiter> waiter, Options options);

    bool connectedUnderLock() QVD_REQUIRES(mutex_);
    // A new compositor (or the first): forget its predecessor's outputs, take back ours.
    void adoptInstanceUnderLock(pid_t pid, uint64_t startTime) QVD_REQUIRES(mutex_);
    std::optional<json::Document> callUnderLock(SwayMessage type, std::string_view payload)
        QVD_REQUIRES(mutex_);
    // Every command of `commands` answered success.
    bool runUnderLock(const std::string& commands) QVD_REQUIRES(mutex_);
    // Makes `outputs_` no older than snapshotMaxAge (`force`: read now); false without sway,
    // and then `outputs_` is empty. Only this and the IPC calls change `outputs_`.
    bool refreshUnderLock(bool force = false) QVD_REQUIRES(mutex_);
    // Connects when needed (the entry points only), then refreshes.
    bool readyUnderLock(bool force = false) QVD_REQUIRES(mutex_);
    // Lookups in `outputs_`; no IPC, so the pointers hold until the next refresh or call.
    const SwayOutput* findUnderLock(uint32_t display) QVD_REQUIRES(mutex_);
    const SwayOutput* findNamedUnderLock(const std::string& name) QVD_REQUIRES(mutex_);
    const SwayOutput* mainUnderLock() QVD_REQUIRES(mutex_);
    uint32_t idForUnderLock(const std::string& name) QVD_REQUIRES(mutex_);
    bool ownsUnderLock(const std::string& name) const QVD_REQUIRES(mutex_);
    std::vector<ModeEntry> modesUnderLock(uint32_t display) QVD_REQUIRES(mutex_);
    std::string parkCommandUnderLock(const std::string& output) QVD_REQUIRES(mutex_);
    std::string pinMainCommandUnderLock() QVD_REQUIRES(mutex_);
    void parkSparesUnderLock() QVD_REQUIRES(mutex_);
    void writeRecordUnderLock() QVD_REQUIRES(mutex_);
    std::optional<json::Document> readRecord() const;
    // The record is kept by another helper process that still runs.
    bool keptByAnotherHelper(const json::Value& record) const;
    DisplayModeRef makeModeRef(uint32_t display, const ModeEntry& entry) const;

    // Called by Configuration and Display.
    DisplayStatus checkOp(const Op& op);
    DisplayStatus complete(const std::vector<Op>& ops, ConfigureOption option);
    bool applySettings(uint32_t display, const VirtualDisplaySettings& settings);
    void remove(uint32_t display);

    const std::shared_ptr<Waiter> waiter_;
    const Options options_;
    const pid_t helperPid_;
    const uint64_t helperStartTime_;

    mutable Mutex mutex_;
    std::optional<SwayIpcClient> client_ QVD_GUARDED_BY(mutex_);
    std::optional<std::chrono::steady_clock::time_point> lastConnectAttempt_ QVD_GUARDED_BY(mutex_);
    pid_t swayPid_ QVD_GUARDED_BY(mutex_) = 0;
    uint64_t swayStartTime_ QVD_GUARDED_BY(mutex_) = 0;
    std::vector<SwayOutput> outputs_ QVD_GUARDED_BY(mutex_);
    std::optional<double> outputsReadAt_ QVD_GUARDED_BY(mutex_);
    std::map<uint32_t, Virtual> virtuals_ QVD_GUARDED_BY(mutex_);
    std::vector<Spare> spares_ QVD_GUARDED_BY(mutex_);
    std::map<std::string, uint32_t> foreignIDs_ QVD_GUARDED_BY(mutex_);
    std::optional<bool> canUnplug_ QVD_GUARDED_BY(mutex_);
    uint32_t nextID_ QVD_GUARDED_BY(mutex_) = 1;
    // Another helper beside us keeps the record; ours goes unnoted until it ends.
    bool recordKeptElsewhere_ QVD_GUARDED_BY(mutex_) = false;
};

}  // namespace platform
