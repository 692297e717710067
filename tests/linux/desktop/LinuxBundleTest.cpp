/*
 * Checks how the path of a running program is turned into the path of the bundle that holds it. A
 * table of paths goes through both the static function and an object built from the same path,
 * which must agree. The paths need not exist, so the expected results rest on their text.
 */
#include <gtest/gtest.h>

#include "platform/linux/desktop/LinuxBundle.h"

namespace {

TEST(LinuxBundleTest, TheAppFolderWhoseBinHoldsTheProgramElseTheExecutable) {
    struct Case {
        const char* executable;
        const char* bundle;
    };
    // Only <name>.app/bin/<program> counts: take off the program, then "bin", and the folder left
    // must end in ".app" with a name before it. "/Q.app/bin/quelna-vd" leaves "/Q.app", while
    // "/srv/.app/bin/quelna-vd" leaves a bare ".app" and so returns the executable unchanged.
    const Case cases[] = {
        {"/home/me/Applications/Quelna Virtual Display.app/bin/quelna-vd",
         "/home/me/Applications/Quelna Virtual Display.app"},
        {"/Applications/Outer.app/Contents/Inner.app/bin/quelna-vd",
         "/Applications/Outer.app/Contents/Inner.app"},
        // Not the bundle's own layout: an ".app" further up is somebody else's folder.
        {"/opt/Q.app/quelna-vd", "/opt/Q.app/quelna-vd"},
        {"/home/me/code/web.app/tools/quelna/bin/quelna-vd",
         "/home/me/code/web.app/tools/quelna/bin/quelna-vd"},
        {"/home/me/web.app/sub/bin/quelna-vd", "/home/me/web.app/sub/bin/quelna-vd"},
        {"/Q.app/bin/quelna-vd", "/Q.app"},
        {"/usr/bin/quelna-vd", "/usr/bin/quelna-vd"},
        {"/work/build/bin/quelna-vd", "/work/build/bin/quelna-vd"},
        {"/srv/.app/bin/quelna-vd", "/srv/.app/bin/quelna-vd"},
        {"/srv/x.application/bin/quelna-vd", "/srv/x.application/bin/quelna-vd"},
        {"/tmp/q.app", "/tmp/q.app"},  // the executable itself is not its own enclosing folder
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::LinuxBundle::bundlePathForExecutable(c.executable), c.bundle)
            << c.executable;
        EXPECT_EQ(platform::LinuxBundle(c.executable).bundlePath(), c.bundle);
    }
    // A default-built bundle has no identifier to report, yet the running program's path must
    // still be found.
    EXPECT_FALSE(platform::LinuxBundle().bundleIdentifier());
    EXPECT_FALSE(platform::LinuxBundle::runningExecutablePath().empty());
}

}  // namespace
