#pragma once

// A simulated display system: the display-configuration service and the virtual-display
// runtime of a machine with one main display. It behaves the way the real system does in
// the ways the display backend defends against: a new display gets a fresh identifier,
// comes online after a delay, appears where the system likes (not where it is wanted),
// may start mirrored, and starts in a mode of the system's choosing. Thread-safe: every
// operation takes one mutex. Time is the Waiter's uptime.
//
// Mode list of a virtual display, in this fixed order, for each settings mode W x H at R
// (pixels) in settings order:
//   W x H points, W x H pixels, R Hz, usable for a desktop;
//   with hiDPI settings also (unless faults.noHiDPIModes) W/2 x H/2 points backed by
//   W x H pixels twice: first a copy not usable for a desktop, then a usable one.
// A HiDPI mode whose point size equals a 1x mode's is a duplicate low-resolution mode and
// is listed only when asked for. Modes beyond the descriptor's maximum pixels are left out.
// A display comes online in the first listed mode; re-applied settings reset it likewise.
//
// The starting world and faults come from SimulatedDisplayConfig (QVD_SIM_CONFIG); faults
// apply to virtual displays, the main display always behaves. Identifiers, modes, mode
// objects, the transaction and the display object are the display kit's; the simulation
// keeps its own world: mirroring, the online delay, faults and the user's actions.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "platform/DisplayServices.h"
#include "platform/Mutex.h"
#include "platform/VirtualDisplayRuntime.h"
#include "platform/Waiter.h"
#include "platform/displaykit/CollectedConfiguration.h"
#include "platform/displaykit/DisplayIdentifierTable.h"
#include "platform/displaykit/OwnedVirtualDisplay.h"
#include "platform/displaykit/VirtualDisplayModeList.h"
#include "platform/sim/SimulatedDisplayConfig.h"

namespace platform {

class SimulatedDisplaySystem : public DisplayServices,
                               public VirtualDisplayRuntime,
                               public std::enable_shared_from_this<SimulatedDisplaySystem> {
  public:
    static std::shared_ptr<SimulatedDisplaySystem> create(std::shared_ptr<Waiter> waiter,
                                                          SimulatedDisplayConfig config = {});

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

    // VirtualDisplayRuntime
    bool isClassAvailable(std::string_view className) override;
    std::optional<VirtualDisplayMode> makeMode(uint32_t width, uint32_t height,
                                               double refreshRate) override;
    std::optional<VirtualDisplaySettings> makeSettings(
        uint32_t hiDPI, std::vector<VirtualDisplayMode> modes) override;
    std::shared_ptr<QVDDisplayAPI> makeDisplay(const VirtualDisplayDescriptor& descriptor) override;

    // Changing the world at run time.
    SimulatedDisplayFaults faults() const;
    void setFaults(SimulatedDisplayFaults faults);
    // Changes the main display's bounds (and its one mode); false without a main display.
    bool setMainBounds(DisplayRect bounds);
    void setOnlineDelay(double seconds);
    void setStartMirrored(bool value);
    void setInitialOrigin(std::optional<std::pair<int32_t, int32_t>> origin);
    // The desktop going away, as a compositor does when it exits: every virtual display is
    // lost and the main display goes, and until startDesktop() nothing answers (no classes,
    // no transactions, no online list). startDesktop() brings a new desktop with the
    // configured main display; identifiers are not reused.
    void stopDesktop();
    void startDesktop();

    // What the user can do in the system's display settings.
    bool userMirror(uint32_t display, uint32_t masterDisplay);
    bool userUnmirror(uint32_t display);
    bool userSetMode(uint32_t display, uint64_t width, uint64_t height, bool hiDPI);
    bool userMove(uint32_t display, int32_t x, int32_t y);

    // Inspection.
    struct Counters {
        int displaysMade = 0;
        int applySettingsCalls = 0;
        int transactionsBegun = 0;
        int transactionsCompleted = 0;
        int transactionsCancelled = 0;
        int modeChanges = 0;
        int originChanges = 0;
        int mirrorChanges = 0;
        std::optional<ConfigureOption> lastCompleteOption;
    };
    Counters counters() const;
    // Every display the system knows, online or not, the main display included.
    std::vector<uint32_t> knownDisplays() const;
    size_t virtualDisplayCount() const;
    // The descriptor of every display made so far, in order (removed ones included).
    std::vector<VirtualDisplayDescriptor> madeDescriptors() const;
    std::optional<VirtualDisplaySettings> appliedSettings(uint32_t display) const;
    // One display as the simulated world holds it (not through the display services).
    struct DisplayState {
        uint32_t id = 0;
        bool isVirtual = false;
        DisplayRect bounds;
        ListedMode mode;
        uint32_t mirrorOf = 0;
    };
    // Every online display, in identifier order.
    std::vector<DisplayState> onlineDisplays();
    // Mode objects handed out and not yet released.
    long liveModeCount() const { return liveModes_->load(); }

    ~SimulatedDisplaySystem() override;

  private:
    class Target;
    friend class Target;
    using Display = OwnedVirtualDisplay<SimulatedDisplaySystem>;
    friend class OwnedVirtualDisplay<SimulatedDisplaySystem>;

    using ModeEntry = ListedMode;
    using Op = ConfigurationStep;

    enum class State { made, pending, online };

    struct Record {
        uint32_t id = 0;
        bool isVirtual = true;
        State state = State::made;
        VirtualDisplayDescriptor descriptor;
        std::optional<VirtualDisplaySettings> settings;
        std::vector<ModeEntry> modes;
        ModeEntry current;
        double x = 0;
        double y = 0;
        uint32_t mirrorOf = 0;
        double onlineAt = 0;
        double cameOnlineAt = 0;
        size_t nextUserEvent = 0;
    };

    SimulatedDisplaySystem(std::shared_ptr<Waiter> waiter, SimulatedDisplayConfig config);

    // Brings pending displays online and plays due user events.
    void refreshUnderLock() QVD_REQUIRES(mutex_);
    Record* findUnderLock(uint32_t display) QVD_REQUIRES(mutex_);
    Record* onlineUnderLock(uint32_t display) QVD_REQUIRES(mutex_);
    bool inMirrorSetUnderLock(const Record& r) const QVD_REQUIRES(mutex_);
    DisplayRect boundsUnderLock(const Record& r) const QVD_REQUIRES(mutex_);
    DisplayModeRef makeModeRef(uint32_t display, const ModeEntry& entry) const;
    void addMainUnderLock() QVD_REQUIRES(mutex_);
    std::vector<ModeEntry> modesForUnderLock(const Record& r, const VirtualDisplaySettings& s) const
        QVD_REQUIRES(mutex_);
    bool applyUserModeUnderLock(Record& r, uint64_t width, uint64_t height, bool hiDPI) QVD_REQUIRES(mutex_);

    // Transaction steps, called by the transaction.
    DisplayStatus checkOpUnderLock(const Op& op) QVD_REQUIRES(mutex_);
    DisplayStatus configure(const Op& op);
    DisplayStatus complete(std::vector<Op>& ops, ConfigureOption option);
    void noteCancelled();

    // Display object calls.
    bool applySettings(uint32_t display, const VirtualDisplaySettings& settings);
    void remove(uint32_t display);
    // No real display to capture.
    std::optional<DisplayCapture> capture(uint32_t) const { return std::nullopt; }

    mutable Mutex mutex_;
    std::shared_ptr<Waiter> waiter_;
    SimulatedDisplayConfig config_ QVD_GUARDED_BY(mutex_);
    std::map<uint32_t, Record> displays_ QVD_GUARDED_BY(mutex_);
    DisplayIdentifierTable ids_ QVD_GUARDED_BY(mutex_);
    bool desktopUp_ QVD_GUARDED_BY(mutex_) = true;
    Counters counters_ QVD_GUARDED_BY(mutex_);
    std::vector<VirtualDisplayDescriptor> descriptors_ QVD_GUARDED_BY(mutex_);
    std::shared_ptr<std::atomic<long>> liveModes_ = std::make_shared<std::atomic<long>>(0);
};

}  // namespace platform
