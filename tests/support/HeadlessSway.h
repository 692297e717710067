#pragma once

// A headless sway compositor for one test: its own runtime folder (0700) holding the IPC
// socket, the Wayland socket and the config, started as an unprivileged user (sway refuses
// root) through `unshare -U`, or `setpriv` to uid 65534 where user namespaces are not
// allowed. start() returns once sway answers on its IPC socket; stop() (and the destructor)
// ends sway and every process it started, by pid, within a bound, also when a test failed.
// Checks read the compositor's own state through swaymsg and grim, independent of the code
// under test.
//
//   auto sway = HeadlessSway::start();                    // main output 1440x900 at 0,0
//   auto sway = HeadlessSway::start({.extraConfig = {"bar {", "}"}});
//   runProcess({...}, {.extraEnv = sway->environment()});  // XDG_RUNTIME_DIR, SWAYSOCK, ...

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "json/Json.h"
#include "support/JsonMembers.h"
#include "support/RunProcess.h"
#include "support/SpawnedProcess.h"

namespace testsupport {

struct HeadlessSwayOptions {
    // Lines added after the main output's line, e.g. a `bar { ... }` block.
    std::vector<std::string> extraConfig;
    std::string mainOutputLine = "output HEADLESS-1 mode 1440x900@60Hz position 0 0";
    std::chrono::milliseconds startBound{std::chrono::seconds(20)};
    // Left as is when set; otherwise a fresh folder under /tmp.
    std::optional<std::string> root;
};

// One output as GET_OUTPUTS shows it.
struct SwayOutputState {
    std::string name;
    bool active = false;
    int64_t x = 0, y = 0, width = 0, height = 0;  // rect, points
    int64_t pixelWidth = 0, pixelHeight = 0, refreshMilliHz = 0;
    double scale = 0;
};

// One workspace as GET_WORKSPACES shows it.
struct SwayWorkspaceState {
    std::string name;
    std::string output;
    bool focused = false;
};

// One window (a view) in GET_TREE: where it is and its rectangle, points.
struct SwayWindowState {
    std::string appId;
    std::string workspace;
    std::string output;
    int64_t x = 0, y = 0, width = 0, height = 0;
};

// A binary PPM image (what `grim -t ppm` writes).
struct PpmImage {
    int64_t width = 0;
    int64_t height = 0;
    std::string pixels;  // RGB, width * height * 3 bytes
};

class HeadlessSway {
  public:
    using Clock = std::chrono::steady_clock;

    // Null, with the reason in `why`, when sway did not start or answer within the bound.
    static std::unique_ptr<HeadlessSway> start(HeadlessSwayOptions options = {},
                                               std::string* why = nullptr) {
        namespace fs = std::filesystem;
        std::string root;
        if (options.root) {
            root = *options.root;
        } else {
            char pattern[] = "/tmp/qvd-sway-XXXXXX";
            if (!::mkdtemp(pattern))
                return fail(why, "mkdtemp");
            root = pattern;
        }
        std::unique_ptr<HeadlessSway> sway(new HeadlessSway(root, !options.root));
        std::error_code ec;
        fs::create_directories(sway->runtimeDir(), ec);
        fs::permissions(sway->runtimeDir(), fs::perms::owner_all, fs::perm_options::replace, ec);
        {
            std::ofstream config(sway->configPath(), std::ios::trunc);
            config << "xwayland disable\n" << options.mainOutputLine << "\n";
            for (const auto& line : options.extraConfig)
                config << line << "\n";
        }
        if (!sway->launch(options.startBound, why))
            return nullptr;
        return sway;
    }

    ~HeadlessSway() {
        stop();
        if (ownsRoot_) {
            std::error_code ec;
            std::filesystem::remove_all(root_, ec);
        }
    }
    HeadlessSway(const HeadlessSway&) = delete;
    HeadlessSway& operator=(const HeadlessSway&) = delete;

    const std::string& root() const { return root_; }
    std::string runtimeDir() const { return root_ + "/run"; }
    std::string swaySocket() const { return runtimeDir() + "/sway-ipc.sock"; }
    std::string waylandDisplay() const { return "wayland-1"; }
    std::string configPath() const { return runtimeDir() + "/config"; }
    std::string logPath() const { return root_ + "/sway.log"; }
    pid_t pid() const { return process_ ? process_->pid() : -1; }
    bool running() { return process_ && !process_->hasExited(); }
    // "unshare" or "setpriv": how sway was made unprivileged.
    const std::string& launcher() const { return launcher_; }

    // What a client of this compositor needs.
    std::vector<std::pair<std::string, std::string>> environment() const {
        return {{"XDG_RUNTIME_DIR", runtimeDir()},
                {"SWAYSOCK", swaySocket()},
                {"WAYLAND_DISPLAY", waylandDisplay()}};
    }

    // Every process sway started, and theirs (read from /proc), by pid.
    std::vector<pid_t> descendants() const {
        std::vector<pid_t> out;
        if (pid() <= 0)
            return out;
        std::set<pid_t> parents{pid()};
        bool grew = true;
        while (grew) {
            grew = false;
            for (const auto& [child, parent] : processParents()) {
                if (parents.count(parent) && !parents.count(child)) {
                    parents.insert(child);
                    out.push_back(child);
                    grew = true;
                }
            }
        }
        return out;
    }

    // SIGTERM to sway and its descendants, then SIGKILL to what is left; bounded.
    void stop() {
        if (!process_)
            return;
        const std::vector<pid_t> children = descendants();
        if (!process_->hasExited()) {
            process_->signal(SIGTERM);
            if (!process_->waitExit(std::chrono::seconds(5)))
                process_->signal(SIGKILL);
        }
        for (pid_t child : children)
            ::kill(child, SIGTERM);
        const auto deadline = Clock::now() + std::chrono::seconds(2);
        for (pid_t child : children) {
            while (isAliveChildOf(child) && Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (isAliveChildOf(child))
                ::kill(child, SIGKILL);
        }
        process_.reset();  // reaps sway, SIGKILLs anything left in its process group
    }

    // The compositor dies at once, as in a crash (descendants are stopped too).
    void crash() {
        if (process_ && !process_->hasExited()) {
            process_->signal(SIGKILL);
            process_->waitExit(std::chrono::seconds(5));
        }
        stop();
    }

    // A new compositor on the same runtime folder and socket, after stop() or crash().
    bool restart(std::chrono::milliseconds bound = std::chrono::seconds(20),
                 std::string* why = nullptr) {
        stop();
        std::error_code ec;
        for (const char* f : {"/sway-ipc.sock", "/wayland-1", "/wayland-1.lock"})
            std::filesystem::remove(runtimeDir() + f, ec);
        return launch(bound, why);
    }

    // swaymsg against this compositor.
    ProcessResult swaymsg(std::vector<std::string> args) const {
        args.insert(args.begin(), {"swaymsg", "-s", swaySocket()});
        RunOptions options;
        options.extraEnv = environment();
        options.timeout = std::chrono::seconds(10);
        return runProcess(args, options);
    }

    std::optional<std::vector<SwayOutputState>> outputs() const {
        ProcessResult r = swaymsg({"-r", "-t", "get_outputs"});
        if (r.exitCode != 0)
            return std::nullopt;
        auto doc = json::Document::parse(r.out);
        if (!doc)
            return std::nullopt;
        std::vector<SwayOutputState> out;
        for (const json::Value& o : doc->root().elements()) {
            SwayOutputState s;
            const auto get = intMember;
            if (auto n = o.member("name"); n && n->asString())
                s.name = std::string(*n->asString());
            if (auto a = o.member("active"))
                s.active = a->asBool().value_or(false);
            const auto rect = o.member("rect");
            s.x = get(rect, "x");
            s.y = get(rect, "y");
            s.width = get(rect, "width");
            s.height = get(rect, "height");
            const auto mode = o.member("current_mode");
            s.pixelWidth = get(mode, "width");
            s.pixelHeight = get(mode, "height");
            s.refreshMilliHz = get(mode, "refresh");
            if (auto sc = o.member("scale"))
                s.scale = sc->asDouble().value_or(0);
            out.push_back(std::move(s));
        }
        return out;
    }

    std::optional<std::vector<SwayWorkspaceState>> workspaces() const {
        ProcessResult r = swaymsg({"-r", "-t", "get_workspaces"});
        if (r.exitCode != 0)
            return std::nullopt;
        auto doc = json::Document::parse(r.out);
        if (!doc)
            return std::nullopt;
        std::vector<SwayWorkspaceState> out;
        for (const json::Value& w : doc->root().elements()) {
            SwayWorkspaceState s;
            if (auto n = w.member("name"); n && n->asString())
                s.name = std::string(*n->asString());
            if (auto o = w.member("output"); o && o->asString())
                s.output = std::string(*o->asString());
            if (auto f = w.member("focused"))
                s.focused = f->asBool().value_or(false);
            out.push_back(std::move(s));
        }
        return out;
    }

    // Every window, from GET_TREE.
    std::optional<std::vector<SwayWindowState>> windows() const {
        ProcessResult r = swaymsg({"-r", "-t", "get_tree"});
        if (r.exitCode != 0)
            return std::nullopt;
        auto doc = json::Document::parse(r.out);
        if (!doc)
            return std::nullopt;
        std::vector<SwayWindowState> out;
        struct Pending {
            json::Value node;
            std::string workspace;
            std::string output;
        };
        std::vector<Pending> pending{{doc->root(), "", ""}};
        while (!pending.empty()) {
            Pending p = pending.back();
            pending.pop_back();
            auto text = [&](std::string_view key) {
                auto v = p.node.member(key);
                return v && v->asString() ? std::string(*v->asString()) : std::string();
            };
            const std::string type = text("type");
            if (type == "output")
                p.output = text("name");
            if (type == "workspace")
                p.workspace = text("name");
            if (!text("app_id").empty()) {
                SwayWindowState w;
                w.appId = text("app_id");
                w.workspace = p.workspace;
                w.output = p.output;
                if (auto rect = p.node.member("rect")) {
                    auto get = [&](std::string_view key) {
                        auto m = rect->member(key);
                        return m ? m->asInt64().value_or(0) : 0;
                    };
                    w.x = get("x");
                    w.y = get("y");
                    w.width = get("width");
                    w.height = get("height");
                }
                out.push_back(std::move(w));
            }
            for (const char* children : {"nodes", "floating_nodes"}) {
                if (auto list = p.node.member(children)) {
                    for (const json::Value& c : list->elements())
                        pending.push_back({c, p.workspace, p.output});
                }
            }
        }
        return out;
    }

    // The output of the focused workspace; empty when none is.
    std::string focusedOutput() const {
        for (const auto& w : workspaces().value_or(std::vector<SwayWorkspaceState>{})) {
            if (w.focused)
                return w.output;
        }
        return {};
    }

    std::optional<SwayOutputState> output(const std::string& name) const {
        auto all = outputs();
        if (!all)
            return std::nullopt;
        for (auto& o : *all) {
            if (o.name == name)
                return o;
        }
        return std::nullopt;
    }

    // One output's pixels through grim.
    std::optional<PpmImage> capture(const std::string& outputName) const {
        const std::string file = root_ + "/capture-" + outputName + ".ppm";
        RunOptions options;
        options.extraEnv = environment();
        options.timeout = std::chrono::seconds(20);
        ProcessResult r = runProcess({"grim", "-t", "ppm", "-o", outputName, file}, options);
        if (r.exitCode != 0)
            return std::nullopt;
        // In one read: a character-wise copy of megabytes crawls under the sanitizers.
        std::error_code ec;
        const auto size = std::filesystem::file_size(file, ec);
        if (ec)
            return std::nullopt;
        std::string data(static_cast<size_t>(size), '\0');
        std::ifstream in(file, std::ios::binary);
        in.read(data.data(), static_cast<std::streamsize>(data.size()));
        if (in.gcount() != static_cast<std::streamsize>(data.size()))
            return std::nullopt;
        std::filesystem::remove(file, ec);
        return parsePpm(data);
    }

    static std::optional<PpmImage> parsePpm(const std::string& data) {
        std::istringstream in(data);
        std::string magic;
        PpmImage image;
        int maxValue = 0;
        if (!(in >> magic >> image.width >> image.height >> maxValue) || magic != "P6" ||
            maxValue != 255 || image.width <= 0 || image.height <= 0) {
            return std::nullopt;
        }
        in.get();  // the one whitespace before the pixels
        const auto offset = static_cast<size_t>(in.tellg());
        image.pixels = data.substr(offset);
        if (image.pixels.size() != static_cast<size_t>(image.width * image.height * 3))
            return std::nullopt;
        return image;
    }

  private:
    HeadlessSway(std::string root, bool ownsRoot) : root_(std::move(root)), ownsRoot_(ownsRoot) {}

    static std::unique_ptr<HeadlessSway> fail(std::string* why, const std::string& text) {
        if (why)
            *why = text;
        return nullptr;
    }

    static bool userNamespacesWork() {
        RunOptions options;
        options.timeout = std::chrono::seconds(10);
        return runProcess({"unshare", "-U", "true"}, options).exitCode == 0;
    }

    bool launch(std::chrono::milliseconds bound, std::string* why) {
        std::vector<std::string> argv;
        if (userNamespacesWork()) {
            launcher_ = "unshare";
            argv = {"unshare", "-U", "sway", "-c", configPath()};
        } else {
            launcher_ = "setpriv";
            // sway as nobody needs its runtime folder for its own.
            if (::chown(root_.c_str(), 65534, 65534) != 0 ||
                ::chown(runtimeDir().c_str(), 65534, 65534) != 0 ||
                ::chown(configPath().c_str(), 65534, 65534) != 0) {
                if (why)
                    *why = "chown of the runtime folder failed";
                return false;
            }
            argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                    "--inh-caps=-all", "sway", "-c", configPath()};
        }
        SpawnOptions options;
        options.extraEnv = {{"WLR_BACKENDS", "headless"},
                            {"WLR_RENDERER", "pixman"},
                            {"WLR_LIBINPUT_NO_DEVICES", "1"},
                            {"XDG_RUNTIME_DIR", runtimeDir()},
                            {"SWAYSOCK", swaySocket()},
                            {"HOME", root_}};
        options.unsetEnv = {"WAYLAND_DISPLAY", "DISPLAY", "I3SOCK"};
        options.stdoutPath = logPath();
        options.stderrPath = logPath() + ".err";
        process_ = SpawnedProcess::start(argv, options);
        if (!process_) {
            if (why)
                *why = "could not start sway";
            return false;
        }
        const auto deadline = Clock::now() + bound;
        while (Clock::now() < deadline) {
            if (process_->hasExited()) {
                if (why)
                    *why = "sway exited at start; see " + logPath() + ".err";
                process_.reset();
                return false;
            }
            if (std::filesystem::exists(swaySocket()) &&
                swaymsg({"-t", "get_version"}).exitCode == 0) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (why)
            *why = "sway did not answer on " + swaySocket();
        stop();
        return false;
    }

    // A /proc/<pid>/stat line; empty when the process went meanwhile (a stream would throw
    // on the failed read of a process that exits between its open and its read).
    static std::string readStat(const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return {};
        char buffer[1024];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        ::close(fd);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    }

    // (pid, parent pid) of every process.
    static std::vector<std::pair<pid_t, pid_t>> processParents() {
        std::vector<std::pair<pid_t, pid_t>> out;
        DIR* proc = ::opendir("/proc");
        if (!proc)
            return out;
        while (dirent* entry = ::readdir(proc)) {
            char* end = nullptr;
            const long pid = std::strtol(entry->d_name, &end, 10);
            if (*end != '\0' || pid <= 0)
                continue;
            const std::string stat = readStat("/proc/" + std::string(entry->d_name) + "/stat");
            const auto close = stat.rfind(')');
            if (close == std::string::npos)
                continue;
            std::istringstream fields(stat.substr(close + 2));
            std::string state;
            long parent = 0;
            if (fields >> state >> parent)
                out.emplace_back(static_cast<pid_t>(pid), static_cast<pid_t>(parent));
        }
        ::closedir(proc);
        return out;
    }

    // Still there and not a zombie.
    static bool isAliveChildOf(pid_t pid) {
        const std::string stat = readStat("/proc/" + std::to_string(pid) + "/stat");
        const auto close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
    }

    std::string root_;
    bool ownsRoot_;
    std::string launcher_;
    std::unique_ptr<SpawnedProcess> process_;
};

}  // namespace testsupport
