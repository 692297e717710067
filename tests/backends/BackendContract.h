#pragma once

// The contract every display backend passes: the real display layer (QVDVirtualDisplayHandle)
// makes, resizes, arranges and releases displays on the backend, and every check reads the
// desktop's own state through the backend's harness, never the backend's replies. A backend's
// test file implements a BackendHarness and names it with QVD_BACKEND_CONTRACT; each case
// then runs as BackendContract/<Suite>.<Case>/<backend>.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "backends/BackendHarness.h"
#include "display/QVDVirtualDisplayHandle.h"
#include "geometry/DisplayArrangement.h"
#include "geometry/DisplayGeometryCalculator.h"
#include "main/DisplayPreset.h"
#include "platform/VirtualDisplayRuntime.h"

namespace backendcontract {

inline void PrintTo(const BackendHarnessFactory& factory, std::ostream* os) {
    *os << factory.name;
}

inline std::string harnessName(const ::testing::TestParamInfo<BackendHarnessFactory>& info) {
    return info.param.name;
}

// What one display should look like on the desktop.
struct Wanted {
    int64_t width = 0;
    int64_t height = 0;
    bool hiDPI = false;
    double rate = 60;
    std::string arrangement = "right";
};

inline std::string describe(const Wanted& w) {
    return std::to_string(w.width) + "x" + std::to_string(w.height) + (w.hiDPI ? " HiDPI" : "") +
           " @" + std::to_string(static_cast<int>(w.rate)) + " " + w.arrangement;
}

class BackendContractTest : public ::testing::TestWithParam<BackendHarnessFactory> {
  protected:
    static constexpr uint32_t kSerial = 1364525057;

    void SetUp() override {
        harness_ = GetParam().make();
        ASSERT_TRUE(harness_);
        std::string why;
        if (!harness_->startDesktop(&why)) {
            if (why.starts_with("skip:"))
                GTEST_SKIP() << why;
            FAIL() << "the desktop did not start: " << why;
        }
        auto backend = harness_->makeBackend(&why);
        ASSERT_TRUE(backend) << why;
        backend_ = *backend;
        auto outputs = harness_->outputs();
        ASSERT_TRUE(outputs) << "the desktop does not answer";
        initial_ = *outputs;
        ASSERT_TRUE(findIn(initial_, harness_->mainOutput()))
            << "the desktop has no output " << harness_->mainOutput();
    }

    void TearDown() override {
        // Displays first, while the desktop still runs, then the backend, then the desktop.
        backend_ = {};
        harness_.reset();
    }

    static const DesktopOutputState* findIn(const std::vector<DesktopOutputState>& list,
                                            const std::string& name) {
        for (const auto& o : list) {
            if (o.name == name)
                return &o;
        }
        return nullptr;
    }

    std::vector<DesktopOutputState> desktop() {
        auto outputs = harness_->outputs();
        EXPECT_TRUE(outputs) << "the desktop does not answer";
        return outputs.value_or(std::vector<DesktopOutputState>{});
    }

    // The outputs the desktop shows beyond the ones it started with: our displays (a parked
    // spare is no display).
    std::vector<DesktopOutputState> added() {
        std::vector<DesktopOutputState> out;
        for (const auto& o : desktop()) {
            if (!findIn(initial_, o.name) && !harness_->isParkedSpare(o))
                out.push_back(o);
        }
        return out;
    }

    std::shared_ptr<QVDVirtualDisplayHandle> create(const Wanted& w,
                                                    DisplayError* error = nullptr) {
        return QVDVirtualDisplayHandle::createWithName(backend_, std::nullopt, w.width, w.height,
                                                       w.hiDPI, w.rate, kSerial, w.arrangement,
                                                       error);
    }

    // Creates `w` and checks the desktop shows it, or, where the desktop refuses the geometry,
    // that the create failed with the code the harness names and left nothing behind.
    // Nothing when it did not make a display.
    std::shared_ptr<QVDVirtualDisplayHandle> createShown(const Wanted& w) {
        SCOPED_TRACE(describe(w));
        DisplayError error;
        auto handle = create(w, &error);
        if (auto code = harness_->refuses(w.width, w.height, w.hiDPI)) {
            EXPECT_FALSE(handle) << "made a display the desktop cannot show";
            EXPECT_EQ(error, *code);
            handle.reset();
            expectNoneShown();
            return nullptr;
        }
        EXPECT_TRUE(handle) << error.value_or("no code");
        if (handle)
            expectShown(*handle, w);
        return handle;
    }

    // Resizes to `w` and checks the desktop shows it (on the same output), or keeps `previous`
    // where the desktop refuses `w`.
    void resizeShown(QVDVirtualDisplayHandle& handle, const Wanted& w, const Wanted& previous,
                     const std::string& output) {
        SCOPED_TRACE(describe(w));
        const uint32_t id = handle.displayID;
        DisplayError error;
        const bool resized = handle.reconfigureWithLogicalWidth(w.width, w.height, w.hiDPI,
                                                                w.rate, w.arrangement, &error);
        EXPECT_EQ(handle.displayID, id) << "a resize made another display";
        if (harness_->refuses(w.width, w.height, w.hiDPI)) {
            EXPECT_FALSE(resized);
            EXPECT_EQ(error, "resize_kept_previous");
            EXPECT_EQ(expectShown(handle, previous), output);
            return;
        }
        EXPECT_TRUE(resized) << error.value_or("no code");
        EXPECT_EQ(expectShown(handle, w), output) << "a resize made another output";
    }

    // Where the display layer places a display of `w` beside `main` (desktop coordinates).
    static std::pair<int64_t, int64_t> expectedOrigin(const DesktopOutputState& main,
                                                      const Wanted& w) {
        using namespace DisplayGeometryCalculator;
        const auto arrangement = arrangementFromRawValue(w.arrangement);
        const Point p = arrangedOrigin(
            Rect{static_cast<double>(main.x), static_cast<double>(main.y),
                 static_cast<double>(main.width), static_cast<double>(main.height)},
            Size{static_cast<double>(w.width), static_cast<double>(w.height)},
            arrangement.value_or(DisplayArrangement::right));
        return {static_cast<int64_t>(p.x), static_cast<int64_t>(p.y)};
    }

    // The desktop shows exactly one display of ours, as `w` asks, beside the main output,
    // which stayed where it was; the handle's display object names that output for capture
    // when it names any. Returns the output's name.
    std::string expectShown(const QVDVirtualDisplayHandle& handle, const Wanted& w) {
        SCOPED_TRACE(describe(w));
        const auto ours = added();
        EXPECT_EQ(ours.size(), 1u) << "not exactly one display of ours on the desktop";
        if (ours.empty())
            return {};
        const DesktopOutputState& o = ours.front();
        const int64_t scale = w.hiDPI ? 2 : 1;
        EXPECT_EQ(o.width, w.width);
        EXPECT_EQ(o.height, w.height);
        EXPECT_EQ(o.pixelWidth, w.width * scale);
        EXPECT_EQ(o.pixelHeight, w.height * scale);
        EXPECT_EQ(o.scale, static_cast<double>(scale));
        // The display layer's own rule: an unknown rate, a rate within 1.5 Hz, or a 60 Hz
        // mode for a 30 Hz request.
        const bool rateOk = o.refreshHz <= 0 || std::fabs(o.refreshHz - w.rate) < 1.5 ||
                            (w.rate == 30 && std::fabs(o.refreshHz - 60) < 1.5);
        EXPECT_TRUE(rateOk) << "refresh " << o.refreshHz << " Hz for " << w.rate << " Hz";

        const auto now = desktop();
        const DesktopOutputState* main = findIn(now, harness_->mainOutput());
        const DesktopOutputState* mainBefore = findIn(initial_, harness_->mainOutput());
        EXPECT_TRUE(main) << "the main output went away";
        if (main && mainBefore) {
            EXPECT_EQ(main->x, mainBefore->x) << "the main output moved";
            EXPECT_EQ(main->y, mainBefore->y) << "the main output moved";
            const auto [x, y] = expectedOrigin(*main, w);
            EXPECT_EQ(o.x, x) << "placed off its arrangement";
            EXPECT_EQ(o.y, y) << "placed off its arrangement";
        }

        EXPECT_NE(handle.displayID, 0u);
        EXPECT_EQ(handle.logicalWidth, w.width);
        EXPECT_EQ(handle.logicalHeight, w.height);
        if (handle.virtualDisplayObject) {
            if (auto capture = handle.virtualDisplayObject->capture()) {
                EXPECT_FALSE(capture->fields.empty());
                if (!capture->fields.empty()) {
                    EXPECT_EQ(capture->fields.front().first, "backend");
                }
                for (const auto& [key, value] : capture->fields) {
                    if (key == "output") {
                        EXPECT_EQ(value, platform::DisplayCapture::Value(o.name));
                    }
                }
            }
        }
        return o.name;
    }

    void expectNoneShown() {
        EXPECT_TRUE(added().empty()) << "a released display is still on the desktop";
        const auto now = desktop();
        const DesktopOutputState* main = findIn(now, harness_->mainOutput());
        EXPECT_TRUE(main) << "the main output went away";
    }

    std::unique_ptr<BackendHarness> harness_;
    DisplayBackend backend_;
    std::vector<DesktopOutputState> initial_;
};

class Create : public BackendContractTest {};
class Resize : public BackendContractTest {};
class Arrangement : public BackendContractTest {};
class Release : public BackendContractTest {};
class Bounds : public BackendContractTest {};
class DesktopRestart : public BackendContractTest {};

TEST_P(Create, AtPresetSize) {
    for (const DisplayPreset& preset : DisplayPreset::standardPresets()) {
        for (bool hiDPI : {true, false}) {
            for (double rate : {60.0, 30.0}) {
                auto handle =
                    createShown({preset.logicalWidth, preset.logicalHeight, hiDPI, rate, "right"});
                handle.reset();
                expectNoneShown();
            }
        }
    }
}

TEST_P(Resize, InPlace) {
    const Wanted first{1280, 800, true, 60, "right"};
    auto handle = createShown(first);
    ASSERT_TRUE(handle);
    const std::string output = expectShown(*handle, first);
    const Wanted steps[] = {
        {1440, 900, true, 60, "right"},
        {1280, 720, false, 60, "right"},
        {1400, 1000, true, 30, "right"},
        {1280, 592, false, 30, "right"},
    };
    Wanted shown = first;
    for (const Wanted& w : steps) {
        resizeShown(*handle, w, shown, output);
        if (!harness_->refuses(w.width, w.height, w.hiDPI))
            shown = w;
    }
    // Refused, not corrected: the previous geometry stays on the desktop.
    DisplayError error;
    EXPECT_FALSE(handle->reconfigureWithLogicalWidth(2000, 1500, true, 60, "right", &error));
    EXPECT_EQ(error, "resize_kept_previous");
    EXPECT_EQ(expectShown(*handle, shown), output);
}

TEST_P(Arrangement, EachSide) {
    // Made on each side, then moved around the main output in place.
    for (DisplayGeometryCalculator::DisplayArrangement a :
         DisplayGeometryCalculator::allArrangements) {
        createShown({1280, 800, true, 60, std::string(rawValue(a))});
    }
    const Wanted first{1440, 900, false, 60, "right"};
    auto handle = createShown(first);
    ASSERT_TRUE(handle);
    const std::string output = expectShown(*handle, first);
    Wanted previous = first;
    for (const char* side : {"bottom", "left", "top", "right"}) {
        const Wanted w{1440, 900, false, 60, side};
        resizeShown(*handle, w, previous, output);
        previous = w;
    }
}

TEST_P(Release, AndCreateAgain) {
    auto first = createShown({1280, 800, true, 60, "right"});
    ASSERT_TRUE(first);
    const uint32_t firstID = first->displayID;
    first->invalidate();
    expectNoneShown();
    first.reset();
    expectNoneShown();

    auto second = createShown({1440, 900, false, 30, "bottom"});
    ASSERT_TRUE(second);
    EXPECT_NE(second->displayID, firstID) << "an identifier came back";
    second.reset();
    expectNoneShown();
}

TEST_P(Bounds, LargestAndSmallest) {
    using DisplayGeometryCalculator::virtualDisplayLogicalSize;
    const auto [maxW, maxH] = virtualDisplayLogicalSize(INT64_MAX, INT64_MAX);
    const auto [minW, minH] = virtualDisplayLogicalSize(INT64_MIN, INT64_MIN);
    for (bool hiDPI : {true, false}) {
        for (const auto& [w, h] : {std::pair{maxW, maxH}, std::pair{minW, minH}})
            createShown({w, h, hiDPI, 60, "right"});
    }
    // Beyond the bounds, a create is bounded to them.
    DisplayError error;
    auto handle = create({maxW + 81, maxH + 61, false, 60, "right"}, &error);
    ASSERT_EQ(handle != nullptr, !harness_->refuses(maxW, maxH, false))
        << error.value_or("no code");
    if (handle)
        expectShown(*handle, {maxW, maxH, false, 60, "right"});
}

TEST_P(DesktopRestart, LosesTheDisplayAndServesTheNewDesktop) {
    const Wanted w{1280, 800, true, 60, "right"};
    auto handle = createShown(w);
    ASSERT_TRUE(handle);
    const uint32_t id = handle->displayID;

    harness_->stopDesktop();
    DisplayError error;
    EXPECT_FALSE(handle->reconfigureWithLogicalWidth(1440, 900, true, 60, "right", &error));
    EXPECT_EQ(error, "invalid_lease_display");
    EXPECT_FALSE(create(w)) << "made a display with no desktop";
    handle.reset();  // removing a display of a desktop that is gone does nothing

    std::string why;
    ASSERT_TRUE(harness_->startDesktop(&why)) << why;
    auto outputs = harness_->outputs();
    ASSERT_TRUE(outputs) << "the new desktop does not answer";
    initial_ = *outputs;
    auto next = createShown(w);
    ASSERT_TRUE(next);
    EXPECT_NE(next->displayID, id) << "an identifier came back";
}

}  // namespace backendcontract

// Runs the whole contract on one backend: QVD_BACKEND_CONTRACT(sway, [] { return ...; });
#define QVD_BACKEND_CONTRACT_SUITE(backend, suite)                                              \
    INSTANTIATE_TEST_SUITE_P(BackendContract, suite,                                           \
                             ::testing::Values(qvdBackendContract_##backend), harnessName)
#define QVD_BACKEND_CONTRACT(backend, ...)                                                      \
    namespace backendcontract {                                                                \
    static const BackendHarnessFactory qvdBackendContract_##backend{#backend, __VA_ARGS__};    \
    QVD_BACKEND_CONTRACT_SUITE(backend, Create);                                               \
    QVD_BACKEND_CONTRACT_SUITE(backend, Resize);                                               \
    QVD_BACKEND_CONTRACT_SUITE(backend, Arrangement);                                          \
    QVD_BACKEND_CONTRACT_SUITE(backend, Release);                                              \
    QVD_BACKEND_CONTRACT_SUITE(backend, Bounds);                                               \
    QVD_BACKEND_CONTRACT_SUITE(backend, DesktopRestart);                                       \
    }                                                                                          \
    static_assert(true, "")
