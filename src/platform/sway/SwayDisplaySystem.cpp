/*
 * Connects the output-based display system to a sway compositor by splitting one set of options
 * between the generic kit and the sway driver. Construction only stores the wiring; the connection
 * is made by the factory, which hands out no object unless it succeeds. The later queries go
 * through the driver held by the base class.
 */
#include "platform/sway/SwayDisplaySystem.h"

#include "platform/sway/SwayIpcClient.h"
#include "platform/sway/SwayOutputDriver.h"

namespace platform {

namespace {

// Leaves out the socket path and the timeout, which the constructor gives to the driver instead.
OutputDisplayOptions kitOptions(const SwayDisplaySystem::Options& options) {
    OutputDisplayOptions kit;
    kit.mainOutput = options.mainOutput;
    kit.recordPath = options.recordPath;
    kit.helperPid = options.helperPid;
    kit.reconnectInterval = options.reconnectInterval;
    kit.snapshotMaxAge = options.snapshotMaxAge;
    return kit;
}

}  // namespace

// Probes over a temporary connection that closes on return. A reply that parses but has no "major"
// member counts as no answer.
bool SwayDisplaySystem::answers(const std::string& socketPath, std::chrono::milliseconds timeout) {
    auto client = SwayIpcClient::connect(socketPath, {.timeout = timeout});
    if (!client)
        return false;
    auto version = client->exchange(SwayMessage::getVersion, "");
    return version && version->root().member("major").has_value();
}

std::shared_ptr<SwayDisplaySystem> SwayDisplaySystem::create(std::shared_ptr<Waiter> waiter,
                                                             Options options, std::string* error) {
    // The constructor is private, so std::make_shared could not reach it. It takes the options by
    // reference, which keeps the socket path intact for the error text below.
    auto system =
        std::shared_ptr<SwayDisplaySystem>(new SwayDisplaySystem(std::move(waiter), options));
    if (!system->connect()) {
        if (error)
            *error = "sway does not answer on " + (options.socketPath.empty()
                                                       ? std::string("$SWAYSOCK (unset)")
                                                       : options.socketPath);
        return nullptr;
    }
    return system;
}

SwayDisplaySystem::SwayDisplaySystem(std::shared_ptr<Waiter> waiter, const Options& options)
    : OutputDisplaySystem(std::move(waiter),
                          std::make_unique<SwayOutputDriver>(
                              SwayOutputDriver::Options{options.socketPath, options.timeout}),
                          kitOptions(options)) {}

bool SwayDisplaySystem::spareGuardWatching() {
    return withDriver([](OutputDriver& driver) {
        // The downcast holds because the constructor always installs a SwayOutputDriver. Without a
        // guard the answer is false.
        const SwaySpareGuard* guard = static_cast<SwayOutputDriver&>(driver).spareGuard();
        return guard && guard->watching();
    });
}

uint64_t SwayDisplaySystem::spareGuardMoves() {
    return withDriver([](OutputDriver& driver) -> uint64_t {
        const SwaySpareGuard* guard = static_cast<SwayOutputDriver&>(driver).spareGuard();
        // No guard reads as zero moves.
        return guard ? guard->moves() : 0;
    });
}

std::optional<bool> SwayDisplaySystem::unplugSupported() {
    return withDriver(
        [](OutputDriver& driver) { return static_cast<SwayOutputDriver&>(driver).canUnplug(); });
}

}  // namespace platform
