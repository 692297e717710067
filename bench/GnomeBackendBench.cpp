// Making a virtual display visible, and resizing it in place, on a real headless mutter:
// through the display handle on the GNOME backend, beside a raw floor in the same run (the
// same D-Bus calls and PipeWire negotiation from a minimal client, MutterRawFloor.h). Both
// end when mutter shows the monitor at its size and scale 2, right of the main monitor.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "HandleBench.h"
#include "MutterRawFloor.h"
#include "display/QVDVirtualDisplayHandle.h"
#include "platform/gnome/GnomeDisplaySystem.h"
#include "platform/linux/dispatch/LinuxWaiter.h"
#include "support/HeadlessMutter.h"

namespace {

// One desktop for the whole run, stopped (by pid) when the program ends.
struct GnomeRig {
    std::unique_ptr<testsupport::HeadlessMutter> gnome;
    std::shared_ptr<platform::GnomeDisplaySystem> system;
    DisplayBackend backend;
};

GnomeRig* rig() {
    static std::unique_ptr<GnomeRig> made = [] {
        auto r = std::make_unique<GnomeRig>();
        std::string why;
        r->gnome = testsupport::HeadlessMutter::start({}, &why);
        if (!r->gnome) {
            std::fprintf(stderr, "no headless mutter: %s\n", why.c_str());
            return std::unique_ptr<GnomeRig>();
        }
        ::setenv("PIPEWIRE_RUNTIME_DIR", r->gnome->runtimeDir().c_str(), 1);
        auto waiter = std::make_shared<platform::LinuxWaiter>();
        platform::GnomeDisplaySystem::Options options;
        options.busAddress = r->gnome->busAddress();
        r->system = platform::GnomeDisplaySystem::create(waiter, options, &why);
        if (!r->system) {
            std::fprintf(stderr, "no GNOME backend: %s\n", why.c_str());
            return std::unique_ptr<GnomeRig>();
        }
        r->backend = DisplayBackend{r->system, r->system, waiter};
        return r;
    }();
    return made.get();
}

void BM_GnomeCreateToVisible(benchmark::State& state) {
    GnomeRig* r = rig();
    if (!r) {
        state.SkipWithError("no GNOME desktop");
        return;
    }
    bench::createAndPlace(state, r->backend);
}

void BM_RawFloorCreateToVisible(benchmark::State& state) {
    GnomeRig* r = rig();
    if (!r) {
        state.SkipWithError("no GNOME desktop");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        auto floor = std::make_unique<bench::MutterRawFloor>(r->gnome->busAddress());
        state.ResumeTiming();
        if (!floor->ready() || floor->create(2560, 1600).empty()) {
            state.SkipWithError("raw create failed");
            return;
        }
        state.PauseTiming();
        floor.reset();  // Stop, and the connection closed: the monitor goes
        state.ResumeTiming();
    }
}

void BM_GnomeResizeInPlace(benchmark::State& state) {
    GnomeRig* r = rig();
    if (!r) {
        state.SkipWithError("no GNOME desktop");
        return;
    }
    bench::resizeInPlace(state, r->backend, {1440, 900}, {1280, 800});
}

void BM_RawFloorResizeInPlace(benchmark::State& state) {
    GnomeRig* r = rig();
    if (!r) {
        state.SkipWithError("no GNOME desktop");
        return;
    }
    bench::MutterRawFloor floor(r->gnome->busAddress());
    const std::string connector = floor.ready() ? floor.create(2560, 1600) : "";
    if (connector.empty()) {
        state.SkipWithError("raw create failed");
        return;
    }
    bool large = false;
    for (auto _ : state) {
        large = !large;
        if (!floor.resize(connector, large ? 2880 : 2560, large ? 1800 : 1600)) {
            state.SkipWithError("raw resize failed");
            return;
        }
    }
}

}  // namespace

// Each pair interleaved in one run, so both see the same desktop and machine.
BENCHMARK(BM_RawFloorCreateToVisible)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_GnomeCreateToVisible)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_RawFloorResizeInPlace)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_GnomeResizeInPlace)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

BENCHMARK_MAIN();
