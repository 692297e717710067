#pragma once

// A headless GNOME compositor for one test: its own runtime folder (0700) and HOME, GSettings
// in memory (or in a key file of that HOME for the logical layout mode), a private session bus (dbus-daemon), PipeWire and WirePlumber on it, and
// `mutter --headless` with one virtual main monitor. start() returns once mutter owns its
// screen-cast and display-config names; stop() (and the destructor) ends every process it
// started, by pid, within a bound, also when a test failed. killMutter() and startMutter()
// take mutter down (as in a crash) and bring a new one up on the same bus and PipeWire.
// Checks read mutter's own state through a MutterProbe.
//
//   auto gnome = HeadlessMutter::start();            // main monitor Meta-0, 1440x900
//   runProcess({...}, {.extraEnv = gnome->environment()});
//   testsupport::MutterProbe probe(gnome->busAddress());

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/MutterProbe.h"
#include "support/SpawnedProcess.h"

namespace testsupport {

struct HeadlessMutterOptions {
    std::string mainMonitor = "1440x900";
    // Mutter's logical layout mode (positions in points, fractional scales), which it runs
    // with its experimental scale-monitor-framebuffer feature; else GNOME's default physical
    // one (pixels, whole scales).
    bool logicalLayout = false;
    std::chrono::milliseconds startBound{std::chrono::seconds(30)};
};

class HeadlessMutter {
  public:
    using Clock = std::chrono::steady_clock;

    // Null, with the reason in `why`, when a part did not start or answer within the bound.
    static std::unique_ptr<HeadlessMutter> start(HeadlessMutterOptions options = {},
                                                 std::string* why = nullptr) {
        char pattern[] = "/tmp/qvd-mutter-XXXXXX";
        if (!::mkdtemp(pattern)) {
            if (why)
                *why = "mkdtemp";
            return nullptr;
        }
        std::unique_ptr<HeadlessMutter> gnome(new HeadlessMutter(pattern, options));
        namespace fs = std::filesystem;
        std::error_code ec;
        fs::create_directories(gnome->runtimeDir(), ec);
        fs::create_directories(gnome->home(), ec);
        fs::permissions(gnome->runtimeDir(), fs::perms::owner_all, fs::perm_options::replace, ec);
        if (options.logicalLayout) {
            // GSettings from a key file of this HOME's, read by mutter at start.
            const std::string settings = gnome->home() + "/.config/glib-2.0/settings";
            fs::create_directories(settings, ec);
            std::ofstream(settings + "/keyfile")
                << "[org/gnome/mutter]\nexperimental-features=['scale-monitor-framebuffer']\n";
        }
        if (!gnome->startStack(why))
            return nullptr;
        return gnome;
    }

    ~HeadlessMutter() {
        stop();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    HeadlessMutter(const HeadlessMutter&) = delete;
    HeadlessMutter& operator=(const HeadlessMutter&) = delete;

    const std::string& root() const { return root_; }
    std::string runtimeDir() const { return root_ + "/run"; }
    std::string home() const { return root_ + "/home"; }
    std::string busAddress() const { return "unix:path=" + runtimeDir() + "/bus"; }
    std::string waylandDisplay() const { return "qvd-mutter"; }
    std::string logPath(const std::string& part) const { return root_ + "/" + part + ".log"; }
    pid_t mutterPid() const { return mutter_ ? mutter_->pid() : -1; }
    pid_t pipewirePid() const { return pipewire_ ? pipewire_->pid() : -1; }
    bool mutterRunning() { return mutter_ && !mutter_->hasExited(); }
    // The main monitor mutter makes at start.
    static std::string mainConnector() { return "Meta-0"; }

    // What a client of this desktop needs; PipeWire's socket is found through its own
    // variable, so a client may keep a runtime folder of its own.
    std::vector<std::pair<std::string, std::string>> environment() const {
        return {{"DBUS_SESSION_BUS_ADDRESS", busAddress()},
                {"PIPEWIRE_RUNTIME_DIR", runtimeDir()},
                {"WAYLAND_DISPLAY", waylandDisplay()},
                {"XDG_SESSION_TYPE", "wayland"},
                {"XDG_CURRENT_DESKTOP", "GNOME"}};
    }
    // The same with this desktop's runtime folder and HOME.
    std::vector<std::pair<std::string, std::string>> fullEnvironment() const {
        auto env = environment();
        env.emplace_back("XDG_RUNTIME_DIR", runtimeDir());
        env.emplace_back("HOME", home());
        env.emplace_back("GSETTINGS_BACKEND", options_.logicalLayout ? "keyfile" : "memory");
        return env;
    }

    // Mutter dies at once, as in a crash; the bus and PipeWire stay.
    void killMutter() { stopProcess(mutter_, SIGKILL); }

    // A new mutter on the same bus and PipeWire, after killMutter().
    bool startMutter(std::string* why = nullptr) {
        stopProcess(mutter_, SIGTERM);
        std::error_code ec;
        for (const std::string& f : {waylandDisplay(), waylandDisplay() + ".lock"})
            std::filesystem::remove(runtimeDir() + "/" + f, ec);
        mutter_ = spawn({"mutter", "--headless", "--wayland", "--no-x11",
                         "--wayland-display=" + waylandDisplay(), "--virtual-monitor",
                         options_.mainMonitor},
                        "mutter");
        if (!mutter_)
            return fail(why, "could not start mutter");
        const auto deadline = Clock::now() + options_.startBound;
        MutterProbe probe(busAddress());
        while (Clock::now() < deadline) {
            if (mutter_->hasExited())
                return fail(why, "mutter exited at start; see " + logPath("mutter"));
            if (probe.nameHasOwner("org.gnome.Mutter.ScreenCast") &&
                probe.nameHasOwner("org.gnome.Mutter.DisplayConfig") && probe.state())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return fail(why, "mutter did not own its names in time; see " + logPath("mutter"));
    }

    // Every part, in the reverse order of their start: SIGTERM, then SIGKILL when late.
    void stop() {
        stopProcess(mutter_, SIGTERM);
        stopProcess(wireplumber_, SIGTERM);
        stopProcess(pipewire_, SIGTERM);
        stopProcess(bus_, SIGTERM);
    }

  private:
    HeadlessMutter(std::string root, HeadlessMutterOptions options)
        : root_(std::move(root)), options_(std::move(options)) {}

    static bool fail(std::string* why, const std::string& text) {
        if (why)
            *why = text;
        return false;
    }

    std::unique_ptr<SpawnedProcess> spawn(const std::vector<std::string>& argv,
                                          const std::string& part) {
        SpawnOptions options;
        options.extraEnv = fullEnvironment();
        options.extraEnv.emplace_back("NO_AT_BRIDGE", "1");
        options.unsetEnv = {"DISPLAY", "SWAYSOCK", "I3SOCK", "PIPEWIRE_REMOTE",
                            "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME",
                            "XDG_CACHE_HOME"};
        // Their own name for the desktop: mutter's display name would be the one it makes.
        if (part != "mutter")
            options.unsetEnv.push_back("WAYLAND_DISPLAY");
        options.stdoutPath = logPath(part);
        options.stderrPath = logPath(part) + ".err";
        return SpawnedProcess::start(argv, options);
    }

    bool startStack(std::string* why) {
        const auto deadline = Clock::now() + options_.startBound;
        bus_ = spawn({"dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf",
                      "--address=" + busAddress(), "--nofork", "--nopidfile"},
                     "dbus");
        if (!bus_)
            return fail(why, "could not start dbus-daemon");
        bool answered = false;
        while (!answered && Clock::now() < deadline && !bus_->hasExited()) {
            MutterProbe probe(busAddress());
            answered = probe.connected();
            if (!answered)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!answered)
            return fail(why, "the session bus did not answer; see " + logPath("dbus"));

        pipewire_ = spawn({"pipewire"}, "pipewire");
        if (!pipewire_)
            return fail(why, "could not start pipewire");
        const std::string socket = runtimeDir() + "/pipewire-0";
        while (!std::filesystem::exists(socket) && Clock::now() < deadline &&
               !pipewire_->hasExited())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!std::filesystem::exists(socket))
            return fail(why, "pipewire made no socket; see " + logPath("pipewire"));

        // Without the session manager nothing links, and no virtual monitor appears.
        wireplumber_ = spawn({"wireplumber"}, "wireplumber");
        if (!wireplumber_)
            return fail(why, "could not start wireplumber");
        return startMutter(why);
    }

    void stopProcess(std::unique_ptr<SpawnedProcess>& process, int sig) {
        if (!process)
            return;
        if (!process->hasExited()) {
            process->signal(sig);
            if (!process->waitExit(std::chrono::seconds(5)))
                process->signal(SIGKILL);
            process->waitExit(std::chrono::seconds(5));
        }
        process.reset();  // reaps it and SIGKILLs what is left of its process group
    }

    std::string root_;
    HeadlessMutterOptions options_;
    std::unique_ptr<SpawnedProcess> bus_;
    std::unique_ptr<SpawnedProcess> pipewire_;
    std::unique_ptr<SpawnedProcess> wireplumber_;
    std::unique_ptr<SpawnedProcess> mutter_;
};

}  // namespace testsupport
