#pragma once

// An X server for one test: Xorg with the dummy video driver, run as root with no display
// hardware, on a free display number it picks at random, with its own config, log and
// (empty) config folder under a fresh folder, and i3 as its window manager. start() returns
// once the server answers and i3 answers on its IPC socket; stop() (and the destructor) ends
// i3 and the server by pid within a bound, also when a test failed. Checks read the
// server's own state over a connection of their own (XRRGetMonitors, the screen size, the
// CRTCs, pixels through XGetImage) and i3's through i3-msg, independent of the code under
// test.
//
//   auto x = XorgDummy::start();                       // main display 1440x900 at 0,0
//   runProcess({...}, {.extraEnv = x->environment()});  // DISPLAY, I3SOCK
//   x->state()->monitor("QVD-1")

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "json/Json.h"
#include "support/JsonMembers.h"
#include "platform/x11/XErrorTrap.h"
#include "support/RunProcess.h"
#include "support/SpawnedProcess.h"

namespace testsupport {

struct XorgDummyOptions {
    uint32_t mainWidth = 1440;
    uint32_t mainHeight = 900;
    bool windowManager = true;
    std::chrono::milliseconds startBound{std::chrono::seconds(30)};
};

struct XRect {
    int64_t x = 0, y = 0, width = 0, height = 0;
    bool operator==(const XRect&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const XRect& r) {
    return out << r.width << "x" << r.height << "+" << r.x << "+" << r.y;
}

// One RandR monitor as XRRGetMonitors lists it.
struct XMonitorState {
    std::string name;
    bool primary = false;
    bool automatic = false;
    XRect rect;
    int64_t mmWidth = 0, mmHeight = 0;
    int noutput = 0;
};

struct XCrtcState {
    unsigned long id = 0;
    XRect rect;
    std::vector<std::string> outputs;
};

// What the server holds right now.
struct XScreenState {
    int64_t width = 0, height = 0;  // the screen (root window)
    std::vector<XMonitorState> monitors;
    std::vector<XCrtcState> crtcs;  // active ones

    const XMonitorState* monitor(const std::string& name) const {
        for (const auto& m : monitors) {
            if (m.name == name)
                return &m;
        }
        return nullptr;
    }
    const XCrtcState* crtcOf(const std::string& output) const {
        for (const auto& c : crtcs) {
            for (const auto& o : c.outputs) {
                if (o == output)
                    return &c;
            }
        }
        return nullptr;
    }
};

// One output as i3's GET_OUTPUTS shows it.
struct I3OutputState {
    std::string name;
    bool active = false;
    XRect rect;
    std::string workspace;
};

// A rectangle of the screen's pixels, 0xRRGGBB each.
struct XPixels {
    int64_t width = 0, height = 0;
    std::vector<uint32_t> pixels;
};

class XorgDummy {
  public:
    using Clock = std::chrono::steady_clock;

    // Null, with the reason in `why`, when the server or i3 did not start within the bound.
    static std::unique_ptr<XorgDummy> start(XorgDummyOptions options = {},
                                            std::string* why = nullptr) {
        char pattern[] = "/tmp/qvd-xorg-XXXXXX";
        if (!::mkdtemp(pattern)) {
            if (why)
                *why = "mkdtemp";
            return nullptr;
        }
        std::unique_ptr<XorgDummy> x(new XorgDummy(pattern, options));
        std::error_code ec;
        std::filesystem::create_directories(x->root_ + "/xorg.conf.d", ec);
        x->writeConfig();
        if (!x->launch(std::nullopt, why))
            return nullptr;
        return x;
    }

    ~XorgDummy() {
        stop();
        release(number_);
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    XorgDummy(const XorgDummy&) = delete;
    XorgDummy& operator=(const XorgDummy&) = delete;

    const std::string& root() const { return root_; }
    int number() const { return number_; }
    std::string display() const { return ":" + std::to_string(number_); }
    std::string i3Socket() const { return root_ + "/i3-ipc.sock"; }
    std::string logPath() const { return root_ + "/xorg.log"; }
    pid_t pid() const { return server_ ? server_->pid() : -1; }
    pid_t i3Pid() const { return i3_ ? i3_->pid() : -1; }
    bool running() { return server_ && !server_->hasExited(); }

    std::vector<std::pair<std::string, std::string>> environment() const {
        std::vector<std::pair<std::string, std::string>> env = {{"DISPLAY", display()}};
        if (options_.windowManager)
            env.emplace_back("I3SOCK", i3Socket());
        return env;
    }

    // SIGTERM to i3 and the server, SIGKILL to what is left after a bound. The display
    // number stays held by a lock file naming this process until a restart or the end.
    void stop() {
        reader_.reset();
        const bool hadServer = server_ != nullptr;
        for (auto* process : {&i3_, &server_}) {
            if (!*process)
                continue;
            if (!(*process)->hasExited()) {
                (*process)->signal(SIGTERM);
                if (!(*process)->waitExit(std::chrono::seconds(10)))
                    (*process)->signal(SIGKILL);
            }
            process->reset();  // reaps, and SIGKILLs what is left of its group
        }
        if (hadServer && number_ >= 0)
            reserve(number_);
    }

    // The server dies at once, as in a crash; i3 is stopped too.
    void crash() {
        reader_.reset();  // closed while the server answers
        if (server_ && !server_->hasExited()) {
            server_->signal(SIGKILL);
            server_->waitExit(std::chrono::seconds(10));
        }
        stop();
    }

    // A new server (and i3) on the same display number, after stop() or crash().
    bool restart(std::string* why = nullptr) {
        stop();
        return launch(number_, why);
    }

    // The screen, its monitors and active CRTCs, read over the test's own connection. It is
    // opened with the server, not here: XOpenDisplay holds Xlib's process-wide lock until the
    // server answers, which a server grabbed by a backend in this process does only after
    // the grab, and that backend needs the same lock to end its grab.
    std::optional<XScreenState> state() const {
        if (!reader_ || reader_->lost)
            reader_ = std::make_unique<Connection>(display());
        if (!reader_->display) {
            reader_.reset();
            return std::nullopt;
        }
        Display* d = reader_->display;
        platform::x11::XErrorTrap trap(d);
        const Window root = DefaultRootWindow(d);
        XScreenState s;
        Window r = 0;
        int gx = 0, gy = 0;
        unsigned int w = 0, h = 0, b = 0, depth = 0;
        if (!XGetGeometry(d, root, &r, &gx, &gy, &w, &h, &b, &depth))
            return std::nullopt;
        s.width = w;
        s.height = h;
        int n = 0;
        XRRMonitorInfo* monitors = XRRGetMonitors(d, root, True, &n);
        for (int i = 0; i < n; ++i) {
            XMonitorState m;
            char* name = XGetAtomName(d, monitors[i].name);
            m.name = name ? name : "";
            if (name)
                XFree(name);
            m.primary = monitors[i].primary;
            m.automatic = monitors[i].automatic;
            m.rect = {monitors[i].x, monitors[i].y, monitors[i].width, monitors[i].height};
            m.mmWidth = monitors[i].mwidth;
            m.mmHeight = monitors[i].mheight;
            m.noutput = monitors[i].noutput;
            s.monitors.push_back(m);
        }
        if (monitors)
            XRRFreeMonitors(monitors);
        XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, root);
        if (res) {
            for (int i = 0; i < res->ncrtc; ++i) {
                XRRCrtcInfo* info = XRRGetCrtcInfo(d, res, res->crtcs[i]);
                if (!info)
                    continue;
                if (info->mode != 0 && info->noutput > 0) {
                    XCrtcState crtc;
                    crtc.id = res->crtcs[i];
                    crtc.rect = {info->x, info->y, info->width, info->height};
                    for (int o = 0; o < info->noutput; ++o) {
                        XRROutputInfo* out = XRRGetOutputInfo(d, res, info->outputs[o]);
                        if (out) {
                            crtc.outputs.emplace_back(out->name, static_cast<size_t>(out->nameLen));
                            XRRFreeOutputInfo(out);
                        }
                    }
                    s.crtcs.push_back(crtc);
                }
                XRRFreeCrtcInfo(info);
            }
            XRRFreeScreenResources(res);
        }
        if (trap.failed() || reader_->lost)
            return std::nullopt;
        return s;
    }

    // Polls state() until `done` holds for it or `bound` passes; the last state read.
    template <typename Predicate>
    std::optional<XScreenState> waitFor(
        Predicate done, std::chrono::milliseconds bound = std::chrono::seconds(10)) const {
        const auto deadline = Clock::now() + bound;
        std::optional<XScreenState> s;
        while (true) {
            s = state();
            if (s && done(*s))
                return s;
            if (Clock::now() >= deadline)
                return s;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // i3's outputs (GET_OUTPUTS).
    std::optional<std::vector<I3OutputState>> i3Outputs() const {
        ProcessResult r = i3msg({"-t", "get_outputs"});
        if (r.exitCode != 0)
            return std::nullopt;
        auto doc = json::Document::parse(r.out);
        if (!doc)
            return std::nullopt;
        std::vector<I3OutputState> out;
        for (const json::Value& o : doc->root().elements()) {
            I3OutputState s;
            const auto get = intMember;
            if (auto n = o.member("name"); n && n->asString())
                s.name = std::string(*n->asString());
            if (auto a = o.member("active"))
                s.active = a->asBool().value_or(false);
            if (auto ws = o.member("current_workspace"); ws && ws->asString())
                s.workspace = std::string(*ws->asString());
            const auto rect = o.member("rect");
            s.rect = {get(rect, "x"), get(rect, "y"), get(rect, "width"), get(rect, "height")};
            out.push_back(std::move(s));
        }
        return out;
    }

    ProcessResult i3msg(std::vector<std::string> args) const {
        args.insert(args.begin(), {"i3-msg", "-s", i3Socket()});
        RunOptions options;
        options.extraEnv = environment();
        options.timeout = std::chrono::seconds(10);
        return runProcess(args, options);
    }

    // Deletes the RandR monitor `name` with that one request and nothing else, which RandR
    // tells no client of (the xrandr tool also reads the screen's resources, and that can
    // make the server report output changes).
    bool deleteMonitor(const std::string& name) const {
        if (!reader_ || reader_->lost)
            reader_ = std::make_unique<Connection>(display());
        if (!reader_->display)
            return false;
        Display* d = reader_->display;
        platform::x11::XErrorTrap trap(d);
        const Atom atom = XInternAtom(d, name.c_str(), True);
        if (atom == None)
            return false;
        XRRDeleteMonitor(d, DefaultRootWindow(d), atom);
        XSync(d, False);
        return !trap.failed();
    }

    // Another RandR client on this server, as a person or a desktop daemon would run it.
    ProcessResult xrandr(std::vector<std::string> args) const {
        args.insert(args.begin(), {"xrandr", "-display", display()});
        RunOptions options;
        options.extraEnv = environment();
        options.timeout = std::chrono::seconds(10);
        return runProcess(args, options);
    }

    // The screen's pixels in `rect`; nothing when it is not within the screen.
    std::optional<XPixels> pixels(const XRect& rect) const {
        Connection c(display());
        if (!c.display)
            return std::nullopt;
        platform::x11::XErrorTrap trap(c.display);
        XImage* image = XGetImage(c.display, DefaultRootWindow(c.display), static_cast<int>(rect.x),
                                  static_cast<int>(rect.y), static_cast<unsigned>(rect.width),
                                  static_cast<unsigned>(rect.height), AllPlanes, ZPixmap);
        if (!image || trap.failed()) {
            if (image)
                XDestroyImage(image);
            return std::nullopt;
        }
        XPixels out;
        out.width = image->width;
        out.height = image->height;
        out.pixels.reserve(static_cast<size_t>(out.width * out.height));
        for (int yy = 0; yy < image->height; ++yy) {
            for (int xx = 0; xx < image->width; ++xx)
                out.pixels.push_back(static_cast<uint32_t>(XGetPixel(image, xx, yy) & 0xffffff));
        }
        XDestroyImage(image);
        return out;
    }

    // A connection of the test's own, guarded so that a server going away ends no test.
    struct Connection {
        explicit Connection(const std::string& name) {
            platform::x11::initXlibThreads();
            display = XOpenDisplay(name.c_str());
            if (display)
                platform::x11::guardConnection(display, &lost);
        }
        ~Connection() {
            if (display) {
                platform::x11::forgetConnection(display);
                XCloseDisplay(display);
            }
        }
        Connection(const Connection&) = delete;
        Connection& operator=(const Connection&) = delete;
        Display* display = nullptr;
        std::atomic<bool> lost{false};
    };

  private:
    XorgDummy(std::string root, XorgDummyOptions options)
        : root_(std::move(root)), options_(options) {}

    void writeConfig() const {
        const std::string mode =
            std::to_string(options_.mainWidth) + "x" + std::to_string(options_.mainHeight);
        std::ofstream conf(root_ + "/xorg.conf", std::ios::trunc);
        // VideoRam (KiB) bounds the framebuffer, Virtual the largest screen; the main display
        // is the first output at the mode given, from a CVT modeline of that size.
        conf << "Section \"ServerFlags\"\n"
                "  Option \"AutoAddDevices\" \"false\"\n"
                "  Option \"AutoEnableDevices\" \"false\"\n"
                "  Option \"DontVTSwitch\" \"true\"\n"
                "EndSection\n"
                "Section \"Device\"\n"
                "  Identifier \"dummy\"\n"
                "  Driver \"dummy\"\n"
                "  VideoRam 262144\n"
                "EndSection\n"
                "Section \"Monitor\"\n"
                "  Identifier \"monitor\"\n"
                "  HorizSync 5.0-1000.0\n"
                "  VertRefresh 5.0-200.0\n"
             << "  Modeline \"" << mode << "\" "
             << modeline(options_.mainWidth, options_.mainHeight) << "\n";
        if (mode != "1920x1080")
            conf << "  Modeline \"1920x1080\" 148.50 1920 2008 2052 2200 1080 1084 1089 1125 "
                    "+hsync +vsync\n";
        conf << "EndSection\n"
                "Section \"Screen\"\n"
                "  Identifier \"screen\"\n"
                "  Device \"dummy\"\n"
                "  Monitor \"monitor\"\n"
                "  DefaultDepth 24\n"
                "  SubSection \"Display\"\n"
                "    Depth 24\n"
             << "    Modes \"" << mode << "\"\n"
             << "    Virtual 7680 4320\n"
                "  EndSubSection\n"
                "EndSection\n";
        std::ofstream i3(root_ + "/i3.config", std::ios::trunc);
        // No bar and no borders: a tiled window covers its whole output.
        i3 << "# i3 config file (v4)\n"  // else i3 takes it for the old format and converts it
           << "ipc-socket " << i3Socket() << "\n"
           << "font pango:DejaVu Sans Mono 8\n"
              "default_border none\n"
              "default_floating_border none\n"
              "hide_edge_borders both\n"
              "focus_follows_mouse no\n";
    }

    // A 60 Hz modeline with ordinary (not reduced) blanking; the dummy driver takes any
    // timing within the Monitor's ranges.
    static std::string modeline(uint32_t width, uint32_t height) {
        const uint32_t hss = width + (width / 16 + 7) / 8 * 8;
        const uint32_t hse = hss + (width / 10 + 7) / 8 * 8;
        const uint32_t htotal = hse + (width / 6 + 7) / 8 * 8;
        const uint32_t vss = height + 3, vse = height + 9, vtotal = height + height / 30 + 12;
        const double clock = double(htotal) * vtotal * 60 / 1e6;
        char text[160];
        std::snprintf(text, sizeof text, "%.2f %u %u %u %u %u %u %u %u -hsync +vsync", clock, width,
                      hss, hse, htotal, height, vss, vse, vtotal);
        return text;
    }

    enum class Started { yes, taken, failed };

    // Xorg on :n, until it answers. `taken`: another server holds the number.
    Started startServer(int n, Clock::time_point deadline) {
        // The server goes with the test process, even when that dies without cleaning up.
        const std::vector<std::string> argv = {"setpriv",
                                               "--pdeathsig",
                                               "KILL",
                                               "Xorg",
                                               ":" + std::to_string(n),
                                               "-config",
                                               root_ + "/xorg.conf",
                                               "-configdir",
                                               root_ + "/xorg.conf.d",
                                               "-logfile",
                                               logPath(),
                                               "-noreset",
                                               "-nolisten",
                                               "tcp"};
        SpawnOptions spawn;
        spawn.unsetEnv = {"DISPLAY", "WAYLAND_DISPLAY"};
        spawn.stderrPath = logPath() + ".err";
        release(n);
        server_ = SpawnedProcess::start(argv, spawn);
        if (!server_)
            return Started::failed;
        number_ = n;
        while (true) {
            if (server_->hasExited()) {
                server_.reset();
                return lockHolder(n) != 0 ? Started::taken : Started::failed;
            }
            // Ours once its lock names it; only then is a connection to :n a connection to it.
            if (lockHolder(n) == server_->pid()) {
                auto c = std::make_unique<Connection>(display());
                if (c->display) {
                    reader_ = std::move(c);
                    return Started::yes;
                }
            }
            if (Clock::now() >= deadline) {
                stop();
                return Started::failed;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // A lock file naming this (live) process: other servers refuse the number meanwhile.
    static void reserve(int number) {
        std::ofstream lock("/tmp/.X" + std::to_string(number) + "-lock", std::ios::trunc);
        char text[16];
        std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(::getpid()));
        lock << text;
    }
    static void release(int number) {
        if (number >= 0 && lockHolder(number) == ::getpid()) {
            std::error_code ec;
            std::filesystem::remove("/tmp/.X" + std::to_string(number) + "-lock", ec);
        }
    }

    // The pid in a display's lock file; 0 when there is none.
    static pid_t lockHolder(int number) {
        std::ifstream lock("/tmp/.X" + std::to_string(number) + "-lock");
        long pid = 0;
        return lock >> pid ? static_cast<pid_t>(pid) : 0;
    }

    static bool displayInUse(int number) {
        std::error_code ec;
        return lockHolder(number) != 0 ||
               std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number), ec);
    }

    // Numbers far above the low ones other servers take first (-displayfd and the usual
    // :0), chosen at random, so that a server stopped to be restarted keeps its number free
    // meanwhile; a number taken by someone in between is tried again elsewhere.
    bool launch(std::optional<int> number, std::string* why) {
        auto fail = [&](const std::string& text) {
            if (why)
                *why = text;
            stop();
            return false;
        };
        const auto deadline = Clock::now() + options_.startBound;
        std::mt19937 random(static_cast<unsigned>(::getpid()) ^
                            static_cast<unsigned>(Clock::now().time_since_epoch().count()));
        for (int attempt = 0; attempt < 20; ++attempt) {
            int n = number.value_or(0);
            if (!number) {
                do {
                    n = 200 + static_cast<int>(random() % 800);
                } while (displayInUse(n));
            }
            const Started started = startServer(n, deadline);
            if (started == Started::yes)
                break;
            if (started == Started::failed || number)
                return fail("Xorg did not start on :" + std::to_string(n) + "; see " + logPath());
        }
        if (!server_)
            return fail("no free display number for Xorg");
        if (!options_.windowManager)
            return true;
        std::error_code ec;
        std::filesystem::remove(i3Socket(), ec);
        SpawnOptions i3Spawn;
        i3Spawn.extraEnv = {{"DISPLAY", display()}, {"HOME", root_}};
        i3Spawn.unsetEnv = {"I3SOCK", "WAYLAND_DISPLAY", "SWAYSOCK"};
        i3Spawn.stdoutPath = root_ + "/i3.log";
        i3Spawn.stderrPath = root_ + "/i3.log.err";
        i3_ = SpawnedProcess::start(
            {"setpriv", "--pdeathsig", "KILL", "i3", "-c", root_ + "/i3.config"}, i3Spawn);
        if (!i3_)
            return fail("could not start i3");
        while (true) {
            if (i3_->hasExited())
                return fail("i3 exited at start; see " + root_ + "/i3.log.err");
            if (std::filesystem::exists(i3Socket()) && i3msg({"-t", "get_version"}).exitCode == 0)
                return true;
            if (Clock::now() >= deadline)
                return fail("i3 did not answer on " + i3Socket());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    std::string root_;
    XorgDummyOptions options_;
    int number_ = -1;
    std::unique_ptr<SpawnedProcess> server_;
    std::unique_ptr<SpawnedProcess> i3_;
    mutable std::unique_ptr<Connection> reader_;
};

// A plain window of the test's own, mapped for the window manager to place. Its frame is
// read back from the server.
class XTestWindow {
  public:
    explicit XTestWindow(const std::string& display) : connection_(display) {
        if (!connection_.display)
            return;
        Display* d = connection_.display;
        window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 200, 150, 0, 0, 0x3366cc);
        XStoreName(d, window_, "qvd-test-window");
        XMapWindow(d, window_);
        XSync(d, False);
    }
    ~XTestWindow() {
        if (connection_.display && window_) {
            XDestroyWindow(connection_.display, window_);
            XSync(connection_.display, False);
        }
    }
    XTestWindow(const XTestWindow&) = delete;
    XTestWindow& operator=(const XTestWindow&) = delete;

    bool ok() const { return connection_.display && window_; }

    // The window's rectangle in root coordinates, as the server has it now.
    std::optional<XRect> rect() {
        Display* d = connection_.display;
        if (!d || connection_.lost)
            return std::nullopt;
        platform::x11::XErrorTrap trap(d);
        XWindowAttributes attributes{};
        int rx = 0, ry = 0;
        Window child = 0;
        if (!XGetWindowAttributes(d, window_, &attributes) ||
            !XTranslateCoordinates(d, window_, DefaultRootWindow(d), 0, 0, &rx, &ry, &child) ||
            trap.failed())
            return std::nullopt;
        return XRect{rx, ry, attributes.width, attributes.height};
    }

  private:
    XorgDummy::Connection connection_;
    Window window_ = 0;
};

}  // namespace testsupport
