// Mutter's virtual monitors through the backend's low-level pieces, on a headless GNOME of the
// test's own: the screen-cast session, the PipeWire consumer that sizes the monitor, and the
// display-config reader and writer. Every check reads mutter's state through MutterProbe.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/dbus/SessionBus.h"
#include "platform/gnome/MutterDisplayConfig.h"
#include "platform/gnome/MutterScreenCastSession.h"
#include "platform/gnome/PipeWireConnection.h"
#include "platform/gnome/PipeWireVideoConsumer.h"
#include "support/HeadlessMutter.h"
#include "support/MutterProbe.h"
#include "support/RunProcess.h"

namespace {

using namespace std::chrono_literals;
using platform::MutterScreenCastSession;
using platform::PipeWireConnection;
using platform::PipeWireVideoConsumer;
using platform::VideoFormat;
using testsupport::HeadlessMutter;
using testsupport::MutterProbe;
using testsupport::MutterState;

constexpr auto kStateBound = 5s;

// Connectors in after that before did not have, in the order of after. Removed monitors are not
// reported.
std::vector<std::string> added(const MutterState& before, const MutterState& after) {
    std::vector<std::string> out;
    for (const auto& c : after.connectors()) {
        if (!before.monitor(c))
            out.push_back(c);
    }
    return out;
}

// Each test gets its own headless GNOME. The probe and the bus are both opened on that instance's
// bus address, and the PipeWire connection on its runtime directory, so GNOME has to be up first
// and go last.
class MutterVirtualMonitor : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        gnome_ = HeadlessMutter::start({}, &why);
        ASSERT_TRUE(gnome_) << why;
        probe_ = std::make_unique<MutterProbe>(gnome_->busAddress());
        bus_ = platform::SessionBus::start(gnome_->busAddress());
        ASSERT_TRUE(bus_->waitForFirstAttempt(10));
        ::setenv("PIPEWIRE_RUNTIME_DIR", gnome_->runtimeDir().c_str(), 1);
        // PipeWire looks for its socket in PIPEWIRE_RUNTIME_DIR, so the variable has to be set
        // before connecting. It holds for the whole process, and the next SetUp overwrites it.
        pipewire_ = PipeWireConnection::connect("", 5s, &why);
        ASSERT_TRUE(pipewire_) << why;
    }
    void TearDown() override {
        // Undone in the reverse order of SetUp. GoogleTest calls TearDown even when an assertion
        // in SetUp failed, so any of these can still be null.
        pipewire_.reset();
        if (bus_)
            bus_->stop();
        probe_.reset();
        gnome_.reset();
    }

    // Members are destroyed from the last to the first, so the consumer goes before the session
    // whose node it was connected to. The connector stays empty when no new monitor was found.
    struct Monitor {
        std::unique_ptr<MutterScreenCastSession> session;
        std::unique_ptr<PipeWireVideoConsumer> consumer;
        std::string connector;
    };

    // A virtual monitor of `format`, found by what it added to mutter's state.
    Monitor makeMonitor(const VideoFormat& format) {
        // ASSERT macros need a void function, so failures here are recorded with EXPECT and the
        // half-built monitor is returned. The caller has to check what it got before using it.
        Monitor m;
        auto before = probe_->state();
        EXPECT_TRUE(before);
        std::string why;
        m.session = MutterScreenCastSession::recordVirtual(bus_, {}, &why);
        EXPECT_TRUE(m.session) << why;
        if (!m.session)
            return m;
        // The consumer offers the format on the session's node, and the size agreed there becomes
        // the monitor's size.
        m.consumer = PipeWireVideoConsumer::connect(pipewire_, m.session->node(), format, &why);
        EXPECT_TRUE(m.consumer) << why;
        if (!m.consumer)
            return m;
        EXPECT_TRUE(m.consumer->waitNegotiated(10s, &why)) << why;
        // Negotiation and mutter's monitor list are separate steps, so the new connector is waited
        // for. The lambda tests before first because the earlier read may have failed.
        auto after = probe_->waitFor(
            [&](const MutterState& s) { return before && !added(*before, s).empty(); },
            kStateBound);
        if (before && after) {
            auto news = added(*before, *after);
            EXPECT_EQ(news.size(), 1u);
            if (!news.empty())
                m.connector = news.front();
        }
        return m;
    }

    std::unique_ptr<HeadlessMutter> gnome_;
    std::unique_ptr<MutterProbe> probe_;
    std::shared_ptr<platform::SessionBus> bus_;
    std::shared_ptr<PipeWireConnection> pipewire_;
};

TEST_F(MutterVirtualMonitor, TakesTheNegotiatedSizeRightOfTheMainMonitorAndGoesOnStop) {
    struct Case {
        VideoFormat format;
        double rate;
    };
    // Each monitor is gone by the end of its round, so the next one again finds only the main
    // monitor and lands at x 1440, its width.
    for (const Case& c : {Case{{2560, 1600, 60}, 60}, Case{{1280, 800, 30}, 30},
                          Case{{1024, 768, 60}, 60}}) {
        SCOPED_TRACE(std::to_string(c.format.width) + "x" + std::to_string(c.format.height));
        Monitor m = makeMonitor(c.format);
        ASSERT_FALSE(m.connector.empty());
        auto state = probe_->state();
        ASSERT_TRUE(state);
        const auto* monitor = state->monitor(m.connector);
        ASSERT_TRUE(monitor);
        EXPECT_EQ(monitor->vendor, "MetaVendor");
        EXPECT_EQ(monitor->width, static_cast<int32_t>(c.format.width));
        EXPECT_EQ(monitor->height, static_cast<int32_t>(c.format.height));
        EXPECT_NEAR(monitor->refreshRate, c.rate, 0.5);
        const auto* logical = state->logicalOf(m.connector);
        ASSERT_TRUE(logical);
        EXPECT_EQ(logical->scale, 1.0);
        EXPECT_EQ(logical->x, 1440);

        // Only the session is stopped; the consumer still exists, so it is the session's end that
        // has to remove the monitor.
        m.session->stop();
        auto gone = probe_->waitFor([&](const MutterState& s) { return !s.monitor(m.connector); },
                                    kStateBound);
        ASSERT_TRUE(gone);
        EXPECT_FALSE(gone->monitor(m.connector));
        EXPECT_TRUE(gone->monitor(HeadlessMutter::mainConnector()));
    }
}

TEST_F(MutterVirtualMonitor, AResizeKeepsTheConnectorAndTheReaderAgreesWithMutter) {
    Monitor m = makeMonitor({1280, 800, 60});
    ASSERT_FALSE(m.connector.empty());
    // A resize is a new offer from the same consumer; no second session is recorded for it.
    ASSERT_TRUE(m.consumer->offer({2560, 1600, 60}));
    std::string why;
    ASSERT_TRUE(m.consumer->waitNegotiated(10s, &why)) << why;
    // The connector is in the list already, so waiting for it would return at once; the new width
    // is what shows that the resize has arrived.
    auto state = probe_->waitFor(
        [&](const MutterState& s) {
            const auto* mon = s.monitor(m.connector);
            return mon && mon->width == 2560;
        },
        kStateBound);
    ASSERT_TRUE(state);
    const auto* monitor = state->monitor(m.connector);
    ASSERT_TRUE(monitor);
    EXPECT_EQ(monitor->width, 2560);
    EXPECT_EQ(monitor->height, 1600);
    EXPECT_EQ(state->monitors.size(), 2u);

    // The reader sees what mutter's own reply says.
    auto connection = platform::BusConnection::current(*bus_, 2s);
    ASSERT_TRUE(connection);
    platform::MutterDisplayConfig config(connection, 2s);
    auto read = config.currentState(&why);
    ASSERT_TRUE(read) << why;
    // The same serial on both sides means that the configuration did not change between the
    // probe's read and this one, so the fields can be compared.
    EXPECT_EQ(read->serial, state->serial);
    EXPECT_EQ(read->layoutMode, platform::MutterLayoutMode::physical);
    ASSERT_EQ(read->monitors.size(), state->monitors.size());
    const auto* ours = read->monitor(m.connector);
    ASSERT_TRUE(ours);
    ASSERT_TRUE(ours->currentMode());
    EXPECT_EQ(ours->currentMode()->width, 2560);
    EXPECT_EQ(ours->product, monitor->product);
    const auto* logical = read->logicalMonitorOf(m.connector);
    ASSERT_TRUE(logical);
    auto rect = read->layoutRect(*logical);
    ASSERT_TRUE(rect);
    EXPECT_EQ(rect->width, 2560);
    ASSERT_TRUE(read->primary());
    EXPECT_EQ(read->primary()->connectors.front(), HeadlessMutter::mainConnector());
}

TEST_F(MutterVirtualMonitor, ApplyMonitorsConfigSetsScaleAndPositionOfEveryListedMonitor) {
    Monitor m = makeMonitor({2560, 1600, 60});
    ASSERT_FALSE(m.connector.empty());
    auto connection = platform::BusConnection::current(*bus_, 2s);
    ASSERT_TRUE(connection);
    platform::MutterDisplayConfig config(connection, 2s);
    std::string why;
    auto read = config.currentState(&why);
    ASSERT_TRUE(read) << why;
    auto wanted = platform::MutterMonitorsConfig::fromState(*read);
    ASSERT_EQ(wanted.logicalMonitors.size(), 2u);
    auto* ours = wanted.logicalMonitorOf(m.connector);
    ASSERT_TRUE(ours);
    // Below the main monitor, centred: in the physical layout, pixels. Mutter wants the
    // layout's top-left corner at 0,0, so the main monitor moves right.
    ours->scale = 2;
    ours->x = 0;
    ours->y = 900;
    wanted.logicalMonitorOf(HeadlessMutter::mainConnector())->x = (2560 - 1440) / 2;
    // A negative position is refused.
    auto shifted = wanted;
    // The same arrangement 560 pixels further left: the monitors keep their distance, so the
    // negative x alone is the reason for the refusal.
    shifted.logicalMonitorOf(m.connector)->x = -560;
    shifted.logicalMonitorOf(HeadlessMutter::mainConnector())->x = 0;
    EXPECT_FALSE(config.apply(shifted, read->serial, platform::MutterConfigMethod::temporary));
    // Uses the serial of the first read again, which is still current because the refused call
    // changed nothing.
    ASSERT_TRUE(config.apply(wanted, read->serial, platform::MutterConfigMethod::temporary, &why))
        << why;
    auto state = probe_->waitFor(
        [&](const MutterState& s) {
            const auto* l = s.logicalOf(m.connector);
            return l && l->scale == 2;
        },
        kStateBound);
    ASSERT_TRUE(state);
    const auto* logical = state->logicalOf(m.connector);
    ASSERT_TRUE(logical);
    EXPECT_EQ(logical->scale, 2.0);
    EXPECT_EQ(logical->x, 0);
    EXPECT_EQ(logical->y, 900);
    const auto* main = state->logicalOf(HeadlessMutter::mainConnector());
    ASSERT_TRUE(main);
    EXPECT_EQ(main->x, 560);
    EXPECT_EQ(main->y, 0);
    EXPECT_TRUE(main->primary);

    // A stale serial is refused and changes nothing.
    ours->y = -1600;
    EXPECT_FALSE(config.apply(wanted, read->serial, platform::MutterConfigMethod::temporary));
    // Leaving a logical monitor out is refused as well.
    auto partial = platform::MutterMonitorsConfig::fromState(*config.currentState());
    // Keeps the primary only. The layout and serial are both read afresh, so the missing monitor
    // is the reason for the refusal and not an old serial.
    partial.logicalMonitors.erase(
        std::remove_if(partial.logicalMonitors.begin(), partial.logicalMonitors.end(),
                       [](const auto& l) { return !l.primary; }),
        partial.logicalMonitors.end());
    EXPECT_FALSE(config.apply(partial, config.currentState()->serial,
                              platform::MutterConfigMethod::temporary));
    auto after = probe_->state();
    ASSERT_TRUE(after);
    ASSERT_TRUE(after->logicalOf(m.connector));
    EXPECT_EQ(after->logicalOf(m.connector)->y, 900);
}

TEST_F(MutterVirtualMonitor, ASizeMutterCannotTakeFailsWithinTheBound) {
    std::string why;
    auto session = MutterScreenCastSession::recordVirtual(bus_, {}, &why);
    ASSERT_TRUE(session) << why;
    // Connecting succeeds even with this size; it is the negotiation that has to fail, within two
    // seconds and with a reason in why.
    auto consumer = PipeWireVideoConsumer::connect(pipewire_, session->node(), {20000, 20000, 60},
                                                   &why);
    ASSERT_TRUE(consumer) << why;
    EXPECT_FALSE(consumer->waitNegotiated(2s, &why));
    EXPECT_FALSE(why.empty());
    auto state = probe_->state();
    ASSERT_TRUE(state);
    for (const auto& monitor : state->monitors)
        EXPECT_LT(monitor.width, 20000) << monitor.connector;
}

TEST_F(MutterVirtualMonitor, TheSessionEndsWithItsConnectionAndWithMutter) {
    Monitor m = makeMonitor({1280, 800, 60});
    ASSERT_FALSE(m.connector.empty());
    // Our connection goes, as when the helper dies: mutter removes the monitor.
    bus_->stop();
    auto gone = probe_->waitFor([&](const MutterState& s) { return !s.monitor(m.connector); },
                                kStateBound);
    ASSERT_TRUE(gone);
    EXPECT_FALSE(gone->monitor(m.connector));
    // The session was made on the stopped bus, so the pair is dropped before a new bus and a new
    // monitor take their place.
    m.consumer.reset();
    m.session.reset();

    // Mutter goes: the session says so, once.
    bus_ = platform::SessionBus::start(gnome_->busAddress());
    ASSERT_TRUE(bus_->waitForFirstAttempt(10));
    m = makeMonitor({1280, 800, 60});
    ASSERT_TRUE(m.session);
    // Held by shared pointer and captured by value, so the counter outlives the test body if the
    // callback still comes late. It is atomic because the callback may run on another thread than
    // this one.
    auto told = std::make_shared<std::atomic<int>>(0);
    m.session->onEnded([told] { told->fetch_add(1); });
    EXPECT_FALSE(m.session->ended());
    gnome_->killMutter();
    // One deadline covers both loops below. The flag and the callback are waited for separately,
    // since ended() can be true a moment before the callback has run.
    const auto deadline = std::chrono::steady_clock::now() + kStateBound;
    while (!m.session->ended() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(m.session->ended());
    while (told->load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(told->load(), 1);
    // The consumer is tied to PipeWire and not to the bus, so it gets a wait of its own.
    const auto consumerDeadline = std::chrono::steady_clock::now() + kStateBound;
    while (!m.consumer->ended() && std::chrono::steady_clock::now() < consumerDeadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(m.consumer->ended());
    std::string why;
    ASSERT_TRUE(gnome_->startMutter(&why)) << why;
}

TEST_F(MutterVirtualMonitor, ARecorderOfTheMonitorGetsItsFramesWhileOurConsumerHoldsIt) {
    Monitor m = makeMonitor({1280, 800, 60});
    ASSERT_FALSE(m.connector.empty());
    std::string why;
    auto* cast = probe_->castMonitor(m.connector, &why);
    ASSERT_TRUE(cast) << why;
    testsupport::RunOptions options;
    // gst-launch-1.0 runs as a child process and needs the headless GNOME's environment to reach
    // its PipeWire.
    options.extraEnv = gnome_->fullEnvironment();
    options.timeout = 20s;
    // One frame: a still desktop sends no more until something changes.
    const std::string frame = gnome_->root() + "/frame.bgrx";
    // The -v option prints the negotiated caps, which the check on width and height searches for.
    // num-buffers=1 ends the pipeline after one frame, so the process exits by itself.
    auto r = testsupport::runProcess({"gst-launch-1.0", "-v", "pipewiresrc",
                                      "path=" + std::to_string(cast->node()), "num-buffers=1",
                                      "!", "video/x-raw,format=BGRx", "!", "filesink",
                                      "location=" + frame},
                                     options);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("width=(int)1280, height=(int)800"), std::string::npos) << r.out;
    std::error_code ec;
    // BGRx has four bytes to a pixel: 1280 * 800 * 4 = 4096000 for one frame. With ec a missing
    // file gives a size that cannot match instead of an exception.
    EXPECT_EQ(std::filesystem::file_size(frame, ec), 1280u * 800u * 4u);
    auto state = probe_->state();
    ASSERT_TRUE(state);
    ASSERT_TRUE(state->monitor(m.connector));
    EXPECT_EQ(state->monitor(m.connector)->width, 1280);
    EXPECT_FALSE(m.consumer->ended());
}

}  // namespace
