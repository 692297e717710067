/*
 * Owns at most one virtual display and decides, from host requests, menu actions and process
 * exits, when it is created, resized or removed. Its mutable state is confined to a serial queue:
 * public calls either wait for a task there or post one, and the methods ending in Locked check
 * that they run on it. A display is held either by a lease, which a client must renew, or by
 * manual mode, which has no lease and does not expire. Separately, the engine watches one host
 * process, whose exit can end the lease and lead to a quit decision. Callbacks are posted to the
 * main queue, so they run outside the engine's own tasks.
 */
#include "engine/VirtualDisplayEngine.h"

#include <cerrno>
#include <cstdlib>

#include "engine/DisplayHelperAutoQuitPolicy.h"
#include "platform/Check.h"
#include "geometry/DisplayGeometryCalculator.h"

using DisplayHelperIPC::Action;
using DisplayHelperIPC::Request;
using DisplayHelperIPC::Response;

namespace {

constexpr std::string_view kMissingLeaseId = "missing_lease_id";
constexpr std::string_view kLeaseNotFound = "lease_not_found";
constexpr std::string_view kInvalidLeaseDisplay = "invalid_lease_display";
constexpr std::string_view kCreateFailed = "create_failed";
// This text and kInvalidLeaseDisplay must stay equal to the codes set by QVDVirtualDisplayHandle,
// because handleReconfigureFailure compares the strings to decide whether the display survives.
constexpr std::string_view kResizeKeptPrevious = "resize_kept_previous";

std::string versionText(const std::optional<std::string>& shortVersion) {
    return shortVersion ? *shortVersion : std::string("unknown");
}

DisplayArrangement storedArrangement(platform::PreferenceStore* store) {
    if (store == nullptr)
        return DisplayArrangement::right;
    auto text = store->stringForKey(VirtualDisplayEngine::arrangementDefaultsKey);
    if (!text)
        return DisplayArrangement::right;
    // Stored text that names no arrangement falls back to right, the same as no store or no entry.
    return DisplayGeometryCalculator::arrangementFromRawValue(*text).value_or(
        DisplayArrangement::right);
}

bool storedQuitWithQuelna(platform::PreferenceStore* store) {
    if (store == nullptr)
        return true;
    auto value = store->objectForKey(VirtualDisplayEngine::quitWithQuelnaDefaultsKey);
    if (!value)
        return true;
    // A stored value that cannot be read as a bool counts as true, like a missing one.
    return value->asBool().value_or(true);
}

}  // namespace

// The engine must be owned by a shared_ptr: queued tasks and the exit handler reach it through
// weak_from_this, which would give them an empty pointer otherwise.
std::shared_ptr<VirtualDisplayEngine> VirtualDisplayEngine::create(Environment environment) {
    return std::make_shared<VirtualDisplayEngine>(Passkey{}, std::move(environment));
}

// Without a clock the backend's waiter supplies the uptime, and without a main queue the
// process-wide one is used. The preferences are read through the member because the environment's
// pointer has been moved from by then.
VirtualDisplayEngine::VirtualDisplayEngine(Passkey, Environment environment)
    : helperVersion(versionText(environment.bundleShortVersion)),
      backend_(environment.backend),
      clock_(environment.clock ? environment.clock : environment.backend.waiter),
      processMonitor_(std::move(environment.processMonitor)),
      preferences_(std::move(environment.preferences)),
      mainQueue_(environment.mainQueue ? std::move(environment.mainQueue)
                                       : platform::DispatchQueue::main()),
      vdQueue_(platform::DispatchQueue::createSerial(std::string(queueLabel))) {
    // No task can run yet, so the fields are still ours to set here.
    quitWithQuelna_ = storedQuitWithQuelna(preferences_.get());
    currentArrangement_ = storedArrangement(preferences_.get());
}

VirtualDisplayEngine::~VirtualDisplayEngine() {
    // Nobody else holds the engine any more; stop the kernel watch before the fields go.
    if (hostExitSource_)
        hostExitSource_->cancel();
}

// MARK: - Queues

void VirtualDisplayEngine::assertOnEngineQueue() const {
    QVD_CHECK(vdQueue_->isCurrent(), "engine state touched off the engine queue");
}

void VirtualDisplayEngine::assertOffEngineQueue() const {
    // A synchronous submission from the queue to itself would never return.
    QVD_CHECK(!vdQueue_->isCurrent(), "synchronous call into the engine from its own queue");
}

void VirtualDisplayEngine::postToEngineQueue(std::function<void(VirtualDisplayEngine&)> task) {
    // A queued task does not keep the engine alive; if the engine is gone when its turn comes, the
    // task is dropped. While it runs, `self` holds the engine.
    std::weak_ptr<VirtualDisplayEngine> weak = weak_from_this();
    vdQueue_->async([weak, task = std::move(task)] {
        if (auto self = weak.lock())
            task(*self);
    });
}

void VirtualDisplayEngine::postToMainQueue(std::function<void()> task) {
    mainQueue_->async(std::move(task));
}

// Reads no queue-bound state and checks no queue, so the status request can call it from within an
// engine task and others from outside.
bool VirtualDisplayEngine::isSupportedOnCurrentSystem() const {
    return QVDVirtualDisplayHandle::isSupportedOnCurrentSystem(backend_);
}

// MARK: - Public operations

void VirtualDisplayEngine::setOnStateChanged(StateChangedCallback callback) {
    assertOffEngineQueue();
    // Waiting for the queue means that tasks submitted after this returns see the new callback.
    // One already posted to the main queue carries its own copy of the old callback and still
    // runs.
    vdQueue_->sync([&] { onStateChanged_ = std::move(callback); });
}

void VirtualDisplayEngine::setOnHostProcessExited(HostProcessExitedCallback callback) {
    assertOffEngineQueue();
    vdQueue_->sync([&] { onHostProcessExited_ = std::move(callback); });
}

void VirtualDisplayEngine::setOnUninstallRequested(UninstallRequestedCallback callback) {
    assertOffEngineQueue();
    vdQueue_->sync([&] { onUninstallRequested_ = std::move(callback); });
}

Response VirtualDisplayEngine::handleIPC(const Request& request) {
    assertOffEngineQueue();
    Response response;
    // The caller is blocked until the request is finished, including the online and placement
    // waits of a create. Writing to the local by reference works because sync returns only after
    // the task.
    vdQueue_->sync([&] { response = handleRequestLocked(request); });
    return response;
}

EngineMenuSnapshot VirtualDisplayEngine::snapshotForMenu() {
    assertOffEngineQueue();
    EngineMenuSnapshot snapshot;
    // One task copies the fields together, so they cannot come from two different states. It waits
    // behind any create or resize already running on the queue.
    vdQueue_->sync([&] {
        snapshot.hasDisplay = activeHandle_ != nullptr;
        snapshot.isManualMode = isManualMode_;
        snapshot.logicalWidth = activeHandle_ ? activeHandle_->logicalWidth : 0;
        snapshot.logicalHeight = activeHandle_ ? activeHandle_->logicalHeight : 0;
        snapshot.lastError = lastError_;
        snapshot.arrangement = currentArrangement_;
        snapshot.quitWithQuelna = quitWithQuelna_;
    });
    return snapshot;
}

void VirtualDisplayEngine::setLastError(std::optional<std::string> error) {
    postToEngineQueue([error = std::move(error)](VirtualDisplayEngine& engine) {
        engine.lastError_ = error;
        engine.notifyStateChanged();
    });
}

// An overdue lease is not removed by itself: the time limit takes effect when this check runs, so
// it has to be called repeatedly.
void VirtualDisplayEngine::checkLeaseLivenessAsync() {
    postToEngineQueue([](VirtualDisplayEngine& engine) { engine.checkLeaseLivenessLocked(); });
}

// Moves the host watch to `pid` but leaves the lease with its client: activeClientPid_ does not
// change, and renewals still have to come from the old pid.
void VirtualDisplayEngine::transferAttachedHost(int32_t pid) {
    postToEngineQueue([pid](VirtualDisplayEngine& engine) {
        engine.attachHostPidLocked(pid);
        engine.notifyStateChanged();
    });
}

// Removes the display whoever holds it, even under a host's lease, which the preset and
// arrangement operations respect. The host watch goes on.
void VirtualDisplayEngine::disableAsync() {
    postToEngineQueue([](VirtualDisplayEngine& engine) { engine.destroyVirtualDisplayLocked(); });
}

void VirtualDisplayEngine::enableManualPreset(int64_t logicalWidth, int64_t logicalHeight) {
    postToEngineQueue([logicalWidth, logicalHeight](VirtualDisplayEngine& engine) {
        engine.enableManualPresetLocked(logicalWidth, logicalHeight);
    });
}

void VirtualDisplayEngine::updateArrangement(DisplayArrangement arrangement) {
    postToEngineQueue([arrangement](VirtualDisplayEngine& engine) {
        engine.updateArrangementLocked(arrangement);
    });
}

void VirtualDisplayEngine::setQuitWithQuelna(bool enabled) {
    postToEngineQueue(
        [enabled](VirtualDisplayEngine& engine) { engine.setQuitWithQuelnaLocked(enabled); });
}

void VirtualDisplayEngine::supportChangedAsync() {
    postToEngineQueue([](VirtualDisplayEngine& engine) { engine.notifyStateChanged(); });
}

void VirtualDisplayEngine::destroySync() {
    assertOffEngineQueue();
    // On return the exit source is cancelled and the display is dropped, but the state callback
    // may still be waiting on the main queue.
    vdQueue_->sync([&] {
        endHostWatchLocked();
        destroyVirtualDisplayLocked();
    });
}

// MARK: - State, responses, removal

void VirtualDisplayEngine::notifyStateChanged() {
    assertOnEngineQueue();
    // The callback is copied into a main queue task rather than called here. Run on the engine
    // queue, a callback that asks for snapshotForMenu would fail the off-queue check.
    if (auto callback = onStateChanged_) {
        postToMainQueue([callback = std::move(callback)] { callback(); });
    }
}

Response VirtualDisplayEngine::currentStatusResponseLocked(bool ok,
                                                           std::optional<std::string> error) {
    assertOnEngineQueue();
    Response response;
    response.ok = ok;
    response.error = std::move(error);
    response.helperVersion = helperVersion;
    // The display fields depend on the handle, not on `ok`: a refused resize that kept the old
    // display answers ok = false together with that display's size. In manual mode leaseId stays
    // empty.
    if (activeHandle_) {
        response.activeDisplayID = activeHandle_->displayID;
        response.leaseId = activeLeaseId_;
        response.logicalWidth = activeHandle_->logicalWidth;
        response.logicalHeight = activeHandle_->logicalHeight;
        response.pixelWidth = activeHandle_->pixelWidth;
        response.pixelHeight = activeHandle_->pixelHeight;
        response.capture = activeHandle_->capture();
    }
    response.supportsHostLifecycle = true;
    response.supportsUninstall = true;
    response.supportsInPlaceResize = true;
    return response;
}

// Leaves out the display, the lease and the support flags, so a request with a missing or unknown
// lease id learns nothing about the display in force.
Response VirtualDisplayEngine::errorOnlyResponseLocked(std::string error) const {
    assertOnEngineQueue();
    Response response;
    response.ok = false;
    response.helperVersion = helperVersion;
    response.error = std::move(error);
    return response;
}

void VirtualDisplayEngine::destroyVirtualDisplayLocked() {
    assertOnEngineQueue();
    // Invalidating first removes the display object even if somebody else still shares the handle.
    // Without a handle this just clears the lease fields and notifies. lastError_ and the host
    // watch are left alone, so the reason for a removal can still be shown.
    if (activeHandle_)
        activeHandle_->invalidate();
    activeHandle_.reset();
    activeLeaseId_.reset();
    activeClientPid_ = 0;
    isManualMode_ = false;
    notifyStateChanged();
}

void VirtualDisplayEngine::handleReconfigureFailure(const DisplayError& error) {
    assertOnEngineQueue();
    // The error is stored before the display is dropped, since the status response and the menu
    // read it afterwards. A failure without a code counts as an invalid display and removes it.
    lastError_ = error ? *error : std::string(kInvalidLeaseDisplay);
    // Only "kept previous" promises a display that is still what the handle says it is.
    if (*lastError_ != kResizeKeptPrevious)
        destroyVirtualDisplayLocked();
    notifyStateChanged();
}

void VirtualDisplayEngine::saveArrangement(DisplayArrangement arrangement) {
    assertOnEngineQueue();
    // An unchanged value is not written again. Callers save only after the display accepted the
    // arrangement, so a refused one never reaches the preferences.
    if (arrangement == currentArrangement_)
        return;
    currentArrangement_ = arrangement;
    if (preferences_) {
        preferences_->setString(arrangementDefaultsKey,
                                DisplayGeometryCalculator::rawValue(arrangement));
    }
}

// MARK: - Request dispatch

Response VirtualDisplayEngine::handleRequestLocked(const Request& request) {
    assertOnEngineQueue();
    switch (request.action) {
        case Action::status:
            // Here `ok` says whether the system supports virtual displays; whether one exists
            // shows in the display fields.
            return currentStatusResponseLocked(isSupportedOnCurrentSystem(), {});
        case Action::ensureDisplay:
            return ensureDisplayLocked(request);
        case Action::renewLease:
            return renewLeaseLocked(request);
        case Action::releaseDisplay:
            return releaseDisplayLocked(request);
        case Action::attachHost:
            return attachHostLocked(request);
        case Action::hostExiting:
            return hostExitingLocked(request);
        case Action::requestUninstall:
            return requestUninstallLocked();
    }
    // Reached only if `action` holds a value outside the enumerators listed above.
    return currentStatusResponseLocked(false, {});
}

Response VirtualDisplayEngine::ensureDisplayLocked(const Request& request) {
    assertOnEngineQueue();
    // Checked before the display is touched: a display made without a lease id could be neither
    // renewed nor released by its client.
    if (!request.leaseId || request.leaseId->empty()) {
        return errorOnlyResponseLocked(std::string(kMissingLeaseId));
    }

    const int64_t wantedWidth = request.logicalWidth.value_or(defaultLogicalWidth);
    const int64_t wantedHeight = request.logicalHeight.value_or(defaultLogicalHeight);
    const bool hiDPI = request.hiDPI.value_or(defaultHiDPI);
    const int64_t refreshRate = request.refreshRate.value_or(defaultRefreshRate);
    const std::string name = request.name.value_or(std::string(defaultDisplayName));
    // Unlike the other defaults this one is the user's stored choice, so a host that names no
    // arrangement does not move the display back to the right.
    const DisplayArrangement arrangement = request.arrangement.value_or(currentArrangement_);
    const std::string arrangementText(DisplayGeometryCalculator::rawValue(arrangement));
    // The size is adjusted before the call because resizing in place refuses an unsuitable size,
    // while creation would adjust it.
    const auto [width, height] =
        DisplayGeometryCalculator::virtualDisplayLogicalSize(wantedWidth, wantedHeight);

    // On failure the lease fields are not set here. If the old display was kept, its holder keeps
    // the lease; if it was dropped, the lease went with it.
    if (!createOrResizeDisplayLocked(name, width, height, hiDPI, static_cast<double>(refreshRate),
                                     arrangementText)) {
        return currentStatusResponseLocked(false, lastError_);
    }

    saveArrangement(arrangement);
    activeRefreshRate_ = refreshRate;
    // The newest successful request takes the lease, whatever id or process held it before, and it
    // also ends manual mode. The former holder's next renewal gets lease_not_found.
    activeLeaseId_ = request.leaseId;
    activeClientPid_ = request.clientPid;
    isManualMode_ = false;
    // Without a positive pid no watch is started and the lease check has no process to test, so
    // such a lease depends on being renewed in time.
    if (request.clientPid > 0)
        attachHostPidLocked(request.clientPid);
    leaseLastRenewedUptime_ = clock_->uptime();
    lastError_.reset();
    notifyStateChanged();
    return currentStatusResponseLocked(true, {});
}

Response VirtualDisplayEngine::renewLeaseLocked(const Request& request) {
    assertOnEngineQueue();
    if (!request.leaseId || !activeLeaseId_ || *request.leaseId != *activeLeaseId_ ||
        !activeHandle_) {
        return errorOnlyResponseLocked(std::string(kLeaseNotFound));
    }
    // A renewal must come from the process that holds the lease, and the display must still be
    // independent at the recorded logical and pixel sizes. A failure neither removes the display
    // nor renews the lease, which keeps running towards its limit.
    if (activeClientPid_ != request.clientPid || !backend_.services ||
        !DisplayHelperIPC::isIndependentDisplay(
            *backend_.services, activeHandle_->displayID, activeHandle_->logicalWidth,
            activeHandle_->logicalHeight, activeHandle_->pixelWidth, activeHandle_->pixelHeight)) {
        // Deliberately the record's default version, not the engine's.
        Response response;
        response.ok = false;
        response.error = std::string(kInvalidLeaseDisplay);
        return response;
    }
    leaseLastRenewedUptime_ = clock_->uptime();
    return currentStatusResponseLocked(true, {});
}

Response VirtualDisplayEngine::releaseDisplayLocked(const Request& request) {
    assertOnEngineQueue();
    // Both the lease id and the process must match. A manual display has no lease id, so a release
    // cannot remove it.
    if (request.leaseId && activeLeaseId_ && *request.leaseId == *activeLeaseId_ &&
        request.clientPid == activeClientPid_) {
        destroyVirtualDisplayLocked();
    }
    // Releasing a lease that is no longer in force is not an error.
    return currentStatusResponseLocked(true, {});
}

Response VirtualDisplayEngine::attachHostLocked(const Request& request) {
    assertOnEngineQueue();
    // A host without a usable pid cannot be watched, but it still counts as linked, which the quit
    // policy asks for.
    if (request.clientPid > 0) {
        attachHostPidLocked(request.clientPid);
    } else {
        linkedToHost_ = true;
    }
    notifyStateChanged();
    return currentStatusResponseLocked(true, {});
}

Response VirtualDisplayEngine::hostExitingLocked(const Request& request) {
    assertOnEngineQueue();
    // The display goes only if the leaving process holds its lease; a lease id, when given, must
    // match too. Requiring a positive activeClientPid_ keeps a request with pid 0 from matching a
    // lease that names no process.
    if (activeHandle_ && !isManualMode_ && activeClientPid_ > 0 &&
        activeClientPid_ == request.clientPid &&
        (!request.leaseId || request.leaseId == activeLeaseId_)) {
        destroyVirtualDisplayLocked();
    }

    bool shouldTerminate = false;
    if (attachedHostPid_ != 0 && attachedHostPid_ != request.clientPid) {
        // Another process than the watched host: the watch stays, nobody quits.
        shouldTerminate = false;
    } else {
        // Ending the watch keeps the same exit from being reported twice: with attachedHostPid_ at
        // 0, handleHostExitedLocked ignores a later event for this pid.
        shouldTerminate = shouldTerminateOnHostExitLocked();
        endHostWatchLocked();
    }

    // The callback is posted in both cases; for a process other than the watched host it carries
    // shouldTerminate = false.
    if (auto callback = onHostProcessExited_) {
        const int32_t pid = request.clientPid;
        postToMainQueue([callback = std::move(callback), pid, shouldTerminate] {
            callback(pid, shouldTerminate);
        });
    }
    return currentStatusResponseLocked(true, {});
}

Response VirtualDisplayEngine::requestUninstallLocked() {
    assertOnEngineQueue();
    // The request is only passed on, so the ok answer means received, not uninstalled. The
    // engine's own state does not change.
    if (auto callback = onUninstallRequested_) {
        postToMainQueue([callback = std::move(callback)] { callback(); });
    }
    return currentStatusResponseLocked(true, {});
}

// MARK: - Leases and the host watch

void VirtualDisplayEngine::checkLeaseLivenessLocked() {
    assertOnEngineQueue();
    // A manual display is exempt, as nobody renews it.
    if (activeHandle_ && !isManualMode_ && activeLeaseId_) {
        const double elapsed = clock_->uptime() - leaseLastRenewedUptime_;
        // The limit is exclusive: a lease renewed exactly leaseDurationSeconds ago is still in
        // force.
        const bool overdue = elapsed > DisplayHelperIPC::leaseDurationSeconds;
        bool expired = overdue;
        if (activeClientPid_ > 0) {
            // Only a vanished process ends the lease early; EPERM and the like mean alive.
            const int status = processMonitor_->existenceTest(activeClientPid_);
            // With status 0 or EPERM the time limit alone decides, so a living client that stops
            // renewing loses the lease as well. ESRCH ends it at once, even right after a renewal.
            if (status != 0)
                expired = overdue || status == ESRCH;
        }
        if (expired)
            destroyVirtualDisplayLocked();
    }

    // A watched host without an exit source is noticed here.
    if (attachedHostPid_ > 0 && !hostExitSource_ &&
        processMonitor_->existenceTest(attachedHostPid_) == ESRCH) {
        // The poll uses the same path as an exit event, so the lease, the quit decision and the
        // callback are treated alike. The pid is passed by value because the handler clears
        // attachedHostPid_.
        handleHostExitedLocked(attachedHostPid_);
    }
}

// Clears the watch but not linkedToHost_: the quit policy needs to know that a host was once
// attached, even after its watch has ended.
void VirtualDisplayEngine::endHostWatchLocked() {
    assertOnEngineQueue();
    if (hostExitSource_)
        hostExitSource_->cancel();
    hostExitSource_.reset();
    attachedHostPid_ = 0;
}

void VirtualDisplayEngine::attachHostPidLocked(int32_t pid) {
    assertOnEngineQueue();
    linkedToHost_ = true;
    if (pid <= 0)
        return;
    // Repeated ensure requests from one client arrive here, and a working watch is kept. The same
    // pid without a source goes on, so that creating the source is tried again.
    if (pid == attachedHostPid_ && hostExitSource_)
        return;
    if (pid != attachedHostPid_ && hostExitSource_)
        hostExitSource_->cancel();
    hostExitSource_.reset();
    attachedHostPid_ = pid;

    // Events are delivered on the engine queue, which lets the handler call a Locked method
    // directly. If no source can be made, attachedHostPid_ is still set and
    // checkLeaseLivenessLocked polls the process instead.
    if (auto source = processMonitor_->makeExitSource(pid, vdQueue_)) {
        // The engine owns the source and the source owns the handler; a strong pointer in the
        // handler would close the circle and keep all of them alive.
        std::weak_ptr<VirtualDisplayEngine> weak = weak_from_this();
        source->setEventHandler([weak, pid] {
            if (auto self = weak.lock())
                self->handleHostExitedLocked(pid);
        });
        hostExitSource_ = source;
        source->resume();
    }

    // An exit before the source was armed would otherwise never be seen.
    if (processMonitor_->existenceTest(pid) == ESRCH)
        handleHostExitedLocked(pid);
}

void VirtualDisplayEngine::handleHostExitedLocked(int32_t pid) {
    assertOnEngineQueue();
    // A late event of a host that is no longer watched.
    if (pid != attachedHostPid_)
        return;
    // Done before anything else so that a second report of this exit, from the source or from
    // polling, stops at the pid test above.
    endHostWatchLocked();

    // A lease with pid 0 names no process of its own and therefore ends with the watched host. A
    // lease held by another process stays, and so does a manual display.
    if (activeHandle_ && !isManualMode_ && (activeClientPid_ == pid || activeClientPid_ == 0)) {
        destroyVirtualDisplayLocked();
    }

    // Asking after the removal does not change the answer: the removal clears isManualMode_ only
    // where it was already false, so a manual display still prevents the quit.
    const bool shouldTerminate = shouldTerminateOnHostExitLocked();
    if (auto callback = onHostProcessExited_) {
        postToMainQueue([callback = std::move(callback), pid, shouldTerminate] {
            callback(pid, shouldTerminate);
        });
    }
}

bool VirtualDisplayEngine::shouldTerminateOnHostExitLocked() const {
    assertOnEngineQueue();
    // Whether another host instance runs is the application's question.
    return DisplayHelperAutoQuitPolicy::shouldTerminateOnHostExit(quitWithQuelna_, linkedToHost_,
                                                                  isManualMode_, false);
}

// MARK: - Menu operations and preferences

bool VirtualDisplayEngine::createOrResizeDisplayLocked(const std::string& name, int64_t width,
                                                       int64_t height, bool hiDPI,
                                                       double refreshRate,
                                                       const std::string& arrangementText) {
    // Changes the display but not the lease or mode fields, which the callers set after success.
    // On failure lastError_ is set and the change announced, so callers need only return. `name`
    // matters for a new display only; a resized one keeps its old name.
    assertOnEngineQueue();
    DisplayError error;
    if (activeHandle_) {
        // Whoever holds the display, it is resized in place, never replaced.
        if (!activeHandle_->reconfigureWithLogicalWidth(width, height, hiDPI, refreshRate,
                                                        arrangementText, &error)) {
            handleReconfigureFailure(error);
            return false;
        }
        return true;
    }
    auto handle = QVDVirtualDisplayHandle::createWithName(backend_, name, width, height, hiDPI,
                                                          refreshRate, displaySerialNumber,
                                                          arrangementText, &error);
    if (!handle) {
        // Nothing has to be removed here, unlike after a failed resize: there was no display
        // before and the failed create left none.
        lastError_ = error ? *error : std::string(kCreateFailed);
        notifyStateChanged();
        return false;
    }
    activeHandle_ = std::move(handle);
    return true;
}

void VirtualDisplayEngine::enableManualPresetLocked(int64_t logicalWidth, int64_t logicalHeight) {
    assertOnEngineQueue();
    // A host's lease takes precedence over the menu.
    if (activeLeaseId_)
        return;

    const DisplayArrangement arrangement = currentArrangement_;
    const std::string arrangementText(DisplayGeometryCalculator::rawValue(arrangement));
    const auto [width, height] =
        DisplayGeometryCalculator::virtualDisplayLogicalSize(logicalWidth, logicalHeight);
    constexpr bool hiDPI = true;
    constexpr double refreshRate = 60;

    // If a manual display is already on, choosing another preset resizes it. If that fails, the
    // mode fields stay as the failure handling left them.
    if (!createOrResizeDisplayLocked(std::string(defaultDisplayName), width, height, hiDPI,
                                     refreshRate, arrangementText)) {
        return;
    }

    saveArrangement(arrangement);
    activeRefreshRate_ = 60;
    activeLeaseId_.reset();
    activeClientPid_ = 0;
    // This flag protects the display from the exit of a watched host. The pid of 0 set above would
    // otherwise match the case of a lease without a process and remove it.
    isManualMode_ = true;
    leaseLastRenewedUptime_ = clock_->uptime();
    lastError_.reset();
    notifyStateChanged();
}

void VirtualDisplayEngine::updateArrangementLocked(DisplayArrangement arrangement) {
    assertOnEngineQueue();
    // Under a lease the arrangement changes only through the host's requests.
    if (activeLeaseId_)
        return;
    // Without a display the choice is only stored, and the next create picks it up.
    if (activeHandle_) {
        DisplayError error;
        // The display's own size and rate are passed back, so the mode counts as unchanged and the
        // display is moved without new settings.
        if (!activeHandle_->reconfigureWithLogicalWidth(
                activeHandle_->logicalWidth, activeHandle_->logicalHeight, activeHandle_->hiDPI,
                static_cast<double>(activeRefreshRate_),
                std::string(DisplayGeometryCalculator::rawValue(arrangement)), &error)) {
            handleReconfigureFailure(error);
            return;
        }
        // The display now stands where asked: an earlier display fault no longer holds.
        lastError_.reset();
    }
    // Reached only if the move succeeded or there was nothing to move; a failed move returns
    // earlier and keeps the stored arrangement.
    saveArrangement(arrangement);
    notifyStateChanged();
}

void VirtualDisplayEngine::setQuitWithQuelnaLocked(bool enabled) {
    assertOnEngineQueue();
    // The field is what the next exit decision reads, so the change applies at once; without a
    // preference store it lasts only as long as this engine.
    quitWithQuelna_ = enabled;
    if (preferences_)
        preferences_->setBool(quitWithQuelnaDefaultsKey, enabled);
    notifyStateChanged();
}
