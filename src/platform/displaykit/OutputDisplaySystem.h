#pragma once

// Both display seams over a desktop's outputs, through an OutputDriver. How the seams map
// onto outputs:
//
// - Identifiers are our own 32-bit numbers, never reused: an output the backend did not make
//   keeps its number for as long as the same desktop instance runs; each virtual display
//   gets a fresh one, also when it reuses a spare output.
// - The main display is the output named by `mainOutput` when set (and active), else the
//   first active output in the desktop's order that this backend did not make.
// - Coordinates are relative to the main display's top-left corner, in points, y downward;
//   origins are translated to the desktop's layout and back.
// - Modes of a virtual display come from its applied settings (VirtualDisplayModeList); one
//   HiDPI mode whose point size equals a 1x mode's is a duplicate low-resolution mode, listed
//   only when asked for. Other outputs offer their own modes at their scale. The current mode
//   is read from the desktop: the layout rectangle (points), the mode's pixels and rate.
// - The output of a virtual display is made when its first settings are applied, and shown
//   from then on.
// - A transaction collects its steps and `complete` applies them as one batch (the main
//   output's position pinned in it, since a desktop may move an output that has none), from
//   outputs listed right before (unless the driver reads the desktop itself to apply it),
//   then reads the outputs back; a driver that read them back within the change gives that
//   listing instead, as after every change. Outputs do not mirror: un-mirroring is a
//   successful no-op, mirroring onto another display is notImplemented. `permanently` acts
//   as `forSession`; `forAppOnly` is notImplemented.
// - Dropping a display object removes its output where the desktop can. Where it cannot, the
//   output stays as a spare: out of every list, parked by the driver, and the next display
//   reuses it. The outputs this backend holds are noted in `recordPath` (OwnedOutputRecord),
//   so a helper restarted on the same desktop instance takes them back instead of making
//   more. A second helper beside a running one notes its own outputs beside that one's,
//   takes none of them, and places no display over one of them (such a transaction fails).
//   Outputs noted by helpers that have ended are taken back at connection and before a new
//   output is made; only names from our own record for this very desktop instance, never
//   the main output nor the configured one.
// - Identifiers of outputs that the desktop no longer lists are forgotten (never reused).
// - When the desktop goes away every virtual display is lost (offline, settings refused);
//   the kit connects again and serves the new desktop. A desktop that stops answering costs
//   one driver timeout: the call that timed out counts as the desktop gone, every call after
//   it fails at once, and no connection is tried again before as long as that call took
//   (at least `reconnectInterval`). So one request meets at most one timeout, and one that
//   waits behind it meets none.
//
// Thread-safe: one mutex, held across every driver call.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/DisplayServices.h"
#include "platform/Mutex.h"
#include "platform/VirtualDisplayRuntime.h"
#include "platform/Waiter.h"
#include "platform/displaykit/DisplayIdentifierTable.h"
#include "platform/displaykit/OutputDriver.h"
#include "platform/displaykit/OwnedOutputRecord.h"
#include "platform/displaykit/OwnedVirtualDisplay.h"
#include "platform/displaykit/VirtualDisplayModeList.h"

namespace platform {

struct ConfigurationStep;

struct OutputDisplayOptions {
    std::optional<std::string> mainOutput;
    // Empty: nothing noted, nothing taken back.
    std::string recordPath;
    // The helper process the record is kept for; 0: this one.
    pid_t helperPid = 0;
    std::chrono::milliseconds reconnectInterval{250};
    // How long one listing of the outputs answers the queries (Waiter uptime, seconds) when
    // the driver cannot tell that the desktop changed.
    double snapshotMaxAge = 0.015;
};

class OutputDisplaySystem : public DisplayServices,
                            public VirtualDisplayRuntime,
                            public std::enable_shared_from_this<OutputDisplaySystem> {
  public:
    // A backend with nothing of its own beyond its driver. Null with a reason when the
    // desktop does not answer.
    static std::shared_ptr<OutputDisplaySystem> create(std::shared_ptr<Waiter> waiter,
                                                       std::unique_ptr<OutputDriver> driver,
                                                       OutputDisplayOptions options,
                                                       std::string* error);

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

    // VirtualDisplayRuntime: the four classes are there while the desktop answers.
    bool isClassAvailable(std::string_view className) override;
    std::optional<VirtualDisplayMode> makeMode(uint32_t width, uint32_t height,
                                               double refreshRate) override;
    std::optional<VirtualDisplaySettings> makeSettings(
        uint32_t hiDPI, std::vector<VirtualDisplayMode> modes) override;
    std::shared_ptr<QVDDisplayAPI> makeDisplay(const VirtualDisplayDescriptor& descriptor) override;

    // Inspection.
    // The output behind a display; nothing for an unknown or lost one.
    std::optional<std::string> outputName(uint32_t display);
    std::vector<std::string> spareOutputs() const;
    // How many outputs the backend did not make have a number now.
    size_t numberedOutputCount() const;

    ~OutputDisplaySystem() override;
    OutputDisplaySystem(const OutputDisplaySystem&) = delete;
    OutputDisplaySystem& operator=(const OutputDisplaySystem&) = delete;

  protected:
    OutputDisplaySystem(std::shared_ptr<Waiter> waiter, std::unique_ptr<OutputDriver> driver,
                        OutputDisplayOptions options);

    // True when the desktop answers (connecting if it is time to); a backend's create() calls
    // it once to refuse a desktop that is not there.
    bool connect();

    // Runs `fn(driver)` under the kit's lock, for a backend's own inspection of its driver.
    template <typename Fn>
    auto withDriver(Fn&& fn) {
        MutexLock lock(mutex_);
        return fn(*driver_);
    }

  private:
    using Display = OwnedVirtualDisplay<OutputDisplaySystem>;
    friend class OwnedVirtualDisplay<OutputDisplaySystem>;
    class Target;
    friend class Target;

    struct Virtual {
        std::string output;  // empty until the first settings made it
        uint32_t maxPixelsWide = 0;
        uint32_t maxPixelsHigh = 0;
        std::vector<ListedMode> modes;
    };

    struct Spare {
        std::string output;
        bool parked = false;
    };

    bool connectedUnderLock() QVD_REQUIRES(mutex_);
    // Every driver call goes through here, so a loss knows how long its call took.
    template <typename Fn>
    auto callUnderLock(Fn&& fn) QVD_REQUIRES(mutex_) {
        const double started = waiter_->uptime();
        auto result = fn(*driver_);
        lastCallTook_ = waiter_->uptime() - started;
        return result;
    }
    // Outputs from the record that may be ours again: present, not ours already, neither the
    // main output nor the configured one, nor kept by a helper that runs.
    void takeBackUnderLock(const std::vector<std::string>& names) QVD_REQUIRES(mutex_);
    // True when `changes` would put one of our virtual outputs over an output another
    // running helper keeps.
    bool overlapsOthersUnderLock(const std::vector<OutputChange>& changes) QVD_REQUIRES(mutex_);
    void lostUnderLock() QVD_REQUIRES(mutex_);
    void adoptInstanceUnderLock(const DesktopInstance& instance) QVD_REQUIRES(mutex_);
    bool refreshUnderLock(bool force = false) QVD_REQUIRES(mutex_);
    void takeListingUnderLock(std::vector<DesktopOutput> list, double readAt,
                              std::optional<uint64_t> generation) QVD_REQUIRES(mutex_);
    // After a driver call that may have changed the desktop (started at `startedAt`, with the
    // driver's generation then): the listing it read back, if the driver has one, else none.
    void changedUnderLock(DriverStatus status, double startedAt,
                          std::optional<uint64_t> generationBefore) QVD_REQUIRES(mutex_);
    bool readyUnderLock(bool force = false) QVD_REQUIRES(mutex_);
    // A driver call answered `status`: the desktop is gone when it says so.
    void noteUnderLock(DriverStatus status) QVD_REQUIRES(mutex_);

    const DesktopOutput* findUnderLock(uint32_t display) const QVD_REQUIRES(mutex_);
    const DesktopOutput* findNamedUnderLock(const std::string& name) const QVD_REQUIRES(mutex_);
    const DesktopOutput* mainUnderLock() const QVD_REQUIRES(mutex_);
    bool ownsUnderLock(const std::string& name) const QVD_REQUIRES(mutex_);
    std::vector<ListedMode> modesUnderLock(uint32_t display) const QVD_REQUIRES(mutex_);
    std::optional<std::string> takeSpareUnderLock() QVD_REQUIRES(mutex_);
    void parkSparesUnderLock() QVD_REQUIRES(mutex_);
    void writeRecordUnderLock() QVD_REQUIRES(mutex_);

    // Called by the transaction and the display object.
    DisplayStatus checkStep(const ConfigurationStep& step);
    DisplayStatus completeSteps(std::vector<ConfigurationStep>& steps, ConfigureOption option);
    bool applySettings(uint32_t display, const VirtualDisplaySettings& settings);
    void remove(uint32_t display);
    std::optional<DisplayCapture> capture(uint32_t display);

    const std::shared_ptr<Waiter> waiter_;
    const OutputDisplayOptions options_;

    mutable Mutex mutex_;
    const std::unique_ptr<OutputDriver> driver_ QVD_PT_GUARDED_BY(mutex_);
    OwnedOutputRecord record_ QVD_GUARDED_BY(mutex_);
    bool connected_ QVD_GUARDED_BY(mutex_) = false;
    // No connection is tried before this (Waiter uptime, seconds), after a loss.
    std::optional<double> holdOffUntil_ QVD_GUARDED_BY(mutex_);
    double lastCallTook_ QVD_GUARDED_BY(mutex_) = 0;
    std::optional<DesktopInstance> instance_ QVD_GUARDED_BY(mutex_);
    std::vector<DesktopOutput> outputs_ QVD_GUARDED_BY(mutex_);
    std::optional<double> outputsReadAt_ QVD_GUARDED_BY(mutex_);
    std::optional<uint64_t> outputsGeneration_ QVD_GUARDED_BY(mutex_);
    DisplayIdentifierTable ids_ QVD_GUARDED_BY(mutex_);
    std::map<uint32_t, Virtual> virtuals_ QVD_GUARDED_BY(mutex_);
    std::vector<Spare> spares_ QVD_GUARDED_BY(mutex_);
    // Removed outputs the desktop still lists for a moment: neither ours nor a display.
    std::set<std::string> leaving_ QVD_GUARDED_BY(mutex_);
};

}  // namespace platform
