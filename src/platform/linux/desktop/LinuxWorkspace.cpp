/*
 * Opens the desktop's display settings and shows files in the file manager. Settings programs come
 * from the detected desktop session and are started detached. Files are first shown through a
 * D-Bus call, and if that fails xdg-open is given a folder instead.
 */
#include "platform/linux/desktop/LinuxWorkspace.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <memory>

#include "platform/linux/desktop/DesktopSession.h"
#include "platform/linux/sys/ChildProcess.h"

namespace platform {
namespace {

struct GObjectDeleter {
    void operator()(gpointer object) const {
        if (object)
            g_object_unref(object);
    }
};
struct GErrorDeleter {
    void operator()(GError* error) const {
        if (error)
            g_error_free(error);
    }
};
struct GVariantDeleter {
    void operator()(GVariant* value) const {
        if (value)
            g_variant_unref(value);
    }
};

}  // namespace

LinuxWorkspace::LinuxWorkspace(EnvironmentLookup env) : env_(std::move(env)) {}

// Only the display settings URL is accepted; any other returns false and opens nothing.
bool LinuxWorkspace::openURL(const std::string& url) {
    return url == displaysSettingsURL && openDisplaySettings();
}

void LinuxWorkspace::activateFileViewerSelectingURLs(const std::vector<std::string>& paths) {
    showInFileManager(paths);
}

bool LinuxWorkspace::openDisplaySettings() {
    for (const DisplaySettingsProgram& candidate :
         DesktopSession::detect(env_).displaySettingsPrograms()) {
        // The first candidate found is the only one started: if its launch fails, that result is
        // returned and later candidates are not tried.
        if (auto path = ChildProcess::findExecutable(candidate.program, env_))
            return ChildProcess::spawnDetached(*path, candidate.arguments);
    }
    return false;
}

std::string LinuxWorkspace::displaySettingsProgram() const {
    const DesktopSession desktop = DesktopSession::detect(env_);
    const auto programs = desktop.displaySettingsPrograms();
    // Names the first candidate without checking that it is installed, so openDisplaySettings()
    // may start a different one.
    if (desktop.kind == DesktopKind::unknown || programs.empty())
        return {};
    return programs.front().program;
}

namespace {

// A GIO failure as a SysError (no errno behind it).
SysError gioError(const char* what, const GError* error) {
    return SysError{0, std::string(what) + (error ? std::string(": ") + error->message : "")};
}

}  // namespace

SysStatus LinuxWorkspace::showItemsOverDBus(const std::vector<std::string>& paths) {
    // Without a session bus address or socket GIO would try to autolaunch one.
    const std::string address = env_("DBUS_SESSION_BUS_ADDRESS").value_or("");
    const std::string runtime = env_("XDG_RUNTIME_DIR").value_or("");
    struct stat st {};
    // Either an address or a socket is enough: with no address and a runtime folder of
    // /run/user/1000, /run/user/1000/bus must exist.
    if (address.empty() && (runtime.empty() || ::stat((runtime + "/bus").c_str(), &st) != 0)) {
        return SysError{0, "no session bus"};
    }
    GError* rawError = nullptr;
    std::unique_ptr<GDBusConnection, GObjectDeleter> bus(
        g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &rawError));
    std::unique_ptr<GError, GErrorDeleter> error(rawError);
    if (!bus)
        return gioError("session bus", error.get());

    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    for (const std::string& path : paths) {
        // The conversion fails for a relative path, which is then left out of the list.
        gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
        if (uri) {
            g_variant_builder_add(&uris, "s", uri);
            g_free(uri);
        }
    }
    // GLib requires the error slot to be null on entry to a call.
    rawError = nullptr;
    // Blocks the calling thread for up to 2000 ms. g_variant_new consumes the builder and the call
    // takes over the floating tuple, so neither is released here.
    std::unique_ptr<GVariant, GVariantDeleter> reply(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &rawError));
    error.reset(rawError);
    // A missing file manager service also ends here, and the error status makes
    // showInFileManager() fall back.
    if (!reply)
        return gioError("FileManager1.ShowItems", error.get());
    return {};
}

void LinuxWorkspace::showInFileManager(const std::vector<std::string>& paths) {
    if (paths.empty() || showItemsOverDBus(paths).ok())
        return;
    const std::string& first = paths.front();
    const size_t slash = first.rfind('/');
    // Only the first item's folder is opened, with no item selected: "/a/b.txt" gives "/a",
    // "/b.txt" gives "/" and "b.txt" gives ".".
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : first.substr(0, slash);
    if (auto opener = ChildProcess::findExecutable("xdg-open", env_)) {
        ChildProcess::spawnDetached(*opener, {folder});
    }
}

}  // namespace platform
