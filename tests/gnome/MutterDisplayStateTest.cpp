// Mutter's GetCurrentState replies and ApplyMonitorsConfig parameters, in both layout modes,
// from replies written out as mutter sends them (the live desktop here only runs the
// physical mode).

#include <gtest/gtest.h>

#include <string>

#include "platform/gnome/MutterDisplayState.h"
#include "platform/gnome/MutterMonitorsConfig.h"

namespace {

using platform::MutterDisplayState;
using platform::MutterLayoutMode;
using platform::MutterMonitorsConfig;

// No type is passed to the parser, so the annotations in the text, such as uint32 and @a{sv},
// decide the types of the reply. The caller owns the returned reference and must unref it; text
// that does not parse records a failure with GLib's message and yields null.
GVariant* reply(const char* text) {
    GError* error = nullptr;
    GVariant* v = g_variant_parse(nullptr, text, nullptr, nullptr, &error);
    EXPECT_TRUE(v) << (error ? error->message : "");
    if (error)
        g_error_free(error);
    return v;
}

// A main monitor and a HiDPI virtual one right of it, rotated when `transform` is odd.
std::string twoMonitors(int layoutMode, double scale, int x, unsigned transform) {
    // std::to_string writes a double with six decimals, 2.000000 or 1.250000, so the scale is
    // parsed as a double and not as an integer. An empty dictionary has nothing to infer a type
    // from, which is why it is written with @a{sv}.
    return "(uint32 7, [(('Meta-0', 'MetaVendor', 'MetaVirtualMonitor', '0x00'),"
           " [('1440x900@60.000', 1440, 900, 60.0, 1.0, [1.0], {'is-current': <true>})],"
           " {'is-builtin': <false>}),"
           " (('Meta-1', 'MetaVendor', 'Virtual remote monitor', '0x01'),"
           " [('2560x1600@60.000', 2560, 1600, 60.0, 2.0, [1.0, 1.25, 2.0, 3.0],"
           " {'is-current': <true>, 'is-preferred': <true>}),"
           "  ('1280x800@60.000', 1280, 800, 60.0, 1.0, [1.0], @a{sv} {})],"
           " @a{sv} {})],"
           " [(0, 0, 1.0, uint32 0, true, [('Meta-0', 'MetaVendor', 'MetaVirtualMonitor', '0x00')],"
           " @a{sv} {}),"
           " (" + std::to_string(x) + ", 0, " + std::to_string(scale) + ", uint32 " +
           std::to_string(transform) +
           ", false, [('Meta-1', 'MetaVendor', 'Virtual remote monitor', '0x01')], @a{sv} {})],"
           " {'layout-mode': <uint32 " + std::to_string(layoutMode) + ">})";
}

TEST(MutterDisplayState, ReadsMonitorsModesAndTheLayoutInBothModes) {
    struct Case {
        int layoutMode;
        double scale;
        unsigned transform;
        MutterLayoutMode mode;
        double width, height;  // the virtual monitor's layout size
    };
    // The size comes from the 2560x1600 mode. Physical mode keeps the pixels whatever the scale;
    // logical mode divides by it, 2560 / 1.25 = 2048 and 1600 / 1.25 = 1280. An odd transform then
    // swaps the sides, so logical scale 2 with transform 3 gives 1280x800 turned to 800x1280.
    for (const Case& c : {Case{2, 2.0, 0, MutterLayoutMode::physical, 2560, 1600},
                          Case{1, 2.0, 0, MutterLayoutMode::logical, 1280, 800},
                          Case{1, 1.25, 0, MutterLayoutMode::logical, 2048, 1280},
                          Case{2, 1.0, 1, MutterLayoutMode::physical, 1600, 2560},
                          Case{1, 2.0, 3, MutterLayoutMode::logical, 800, 1280}}) {
        SCOPED_TRACE(std::to_string(c.layoutMode) + " " + std::to_string(c.scale) + " " +
                     std::to_string(c.transform));
        GVariant* v = reply(twoMonitors(c.layoutMode, c.scale, 1440, c.transform).c_str());
        auto state = MutterDisplayState::fromReply(v);
        // The reply is released before anything is checked, so the state has to hold its own
        // copies of strings and modes.
        g_variant_unref(v);
        ASSERT_TRUE(state);
        EXPECT_EQ(state->serial, 7u);
        EXPECT_EQ(state->layoutMode, c.mode);
        ASSERT_EQ(state->monitors.size(), 2u);
        const auto* monitor = state->monitor("Meta-1");
        ASSERT_TRUE(monitor);
        EXPECT_EQ(monitor->product, "Virtual remote monitor");
        ASSERT_EQ(monitor->modes.size(), 2u);
        ASSERT_TRUE(monitor->currentMode());
        EXPECT_EQ(monitor->currentMode()->id, "2560x1600@60.000");
        EXPECT_EQ(monitor->currentMode()->supportedScales.size(), 4u);
        EXPECT_FALSE(monitor->modes[1].current);
        const auto* logical = state->logicalMonitorOf("Meta-1");
        ASSERT_TRUE(logical);
        EXPECT_EQ(logical->scale, c.scale);
        auto rect = state->layoutRect(*logical);
        ASSERT_TRUE(rect);
        EXPECT_EQ(rect->x, 1440);
        EXPECT_EQ(rect->width, c.width);
        EXPECT_EQ(rect->height, c.height);
        ASSERT_TRUE(state->primary());
        EXPECT_EQ(state->primary()->connectors, std::vector<std::string>{"Meta-0"});
    }
}

TEST(MutterDisplayState, RefusesRepliesOfAnotherShape) {
    // A tuple that ends too early, one that starts with a string, and one whose first four members
    // are right but that has a fifth: the whole type has to match, not just its start.
    for (const char* text : {"(uint32 1,)", "('Meta-0', 1)",
                             "(uint32 1, @a((ssss)a(siiddada{sv})a{sv}) [],"
                             " @a(iiduba(ssss)a{sv}) [], @a{sv} {}, 5)"}) {
        GVariant* v = reply(text);
        EXPECT_FALSE(MutterDisplayState::fromReply(v)) << text;
        g_variant_unref(v);
    }
    EXPECT_FALSE(MutterDisplayState::fromReply(nullptr));
    // An empty desktop is a state, with no primary.
    GVariant* v = reply("(uint32 1, @a((ssss)a(siiddada{sv})a{sv}) [],"
                        " @a(iiduba(ssss)a{sv}) [], @a{sv} {})");
    auto state = MutterDisplayState::fromReply(v);
    g_variant_unref(v);
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->primary());
    // The empty property dictionary names no layout-mode, and its absence reads as physical.
    EXPECT_EQ(state->layoutMode, MutterLayoutMode::physical);
}

TEST(MutterMonitorsConfig, ListsEveryLogicalMonitorWithItsCurrentMode) {
    GVariant* v = reply(twoMonitors(2, 2.0, 1440, 0).c_str());
    auto state = MutterDisplayState::fromReply(v);
    g_variant_unref(v);
    ASSERT_TRUE(state);
    auto config = MutterMonitorsConfig::fromState(*state);
    ASSERT_EQ(config.logicalMonitors.size(), 2u);
    config.logicalMonitorOf("Meta-1")->y = 900;
    // The sink turns a floating reference into one the test owns, so each of the two parameter
    // values is paired with one unref.
    GVariant* params = g_variant_ref_sink(config.parameters(7, platform::MutterConfigMethod::temporary));
    gchar* text = g_variant_print(params, FALSE);
    // Without type annotations the leading 7 is the serial and the 1 after it the temporary
    // method. Each monitor is named with the id of its current mode, and the physical layout mode
    // leaves the last dictionary empty.
    EXPECT_EQ(std::string(text),
              "(7, 1, [(0, 0, 1.0, 0, true, [('Meta-0', '1440x900@60.000', {})]), "
              "(1440, 900, 2.0, 0, false, [('Meta-1', '2560x1600@60.000', {})])], {})");
    g_free(text);
    g_variant_unref(params);

    config.layoutMode = MutterLayoutMode::logical;
    params = g_variant_ref_sink(config.parameters(8, platform::MutterConfigMethod::verify));
    // Printed with types this time, since the check is also that layout-mode goes out as a uint32.
    text = g_variant_print(params, TRUE);
    EXPECT_NE(std::string(text).find("{'layout-mode': <uint32 1>}"), std::string::npos) << text;
    g_free(text);
    g_variant_unref(params);
}

}  // namespace
