// Which desktop runs, from the session's environment, and what follows from it.

#include <gtest/gtest.h>

#include <map>

#include "platform/linux/desktop/DesktopSession.h"

namespace {

using platform::DesktopKind;
using platform::DesktopSession;

// The lookup keeps its own copy of the map, so it stays valid after this function returns. A name
// missing from the map yields nullopt, as an unset variable does, while a name mapped to "" would
// come back as set but empty.
DesktopSession detect(std::map<std::string, std::string> vars) {
    return DesktopSession::detect([vars](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
}

TEST(DesktopSessionTest, EachDesktopItsSettingsProgramAndWhetherItStartsLoginItems) {
    struct Case {
        std::map<std::string, std::string> env;
        DesktopKind kind;
        std::string program, argument;
        bool autostart;
    };
    // XDG_CURRENT_DESKTOP may be a colon-separated list: "ubuntu:GNOME" must still give gnome.
    // Where it is absent, a socket variable decides, so SWAYSOCK gives sway and I3SOCK gives i3
    // even though DISPLAY is set too; DISPLAY alone gives x11. An empty argument stands for a
    // program started without arguments.
    const std::vector<Case> cases{
        {{{"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"}}, DesktopKind::gnome, "gnome-control-center",
         "display", true},
        {{{"XDG_CURRENT_DESKTOP", "KDE"}, {"WAYLAND_DISPLAY", "wayland-0"}}, DesktopKind::kde,
         "systemsettings", "kcm_kscreen", true},
        {{{"XDG_CURRENT_DESKTOP", "sway"}}, DesktopKind::sway, "wdisplays", "", false},
        {{{"SWAYSOCK", "/run/user/1000/sway-ipc.sock"}, {"WAYLAND_DISPLAY", "wayland-1"}},
         DesktopKind::sway, "wdisplays", "", false},
        {{{"XDG_CURRENT_DESKTOP", "Hyprland"}}, DesktopKind::wlroots, "wdisplays", "", false},
        {{{"XDG_CURRENT_DESKTOP", "i3"}, {"DISPLAY", ":0"}}, DesktopKind::i3, "arandr", "", false},
        {{{"I3SOCK", "/run/user/1000/i3/ipc-socket"}, {"DISPLAY", ":0"}}, DesktopKind::i3,
         "arandr", "", false},
        {{{"DISPLAY", ":0"}}, DesktopKind::x11, "arandr", "", true},
        {{{"XDG_CURRENT_DESKTOP", "XFCE"}}, DesktopKind::other, "xfce4-display-settings", "",
         true},
    };
    for (const auto& c : cases) {
        // Dereferencing begin() needs at least one variable per row, so the empty environment is
        // checked apart, after the loop.
        SCOPED_TRACE(c.env.begin()->second);
        const DesktopSession session = detect(c.env);
        EXPECT_EQ(session.kind, c.kind);
        const auto programs = session.displaySettingsPrograms();
        // Must stop the test here, since front() on an empty list is undefined.
        ASSERT_FALSE(programs.empty());
        EXPECT_EQ(programs.front().program, c.program);
        // An empty argument has to become an empty list: a list holding one empty string would not
        // compare equal to it.
        EXPECT_EQ(programs.front().arguments,
                  c.argument.empty() ? std::vector<std::string>{}
                                     : std::vector<std::string>{c.argument});
        EXPECT_EQ(session.runsAutostartEntries(), c.autostart);
    }
    // Nothing to tell the desktop by: every program we know, GNOME's first.
    const DesktopSession none = detect({});
    EXPECT_EQ(none.kind, DesktopKind::unknown);
    EXPECT_EQ(none.displaySettingsPrograms().size(), 5u);
    EXPECT_TRUE(none.runsAutostartEntries());
}

TEST(DesktopSessionTest, TheConfigurationFileOfSwayAndI3) {
    const std::map<std::string, std::string> home{{"HOME", "/home/me"}};
    // Adds the desktop to a copy of home, so the map handed to configFile below still holds HOME
    // alone.
    auto with = [&](std::string desktop) {
        auto vars = home;
        vars["XDG_CURRENT_DESKTOP"] = desktop;
        return vars;
    };
    auto lookup = [](std::map<std::string, std::string> vars) {
        return [vars](const char* name) -> std::optional<std::string> {
            auto it = vars.find(name);
            return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
        };
    };
    // The lookup given to configFile does not name a desktop, so the choice between sway and i3
    // has to come from the detected session, and only the home folder from the lookup.
    EXPECT_EQ(detect(with("sway")).configFile(lookup(home)), "/home/me/.config/sway/config");
    EXPECT_EQ(detect(with("i3")).configFile(lookup(home)), "/home/me/.config/i3/config");
    // A desktop without such a file answers with an empty path, even though HOME is set.
    EXPECT_EQ(detect(with("GNOME")).configFile(lookup(home)), "");
}

}  // namespace
