#pragma once

// A display backend over the simulated display system on a virtual clock.

#include <memory>

#include "display/QVDVirtualDisplayHandle.h"
#include "platform/sim/SimulatedDisplaySystem.h"
#include "support/FakeWaiter.h"

namespace testsupport {

struct SimulatedBackend {
    explicit SimulatedBackend(platform::SimulatedDisplayConfig config = {})
        : waiter(std::make_shared<FakeWaiter>()),
          sim(platform::SimulatedDisplaySystem::create(waiter, std::move(config))),
          backend{sim, sim, waiter} {}

    std::shared_ptr<FakeWaiter> waiter;
    std::shared_ptr<platform::SimulatedDisplaySystem> sim;
    DisplayBackend backend;
};

}  // namespace testsupport
