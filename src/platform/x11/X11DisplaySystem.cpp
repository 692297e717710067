/*
 * Checks whether an X server can serve as the desktop and, if it can, builds a display system
 * whose output driver talks to it. create() asks answers() first, so an unusable server is turned
 * down with a reason before an object exists, then constructs the object and hands it out only
 * once connect() has succeeded. The probe's connection is held in a local and dropped when
 * answers() returns. Later queries reach the driver through withDriver().
 */
#include "platform/x11/X11DisplaySystem.h"

#include "platform/x11/RandrScreen.h"
#include "platform/x11/X11OutputDriver.h"

namespace platform {

namespace {

OutputDisplayOptions kitOptions(const X11DisplaySystem::Options& options) {
    OutputDisplayOptions kit;
    kit.mainOutput = options.mainMonitor;
    kit.recordPath = options.recordPath;
    kit.helperPid = options.helperPid;
    kit.reconnectInterval = options.reconnectInterval;
    return kit;
}

std::string named(const std::string& display) {
    return display.empty() ? std::string("$DISPLAY") : display;
}

}  // namespace

bool X11DisplaySystem::answers(const std::string& display, std::chrono::milliseconds timeout,
                               std::string* why) {
    if (!x11::RandrScreen::answers(display, timeout)) {
        if (why)
            *why = "no X server answers at " + named(display);
        return false;
    }
    std::string error;
    auto screen = x11::RandrScreen::open(display, &error);
    // read() runs only when open() gave a screen, so one check covers both failures and `error`
    // serves either call.
    auto state = screen ? screen->read(&error) : std::nullopt;
    if (!state) {
        if (why)
            *why = error;
        return false;
    }
    // A Wayland session's X server: its monitors are no displays of the Wayland desktop.
    for (const auto& output : state->outputs) {
        // Zero as the start position makes this a prefix test: XWAYLAND0 matches, a name with the
        // word further in does not.
        if (output.name.rfind("XWAYLAND", 0) == 0) {
            if (why)
                *why = "the X server at " + screen->displayName() + " is XWayland";
            return false;
        }
    }
    return true;
}

std::shared_ptr<X11DisplaySystem> X11DisplaySystem::create(std::shared_ptr<Waiter> waiter,
                                                           Options options, std::string* error) {
    std::string why;
    if (!answers(options.display, options.timeout, &why)) {
        if (error)
            *error = why;
        return nullptr;
    }
    // make_shared cannot reach the private constructor, hence the plain new.
    auto system =
        std::shared_ptr<X11DisplaySystem>(new X11DisplaySystem(std::move(waiter), options));
    if (!system->connect()) {
        if (error)
            *error = "the X server at " + named(options.display) + " does not answer";
        return nullptr;
    }
    return system;
}

X11DisplaySystem::X11DisplaySystem(std::shared_ptr<Waiter> waiter, const Options& options)
    : OutputDisplaySystem(std::move(waiter),
                          std::make_unique<X11OutputDriver>(X11OutputDriver::Options{
                              options.display, options.mainMonitor, "QVD-", options.timeout}),
                          kitOptions(options)) {}

std::string X11DisplaySystem::displayName() {
    // The cast holds because the constructor gives the base class an X11OutputDriver.
    return withDriver(
        [](OutputDriver& driver) { return static_cast<X11OutputDriver&>(driver).displayName(); });
}

uint64_t X11DisplaySystem::restores() {
    return withDriver(
        [](OutputDriver& driver) { return static_cast<X11OutputDriver&>(driver).restores(); });
}

}  // namespace platform
