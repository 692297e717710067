/*
 * Classifies the session once in detect() and answers the other questions from the resulting kind.
 * The desktop names in the environment are tried first; sockets and display variables decide only
 * when none of those names is recognised. The name keeps the spelling it was found with, so
 * comparisons lower it first. displaySettingsPrograms() needs that name as well as the kind,
 * because several desktops share the kind `other`.
 */
#include "platform/linux/desktop/DesktopSession.h"

#include <algorithm>
#include <cctype>

namespace platform {
namespace {

std::string lower(std::string text) {
    // The unsigned char parameter matters: std::tolower is undefined for negative values other
    // than EOF.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// A variable that is set but empty counts as unset.
bool set(const EnvironmentLookup& env, const char* name) {
    const auto value = env(name);
    return value && !value->empty();
}

}  // namespace

DesktopSession DesktopSession::detect(const EnvironmentLookup& env) {
    // XDG_CURRENT_DESKTOP is a colon-separated list, most specific first.
    std::vector<std::string> names;
    const std::string current = env("XDG_CURRENT_DESKTOP").value_or("");
    // The condition allows from == size so that the pass after a trailing colon still ends
    // normally; empty parts are skipped. "ubuntu:GNOME" gives two names.
    for (size_t from = 0; from <= current.size();) {
        size_t to = current.find(':', from);
        if (to == std::string::npos)
            to = current.size();
        if (to > from)
            names.push_back(current.substr(from, to - from));
        from = to + 1;
    }
    // The first recognised name wins and unrecognised ones are passed over: for "ubuntu:GNOME" the
    // result is gnome with the name "GNOME".
    for (const std::string& name : names) {
        const std::string n = lower(name);
        if (n == "gnome" || n == "unity" || n == "budgie" || n == "pantheon" ||
            n == "gnome-flashback" || n == "gnome-classic")
            return {DesktopKind::gnome, name};
        if (n == "kde")
            return {DesktopKind::kde, name};
        if (n == "sway")
            return {DesktopKind::sway, name};
        if (n == "river" || n == "hyprland" || n == "wayfire" || n == "labwc" || n == "wlroots")
            return {DesktopKind::wlroots, name};
        if (n == "i3")
            return {DesktopKind::i3, name};
        if (n == "xfce" || n == "lxqt" || n == "lxde" || n == "mate" || n == "x-cinnamon" ||
            n == "cinnamon" || n == "deepin" || n == "enlightenment")
            return {DesktopKind::other, name};
    }
    // Sway is tested before i3 because it also sets I3SOCK for i3 clients.
    if (set(env, "SWAYSOCK"))
        return {DesktopKind::sway, "sway"};
    if (set(env, "I3SOCK"))
        return {DesktopKind::i3, "i3"};
    // Wayland comes before X11, since a Wayland session with Xwayland has DISPLAY set too. An
    // unrecognised desktop keeps its first listed name.
    if (set(env, "WAYLAND_DISPLAY"))
        return {DesktopKind::wlroots, names.empty() ? "Wayland" : names.front()};
    if (set(env, "DISPLAY"))
        return {DesktopKind::x11, names.empty() ? "X11" : names.front()};
    return {DesktopKind::unknown, names.empty() ? std::string() : names.front()};
}

std::vector<DisplaySettingsProgram> DesktopSession::displaySettingsPrograms() const {
    switch (kind) {
        case DesktopKind::gnome:
            return {{"gnome-control-center", {"display"}}};
        case DesktopKind::kde:
            return {{"systemsettings", {"kcm_kscreen"}}, {"systemsettings5", {"kcm_kscreen"}}};
        case DesktopKind::sway:
        case DesktopKind::wlroots:
            return {{"wdisplays", {}}};
        case DesktopKind::i3:
        case DesktopKind::x11:
            return {{"arandr", {}}};
        // Desktops of this kind with no entry below, such as lxde or deepin, break out to the
        // empty list.
        case DesktopKind::other: {
            const std::string n = lower(name);
            if (n == "xfce")
                return {{"xfce4-display-settings", {}}};
            if (n == "lxqt")
                return {{"lxqt-config-monitor", {}}};
            if (n == "mate")
                return {{"mate-display-properties", {}}};
            if (n == "x-cinnamon" || n == "cinnamon")
                return {{"cinnamon-settings", {"display"}}};
            break;
        }
        case DesktopKind::unknown:
            return {{"gnome-control-center", {"display"}},
                    {"systemsettings", {"kcm_kscreen"}},
                    {"systemsettings5", {"kcm_kscreen"}},
                    {"wdisplays", {}},
                    {"arandr", {}}};
    }
    return {};
}

// The answer defaults to true, which covers a plain X11 session and an unknown desktop too.
bool DesktopSession::runsAutostartEntries() const {
    switch (kind) {
        case DesktopKind::sway:
        case DesktopKind::wlroots:
        case DesktopKind::i3:
            return false;
        case DesktopKind::x11:
        case DesktopKind::gnome:
        case DesktopKind::kde:
        case DesktopKind::other:
        case DesktopKind::unknown:
            break;
    }
    return true;
}

std::string DesktopSession::configFile(const EnvironmentLookup& env) const {
    const std::string config = XdgDirectories::configHome(env);
    // An empty base must stop here, or the result would be /sway/config at the root of the file
    // system.
    if (config.empty())
        return {};
    if (kind == DesktopKind::sway)
        return config + "/sway/config";
    if (kind == DesktopKind::i3)
        return config + "/i3/config";
    return {};
}

}  // namespace platform
