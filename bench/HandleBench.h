#pragma once

// The timed loops the backend benchmarks share: making a virtual display through the display
// handle, and resizing one in place, on whatever backend the benchmark set up.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "display/QVDVirtualDisplayHandle.h"

namespace bench {

inline constexpr uint32_t kHandleSerial = 1364525057;

// A 1280x800 HiDPI display right of the main one; nothing (and the code printed) if refused.
inline std::shared_ptr<QVDVirtualDisplayHandle> makeHandle(const DisplayBackend& backend) {
    DisplayError error;
    auto handle = QVDVirtualDisplayHandle::createWithName(backend, std::nullopt, 1280, 800, true,
                                                          60, kHandleSerial, "right", &error);
    if (!handle)
        std::fprintf(stderr, "create failed: %s\n", error.value_or("no code").c_str());
    return handle;
}

// Each iteration makes and places one display; its removal is not timed.
inline void createAndPlace(benchmark::State& state, const DisplayBackend& backend) {
    for (auto _ : state) {
        auto handle = makeHandle(backend);
        if (!handle) {
            state.SkipWithError("create failed");
            return;
        }
        state.PauseTiming();
        handle.reset();
        state.ResumeTiming();
    }
}

struct LogicalSize {
    int64_t width = 0;
    int64_t height = 0;
};

// One display made before the loop, then resized in place to `first` and `second` in turn.
inline void resizeInPlace(benchmark::State& state, const DisplayBackend& backend,
                          LogicalSize first, LogicalSize second) {
    auto handle = makeHandle(backend);
    if (!handle) {
        state.SkipWithError("create failed");
        return;
    }
    bool toFirst = false;
    for (auto _ : state) {
        toFirst = !toFirst;
        const LogicalSize to = toFirst ? first : second;
        DisplayError error;
        if (!handle->reconfigureWithLogicalWidth(to.width, to.height, true, 60, "right",
                                                 &error)) {
            state.SkipWithError(("resize failed: " + error.value_or("no code")).c_str());
            return;
        }
    }
}

}  // namespace bench
