/*
 * Keeps a desktop's displays in memory and answers display queries, transactions and
 * virtual-display calls from that one table. No thread moves it on: calls that depend on time
 * first run refreshUnderLock(), which brings due displays online and replays the scripted user
 * events. A virtual display gets its record in makeDisplay(), its modes and online time in
 * applySettings(), and loses the record in remove(). Transactions check each step in configure()
 * and apply them together in complete(). Public methods take mutex_ themselves, while those named
 * UnderLock expect it to be held already.
 */
#include "platform/sim/SimulatedDisplaySystem.h"

#include <algorithm>
#include <limits>

#include "platform/displaykit/ListedDisplayMode.h"
#include "platform/displaykit/VirtualDisplayModeRule.h"

namespace platform {

// The transactions' way back to the simulation; holds it while a transaction is open.
class SimulatedDisplaySystem::Target : public ConfigurationTarget {
  public:
    // The strong reference keeps the simulation alive for as long as the transaction can still
    // call back. Nothing is locked here, because configure(), complete() and noteCancelled() each
    // take mutex_.
    explicit Target(std::shared_ptr<SimulatedDisplaySystem> system) : system_(std::move(system)) {}
    DisplayStatus checkStep(const ConfigurationStep& step) override {
        return system_->configure(step);
    }
    DisplayStatus completeSteps(std::vector<ConfigurationStep>& steps,
                                ConfigureOption option) override {
        return system_->complete(steps, option);
    }
    void cancelled() override { system_->noteCancelled(); }

  private:
    std::shared_ptr<SimulatedDisplaySystem> system_;
};

std::shared_ptr<SimulatedDisplaySystem> SimulatedDisplaySystem::create(
    std::shared_ptr<Waiter> waiter, SimulatedDisplayConfig config) {
    return std::shared_ptr<SimulatedDisplaySystem>(
        new SimulatedDisplaySystem(std::move(waiter), std::move(config)));
}

// ids_ starts from config_, not from the parameter, which has been moved from by then. config_
// must therefore stay declared before ids_ in the class.
SimulatedDisplaySystem::SimulatedDisplaySystem(std::shared_ptr<Waiter> waiter,
                                               SimulatedDisplayConfig config)
    : waiter_(std::move(waiter)), config_(std::move(config)), ids_(config_.firstDisplayID) {
    MutexLock lock(mutex_);
    // displays_ is keyed by identifier, so a virtual display given the main display's number would
    // overwrite its record. The number is therefore set aside before makeDisplay() can ask for a
    // fresh one.
    if (config_.hasMainDisplay)
        ids_.reserve(config_.mainDisplayID);
    addMainUnderLock();
}

// Also rebuilds the main display when the desktop starts again, from config_.mainBounds as last
// set. It is online at once and has a single mode: bounds of 1440 by 900 with mainHiDPI give 1440
// by 900 points on 2880 by 1800 pixels.
void SimulatedDisplaySystem::addMainUnderLock() {
    if (!config_.hasMainDisplay)
        return;
    Record main;
    main.id = config_.mainDisplayID;
    main.isVirtual = false;
    main.state = State::online;
    const DisplayRect bounds = config_.mainBounds;
    main.x = bounds.x;
    main.y = bounds.y;
    const uint64_t w = static_cast<uint64_t>(bounds.width);
    const uint64_t h = static_cast<uint64_t>(bounds.height);
    const uint64_t scale = config_.mainHiDPI ? 2 : 1;
    main.current = ModeEntry{w, h, w * scale, h * scale, 60, true, false};
    main.modes = {main.current};
    displays_[main.id] = main;
}

SimulatedDisplaySystem::~SimulatedDisplaySystem() = default;

// ---- internals (mutex_ held) ----

void SimulatedDisplaySystem::refreshUnderLock() {
    // One reading of the clock serves the whole pass, so displays that come online together share
    // the same start time for their events. Infinity as onlineAt is never reached, which is how a
    // display stays pending for good.
    const double now = waiter_->uptime();
    for (auto& [id, r] : displays_) {
        if (r.state != State::pending || r.onlineAt > now)
            continue;
        if (config_.initialOrigin) {
            r.x = config_.initialOrigin->first;
            r.y = config_.initialOrigin->second;
        } else {
            // Finds the right edge of the displays already online. With only a main display at 0,0
            // of 1440 by 900, the new one goes to 1440,0. Displays brought online earlier in this
            // same pass count too, so two that fall due together do not land on the same spot.
            // With nothing online the origin is 0,0.
            double right = 0;
            bool any = false;
            for (auto& [otherID, other] : displays_) {
                if (other.state != State::online)
                    continue;
                right = any ? std::max(right, boundsUnderLock(other).maxX())
                            : boundsUnderLock(other).maxX();
                any = true;
            }
            Record* main = config_.hasMainDisplay ? findUnderLock(config_.mainDisplayID) : nullptr;
            r.x = right;
            r.y = main ? main->y : 0;
        }
        // The origin worked out above is kept even when the display starts out mirroring.
        // boundsUnderLock() reports the master's origin meanwhile, and the stored one shows again
        // once mirroring ends.
        r.mirrorOf = config_.startMirrored && config_.hasMainDisplay ? config_.mainDisplayID : 0;
        // Needs a non-empty mode list. applySettings() ensures it by refusing settings that yield
        // no modes before it makes a display pending.
        r.current = r.modes.front();
        r.state = State::online;
        // Counts from the pass that noticed the display, not from onlineAt. If it was due at 5.1
        // but the first query comes at 6, an event with `at` 2 is due at 8.
        r.cameOnlineAt = now;
    }
    for (auto& [id, r] : displays_) {
        if (r.state != State::online || !r.isVirtual)
            continue;
        // Events run in list order and each runs once per display, because nextUserEvent only
        // moves forward. The loop stops at the first event not yet due, so a later entry with a
        // smaller `at` waits behind it. After a long gap between queries, several events run in
        // one pass and the last one wins where they overlap.
        while (r.nextUserEvent < config_.userEvents.size() &&
               config_.userEvents[r.nextUserEvent].at <= now - r.cameOnlineAt) {
            const SimulatedUserEvent& e = config_.userEvents[r.nextUserEvent++];
            switch (e.action) {
                case SimulatedUserEvent::Action::mirror:
                    if (config_.hasMainDisplay)
                        r.mirrorOf = config_.mainDisplayID;
                    break;
                case SimulatedUserEvent::Action::unmirror:
                    r.mirrorOf = 0;
                    break;
                case SimulatedUserEvent::Action::setMode:
                    applyUserModeUnderLock(r, e.width, e.height, e.hiDPI);
                    break;
                case SimulatedUserEvent::Action::move:
                    r.x = e.x;
                    r.y = e.y;
                    break;
            }
        }
    }
}

SimulatedDisplaySystem::Record* SimulatedDisplaySystem::findUnderLock(uint32_t display) {
    auto it = displays_.find(display);
    return it == displays_.end() ? nullptr : &it->second;
}

// Made and pending displays have a record but count as absent here, so queries and transaction
// checks treat them like unknown identifiers.
SimulatedDisplaySystem::Record* SimulatedDisplaySystem::onlineUnderLock(uint32_t display) {
    Record* r = findUnderLock(display);
    return r && r->state == State::online ? r : nullptr;
}

// True for both sides of a mirror set: if display 2 mirrors display 1, then 2 matches by its own
// mirrorOf and 1 by the search through the others.
bool SimulatedDisplaySystem::inMirrorSetUnderLock(const Record& r) const {
    if (r.mirrorOf != 0)
        return true;
    for (const auto& [id, other] : displays_) {
        if (other.state == State::online && other.mirrorOf == r.id)
            return true;
    }
    return false;
}

DisplayRect SimulatedDisplaySystem::boundsUnderLock(const Record& r) const {
    double x = r.x, y = r.y;
    // Only the origin comes from the master; the size stays that of the display's own current
    // mode. A display stored at 1440,0 that mirrors a main display at 0,0 reports 0,0 with its own
    // width and height. The lookup goes one level up and does not follow a master that is itself
    // mirroring.
    if (r.mirrorOf != 0) {
        // The displays of a mirror set share one origin.
        auto master = displays_.find(r.mirrorOf);
        if (master != displays_.end()) {
            x = master->second.x;
            y = master->second.y;
        }
    }
    return {x, y, static_cast<double>(r.current.width), static_cast<double>(r.current.height)};
}

DisplayModeRef SimulatedDisplaySystem::makeModeRef(uint32_t display, const ModeEntry& entry) const {
    return std::make_shared<const ListedDisplayMode>(display, entry, liveModes_);
}

std::vector<SimulatedDisplaySystem::ModeEntry> SimulatedDisplaySystem::modesForUnderLock(
    const Record& r, const VirtualDisplaySettings& s) const {
    ModeListOptions options;
    options.maxPixelsWide = r.descriptor.maxPixelsWide;
    options.maxPixelsHigh = r.descriptor.maxPixelsHigh;
    options.allowHiDPI = !config_.faults.noHiDPIModes;
    options.unusableHiDPICopies = true;
    return virtualDisplayModeList(s, options);
}

// Takes the first listed mode that fits both in points and in pixels. For 1280 by 720 with hiDPI
// the pixels must be 2560 by 1440, without it 1280 by 720. The refresh rate is not compared, and
// without a match the current mode stays.
bool SimulatedDisplaySystem::applyUserModeUnderLock(Record& r, uint64_t width, uint64_t height,
                                                    bool hiDPI) {
    const uint64_t scale = hiDPI ? 2 : 1;
    for (const ModeEntry& m : r.modes) {
        if (m.width == width && m.height == height && m.pixelWidth == width * scale &&
            m.pixelHeight == height * scale) {
            r.current = m;
            return true;
        }
    }
    return false;
}

// ---- DisplayServices ----

uint32_t SimulatedDisplaySystem::mainDisplayID() {
    MutexLock lock(mutex_);
    // No refresh is needed, since the answer depends only on the configuration and on whether the
    // desktop is up. Zero stands for no main display.
    return config_.hasMainDisplay && desktopUp_ ? config_.mainDisplayID : 0;
}

DisplayRect SimulatedDisplaySystem::displayBounds(uint32_t display) {
    MutexLock lock(mutex_);
    refreshUnderLock();
    Record* r = onlineUnderLock(display);
    return r ? boundsUnderLock(*r) : DisplayRect{};
}

bool SimulatedDisplaySystem::isOnline(uint32_t display) {
    MutexLock lock(mutex_);
    refreshUnderLock();
    return onlineUnderLock(display) != nullptr;
}

bool SimulatedDisplaySystem::isActive(uint32_t display) {
    MutexLock lock(mutex_);
    refreshUnderLock();
    return onlineUnderLock(display) != nullptr;
}

bool SimulatedDisplaySystem::isInMirrorSet(uint32_t display) {
    MutexLock lock(mutex_);
    refreshUnderLock();
    Record* r = onlineUnderLock(display);
    return r && inMirrorSetUnderLock(*r);
}

uint32_t SimulatedDisplaySystem::mirrorsDisplay(uint32_t display) {
    MutexLock lock(mutex_);
    refreshUnderLock();
    Record* r = onlineUnderLock(display);
    return r ? r->mirrorOf : 0;
}

DisplayModeRef SimulatedDisplaySystem::copyDisplayMode(uint32_t display) {
    MutexLock lock(mutex_);
    refreshUnderLock();
    Record* r = onlineUnderLock(display);
    return r ? makeModeRef(display, r->current) : nullptr;
}

std::optional<std::vector<DisplayModeRef>> SimulatedDisplaySystem::copyAllDisplayModes(
    uint32_t display, bool includeDuplicateLowResolutionModes) {
    MutexLock lock(mutex_);
    refreshUnderLock();
    Record* r = onlineUnderLock(display);
    // nullopt means that the list cannot be had, which callers can tell apart from an empty list.
    // The fault spares the main display, whose modes stay readable.
    if (!r || (r->isVirtual && config_.faults.modeListUnavailable))
        return std::nullopt;
    std::vector<DisplayModeRef> out;
    for (const ModeEntry& m : r->modes) {
        if (m.duplicateLowResolution && !includeDuplicateLowResolutionModes)
            continue;
        out.push_back(makeModeRef(display, m));
    }
    return out;
}

DisplayStatus SimulatedDisplaySystem::beginConfiguration(
    std::unique_ptr<DisplayConfiguration>* config) {
    if (!config)
        return DisplayStatus::illegalArgument;
    // Dropped before mutex_ is taken, because a cancelled() call from the old transaction would
    // lock that mutex itself. It also leaves the caller with null on every failure below.
    config->reset();
    {
        MutexLock lock(mutex_);
        if (!desktopUp_)
            return DisplayStatus::invalidConnection;
        if (config_.faults.failBegin)
            return DisplayStatus::failure;
        // Success with *config still null, and not counted as begun.
        if (config_.faults.nullConfiguration)
            return DisplayStatus::success;
        ++counters_.transactionsBegun;
    }
    *config = std::make_unique<CollectedConfiguration>(std::make_shared<Target>(shared_from_this()));
    return DisplayStatus::success;
}

DisplayStatus SimulatedDisplaySystem::getOnlineDisplayList(uint32_t maxDisplays,
                                                           std::vector<uint32_t>* displays) {
    if (!displays)
        return DisplayStatus::illegalArgument;
    MutexLock lock(mutex_);
    refreshUnderLock();
    // Cleared before the connection check, so a failed call does not leave old identifiers behind.
    // More displays than maxDisplays is not an error; the list is just cut off, and a limit of 0
    // gives an empty list with success.
    displays->clear();
    if (!desktopUp_)
        return DisplayStatus::invalidConnection;
    for (const auto& [id, r] : displays_) {
        if (r.state != State::online)
            continue;
        if (displays->size() >= maxDisplays)
            break;
        displays->push_back(id);
    }
    return DisplayStatus::success;
}

// ---- transactions ----

DisplayStatus SimulatedDisplaySystem::checkOpUnderLock(const Op& op) {
    // Judges a step against the present state without changing it, so it can run both when a step
    // is added and again on completion. A master of 0 means that mirroring ends and is valid even
    // if the display mirrors nothing. Any other master must be online and a different display.
    Record* r = onlineUnderLock(op.display);
    if (!r)
        return DisplayStatus::illegalArgument;
    switch (op.kind) {
        case Op::Kind::mirror:
            if (op.master == 0)
                return DisplayStatus::success;
            return op.master != op.display && onlineUnderLock(op.master)
                       ? DisplayStatus::success
                       : DisplayStatus::illegalArgument;
        case Op::Kind::mode:
            return std::find(r->modes.begin(), r->modes.end(), op.mode) != r->modes.end()
                       ? DisplayStatus::success
                       : DisplayStatus::illegalArgument;
        case Op::Kind::origin:
            return DisplayStatus::success;
    }
    return DisplayStatus::illegalArgument;
}

DisplayStatus SimulatedDisplaySystem::configure(const Op& op) {
    MutexLock lock(mutex_);
    refreshUnderLock();
    const SimulatedDisplayFaults& f = config_.faults;
    // Looks the display up in any state, so the faults also hit a virtual display that is not
    // online yet. They come before the ordinary checks: with failMode set, even an unlisted mode
    // answers failure rather than illegalArgument. Steps for the main display are not affected.
    Record* r = findUnderLock(op.display);
    if (r && r->isVirtual) {
        switch (op.kind) {
            case Op::Kind::mirror:
                if (f.failMirror)
                    return DisplayStatus::failure;
                break;
            case Op::Kind::mode:
                if (f.failMode)
                    return DisplayStatus::failure;
                break;
            case Op::Kind::origin:
                if (f.failOrigin)
                    return DisplayStatus::failure;
                if (std::find(f.rejectedOrigins.begin(), f.rejectedOrigins.end(),
                              std::make_pair(op.x, op.y)) != f.rejectedOrigins.end()) {
                    return DisplayStatus::illegalArgument;
                }
                break;
        }
    }
    return checkOpUnderLock(op);
}

DisplayStatus SimulatedDisplaySystem::complete(std::vector<Op>& ops, ConfigureOption option) {
    MutexLock lock(mutex_);
    refreshUnderLock();
    const SimulatedDisplayFaults& f = config_.faults;
    if (f.failComplete) {
        ++counters_.transactionsCancelled;
        return DisplayStatus::failure;
    }
    // All or nothing: the world may have changed since the steps were configured.
    for (const Op& op : ops) {
        // Every step is checked before the first one is applied, so a display that has gone
        // offline since fails the whole transaction with nothing changed. All steps are judged
        // against the state before the transaction, not against the effect of earlier steps.
        if (DisplayStatus s = checkOpUnderLock(op); s != DisplayStatus::success) {
            ++counters_.transactionsCancelled;
            return s;
        }
    }
    for (const Op& op : ops) {
        // Cannot be null: the loop above found each display online, and mutex_ has been held
        // since.
        Record& r = *findUnderLock(op.display);
        switch (op.kind) {
            case Op::Kind::mirror:
                // The step is dropped but the transaction still succeeds, and mirrorChanges does
                // not move. Only ending the mirroring is blocked; switching to another master
                // still works.
                if (r.isVirtual && f.stayMirrored && op.master == 0)
                    break;
                r.mirrorOf = op.master;
                ++counters_.mirrorChanges;
                break;
            case Op::Kind::mode:
                if (r.isVirtual && f.modeChangeIgnored)
                    break;
                r.current = op.mode;
                ++counters_.modeChanges;
                break;
            case Op::Kind::origin:
                // With originDriftX at 5, a virtual display asked to go to 1440 ends up at 1445,
                // while the main display lands exactly where asked.
                r.x = op.x + (r.isVirtual ? f.originDriftX : 0);
                r.y = op.y + (r.isVirtual ? f.originDriftY : 0);
                ++counters_.originChanges;
                break;
        }
    }
    ops.clear();
    ++counters_.transactionsCompleted;
    counters_.lastCompleteOption = option;
    return DisplayStatus::success;
}

void SimulatedDisplaySystem::noteCancelled() {
    MutexLock lock(mutex_);
    ++counters_.transactionsCancelled;
}

// ---- VirtualDisplayRuntime ----

bool SimulatedDisplaySystem::isClassAvailable(std::string_view className) {
    MutexLock lock(mutex_);
    if (!desktopUp_ || std::find(virtualDisplayClassNames.begin(), virtualDisplayClassNames.end(),
                                 className) == virtualDisplayClassNames.end()) {
        return false;
    }
    const auto& missing = config_.faults.missingClasses;
    return std::find(missing.begin(), missing.end(), className) == missing.end();
}

std::optional<VirtualDisplayMode> SimulatedDisplaySystem::makeMode(uint32_t width, uint32_t height,
                                                                   double refreshRate) {
    return VirtualDisplayModeRule::makeMode(width, height, refreshRate);
}

std::optional<VirtualDisplaySettings> SimulatedDisplaySystem::makeSettings(
    uint32_t hiDPI, std::vector<VirtualDisplayMode> modes) {
    return VirtualDisplayModeRule::makeSettings(hiDPI, std::move(modes));
}

std::shared_ptr<QVDDisplayAPI> SimulatedDisplaySystem::makeDisplay(
    const VirtualDisplayDescriptor& descriptor) {
    MutexLock lock(mutex_);
    const SimulatedDisplayFaults& f = config_.faults;
    // A single missing class is enough to refuse the display, whichever class it is. Refusals come
    // before the descriptor is stored, so madeDescriptors() and displaysMade cover only displays
    // that were handed out.
    if (!desktopUp_ || !f.missingClasses.empty() || f.initRefused)
        return nullptr;
    descriptors_.push_back(descriptor);
    ++counters_.displaysMade;
    // Such a display has no record in displays_, so it cannot come online. applySettings() and
    // remove() both treat identifier 0 as a special case for it.
    if (f.displayIDZero)
        return std::make_shared<Display>(weak_from_this(), 0);
    Record r;
    r.id = ids_.fresh();
    r.descriptor = descriptor;
    displays_[r.id] = r;
    // The handle refers to the simulation weakly, so unlike an open transaction it does not keep
    // it alive.
    return std::make_shared<Display>(weak_from_this(), r.id);
}

bool SimulatedDisplaySystem::applySettings(uint32_t display, const VirtualDisplaySettings& s) {
    MutexLock lock(mutex_);
    refreshUnderLock();
    // Counted before any check, so refused calls are included.
    ++counters_.applySettingsCalls;
    if (config_.faults.applySettingsRefused)
        return false;
    if (display == 0)
        return true;  // a display without identifier takes settings and shows nothing
    Record* r = findUnderLock(display);
    if (!r)
        return false;
    std::vector<ModeEntry> modes = modesForUnderLock(*r, s);
    // Returns before the record is touched, so a display keeps its earlier settings and modes when
    // new ones are refused.
    if (modes.empty())
        return false;
    r->settings = s;
    r->modes = std::move(modes);
    // Only the first accepted settings start the wait: at uptime 5 with a delay of 0.1 the display
    // is due at 5.1. Settings applied while it is pending replace the modes but not that time.
    // Once it is online they take effect at once and select the first mode, dropping a mode chosen
    // before; origin and mirroring stay.
    if (r->state == State::made) {
        r->state = State::pending;
        r->onlineAt = config_.faults.neverOnline ? std::numeric_limits<double>::infinity()
                                                 : waiter_->uptime() + config_.onlineDelay;
    } else if (r->state == State::online) {
        r->current = r->modes.front();
    }
    return true;
}

void SimulatedDisplaySystem::remove(uint32_t display) {
    MutexLock lock(mutex_);
    if (display == 0)
        return;
    displays_.erase(display);
    // Without this, displays that mirrored the removed one would keep pointing at an identifier
    // with no record and still count as being in a mirror set.
    for (auto& [id, r] : displays_) {
        if (r.mirrorOf == display)
            r.mirrorOf = 0;
    }
}

// ---- run-time changes and inspection ----

SimulatedDisplayFaults SimulatedDisplaySystem::faults() const {
    MutexLock lock(mutex_);
    return config_.faults;
}

// Faults are read when the call they affect is made. neverOnline is read as the wait starts, so
// changing it later does not alter a display that is already pending.
void SimulatedDisplaySystem::setFaults(SimulatedDisplayFaults faults) {
    MutexLock lock(mutex_);
    config_.faults = std::move(faults);
}

bool SimulatedDisplaySystem::setMainBounds(DisplayRect bounds) {
    MutexLock lock(mutex_);
    Record* main = config_.hasMainDisplay ? findUnderLock(config_.mainDisplayID) : nullptr;
    // Written as a negated comparison so that NaN is refused as well. At least 1 is needed because
    // the mode takes whole points: 0.5 would be cut to 0.
    if (!main || !(bounds.width >= 1) || !(bounds.height >= 1))
        return false;
    config_.mainBounds = bounds;
    main->x = bounds.x;
    main->y = bounds.y;
    const uint64_t w = static_cast<uint64_t>(bounds.width);
    const uint64_t h = static_cast<uint64_t>(bounds.height);
    const uint64_t scale = config_.mainHiDPI ? 2 : 1;
    main->current = ModeEntry{w, h, w * scale, h * scale, 60, true, false};
    main->modes = {main->current};
    return true;
}

// Forgets the virtual displays too, so handles still held find no record and their applySettings()
// answers false. Counters, descriptors and faults survive.
void SimulatedDisplaySystem::stopDesktop() {
    MutexLock lock(mutex_);
    displays_.clear();
    desktopUp_ = false;
}

void SimulatedDisplaySystem::startDesktop() {
    MutexLock lock(mutex_);
    // Starting a running desktop must do nothing, as adding the main display again would reset an
    // origin or mirroring set since. After a stop only the main display returns.
    if (desktopUp_)
        return;
    desktopUp_ = true;
    addMainUnderLock();
}

std::vector<SimulatedDisplaySystem::DisplayState> SimulatedDisplaySystem::onlineDisplays() {
    MutexLock lock(mutex_);
    refreshUnderLock();
    std::vector<DisplayState> out;
    for (const auto& [id, r] : displays_) {
        if (r.state == State::online)
            out.push_back({id, r.isVirtual, boundsUnderLock(r), r.current, r.mirrorOf});
    }
    return out;
}

// Used when a wait starts, so displays already pending keep their time.
void SimulatedDisplaySystem::setOnlineDelay(double seconds) {
    MutexLock lock(mutex_);
    config_.onlineDelay = seconds;
}

void SimulatedDisplaySystem::setStartMirrored(bool value) {
    MutexLock lock(mutex_);
    config_.startMirrored = value;
}

// Read when a display comes online, as startMirrored is, so it still applies to one that is
// pending.
void SimulatedDisplaySystem::setInitialOrigin(std::optional<std::pair<int32_t, int32_t>> origin) {
    MutexLock lock(mutex_);
    config_.initialOrigin = origin;
}

// Like the other user changes below, it acts directly on the record: no transaction, no configured
// faults and no change to the counters.
bool SimulatedDisplaySystem::userMirror(uint32_t display, uint32_t masterDisplay) {
    MutexLock lock(mutex_);
    refreshUnderLock();
    Record* r = onlineUnderLock(display);
    if (!r || masterDisplay == display || !onlineUnderLock(masterDisplay))
        return false;
    r->mirrorOf = masterDisplay;
    return true;
}

bool SimulatedDisplaySystem::userUnmirror(uint32_t display) {
    MutexLock lock(mutex_);
    refreshUnderLock();
    Record* r = onlineUnderLock(display);
    if (!r)
        return false;
    r->mirrorOf = 0;
    return true;
}

bool SimulatedDisplaySystem::userSetMode(uint32_t display, uint64_t width, uint64_t height,
                                         bool hiDPI) {
    MutexLock lock(mutex_);
    refreshUnderLock();
    Record* r = onlineUnderLock(display);
    return r && applyUserModeUnderLock(*r, width, height, hiDPI);
}

bool SimulatedDisplaySystem::userMove(uint32_t display, int32_t x, int32_t y) {
    MutexLock lock(mutex_);
    refreshUnderLock();
    Record* r = onlineUnderLock(display);
    if (!r)
        return false;
    r->x = x;
    r->y = y;
    return true;
}

SimulatedDisplaySystem::Counters SimulatedDisplaySystem::counters() const {
    MutexLock lock(mutex_);
    return counters_;
}

// Lists displays in any state, including those made or pending, and does not refresh first. A
// display can therefore appear here while isOnline() answers false.
std::vector<uint32_t> SimulatedDisplaySystem::knownDisplays() const {
    MutexLock lock(mutex_);
    std::vector<uint32_t> out;
    for (const auto& [id, r] : displays_)
        out.push_back(id);
    return out;
}

size_t SimulatedDisplaySystem::virtualDisplayCount() const {
    MutexLock lock(mutex_);
    size_t n = 0;
    for (const auto& [id, r] : displays_)
        n += r.isVirtual ? 1 : 0;
    return n;
}

// Holds one entry for each display handed out, in order of making, and keeps it after the display
// is removed.
std::vector<VirtualDisplayDescriptor> SimulatedDisplaySystem::madeDescriptors() const {
    MutexLock lock(mutex_);
    return descriptors_;
}

std::optional<VirtualDisplaySettings> SimulatedDisplaySystem::appliedSettings(
    uint32_t display) const {
    MutexLock lock(mutex_);
    auto it = displays_.find(display);
    if (it == displays_.end())
        return std::nullopt;
    return it->second.settings;
}

}  // namespace platform
