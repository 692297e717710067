/*
 * Answers display queries, runs configuration transactions and keeps virtual displays on top of an
 * OutputDriver. A lookup takes mutex_, brings the connection and the outputs_ snapshot up to date,
 * and then resolves a display number to an output. An output is held by a virtual display, waits
 * as a spare, is leaving after its removal, or belongs to someone else and is numbered by name in
 * ids_. After a driver call that changes the desktop, changedUnderLock() drops or replaces the
 * snapshot. Held and spare names go to record_, from which a later helper can take them back.
 */
#include "platform/displaykit/OutputDisplaySystem.h"

#include <algorithm>
#include <cmath>

#include "platform/displaykit/CollectedConfiguration.h"
#include "platform/displaykit/ListedDisplayMode.h"
#include "platform/displaykit/MainDisplayChoice.h"
#include "platform/displaykit/VirtualDisplayModeRule.h"

namespace platform {

// The transactions' way back to the system; holds it for as long as a transaction is open.
class OutputDisplaySystem::Target : public ConfigurationTarget {
  public:
    explicit Target(std::shared_ptr<OutputDisplaySystem> system) : system_(std::move(system)) {}
    // Called without mutex_ held, since the system's own methods take it. cancelled() stays the
    // base's empty one: until completeSteps() the steps live only in the transaction, so there is
    // nothing to undo.
    DisplayStatus checkStep(const ConfigurationStep& step) override {
        return system_->checkStep(step);
    }
    DisplayStatus completeSteps(std::vector<ConfigurationStep>& steps,
                                ConfigureOption option) override {
        return system_->completeSteps(steps, option);
    }

  private:
    std::shared_ptr<OutputDisplaySystem> system_;
};

// ---- creation ----

std::shared_ptr<OutputDisplaySystem> OutputDisplaySystem::create(
    std::shared_ptr<Waiter> waiter, std::unique_ptr<OutputDriver> driver,
    OutputDisplayOptions options, std::string* error) {
    // Owned by a shared_ptr from the start, because beginConfiguration() and makeDisplay() call
    // shared_from_this() and weak_from_this().
    auto system = std::shared_ptr<OutputDisplaySystem>(
        new OutputDisplaySystem(std::move(waiter), std::move(driver), std::move(options)));
    if (!system->connect()) {
        if (error)
            *error = "the desktop does not answer";
        return nullptr;
    }
    return system;
}

// record_ is built from the member options_, as the parameter has been moved from by then;
// options_ must therefore be declared before record_.
OutputDisplaySystem::OutputDisplaySystem(std::shared_ptr<Waiter> waiter,
                                         std::unique_ptr<OutputDriver> driver,
                                         OutputDisplayOptions options)
    : waiter_(std::move(waiter)),
      options_(std::move(options)),
      driver_(std::move(driver)),
      record_(options_.recordPath, options_.helperPid) {}

OutputDisplaySystem::~OutputDisplaySystem() = default;

bool OutputDisplaySystem::connect() {
    MutexLock lock(mutex_);
    return connectedUnderLock();
}

// ---- connection ----

bool OutputDisplaySystem::connectedUnderLock() {
    // While disconnected, this answers false without a driver call until the hold-off is over.
    // When connected, the driver is asked each time, which is how a replaced desktop is noticed.
    if (!connected_ && holdOffUntil_ && waiter_->uptime() < *holdOffUntil_)
        return false;
    const std::optional<DesktopInstance> instance =
        callUnderLock([](OutputDriver& d) { return d.connect(); });
    if (!instance) {
        lostUnderLock();
        return false;
    }
    const bool wasConnected = connected_;
    // Set before adopting or parking, because refreshUnderLock() refuses to read while this is
    // false.
    connected_ = true;
    if (!instance_ || !(*instance == *instance_))
        adoptInstanceUnderLock(*instance);
    else if (!wasConnected)
        parkSparesUnderLock();  // what could not be parked while it was away
    // Read again instead of answering true: adopting or parking calls the driver and may itself
    // have lost the desktop.
    return connected_;
}

void OutputDisplaySystem::lostUnderLock() {
    // Not again before as long as the failed call took: a desktop that has stopped answering
    // holds each request for one timeout at most, and the one behind it for none.
    const double interval =
        std::chrono::duration<double>(options_.reconnectInterval).count();
    // If the interval is 2 seconds and the failed call took 5, the next attempt comes 5 seconds
    // from now at the earliest.
    holdOffUntil_ = waiter_->uptime() + std::max(interval, lastCallTook_);
    connected_ = false;
    // Only the snapshot goes. instance_, virtuals_, spares_ and the numbers stay, so the displays
    // are offline for now and come back if the same desktop answers again.
    outputs_.clear();
    outputsReadAt_.reset();
    outputsGeneration_.reset();
}

void OutputDisplaySystem::noteUnderLock(DriverStatus status) {
    outputsReadAt_.reset();  // whatever it did, read again before trusting the snapshot
    if (status == DriverStatus::gone)
        lostUnderLock();
}

void OutputDisplaySystem::adoptInstanceUnderLock(const DesktopInstance& instance) {
    // Set first, because takeBackUnderLock() and writeRecordUnderLock() do nothing without an
    // instance.
    instance_ = instance;
    virtuals_.clear();  // their outputs went with the old desktop
    spares_.clear();
    leaving_.clear();
    ids_.forgetNames();

    // Outputs a helper before us made on this very instance come back as spares; not those
    // of a helper still running beside us.
    takeBackUnderLock(record_.takeBack(instance));
    parkSparesUnderLock();
    // Written last, so that the record names the spares just taken back.
    writeRecordUnderLock();
}

void OutputDisplaySystem::takeBackUnderLock(const std::vector<std::string>& names) {
    // Forced, because the recorded names must be compared with what the desktop has now, not with
    // an older snapshot.
    if (names.empty() || !instance_ || !refreshUnderLock(true))
        return;
    const DesktopOutput* main = mainUnderLock();
    const std::string mainName = main ? main->name : std::string();
    const std::vector<std::string> others = record_.keptByOthers(*instance_);
    for (const std::string& name : names) {
        // A recorded name alone is not enough to take an output over. It must be listed, be one
        // the driver could have made, and be neither the main output, another helper's, nor
        // already ours.
        if (name == mainName || name == options_.mainOutput || !driver_->couldHaveMade(name) ||
            std::find(others.begin(), others.end(), name) != others.end() ||
            !findNamedUnderLock(name) || ownsUnderLock(name)) {
            continue;
        }
        // Not parked yet; both callers run parkSparesUnderLock() next.
        spares_.push_back({name, false});
        // The listing just read numbered it as someone else's output. From now on it is reachable
        // only through the number of a virtual display that reuses it.
        ids_.forget(name);
    }
}

bool OutputDisplaySystem::refreshUnderLock(bool force) {
    if (!connected_)
        return false;
    // Time and generation are taken before the listing. A change that arrives while the outputs
    // are being listed then leaves an older generation on the snapshot, and the next call reads
    // again.
    const double now = waiter_->uptime();
    const std::optional<uint64_t> generation =
        callUnderLock([](OutputDriver& d) { return d.generation(); });
    // With a generation from the driver, any difference means a new listing, however young the
    // snapshot is. Without one, its age decides, up to snapshotMaxAge.
    if (!force && outputsReadAt_) {
        if (generation ? generation == outputsGeneration_
                       : now - *outputsReadAt_ <= options_.snapshotMaxAge) {
            return true;
        }
    }
    auto list = callUnderLock([](OutputDriver& d) { return d.listOutputs(); });
    if (!list) {
        lostUnderLock();
        return false;
    }
    takeListingUnderLock(std::move(*list), now, generation);
    return true;
}

void OutputDisplaySystem::takeListingUnderLock(std::vector<DesktopOutput> list, double readAt,
                                               std::optional<uint64_t> generation) {
    outputs_ = std::move(list);
    outputsReadAt_ = readAt;
    outputsGeneration_ = generation;
    // A removed output counts as leaving only while the desktop still lists it.
    for (auto it = leaving_.begin(); it != leaving_.end();) {
        it = findNamedUnderLock(*it) ? std::next(it) : leaving_.erase(it);
    }
    std::set<std::string> listed;
    for (const DesktopOutput& o : outputs_) {
        listed.insert(o.name);
        if (!ownsUnderLock(o.name))
            ids_.idFor(o.name);
    }
    // Names no longer listed lose their number, so an output that is missing from one listing and
    // returns in a later one appears as a new display.
    ids_.retainNames([&](const std::string& name) { return listed.count(name) != 0; });
}

void OutputDisplaySystem::changedUnderLock(DriverStatus status, double startedAt,
                                           std::optional<uint64_t> generationBefore) {
    // Drops the snapshot, and the connection if the desktop is gone. Without a listing from the
    // driver below, the next refreshUnderLock() reads anew. Pointers obtained earlier from
    // findUnderLock() or mainUnderLock() must not be used after this.
    noteUnderLock(status);
    if (!connected_)
        return;
    // Valid as of the generation before the call: a change by someone else that the driver
    // heard of meanwhile has the snapshot read again.
    if (auto listing = callUnderLock([](OutputDriver& d) { return d.takeListingOfChange(); }))
        takeListingUnderLock(std::move(*listing), startedAt, generationBefore);
}

bool OutputDisplaySystem::readyUnderLock(bool force) {
    // The simple queries ignore this answer: losing the desktop empties outputs_, so their lookups
    // find nothing and they report no display.
    return connectedUnderLock() && refreshUnderLock(force);
}

// ---- identities ----

bool OutputDisplaySystem::ownsUnderLock(const std::string& name) const {
    for (const auto& [id, v] : virtuals_) {
        if (v.output == name)
            return true;
    }
    // A leaving output is still ours. Otherwise, between its removal and the listing without it,
    // it would be numbered and shown as someone else's display.
    return leaving_.count(name) ||
           std::any_of(spares_.begin(), spares_.end(),
                       [&](const Spare& s) { return s.output == name; });
}

const DesktopOutput* OutputDisplaySystem::findNamedUnderLock(const std::string& name) const {
    // The result points into outputs_ and lasts only until the next listing is taken or the
    // desktop is lost.
    for (const DesktopOutput& o : outputs_) {
        if (o.name == name)
            return &o;
    }
    return nullptr;
}

const DesktopOutput* OutputDisplaySystem::findUnderLock(uint32_t display) const {
    if (display == 0)
        return nullptr;
    if (auto v = virtuals_.find(display); v != virtuals_.end()) {
        // Not shown before its settings made its output.
        return v->second.output.empty() ? nullptr : findNamedUnderLock(v->second.output);
    }
    // Not a virtual display, so the number can only belong to a named output. A name that has
    // become ours meanwhile no longer answers to its old number.
    const std::optional<std::string> name = ids_.nameOf(display);
    if (!name || ownsUnderLock(*name))
        return nullptr;
    return findNamedUnderLock(*name);
}

const DesktopOutput* OutputDisplaySystem::mainUnderLock() const {
    // Everything of ours is left out, so a virtual display is not taken as main even when the
    // desktop lists it first or mainOutput names it. With nothing else active there is no main
    // display.
    std::set<std::string> ours(leaving_);
    for (const auto& [id, v] : virtuals_)
        ours.insert(v.output);
    for (const Spare& s : spares_)
        ours.insert(s.output);
    return MainDisplayChoice::choose(outputs_, options_.mainOutput, ours);
}

// ---- DisplayServices ----

uint32_t OutputDisplaySystem::mainDisplayID() {
    MutexLock lock(mutex_);
    readyUnderLock();
    const DesktopOutput* main = mainUnderLock();
    return main ? ids_.idFor(main->name) : 0;
}

DisplayRect OutputDisplaySystem::displayBounds(uint32_t display) {
    MutexLock lock(mutex_);
    readyUnderLock();
    const DesktopOutput* o = findUnderLock(display);
    if (!o)
        return {};
    return MainDisplayChoice(mainUnderLock()).relativeBounds(*o);
}

bool OutputDisplaySystem::isOnline(uint32_t display) {
    MutexLock lock(mutex_);
    readyUnderLock();
    return findUnderLock(display) != nullptr;
}

bool OutputDisplaySystem::isActive(uint32_t display) {
    MutexLock lock(mutex_);
    readyUnderLock();
    const DesktopOutput* o = findUnderLock(display);
    return o && o->active;
}

// Constant, in step with checkStep(), which refuses to make a mirror; neither the lock nor the
// desktop is needed.
bool OutputDisplaySystem::isInMirrorSet(uint32_t) {
    return false;
}

uint32_t OutputDisplaySystem::mirrorsDisplay(uint32_t) {
    return 0;
}

DisplayModeRef OutputDisplaySystem::copyDisplayMode(uint32_t display) {
    MutexLock lock(mutex_);
    readyUnderLock();
    const DesktopOutput* o = findUnderLock(display);
    // The size is checked before the casts below, where a negative width would turn into a huge
    // unsigned one.
    if (!o || !o->active || !o->currentMode || o->width <= 0 || o->height <= 0)
        return nullptr;
    ListedMode e;
    // Width and height are the output's present layout size, while the pixel sizes come from its
    // mode; the two differ on a scaled output.
    e.width = static_cast<uint64_t>(o->width);
    e.height = static_cast<uint64_t>(o->height);
    e.pixelWidth = static_cast<uint64_t>(o->currentMode->pixelWidth);
    e.pixelHeight = static_cast<uint64_t>(o->currentMode->pixelHeight);
    e.refreshRate = o->currentMode->refreshRate;
    return std::make_shared<const ListedDisplayMode>(display, e);
}

std::vector<ListedMode> OutputDisplaySystem::modesUnderLock(uint32_t display) const {
    // A virtual display offers the list made from its settings, not what the desktop reports for
    // its output. The list is empty until applySettings() has succeeded.
    if (auto v = virtuals_.find(display); v != virtuals_.end())
        return v->second.modes;
    const DesktopOutput* o = findUnderLock(display);
    if (!o)
        return {};
    // An output we did not make: its own modes at its scale, or at least the current one.
    std::vector<OutputMode> modes = o->modes;
    if (modes.empty() && o->currentMode)
        modes.push_back(*o->currentMode);
    // A scale that is zero or negative counts as 1, which also keeps the division below valid.
    const double scale = o->scale > 0 ? o->scale : 1;
    std::vector<ListedMode> out;
    for (const OutputMode& m : modes) {
        ListedMode e;
        // At scale 1.5, 3840x2160 pixels become 2560x1440, and 1366x768 become 910x512, since
        // 910.67 is rounded down.
        e.width = static_cast<uint64_t>(std::floor(static_cast<double>(m.pixelWidth) / scale));
        e.height = static_cast<uint64_t>(std::floor(static_cast<double>(m.pixelHeight) / scale));
        e.pixelWidth = static_cast<uint64_t>(m.pixelWidth);
        e.pixelHeight = static_cast<uint64_t>(m.pixelHeight);
        e.refreshRate = m.refreshRate;
        out.push_back(e);
    }
    return out;
}

std::optional<std::vector<DisplayModeRef>> OutputDisplaySystem::copyAllDisplayModes(
    uint32_t display, bool includeDuplicateLowResolutionModes) {
    MutexLock lock(mutex_);
    readyUnderLock();
    // An unknown or offline display answers nullopt, which callers can tell from a known display
    // with an empty list.
    if (!findUnderLock(display))
        return std::nullopt;
    std::vector<DisplayModeRef> out;
    for (const ListedMode& m : modesUnderLock(display)) {
        if (m.duplicateLowResolution && !includeDuplicateLowResolutionModes)
            continue;
        out.push_back(std::make_shared<const ListedDisplayMode>(display, m));
    }
    return out;
}

DisplayStatus OutputDisplaySystem::beginConfiguration(
    std::unique_ptr<DisplayConfiguration>* config) {
    if (!config)
        return DisplayStatus::illegalArgument;
    // Dropping a transaction still held here cancels it, and a failure below leaves the caller
    // with null.
    config->reset();
    {
        MutexLock lock(mutex_);
        if (!connectedUnderLock())
            return DisplayStatus::invalidConnection;
    }
    *config = std::make_unique<CollectedConfiguration>(std::make_shared<Target>(shared_from_this()));
    return DisplayStatus::success;
}

DisplayStatus OutputDisplaySystem::getOnlineDisplayList(uint32_t maxDisplays,
                                                        std::vector<uint32_t>* displays) {
    if (!displays)
        return DisplayStatus::illegalArgument;
    MutexLock lock(mutex_);
    displays->clear();
    if (!readyUnderLock())
        return DisplayStatus::invalidConnection;
    std::vector<uint32_t> all;
    // The main display goes first and the others follow in the desktop's order. The limit cuts off
    // the end, so with maxDisplays at 1 the main display is the one kept.
    if (const DesktopOutput* main = mainUnderLock())
        all.push_back(ids_.idFor(main->name));
    for (const DesktopOutput& o : outputs_) {
        // An output in use by a virtual display appears under that display's number. A spare or
        // leaving output keeps 0 here and is left out.
        uint32_t id = 0;
        for (const auto& [vid, v] : virtuals_) {
            if (v.output == o.name)
                id = vid;
        }
        if (id == 0 && !ownsUnderLock(o.name))
            id = ids_.idFor(o.name);
        if (id != 0 && std::find(all.begin(), all.end(), id) == all.end())
            all.push_back(id);
    }
    for (uint32_t id : all) {
        if (displays->size() >= maxDisplays)
            break;
        displays->push_back(id);
    }
    return DisplayStatus::success;
}

// ---- transactions ----

DisplayStatus OutputDisplaySystem::checkStep(const ConfigurationStep& step) {
    // Nothing mirrors here: ending a mirror is done already, making one cannot be done.
    if (step.kind == ConfigurationStep::Kind::mirror && step.master != 0)
        return DisplayStatus::notImplemented;
    MutexLock lock(mutex_);
    readyUnderLock();
    if (!findUnderLock(step.display))
        return DisplayStatus::illegalArgument;
    if (step.kind == ConfigurationStep::Kind::mode) {
        // The mode may come from an older copy, so it has to match one that the display offers
        // now.
        const auto modes = modesUnderLock(step.display);
        if (std::find(modes.begin(), modes.end(), step.mode) == modes.end())
            return DisplayStatus::illegalArgument;
    }
    return DisplayStatus::success;
}

DisplayStatus OutputDisplaySystem::completeSteps(std::vector<ConfigurationStep>& steps,
                                                 ConfigureOption option) {
    // Changes last until the desktop ends or reloads its own configuration.
    if (option == ConfigureOption::forAppOnly)
        return DisplayStatus::notImplemented;
    MutexLock lock(mutex_);
    if (steps.empty())
        return DisplayStatus::success;
    // The changes are worked out from this snapshot, so a new listing is forced unless the driver
    // says that it reads the desktop itself to apply them.
    if (!readyUnderLock(!driver_->readsDesktopToApply()))
        return DisplayStatus::invalidConnection;
    const DesktopOutput* main = mainUnderLock();
    // Fixed for the whole batch. If one step moves the main display and another places a second
    // one, both are measured from the main display's old corner.
    const MainDisplayChoice frame(main);

    // One change per output, its steps in the order configured.
    std::vector<OutputChange> changes;
    bool mainMoved = false;
    for (const ConfigurationStep& step : steps) {
        if (step.kind == ConfigurationStep::Kind::mirror)
            continue;
        const DesktopOutput* o = findUnderLock(step.display);
        if (!o)
            return DisplayStatus::illegalArgument;  // gone since it was configured
        // A later step for the same output overwrites only the fields it sets. A mode step and an
        // origin step thus end up in one change, and of two origin steps the last counts.
        auto it = std::find_if(changes.begin(), changes.end(),
                               [&](const OutputChange& c) { return c.output == o->name; });
        if (it == changes.end()) {
            changes.push_back(OutputChange{o->name, {}, {}, {}, {}});
            it = std::prev(changes.end());
        }
        if (step.kind == ConfigurationStep::Kind::mode) {
            // Checked again, because the display's settings may have changed since the step was
            // added. This return comes before any driver call, so none of the batch is applied.
            const auto modes = modesUnderLock(step.display);
            if (std::find(modes.begin(), modes.end(), step.mode) == modes.end())
                return DisplayStatus::illegalArgument;
            // A mode of 2560 points and 5120 pixels gives scale 2. For someone else's output at
            // scale 1.5, 3840 / 2560 is cut to 1, and the condition below then leaves the scale
            // out of the change.
            const uint64_t scale = step.mode.width ? step.mode.pixelWidth / step.mode.width : 1;
            it->mode = OutputMode{static_cast<int64_t>(step.mode.pixelWidth),
                                  static_cast<int64_t>(step.mode.pixelHeight),
                                  step.mode.refreshRate};
            // A fractional scale of an output we did not make stays as it is.
            if (virtuals_.count(step.display) || scale != 1 || o->scale == 1)
                it->scale = static_cast<int64_t>(std::max<uint64_t>(scale, 1));
        } else {
            // With the main display at desktop (1920, 0), a step to (-1920, 0) becomes desktop
            // position (0, 0).
            it->x = frame.desktopX(step.x);
            it->y = frame.desktopY(step.y);
            // Both pointers go into outputs_, so equal pointers mean the same output. This holds
            // only as long as nothing in the loop refreshes the snapshot.
            mainMoved = mainMoved || o == main;
        }
    }
    // Left without a position, a desktop may move the main output to fit the others.
    if (!mainMoved && main) {
        auto it = std::find_if(changes.begin(), changes.end(),
                               [&](const OutputChange& c) { return c.output == main->name; });
        // The main output may already have a change from a mode step; then only its present
        // position is added to it.
        if (it == changes.end())
            changes.push_back(OutputChange{main->name, {}, {}, main->x, main->y});
        else
            it->x = main->x, it->y = main->y;
    }
    // Asked after the main output's position is filled in and before the driver is called, so a
    // refusal leaves the desktop as it was.
    if (overlapsOthersUnderLock(changes))
        return DisplayStatus::failure;
    const double started = waiter_->uptime();
    const std::optional<uint64_t> generation =
        callUnderLock([](OutputDriver& d) { return d.generation(); });
    const DriverStatus status =
        callUnderLock([&](OutputDriver& d) { return d.applyOutputs(changes); });
    changedUnderLock(status, started, generation);
    // Tells a refused change from a lost desktop: if the outputs can still be read the answer is
    // failure, otherwise invalidConnection.
    const bool answered = refreshUnderLock();
    if (status == DriverStatus::ok)
        return DisplayStatus::success;
    if (status == DriverStatus::unsupported)
        return DisplayStatus::notImplemented;
    return answered ? DisplayStatus::failure : DisplayStatus::invalidConnection;
}

bool OutputDisplaySystem::overlapsOthersUnderLock(const std::vector<OutputChange>& changes) {
    if (!instance_)
        return false;
    // Filled on first need, so a batch without virtual outputs does not ask the record at all.
    std::optional<std::vector<std::string>> others;
    for (const OutputChange& c : changes) {
        const bool virtualOutput = std::any_of(virtuals_.begin(), virtuals_.end(),
                                               [&](const auto& v) { return v.second.output == c.output; });
        const DesktopOutput* o = findNamedUnderLock(c.output);
        // Only outputs of our virtual displays are tested; changes to other people's outputs pass.
        if (!virtualOutput || !o)
            continue;
        // Where the output will be, in layout points.
        const double scale = c.scale ? static_cast<double>(*c.scale) : (o->scale > 0 ? o->scale : 1);
        int64_t w = o->width;
        int64_t h = o->height;
        // A new mode of 3840 pixels at scale 2 will take up 1920 points. Without a new mode the
        // present size is used.
        if (c.mode) {
            w = static_cast<int64_t>(std::floor(static_cast<double>(c.mode->pixelWidth) / scale));
            h = static_cast<int64_t>(std::floor(static_cast<double>(c.mode->pixelHeight) / scale));
        }
        const int64_t x = c.x.value_or(o->x);
        const int64_t y = c.y.value_or(o->y);
        if (!others)
            others = record_.keptByOthers(*instance_);
        for (const std::string& name : *others) {
            const DesktopOutput* other = findNamedUnderLock(name);
            if (!other || !other->active || name == c.output)
                continue;
            // The comparisons are strict, so outputs may touch. One placed at x = 1920 beside
            // another that spans 0 to 1920 does not overlap it, because 1920 < 1920 is false.
            if (x < other->x + other->width && other->x < x + w && y < other->y + other->height &&
                other->y < y + h) {
                return true;
            }
        }
    }
    return false;
}

// ---- VirtualDisplayRuntime ----

bool OutputDisplaySystem::isClassAvailable(std::string_view className) {
    // An unknown name is refused without asking the desktop; a known one counts as available only
    // while the desktop answers.
    if (std::find(virtualDisplayClassNames.begin(), virtualDisplayClassNames.end(), className) ==
        virtualDisplayClassNames.end()) {
        return false;
    }
    MutexLock lock(mutex_);
    return connectedUnderLock();
}

std::optional<VirtualDisplayMode> OutputDisplaySystem::makeMode(uint32_t width, uint32_t height,
                                                                double refreshRate) {
    return VirtualDisplayModeRule::makeMode(width, height, refreshRate);
}

std::optional<VirtualDisplaySettings> OutputDisplaySystem::makeSettings(
    uint32_t hiDPI, std::vector<VirtualDisplayMode> modes) {
    return VirtualDisplayModeRule::makeSettings(hiDPI, std::move(modes));
}

std::shared_ptr<QVDDisplayAPI> OutputDisplaySystem::makeDisplay(
    const VirtualDisplayDescriptor& descriptor) {
    MutexLock lock(mutex_);
    if (!connectedUnderLock())
        return nullptr;
    // Only the size limits and a number are kept here. The output is found or made by the first
    // successful applySettings(), and until then the display is not online.
    Virtual v;
    v.maxPixelsWide = descriptor.maxPixelsWide;
    v.maxPixelsHigh = descriptor.maxPixelsHigh;
    const uint32_t id = ids_.fresh();
    virtuals_[id] = v;
    return std::make_shared<Display>(weak_from_this(), id);
}

std::optional<std::string> OutputDisplaySystem::takeSpareUnderLock() {
    // A spare still there first; one that has gone meanwhile is forgotten.
    while (!spares_.empty()) {
        // Copied before the erase destroys the element. Once returned, the name is in no list, so
        // the caller has to give it to a display.
        const Spare spare = spares_.front();
        spares_.erase(spares_.begin());
        if (findNamedUnderLock(spare.output))
            return spare.output;
    }
    return std::nullopt;
}

namespace {

// The mode and scale the display will be given first: at the settings' first rate, the
// largest HiDPI mode for HiDPI settings, else the first 1x mode.
OutputChange initialChange(const VirtualDisplaySettings& settings,
                           const std::vector<ListedMode>& modes) {
    OutputChange change;
    const double rate = settings.modes.empty() ? 0 : settings.modes.front().refreshRate;
    const bool wantHiDPI = settings.hiDPI != 0;
    for (const ListedMode& m : modes) {
        const bool hi = m.pixelWidth != m.width;
        if (m.refreshRate != rate || !m.usable || hi != wantHiDPI)
            continue;
        // For 1x settings the first match stands. For HiDPI each match replaces the one before, so
        // of 1280 and then 1920 points the 1920 stays; the result is the largest only if the list
        // runs from small to large.
        if (change.mode && !wantHiDPI)
            break;
        change.mode = OutputMode{static_cast<int64_t>(m.pixelWidth),
                                 static_cast<int64_t>(m.pixelHeight), m.refreshRate};
        change.scale = hi ? 2 : 1;
    }
    // Without a match, mode and scale are left unset.
    return change;
}

}  // namespace

bool OutputDisplaySystem::applySettings(uint32_t display, const VirtualDisplaySettings& s) {
    MutexLock lock(mutex_);
    auto it = virtuals_.find(display);
    if (it == virtuals_.end() || !connectedUnderLock())
        return false;
    ModeListOptions options;
    options.maxPixelsWide = it->second.maxPixelsWide;
    options.maxPixelsHigh = it->second.maxPixelsHigh;
    std::vector<ListedMode> modes = virtualDisplayModeList(s, options);
    // Refused before anything is changed, so a display that already has modes keeps them.
    if (modes.empty())
        return false;
    // Only the first settings need an output. Later ones replace the list of modes and leave the
    // desktop alone; a transaction then switches to one of them.
    if (it->second.output.empty()) {
        // A listing of the last moment tells whether a spare is still there.
        if (!refreshUnderLock())
            return false;
        if (spares_.empty() && instance_) {
            // Outputs of a helper that ended beside us, before making one more.
            takeBackUnderLock(record_.takeBack(*instance_));
            parkSparesUnderLock();
        }
        // A reused spare is not given the initial mode; that is worked out only for an output made
        // below.
        std::optional<std::string> output = takeSpareUnderLock();
        std::optional<std::pair<double, std::optional<uint64_t>>> created;
        if (!output) {
            const OutputChange initial = initialChange(s, modes);
            const double started = waiter_->uptime();
            const std::optional<uint64_t> generation =
                callUnderLock([](OutputDriver& d) { return d.generation(); });
            const CreatedOutput made =
                callUnderLock([&](OutputDriver& d) { return d.createOutput(initial); });
            if (made.status != DriverStatus::ok || made.name.empty()) {
                // A failed attempt may still have changed the desktop, so the snapshot is settled
                // here too. The display stays without an output, and its next settings try again.
                changedUnderLock(made.status, started, generation);
                return false;
            }
            output = made.name;
            created.emplace(started, generation);
        }
        // The name may have been seen before, as someone else's output or as one of ours on its
        // way out. Both traces must go, or the output would keep a second number or still count as
        // leaving.
        ids_.forget(*output);
        leaving_.erase(*output);
        it->second.output = *output;
        it->second.modes = std::move(modes);
        // Once the output is ours, so that the listing numbers it as no other display.
        if (created)
            changedUnderLock(DriverStatus::ok, created->first, created->second);
        // Written once the display holds the name, so that a later helper can find this output if
        // we end without removing it.
        writeRecordUnderLock();
        return true;
    }
    it->second.modes = std::move(modes);
    return true;
}

// ---- removal and spares ----

void OutputDisplaySystem::parkSparesUnderLock() {
    for (Spare& s : spares_) {
        // Parking one spare drops the snapshot, so it is refreshed for each. If the desktop is
        // lost midway, the remaining spares stay unparked until a later call.
        if (s.parked || !refreshUnderLock())
            continue;
        const DesktopOutput* mainNow = mainUnderLock();
        // A copy, so that the driver is not given a pointer into outputs_, which is emptied when
        // the desktop is lost.
        const std::optional<DesktopOutput> main =
            mainNow ? std::optional<DesktopOutput>(*mainNow) : std::nullopt;
        const double started = waiter_->uptime();
        const std::optional<uint64_t> generation =
            callUnderLock([](OutputDriver& d) { return d.generation(); });
        const DriverStatus status = callUnderLock(
            [&](OutputDriver& d) { return d.parkOutput(s.output, main ? &*main : nullptr); });
        // A spare the driver could not park stays in the list and can still be reused.
        s.parked = status == DriverStatus::ok;
        changedUnderLock(status, started, generation);
    }
}

void OutputDisplaySystem::remove(uint32_t display) {
    MutexLock lock(mutex_);
    connectedUnderLock();  // a new desktop has none of ours
    // Looked up only after the connection check, which empties virtuals_ when it adopts a new
    // desktop.
    auto it = virtuals_.find(display);
    if (it == virtuals_.end())
        return;  // lost with its desktop, or never made
    // The name is copied and the display erased before the driver is asked, so its number is gone
    // whatever the driver answers.
    const std::string output = it->second.output;
    virtuals_.erase(it);
    if (output.empty())
        return;
    const double started = waiter_->uptime();
    const std::optional<uint64_t> generation =
        connected_ ? callUnderLock([](OutputDriver& d) { return d.generation(); }) : std::nullopt;
    // Without a connection the driver is not called, and the output goes on to the spares below.
    const DriverStatus status =
        connected_ ? callUnderLock([&](OutputDriver& d) { return d.removeOutput(output); })
                   : DriverStatus::gone;
    if (connected_)
        changedUnderLock(status, started, generation);
    // Without a listing nobody can tell what became of the output, so it is kept as a spare even
    // if the driver reported success. The record already has its name, and takeSpareUnderLock()
    // forgets it if it turns out to be gone.
    if (!refreshUnderLock()) {
        spares_.push_back({output, false});  // parked once the same desktop answers again
        return;
    }
    if (status == DriverStatus::ok) {
        // The driver accepted the removal but the desktop still lists the output; it is held as
        // leaving until a listing comes without it.
        if (findNamedUnderLock(output))
            leaving_.insert(output);
        writeRecordUnderLock();
        return;
    }
    // The output could not be removed, so it is kept and parked for the next display that needs
    // one.
    spares_.push_back({output, false});
    parkSparesUnderLock();
    writeRecordUnderLock();
}

void OutputDisplaySystem::writeRecordUnderLock() {
    if (!instance_)
        return;
    // Holds the outputs in use and the spares. Leaving ones are not recorded, as their removal has
    // already been accepted.
    std::vector<std::string> names;
    for (const auto& [id, v] : virtuals_) {
        if (!v.output.empty())
            names.push_back(v.output);
    }
    for (const Spare& s : spares_)
        names.push_back(s.output);
    record_.write(*instance_, names);
}

std::optional<DisplayCapture> OutputDisplaySystem::capture(uint32_t display) {
    MutexLock lock(mutex_);
    // Goes by the stored name without refreshing. Only a virtual display that has its output can
    // be captured; any other number gives nullopt.
    auto it = virtuals_.find(display);
    if (it == virtuals_.end() || it->second.output.empty())
        return std::nullopt;
    return driver_->captureOf(it->second.output);
}

// ---- inspection ----

std::optional<std::string> OutputDisplaySystem::outputName(uint32_t display) {
    MutexLock lock(mutex_);
    // Answers from stored names without asking the desktop, so a name here does not prove that the
    // output is still listed.
    if (auto v = virtuals_.find(display); v != virtuals_.end()) {
        if (v->second.output.empty())
            return std::nullopt;
        return v->second.output;
    }
    return ids_.nameOf(display);
}

size_t OutputDisplaySystem::numberedOutputCount() const {
    MutexLock lock(mutex_);
    // Counts only outputs numbered by name; virtual displays take their numbers from fresh() and
    // are not included.
    return ids_.nameCount();
}

std::vector<std::string> OutputDisplaySystem::spareOutputs() const {
    MutexLock lock(mutex_);
    std::vector<std::string> out;
    // In the order in which takeSpareUnderLock() will try them.
    for (const Spare& s : spares_)
        out.push_back(s.output);
    return out;
}

}  // namespace platform
