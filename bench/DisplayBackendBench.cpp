// Making and placing a virtual display, and resizing it in place, through the display handle
// on a real headless sway beside the same on the simulation (on a virtual clock, so only its
// own work counts). sway's numbers are the compositor's round trips: create_output or a
// reused spare, one command with mode, scale and position, and the read-backs.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "HandleBench.h"
#include "display/QVDVirtualDisplayHandle.h"
#include "platform/linux/dispatch/LinuxWaiter.h"
#include "platform/sway/SwayDisplaySystem.h"
#include "support/HeadlessSway.h"
#include "support/SimulatedBackend.h"

namespace {

// One compositor for the whole run, stopped (by pid) when the program ends.
struct SwayRig {
    std::unique_ptr<testsupport::HeadlessSway> sway;
    std::shared_ptr<platform::SwayDisplaySystem> system;
    DisplayBackend backend;
};

SwayRig* swayRig() {
    static std::unique_ptr<SwayRig> rig = [] {
        auto r = std::make_unique<SwayRig>();
        std::string why;
        r->sway = testsupport::HeadlessSway::start({}, &why);
        if (!r->sway) {
            std::fprintf(stderr, "no headless sway: %s\n", why.c_str());
            return std::unique_ptr<SwayRig>();
        }
        auto waiter = std::make_shared<platform::LinuxWaiter>();
        platform::SwayDisplaySystem::Options options;
        options.socketPath = r->sway->swaySocket();
        std::string error;
        r->system = platform::SwayDisplaySystem::create(waiter, options, &error);
        if (!r->system)
            return std::unique_ptr<SwayRig>();
        r->backend = DisplayBackend{r->system, r->system, waiter};
        return r;
    }();
    return rig.get();
}

// 1280x800 and 1440x900 in turn.
void resize(benchmark::State& state, const DisplayBackend& backend) {
    bench::resizeInPlace(state, backend, {1440, 900}, {1280, 800});
}

void BM_SwayCreateAndPlace(benchmark::State& state) {
    SwayRig* rig = swayRig();
    if (!rig) {
        state.SkipWithError("no sway");
        return;
    }
    bench::createAndPlace(state, rig->backend);
}

// Every iteration a new output (create_output, name found by comparing the lists), kept
// until the end so that no spare is there to reuse (20 of them: the online list the handle
// reads holds 32 displays).
void BM_SwayCreateFreshOutput(benchmark::State& state) {
    SwayRig* rig = swayRig();
    if (!rig) {
        state.SkipWithError("no sway");
        return;
    }
    std::vector<std::shared_ptr<QVDVirtualDisplayHandle>> kept;
    for (auto _ : state) {
        if (!rig->system->spareOutputs().empty()) {
            state.PauseTiming();
            while (!rig->system->spareOutputs().empty())
                kept.push_back(bench::makeHandle(rig->backend));  // use the spares up first
            state.ResumeTiming();
        }
        auto handle = bench::makeHandle(rig->backend);
        if (!handle) {
            state.SkipWithError("create failed");
            return;
        }
        kept.push_back(std::move(handle));
    }
    kept.clear();  // after the timed loop
}

void BM_SwayResizeInPlace(benchmark::State& state) {
    SwayRig* rig = swayRig();
    if (!rig) {
        state.SkipWithError("no sway");
        return;
    }
    resize(state, rig->backend);
}

void BM_SimCreateAndPlace(benchmark::State& state) {
    platform::SimulatedDisplayConfig config;
    config.onlineDelay = 0;
    testsupport::SimulatedBackend sim(config);
    bench::createAndPlace(state, sim.backend);
}

void BM_SimResizeInPlace(benchmark::State& state) {
    testsupport::SimulatedBackend sim;
    resize(state, sim.backend);
}

BENCHMARK(BM_SwayCreateAndPlace)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SwayCreateFreshOutput)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_SwayResizeInPlace)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SimCreateAndPlace)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SimResizeInPlace)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
