// Making and placing a RandR monitor on a real Xorg (dummy driver, i3 running), and resizing
// it in place, beside the raw floor in the same run: the same libXrandr calls alone, under
// one grab, with everything they need (CRTC, mode, outputs, atom) looked up once before.
//
// The case is the default request, 1280x800 HiDPI on the right: a 2560x1600 monitor, taller
// than the 1440x900 main display, so every step runs (grow, move the main CRTC down to keep
// the monitor centred, the exact size, the monitor). The resize alternates it with 1920x1200.
//
//   RandrFloor*   the calls alone, on a connection of their own
//   Randr*        our RandR layer: read the server under the grab, plan, apply, checking
//                 every step
//   X11Handle*    the whole backend as the engine uses it: the display handle creating or
//                 reconfiguring through the kit and the X11 driver, with every placement
//                 check it makes read back from the server
//   X11Paired*    the floor and the handle in turn within each iteration, with their ratio

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "HandleBench.h"
#include "display/QVDVirtualDisplayHandle.h"
#include "platform/linux/dispatch/LinuxWaiter.h"
#include "platform/x11/RandrLayout.h"
#include "platform/x11/RandrScreen.h"
#include "platform/x11/X11DisplaySystem.h"
#include "support/XorgDummy.h"

namespace {

using platform::x11::RandrLayout;
using platform::x11::RandrPlacement;
using platform::x11::RandrScreen;

struct Geometry {
    int mainY;  // where the main CRTC goes
    unsigned width, height;
    int screenWidth, screenHeight;
    int monitorX, monitorY;
};

// The two sizes, laid out as our layer lays them (main display 1440x900).
constexpr Geometry kLarge = {350, 2560, 1600, 4000, 1600, 1440, 0};
constexpr Geometry kSmall = {150, 1920, 1200, 3360, 1200, 1440, 0};

struct Rig {
    std::unique_ptr<testsupport::XorgDummy> server;
    std::unique_ptr<RandrScreen> screen;
    // What the floor needs, looked up once.
    Display* display = nullptr;
    Window root = 0;
    XRRScreenResources* resources = nullptr;
    RRCrtc crtc = 0;
    RRMode mode = 0;
    RROutput output = 0;
    Atom name = 0;
    int width = 1440, height = 900, mainY = 0;  // the screen, as the floor left it
    // The backend, as the helper runs it.
    std::shared_ptr<platform::X11DisplaySystem> system;
    DisplayBackend backend;
};

Rig* rig() {
    static std::unique_ptr<Rig> r = [] {
        auto rig = std::make_unique<Rig>();
        std::string why;
        rig->server = testsupport::XorgDummy::start({}, &why);
        if (!rig->server) {
            std::fprintf(stderr, "no Xorg: %s\n", why.c_str());
            return std::unique_ptr<Rig>();
        }
        rig->screen = RandrScreen::open(rig->server->display(), &why);
        if (!rig->screen) {
            std::fprintf(stderr, "no RandR: %s\n", why.c_str());
            return std::unique_ptr<Rig>();
        }
        // A connection of the floor's own, that selects no events, as a plain client's.
        rig->display = XOpenDisplay(rig->server->display().c_str());
        if (!rig->display) {
            std::fprintf(stderr, "no X connection for the floor\n");
            return std::unique_ptr<Rig>();
        }
        rig->root = DefaultRootWindow(rig->display);
        rig->resources = XRRGetScreenResourcesCurrent(rig->display, rig->root);
        for (int i = 0; i < rig->resources->ncrtc && !rig->crtc; ++i) {
            XRRCrtcInfo* info =
                XRRGetCrtcInfo(rig->display, rig->resources, rig->resources->crtcs[i]);
            if (info && info->mode && info->noutput == 1) {
                rig->crtc = rig->resources->crtcs[i];
                rig->mode = info->mode;
                rig->output = info->outputs[0];
            }
            if (info)
                XRRFreeCrtcInfo(info);
        }
        rig->name = XInternAtom(rig->display, "QVD-B", False);
        auto waiter = std::make_shared<platform::LinuxWaiter>();
        platform::X11DisplaySystem::Options options;
        options.display = rig->server->display();
        rig->system = platform::X11DisplaySystem::create(waiter, options, &why);
        if (!rig->system) {
            std::fprintf(stderr, "no X11 backend: %s\n", why.c_str());
            return std::unique_ptr<Rig>();
        }
        rig->backend = DisplayBackend{rig->system, rig->system, waiter};
        return rig;
    }();
    return r.get();
}

// 96 dpi, as the screen has it.
int mm(int pixels) {
    return static_cast<int>(pixels * 254 / 960);
}

void floorPlace(Rig& r, const Geometry& g, bool present) {
    Display* d = r.display;
    XGrabServer(d);
    if (present)
        XRRDeleteMonitor(d, r.root, r.name);
    // Only the calls this change needs, as ours makes only those.
    const int growW = std::max(g.screenWidth, r.width);
    const int growH = std::max(g.screenHeight, r.height);
    if (growW != r.width || growH != r.height)
        XRRSetScreenSize(d, r.root, growW, growH, mm(growW), mm(growH));
    RROutput output = r.output;
    if (g.mainY != r.mainY) {
        XRRSetCrtcConfig(d, r.resources, r.crtc, CurrentTime, 0, g.mainY, r.mode, RR_Rotate_0,
                         &output, 1);
    }
    if (g.screenWidth != growW || g.screenHeight != growH) {
        XRRSetScreenSize(d, r.root, g.screenWidth, g.screenHeight, mm(g.screenWidth),
                         mm(g.screenHeight));
    }
    XRRMonitorInfo* m = XRRAllocateMonitor(d, 0);
    m->name = r.name;
    m->x = g.monitorX;
    m->y = g.monitorY;
    m->width = static_cast<int>(g.width);
    m->height = static_cast<int>(g.height);
    m->mwidth = mm(static_cast<int>(g.width)) / 2;
    m->mheight = mm(static_cast<int>(g.height)) / 2;
    XRRSetMonitor(d, r.root, m);
    XFree(m);
    XUngrabServer(d);
    XSync(d, False);
    r.width = g.screenWidth;
    r.height = g.screenHeight;
    r.mainY = g.mainY;
}

void floorRemove(Rig& r) {
    Display* d = r.display;
    XGrabServer(d);
    XRRDeleteMonitor(d, r.root, r.name);
    RROutput output = r.output;
    XRRSetCrtcConfig(d, r.resources, r.crtc, CurrentTime, 0, 0, r.mode, RR_Rotate_0, &output, 1);
    XRRSetScreenSize(d, r.root, 1440, 900, mm(1440), mm(900));
    XUngrabServer(d);
    XSync(d, False);
    r.width = 1440;
    r.height = 900;
    r.mainY = 0;
}

bool ourApply(Rig& r, const std::vector<RandrPlacement>& ours,
              const std::vector<std::string>& remove) {
    return r.screen->apply([&](const platform::x11::RandrState& state, std::string* error) {
        const auto* main = RandrLayout::mainMonitor(state, "QVD-");
        return main ? RandrLayout::plan(state, *main, ours, remove, error) : std::nullopt;
    });
}

bool ourPlace(Rig& r, const Geometry& g) {
    const RandrPlacement p{"QVD-B",
                           {1440, -g.mainY, g.width, g.height},
                           static_cast<uint32_t>(mm(static_cast<int>(g.width)) / 2),
                           static_cast<uint32_t>(mm(static_cast<int>(g.height)) / 2)};
    return ourApply(r, {p}, {});
}

bool ourRemove(Rig& r) {
    return ourApply(r, {}, {"QVD-B"});
}

void BM_RandrFloorCreateAndPlace(benchmark::State& state) {
    Rig* r = rig();
    if (!r || !r->crtc) {
        state.SkipWithError("no Xorg");
        return;
    }
    for (auto _ : state) {
        floorPlace(*r, kLarge, false);
        state.PauseTiming();
        floorRemove(*r);
        state.ResumeTiming();
    }
}

void BM_RandrCreateAndPlace(benchmark::State& state) {
    Rig* r = rig();
    if (!r) {
        state.SkipWithError("no Xorg");
        return;
    }
    for (auto _ : state) {
        if (!ourPlace(*r, kLarge)) {
            state.SkipWithError("place failed");
            return;
        }
        state.PauseTiming();
        ourRemove(*r);
        state.ResumeTiming();
    }
}

void BM_RandrFloorResize(benchmark::State& state) {
    Rig* r = rig();
    if (!r || !r->crtc) {
        state.SkipWithError("no Xorg");
        return;
    }
    floorPlace(*r, kLarge, false);
    bool large = true;
    for (auto _ : state) {
        large = !large;
        floorPlace(*r, large ? kLarge : kSmall, true);
    }
    floorRemove(*r);
}

void BM_RandrResize(benchmark::State& state) {
    Rig* r = rig();
    if (!r) {
        state.SkipWithError("no Xorg");
        return;
    }
    ourPlace(*r, kLarge);
    bool large = true;
    for (auto _ : state) {
        large = !large;
        if (!ourPlace(*r, large ? kLarge : kSmall)) {
            state.SkipWithError("resize failed");
            return;
        }
    }
    ourRemove(*r);
}

void BM_X11HandleCreateAndPlace(benchmark::State& state) {
    Rig* r = rig();
    if (!r) {
        state.SkipWithError("no Xorg");
        return;
    }
    bench::createAndPlace(state, r->backend);
}

void BM_X11HandleResize(benchmark::State& state) {
    Rig* r = rig();
    if (!r) {
        state.SkipWithError("no Xorg");
        return;
    }
    // 960x600 HiDPI is the floor's 1920x1200 pixels.
    bench::resizeInPlace(state, r->backend, {960, 600}, {1280, 800});
}

// One read of the screen (outside the timed cases' grab), for where ours spends its time.
void BM_RandrRead(benchmark::State& state) {
    Rig* r = rig();
    if (!r) {
        state.SkipWithError("no Xorg");
        return;
    }
    for (auto _ : state) {
        if (!r->screen->read()) {
            state.SkipWithError("read failed");
            return;
        }
    }
}

void BM_XSyncRoundTrip(benchmark::State& state) {
    Rig* r = rig();
    if (!r) {
        state.SkipWithError("no Xorg");
        return;
    }
    for (auto _ : state)
        XSync(r->display, False);
}

// The floor and the handle in turn within every iteration (which goes first alternates),
// each timed on its own, so that both meet the same moment of a busy machine. The time shown
// is ours; the counters are both means and their ratio. Made and removed untimed around the
// resizes, which go to 1920x1200 pixels and back to 2560x1600.
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void reportPaired(benchmark::State& state, double floorMs, double oursMs, int perIteration) {
    const double n = static_cast<double>(state.iterations()) * perIteration;
    if (n <= 0 || floorMs <= 0)
        return;
    state.counters["floor_ms"] = floorMs / n;
    state.counters["ours_ms"] = oursMs / n;
    state.counters["ratio"] = oursMs / floorMs;
}

// The floor and ours in turn within every iteration, which goes first alternating. Each
// turn returns the milliseconds it timed; ours nothing once it has skipped with an error.
template <typename FloorTurn, typename OursTurn>
void runPaired(benchmark::State& state, int perIteration, FloorTurn&& floorTurn,
               OursTurn&& oursTurn) {
    double floorMs = 0, oursMs = 0;
    bool floorFirst = true;
    for (auto _ : state) {
        double took = 0;
        for (bool floorsTurn : {floorFirst, !floorFirst}) {
            if (floorsTurn) {
                floorMs += floorTurn();
                continue;
            }
            const std::optional<double> ours = oursTurn();
            if (!ours)
                return;
            took = *ours;
            oursMs += took;
        }
        floorFirst = !floorFirst;
        state.SetIterationTime(took / 1000 / perIteration);
    }
    reportPaired(state, floorMs, oursMs, perIteration);
}

void BM_X11PairedCreateAndPlace(benchmark::State& state) {
    Rig* r = rig();
    if (!r || !r->crtc) {
        state.SkipWithError("no Xorg");
        return;
    }
    runPaired(
        state, 1,
        [&] {
            const auto start = Clock::now();
            floorPlace(*r, kLarge, false);
            const double took = msSince(start);
            floorRemove(*r);
            return took;
        },
        [&]() -> std::optional<double> {
            const auto start = Clock::now();
            auto handle = bench::makeHandle(r->backend);
            const double took = msSince(start);
            if (!handle) {
                state.SkipWithError("create failed");
                return std::nullopt;
            }
            return took;  // removed untimed, with the handle
        });
}

void BM_X11PairedResize(benchmark::State& state) {
    Rig* r = rig();
    if (!r || !r->crtc) {
        state.SkipWithError("no Xorg");
        return;
    }
    runPaired(
        state, 2,
        [&] {
            floorPlace(*r, kLarge, false);
            const auto start = Clock::now();
            floorPlace(*r, kSmall, true);
            floorPlace(*r, kLarge, true);
            const double took = msSince(start);
            floorRemove(*r);
            return took;
        },
        [&]() -> std::optional<double> {
            auto handle = bench::makeHandle(r->backend);
            if (!handle) {
                state.SkipWithError("create failed");
                return std::nullopt;
            }
            DisplayError error;
            const auto start = Clock::now();
            const bool resized =
                handle->reconfigureWithLogicalWidth(960, 600, true, 60, "right", &error) &&
                handle->reconfigureWithLogicalWidth(1280, 800, true, 60, "right", &error);
            const double took = msSince(start);
            if (!resized) {
                state.SkipWithError(("resize failed: " + error.value_or("no code")).c_str());
                return std::nullopt;
            }
            return took;
        });
}

BENCHMARK(BM_RandrRead)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_XSyncRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();
// Floor and ours alternate, twice each, so that a drift of the machine shows in all.
#define QVD_X11_ROUND()                                                                   \
    BENCHMARK(BM_RandrFloorCreateAndPlace)->Unit(benchmark::kMillisecond)->UseRealTime(); \
    BENCHMARK(BM_RandrCreateAndPlace)->Unit(benchmark::kMillisecond)->UseRealTime();      \
    BENCHMARK(BM_X11HandleCreateAndPlace)->Unit(benchmark::kMillisecond)->UseRealTime();  \
    BENCHMARK(BM_RandrFloorResize)->Unit(benchmark::kMillisecond)->UseRealTime();         \
    BENCHMARK(BM_RandrResize)->Unit(benchmark::kMillisecond)->UseRealTime();              \
    BENCHMARK(BM_X11HandleResize)->Unit(benchmark::kMillisecond)->UseRealTime()
QVD_X11_ROUND();
QVD_X11_ROUND();
BENCHMARK(BM_X11PairedCreateAndPlace)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(1);
BENCHMARK(BM_X11PairedResize)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(1);

}  // namespace

BENCHMARK_MAIN();
