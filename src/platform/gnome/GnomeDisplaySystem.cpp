/*
 * Brings up a GNOME display system in steps and returns one only if each succeeds: the bus
 * connection, mutter's two service names, then the kit's connect(). The display work itself is
 * left to the base class, which drives a MutterOutputDriver on the same bus; what is added here is
 * the lookup from a display to its PipeWire node.
 */
#include "platform/gnome/GnomeDisplaySystem.h"

namespace platform {

std::shared_ptr<GnomeDisplaySystem> GnomeDisplaySystem::create(std::shared_ptr<Waiter> waiter,
                                                               Options options,
                                                               std::string* error) {
    // Returns nullptr so that each failing step can report its reason and leave in one statement.
    auto fail = [error](const std::string& why) {
        if (error)
            *error = why;
        return nullptr;
    };
    // A connection of its own: the sessions, and so the monitors, live exactly as long as it.
    auto bus = SessionBus::start(options.busAddress);
    const double probe = std::chrono::duration<double>(options.probeTimeout).count();
    if (!bus->waitForFirstAttempt(probe))
        return fail("the session bus does not answer at " + options.busAddress);
    // Each check is given the full probe time, so with the default of 2000 ms the bus and the two
    // names can add up to about 6 s.
    for (const char* name : {mutterScreenCastName, mutterDisplayConfigName}) {
        if (!bus->nameHasOwner(name, probe))
            return fail(std::string(name) + " does not answer on the session bus");
    }
    OutputDisplayOptions kit;
    kit.mainOutput = options.mainOutput;
    kit.reconnectInterval = options.reconnectInterval;
    auto driver = std::make_unique<MutterOutputDriver>(bus, options.busAddress, options.timing);
    // The constructor is private, which rules out std::make_shared.
    std::shared_ptr<GnomeDisplaySystem> system(
        new GnomeDisplaySystem(std::move(waiter), bus, std::move(driver), kit));
    if (!system->connect())
        return fail("mutter does not answer on the session bus");
    return system;
}

GnomeDisplaySystem::GnomeDisplaySystem(std::shared_ptr<Waiter> waiter,
                                       std::shared_ptr<SessionBus> bus,
                                       std::unique_ptr<MutterOutputDriver> driver,
                                       OutputDisplayOptions options)
    : OutputDisplaySystem(std::move(waiter), std::move(driver), std::move(options)),
      bus_(std::move(bus)) {}

GnomeDisplaySystem::~GnomeDisplaySystem() = default;

std::optional<uint32_t> GnomeDisplaySystem::streamNode(uint32_t display) {
    auto output = outputName(display);
    if (!output)
        return std::nullopt;
    return withDriver([&](OutputDriver& driver) {
        // The cast holds because the constructor accepts no driver type but MutterOutputDriver and
        // passes it straight to the base class.
        return static_cast<MutterOutputDriver&>(driver).streamNode(*output);
    });
}

}  // namespace platform
