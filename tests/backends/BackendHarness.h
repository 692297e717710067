#pragma once

// What the backend contract needs of one backend: a desktop it starts and stops itself, the
// backend the helper would run on it, and the desktop's own state, read without the backend
// (its own protocol or tool, never the backend's replies). One harness serves one test; the
// contract makes a fresh one per test and destroys it at the end, which must stop everything
// the harness started, by pid, also when the test failed.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "display/QVDVirtualDisplayHandle.h"

namespace backendcontract {

// One output (monitor) as the desktop itself reports it.
struct DesktopOutputState {
    std::string name;
    // Layout position and size, points, in the desktop's own coordinates.
    int64_t x = 0;
    int64_t y = 0;
    int64_t width = 0;
    int64_t height = 0;
    int64_t pixelWidth = 0;
    int64_t pixelHeight = 0;
    double scale = 1;
    double refreshHz = 0;  // 0 when the desktop does not say
};

class BackendHarness {
  public:
    virtual ~BackendHarness() = default;

    // Starts the desktop, bounded in time. False with the reason when it did not come up.
    virtual bool startDesktop(std::string* why) = 0;
    // Ends the desktop (by pid for a real one) and waits until it is gone; a display the
    // backend made on it goes with it. startDesktop() afterwards starts a new instance at
    // the same address, which the same backend object must serve.
    virtual void stopDesktop() = 0;

    // The backend on the running desktop, as the helper builds it. Nothing with the reason
    // when it cannot be made.
    virtual std::optional<DisplayBackend> makeBackend(std::string* why) = 0;

    // The desktop's outputs now, in its own order, from its own state; nothing when it does
    // not answer.
    virtual std::optional<std::vector<DesktopOutputState>> outputs() = 0;
    // The desktop's output the backend takes for the main display.
    virtual std::string mainOutput() const = 0;

    // True when `output` is the remainder of a released display on a desktop that cannot
    // remove outputs (a parked spare): no longer a display, though the desktop still lists it.
    virtual bool isParkedSpare(const DesktopOutputState&) const { return false; }

    // A geometry this desktop cannot show at all (its own limit, not the backend's), with the
    // code the display layer then answers ("retina_mode_unavailable", ...); nothing when it
    // can. The contract then expects a create to fail with that code and show nothing, and a
    // resize to it to keep the previous geometry.
    virtual std::optional<std::string> refuses(int64_t /*width*/, int64_t /*height*/,
                                               bool /*hiDPI*/) const {
        return std::nullopt;
    }
};

// One backend the contract runs on: its name ends every test name (`.../sim`).
struct BackendHarnessFactory {
    std::string name;
    std::function<std::unique_ptr<BackendHarness>()> make;
};

}  // namespace backendcontract
