/*
 * Reads and changes the monitors, CRTCs and size of an X screen through RandR over one Xlib
 * connection. open() checks the server and selects its change events, read() returns a RandrState,
 * and apply() reads, plans and carries out a change under a server grab, undoing the steps if one
 * fails. Outputs, CRTCs and atom names are cached between reads, and noteEvent() keeps the first
 * two in step with the server's events. After selectScreenChanges() the events belong to
 * takeEvents(), and reads ask the server instead. answers() stands apart: it probes a server over
 * a plain socket, without Xlib.
 */
#include "platform/x11/RandrScreen.h"

#include <X11/Xatom.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/LibrarySanitizerSettings.h"
#include "platform/x11/XErrorTrap.h"

namespace platform::x11 {

namespace {

// Every change that can move, size, enable or rewire a CRTC or resize the screen.
constexpr int kChangeMasks = RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask |
                             RROutputChangeNotifyMask | RRResourceChangeNotifyMask;

void setError(std::string* error, std::string text) {
    if (error)
        *error = std::move(text);
}

RandrCrtc crtcOf(RRCrtc id, const XRRCrtcInfo& info) {
    RandrCrtc crtc;
    crtc.id = id;
    crtc.rect = {info.x, info.y, info.width, info.height};
    crtc.mode = info.mode;
    crtc.rotation = info.rotation;
    // The list is copied because the callers free `info` straight afterwards.
    crtc.outputs.assign(info.outputs, info.outputs + info.noutput);
    return crtc;
}

// Parsed "[host]:N[.S]" ("unix:N" and ":N" are local).
struct DisplayAddress {
    std::string host;  // empty: local socket
    int number = -1;
};

// "host:10.0" gives host "host" and number 10; ":0" gives an empty host and 0. The last colon
// splits the name, so an address with colons of its own, as in "::1:0", keeps them in the host.
std::optional<DisplayAddress> parseDisplay(const std::string& name) {
    const auto colon = name.rfind(':');
    if (colon == std::string::npos)
        return std::nullopt;
    DisplayAddress address;
    address.host = name.substr(0, colon);
    if (address.host == "unix")
        address.host.clear();
    std::string rest = name.substr(colon + 1);
    if (const auto dot = rest.find('.'); dot != std::string::npos)
        rest = rest.substr(0, dot);
    // At most six digits are accepted, which keeps atoi() within the range of an int.
    if (rest.empty() || rest.size() > 6 ||
        !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    address.number = std::atoi(rest.c_str());
    return address;
}

using Clock = std::chrono::steady_clock;

// Never negative: poll() takes a negative timeout as waiting without end.
int remainingMs(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Connects `fd` within the deadline.
bool connectBounded(int fd, const sockaddr* addr, socklen_t len, Clock::time_point deadline) {
    // The callers pass non-blocking sockets, so connect() may return before the connection stands,
    // and the wait happens in poll(), where it can be bounded.
    if (::connect(fd, addr, len) == 0)
        return true;
    if (errno != EINPROGRESS && errno != EAGAIN)
        return false;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, remainingMs(deadline)) != 1)
        return false;
    // The socket turns writable after a failed connect as well; SO_ERROR tells the two apart.
    int soError = 0;
    socklen_t soLen = sizeof soError;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &soLen) == 0 && soError == 0;
}

// Returns a connected socket that the caller must close, or -1. Display 0 is looked for at
// /tmp/.X11-unix/X0.
int connectLocal(int number, Clock::time_point deadline) {
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
    // The abstract name first, as Xlib does on Linux, then the file.
    for (bool abstract : {true, false}) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return -1;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // An abstract name starts with a zero byte, which the zeroed `addr` already holds, so the
        // path is copied one byte further on. The length covers just the name's own bytes, since
        // trailing zeros would be part of an abstract name.
        const size_t offset = abstract ? 1 : 0;
        std::memcpy(addr.sun_path + offset, path.c_str(), path.size());
        const auto len =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size());
        if (connectBounded(fd, reinterpret_cast<sockaddr*>(&addr), len, deadline))
            return fd;
        ::close(fd);
    }
    return -1;
}

int connectTcp(const std::string& host, int number, Clock::time_point deadline) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // X servers listen for TCP on port 6000 plus the display number, so display 10 is port 6010.
    const std::string port = std::to_string(6000 + number);
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0)
        return -1;
    int result = -1;
    // The host may have several addresses; they are tried in turn until one connects, and the
    // failed sockets are closed.
    for (addrinfo* a = found; a && result < 0; a = a->ai_next) {
        const int fd =
            ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0)
            continue;
        if (connectBounded(fd, a->ai_addr, a->ai_addrlen, deadline))
            result = fd;
        else
            ::close(fd);
    }
    ::freeaddrinfo(found);
    return result;
}

}  // namespace

const RandrMonitor* RandrState::monitor(const std::string& name) const {
    for (const auto& m : monitors) {
        if (m.name == name)
            return &m;
    }
    return nullptr;
}

const RandrCrtc* RandrState::crtc(RRCrtc id) const {
    for (const auto& c : crtcs) {
        if (c.id == id)
            return &c;
    }
    return nullptr;
}

// Goes from the monitor's outputs to the CRTCs that drive them. Outputs that mirror each other
// share a CRTC, which is returned once. The pointers lead into this state's `crtcs`.
std::vector<const RandrCrtc*> RandrState::crtcsOf(const RandrMonitor& m) const {
    std::vector<const RandrCrtc*> out;
    for (RROutput o : m.outputs) {
        for (const auto& output : outputs) {
            if (output.id != o || output.crtc == 0)
                continue;
            const RandrCrtc* c = crtc(output.crtc);
            if (c && std::find(out.begin(), out.end(), c) == out.end())
                out.push_back(c);
        }
    }
    return out;
}

// True means that something at that address speaks the X protocol, even if it would refuse this
// client. An empty name falls back to the DISPLAY variable, and a name that does not parse gives
// false.
bool RandrScreen::answers(const std::string& nameIn, std::chrono::milliseconds timeout) {
    std::string name = nameIn;
    if (name.empty()) {
        const char* env = std::getenv("DISPLAY");
        name = env ? env : "";
    }
    const auto address = parseDisplay(name);
    if (!address)
        return false;
    // One deadline covers both the connect and the wait for the reply, so the second gets only the
    // time the first left over.
    const auto deadline = Clock::now() + timeout;
    const int fd = address->host.empty() ? connectLocal(address->number, deadline)
                                         : connectTcp(address->host, address->number, deadline);
    if (fd < 0)
        return false;
    // The connection set-up without authorisation: the server answers with success, a
    // refusal or a request to authenticate; each first byte is 0, 1 or 2.
    const uint16_t one = 1;
    // The first byte of the request names the byte order of the rest, 'l' or 'B'. The 16-bit major
    // version 11 then has its low byte at offset 2 or at offset 3. All other fields stay zero:
    // minor version 0 and no authorisation data.
    const bool little = *reinterpret_cast<const uint8_t*>(&one) == 1;
    uint8_t setup[12] = {static_cast<uint8_t>(little ? 'l' : 'B'), 0};
    if (little) {
        setup[2] = 11;  // protocol 11.0
    } else {
        setup[3] = 11;
    }
    bool answered = false;
    if (::send(fd, setup, sizeof setup, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof setup)) {
        pollfd p{fd, POLLIN, 0};
        uint8_t reply[8];
        // The first byte is all that is needed, so a short read will do.
        if (::poll(&p, 1, remainingMs(deadline)) == 1 && ::recv(fd, reply, sizeof reply, 0) > 0)
            answered = reply[0] <= 2;
    }
    ::close(fd);
    return answered;
}

std::unique_ptr<RandrScreen> RandrScreen::open(const std::string& name, std::string* error,
                                               std::shared_ptr<XCallDeadline> deadline) {
    keepLibrarySanitizerSettings();
    initXlibThreads();
    Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (!display) {
        setError(error, "cannot open X display " + (name.empty() ? std::string("$DISPLAY") : name));
        return nullptr;
    }
    // From here on `screen` owns the connection, so each early return below closes it through the
    // destructor.
    std::unique_ptr<RandrScreen> screen(
        new RandrScreen(display, DisplayString(display), std::move(deadline)));
    const auto bound = screen->bounded();
    XErrorTrap trap(display);
    if (!XRRQueryExtension(display, &screen->eventBase_, &screen->errorBase_) ||
        !XRRQueryVersion(display, &screen->major_, &screen->minor_) || screen->lost()) {
        setError(error, "the X server at " + screen->name_ + " has no RandR");
        return nullptr;
    }
    // 1.4 is turned away; 1.5 and any 2.x pass.
    if (screen->major_ < 1 || (screen->major_ == 1 && screen->minor_ < 5)) {
        setError(error, "the X server at " + screen->name_ + " has RandR " +
                            std::to_string(screen->major_) + "." + std::to_string(screen->minor_) +
                            "; monitors need 1.5");
        return nullptr;
    }
    // The screen's size and the CRTCs follow from their change events, read with every reply;
    // the size is asked once after they are selected, for a change made before that.
    XRRSelectInput(display, screen->root_, kChangeMasks);
    Window root = 0;
    int x = 0, y = 0;
    unsigned int width = 0, height = 0, border = 0, depth = 0;
    if (!XGetGeometry(display, screen->root_, &root, &x, &y, &width, &height, &border, &depth) ||
        screen->lost()) {
        setError(error, "the X server at " + screen->name_ + " went away");
        return nullptr;
    }
    // DisplayWidth() and DisplayHeight() read these fields of Xlib's own record. Writing the fresh
    // size here gives readStateTrapped() a true start, which XRRUpdateConfiguration() then keeps
    // current from the events.
    Screen* s = DefaultScreenOfDisplay(display);
    s->width = static_cast<int>(width);
    s->height = static_cast<int>(height);
    return screen;
}

RandrScreen::RandrScreen(Display* display, std::string name,
                         std::shared_ptr<XCallDeadline> deadline)
    : display_(display), name_(std::move(name)), deadline_(std::move(deadline)) {
    // The address of lost_ is handed out here, so the object must not go away before the
    // destructor has called forgetConnection().
    guardConnection(display_, &lost_);
    root_ = DefaultRootWindow(display_);
}

RandrScreen::~RandrScreen() {
    if (deadline_ && !lost()) {
        // XCloseDisplay would sync with the server, unbounded: what is queued goes out under
        // the bound, then the connection is closed without waiting for an answer.
        {
            const auto bound = bounded();
            XFlush(display_);
        }
        markConnectionLost(display_);
    }
    forgetConnection(display_);
    XCloseDisplay(display_);
}

// Empty when no deadline was given. Callers keep the result in a local variable for the whole
// method, so that all requests made there fall under the guard.
std::optional<XCallDeadline::Guard> RandrScreen::bounded() {
    std::optional<XCallDeadline::Guard> guard;
    if (deadline_)
        guard.emplace(deadline_->guard(ConnectionNumber(display_)));
    return guard;
}

// Fills both maps, so a monitor name interned here needs no question to the server when it turns
// up in a later read. With False the server creates a name it does not have yet. A failed request
// is not cached and is tried again next time.
Atom RandrScreen::atom(const std::string& name) {
    if (auto it = atoms_.find(name); it != atoms_.end())
        return it->second;
    const Atom a = XInternAtom(display_, name.c_str(), False);
    if (a != None) {
        atoms_[name] = a;
        atomNames_[a] = name;
    }
    return a;
}

// Reads under an error trap of its own. applyUnderGrab() calls readStateTrapped() with its trap
// instead, so that errors of its earlier steps are seen there.
bool RandrScreen::readState(RandrState* state, std::string* error, bool monitorsOnly) {
    XErrorTrap trap(display_);
    return readStateTrapped(trap, state, error, monitorsOnly);
}

// The monitors are asked first because their reply also brings in the events sent before it, on
// which the size and the cached CRTCs rely. Entries are appended to `state`, so it must come in
// empty, and it may be partly filled when false is returned. With `monitorsOnly`, outputs and
// CRTCs are left out.
bool RandrScreen::readStateTrapped(const XErrorTrap& trap, RandrState* state, std::string* error,
                                   bool monitorsOnly) {
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(display_, root_, True, &count);
    // No list with a count of zero is taken as a screen without monitors, not as a failure.
    if (lost() || (!monitors && count != 0)) {
        setError(error, lost() ? "the X server went away" : "cannot read the monitors");
        return false;
    }
    const int screen = DefaultScreen(display_);
    if (watching_) {
        // The events are the watcher's to take: the size is asked.
        Window root = 0;
        int x = 0, y = 0;
        unsigned int width = 0, height = 0, border = 0, depth = 0;
        if (!XGetGeometry(display_, root_, &root, &x, &y, &width, &height, &border, &depth) ||
            lost()) {
            XRRFreeMonitors(monitors);
            setError(error, lost() ? "the X server went away" : "cannot read the screen size");
            return false;
        }
        state->width = width;
        state->height = height;
    } else {
        // Every screen change the server made before the monitors' reply came before it, so
        // the size the events leave is the size now.
        while (XEventsQueued(display_, QueuedAlready) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            // Updates the size that DisplayWidth() and DisplayHeight() report below, while
            // noteEvent() updates the cached outputs and CRTCs.
            XRRUpdateConfiguration(&event);
            noteEvent(event);
        }
        state->width = static_cast<uint32_t>(std::max(DisplayWidth(display_, screen), 0));
        state->height = static_cast<uint32_t>(std::max(DisplayHeight(display_, screen), 0));
    }
    // Without a physical size the density is taken as 96 pixels per inch, about 3.78 per
    // millimetre, so 1920 pixels come to 508 mm.
    const uint32_t width = state->width, height = state->height;
    // Kept at the screen's own density.
    const double pxPerMm =
        DisplayWidthMM(display_, screen) > 0
            ? double(DisplayWidth(display_, screen)) / DisplayWidthMM(display_, screen)
            : 96.0 / 25.4;
    const double pyPerMm =
        DisplayHeightMM(display_, screen) > 0
            ? double(DisplayHeight(display_, screen)) / DisplayHeightMM(display_, screen)
            : 96.0 / 25.4;
    state->mmWidth = static_cast<uint32_t>(std::lround(width / pxPerMm));
    state->mmHeight = static_cast<uint32_t>(std::lround(height / pyPerMm));
    // Asked once per connection and then reused. If the server gives no answer, the limits in
    // `state` are left untouched and the next read asks again.
    if (!sizeRange_) {
        std::array<int, 4> range{};
        if (XRRGetScreenSizeRange(display_, root_, &range[0], &range[1], &range[2], &range[3]))
            sizeRange_ = range;
    }
    if (sizeRange_) {
        state->minWidth = static_cast<uint32_t>((*sizeRange_)[0]);
        state->minHeight = static_cast<uint32_t>((*sizeRange_)[1]);
        state->maxWidth = static_cast<uint32_t>((*sizeRange_)[2]);
        state->maxHeight = static_cast<uint32_t>((*sizeRange_)[3]);
    }

    // Names not seen before are fetched in one call for all of them. An atom keeps its name as
    // long as the server runs, so the entries never go stale.
    std::vector<Atom> unknown;
    for (int i = 0; i < count; ++i) {
        if (!atomNames_.count(monitors[i].name))
            unknown.push_back(monitors[i].name);
    }
    if (!unknown.empty()) {
        std::vector<char*> names(unknown.size(), nullptr);
        if (XGetAtomNames(display_, unknown.data(), static_cast<int>(unknown.size()),
                          names.data())) {
            for (size_t i = 0; i < unknown.size(); ++i) {
                if (names[i]) {
                    atomNames_[unknown[i]] = names[i];
                    XFree(names[i]);
                }
            }
        }
    }
    std::vector<RROutput> monitorOutputs;
    for (int i = 0; i < count; ++i) {
        const XRRMonitorInfo& m = monitors[i];
        RandrMonitor out;
        // A monitor whose name could not be fetched is still listed, with an empty name.
        if (auto it = atomNames_.find(m.name); it != atomNames_.end())
            out.name = it->second;
        out.primary = m.primary;
        out.automatic = m.automatic;
        // Xlib hands these out as signed ints; a negative size becomes 0 rather than a huge
        // unsigned one.
        out.rect = {m.x, m.y, static_cast<uint32_t>(std::max(m.width, 0)),
                    static_cast<uint32_t>(std::max(m.height, 0))};
        out.mmWidth = static_cast<uint32_t>(std::max(m.mwidth, 0));
        out.mmHeight = static_cast<uint32_t>(std::max(m.mheight, 0));
        // Each monitor keeps all its outputs, while monitorOutputs gathers them without repeats
        // for the lookup below.
        for (int o = 0; o < m.noutput; ++o) {
            out.outputs.push_back(m.outputs[o]);
            if (std::find(monitorOutputs.begin(), monitorOutputs.end(), m.outputs[o]) ==
                monitorOutputs.end())
                monitorOutputs.push_back(m.outputs[o]);
        }
        state->monitors.push_back(std::move(out));
    }
    XRRFreeMonitors(monitors);

    // Outputs and CRTCs behind the monitors: every active output is in one. Known outputs
    // keep their names; their CRTCs come from what their events told since they were read
    // (else one round trip each), and the whole resource list is read only when one of them
    // no longer drives the output.
    if (!monitorOutputs.empty() && !monitorsOnly && !readCrtcsKnown(monitorOutputs, state) &&
        !readCrtcsAnew(monitorOutputs, state, error))
        return false;
    if (lost() || trap.failed()) {
        setError(error, lost() ? "the X server went away"
                               : "reading the screen failed: " + trap.describe());
        return false;
    }
    return true;
}

// Looks at the socket without waiting. It matters before requests because Xlib's default answer to
// a broken connection is to end the process.
bool RandrScreen::checkAlive() {
    if (lost())
        return false;
    pollfd p{ConnectionNumber(display_), POLLIN, 0};
    if (::poll(&p, 1, 0) == 1) {
        char byte = 0;
        // A read of 0 bytes means that the server closed the connection. MSG_PEEK leaves waiting
        // data in the socket, where Xlib must still find it.
        if ((p.revents & (POLLHUP | POLLERR)) ||
            ::recv(p.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
            markConnectionLost(display_);
            lost_.store(true);
        }
    }
    return !lost();
}

// The cheap path: builds the outputs and CRTCs from the caches and asks only for CRTCs that are
// missing there. Any doubt returns false, and the caller goes on to readCrtcsAnew(). That one
// clears both lists first, since this method may have filled `state->outputs` in part.
bool RandrScreen::readCrtcsKnown(const std::vector<RROutput>& outputs, RandrState* state) {
    std::vector<RRCrtc> crtcIds;
    for (RROutput id : outputs) {
        auto known = knownOutputs_.find(id);
        if (known == knownOutputs_.end())
            return false;
        if (known->second.crtc &&
            std::find(crtcIds.begin(), crtcIds.end(), known->second.crtc) == crtcIds.end())
            crtcIds.push_back(known->second.crtc);
    }
    XErrorTrap trap(display_);  // a CRTC gone meanwhile is a miss, not a failure
    // XRRGetCrtcInfo() uses only the configuration timestamp of the resources, so an otherwise
    // empty struct spares fetching the whole list.
    XRRScreenResources resources{};
    resources.configTimestamp = configTimestamp_;
    std::vector<RandrCrtc> crtcs;
    std::vector<RRCrtc> asked;
    for (RRCrtc id : crtcIds) {
        // Every change of it since it was read was told before the monitors' reply, and the
        // events read with it have been taken (the watcher's connection takes none here).
        auto known = watching_ ? knownCrtcs_.end() : knownCrtcs_.find(id);
        if (known != knownCrtcs_.end()) {
            crtcs.push_back(known->second);
            continue;
        }
        asked.push_back(id);
        XRRCrtcInfo* info = XRRGetCrtcInfo(display_, &resources, id);
        if (!info)
            return false;
        RandrCrtc crtc = crtcOf(id, *info);
        XRRFreeCrtcInfo(info);
        crtcs.push_back(std::move(crtc));
    }
    if (trap.failed())
        return false;
    // Stored only after the trap has been checked, so a reply from a failed round does not reach
    // the cache.
    for (const RandrCrtc& crtc : crtcs) {
        if (std::find(asked.begin(), asked.end(), crtc.id) != asked.end())
            knownCrtcs_[crtc.id] = crtc;
    }
    for (RROutput id : outputs) {
        const RandrOutput& output = knownOutputs_[id];
        // The cached output and its CRTC must agree: the CRTC has to list the output among its
        // own. If it does not, the wiring has changed since the output was read, and the whole lot
        // is read again.
        const auto drives = [&](const RandrCrtc& c) {
            return c.id == output.crtc &&
                   std::find(c.outputs.begin(), c.outputs.end(), id) != c.outputs.end();
        };
        if (output.crtc && std::none_of(crtcs.begin(), crtcs.end(), drives))
            return false;
        state->outputs.push_back(output);
    }
    // Inactive CRTCs stay in the cache but are left out of the state.
    for (auto& crtc : crtcs) {
        if (crtc.active())
            state->crtcs.push_back(std::move(crtc));
    }
    return true;
}

// Reads the resource list and from it every given output and the CRTCs they use, refilling the
// caches on the way. An output or CRTC that has gone meanwhile is skipped and does not fail the
// read.
bool RandrScreen::readCrtcsAnew(const std::vector<RROutput>& outputs, RandrState* state,
                                std::string* error) {
    state->outputs.clear();
    state->crtcs.clear();
    // The `Current` variant returns what the server already knows; the plain one may make it probe
    // the hardware, which can be slow.
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display_, root_);
    if (!resources) {
        setError(error, "cannot read the screen resources");
        return false;
    }
    // Kept for later CRTC requests, which must name the configuration they were based on.
    configTimestamp_ = resources->configTimestamp;
    knownCrtcs_.clear();
    std::vector<RRCrtc> crtcIds;
    for (RROutput id : outputs) {
        XRROutputInfo* info = XRRGetOutputInfo(display_, resources, id);
        if (!info)
            continue;
        RandrOutput output;
        output.id = id;
        output.name.assign(info->name, static_cast<size_t>(std::max(info->nameLen, 0)));
        output.crtc = info->crtc;
        output.connected = info->connection == RR_Connected;
        XRRFreeOutputInfo(info);
        // Mirrored outputs share a CRTC; it is asked for once.
        if (output.crtc && std::find(crtcIds.begin(), crtcIds.end(), output.crtc) == crtcIds.end())
            crtcIds.push_back(output.crtc);
        knownOutputs_[id] = output;
        state->outputs.push_back(std::move(output));
    }
    for (RRCrtc id : crtcIds) {
        XRRCrtcInfo* info = XRRGetCrtcInfo(display_, resources, id);
        if (!info)
            continue;
        RandrCrtc crtc = crtcOf(id, *info);
        XRRFreeCrtcInfo(info);
        knownCrtcs_[id] = crtc;
        if (crtc.active())
            state->crtcs.push_back(std::move(crtc));
    }
    XRRFreeScreenResources(resources);
    return true;
}

// Applies one event to the caches. An event that tells everything needed updates the entry; one
// that leaves a CRTC's output list in doubt erases it, so that the next read asks the server.
void RandrScreen::noteEvent(const XEvent& event) {
    if (event.type != eventBase_ + RRNotify)
        return;
    const auto* notify = reinterpret_cast<const XRRNotifyEvent*>(&event);
    if (notify->subtype == RRNotify_CrtcChange) {
        const auto* e = reinterpret_cast<const XRRCrtcChangeNotifyEvent*>(&event);
        // The event does not carry the CRTC's outputs, so those stay as they were. A CRTC that is
        // not cached is ignored and read when it is needed.
        if (auto known = knownCrtcs_.find(e->crtc); known != knownCrtcs_.end()) {
            known->second.rect = {e->x, e->y, e->width, e->height};
            known->second.mode = e->mode;
            known->second.rotation = e->rotation;
        }
    } else if (notify->subtype == RRNotify_OutputChange) {
        // An output on another CRTC than before changes the outputs of both: read again.
        const auto* e = reinterpret_cast<const XRROutputChangeNotifyEvent*>(&event);
        auto known = knownOutputs_.find(e->output);
        const RRCrtc was = known != knownOutputs_.end() ? known->second.crtc : 0;
        // A CRTC that is not cached counts as listed, because there is no entry that could be
        // wrong.
        const bool listed = [&] {
            auto crtc = knownCrtcs_.find(e->crtc);
            return crtc == knownCrtcs_.end() ||
                   std::find(crtc->second.outputs.begin(), crtc->second.outputs.end(), e->output) !=
                       crtc->second.outputs.end();
        }();
        // If an output moves from CRTC 63 to CRTC 64, both entries go: the first still lists the
        // output and the second does not yet. An id of 0, for no CRTC, matches no entry.
        if (was != e->crtc || !listed) {
            knownCrtcs_.erase(was);
            knownCrtcs_.erase(e->crtc);
        }
        if (known != knownOutputs_.end()) {
            known->second.crtc = e->crtc;
            known->second.connected = e->connection == RR_Connected;
        }
    } else if (notify->subtype == RRNotify_ResourceChange) {
        knownCrtcs_.clear();  // CRTCs may have come or gone
    }
}

std::optional<RandrState> RandrScreen::read(std::string* error, bool monitorsOnly) {
    const auto bound = bounded();
    if (!checkAlive()) {
        setError(error, "the X server went away");
        return std::nullopt;
    }
    RandrState state;
    if (!readState(&state, error, monitorsOnly))
        return std::nullopt;
    return state;
}

// RandR refuses a physical size of zero, hence the lower bound of 1 mm. The request has no reply,
// so a refusal shows only in the error trap.
void RandrScreen::setScreenSize(uint32_t width, uint32_t height, uint32_t mmWidth,
                                uint32_t mmHeight) {
    XRRSetScreenSize(display_, root_, static_cast<int>(width), static_cast<int>(height),
                     static_cast<int>(std::max<uint32_t>(mmWidth, 1)),
                     static_cast<int>(std::max<uint32_t>(mmHeight, 1)));
}

// The request always carries a CRTC's full configuration, so mode, rotation and outputs are passed
// along unchanged with the new position. It waits for a reply, and the errors of earlier requests
// have therefore arrived when it returns.
bool RandrScreen::moveCrtc(const RandrCrtc& crtc, int32_t x, int32_t y, std::string* error) {
    XRRScreenResources resources{};
    resources.configTimestamp = configTimestamp_;
    std::vector<RROutput> outputs = crtc.outputs;
    const Status status =
        XRRSetCrtcConfig(display_, &resources, crtc.id, CurrentTime, x, y, crtc.mode, crtc.rotation,
                         outputs.data(), static_cast<int>(outputs.size()));
    if (status != RRSetConfigSuccess) {
        setError(error, "CRTC " + std::to_string(crtc.id) + " cannot move to " + std::to_string(x) +
                            "," + std::to_string(y) + ": " +
                            (lost() ? std::string("the X server went away")
                                    : "status " + std::to_string(status)));
        return false;
    }
    return true;
}

void RandrScreen::setMonitor(const RandrMonitorSpec& spec) {
    // Allocated with room for no outputs: the monitor is a bare rectangle, tied to no CRTC, and
    // the server will not move it along with one.
    XRRMonitorInfo* info = XRRAllocateMonitor(display_, 0);
    if (!info)
        return;
    info->name = atom(spec.name);
    info->primary = False;
    info->automatic = False;
    info->x = spec.rect.x;
    info->y = spec.rect.y;
    info->width = static_cast<int>(spec.rect.width);
    info->height = static_cast<int>(spec.rect.height);
    info->mwidth = static_cast<int>(spec.mmWidth);
    info->mheight = static_cast<int>(spec.mmHeight);
    XRRSetMonitor(display_, root_, info);
    XFree(info);
}

void RandrScreen::deleteMonitor(const std::string& name) {
    XRRDeleteMonitor(display_, root_, atom(name));
}

namespace {

// What the first failed request of a step was, for the reason.
std::string describeFailure(const XErrorTrap& trap,
                            const std::vector<std::pair<unsigned long, std::string>>& steps) {
    const auto first = trap.first();
    std::string what = "a request";
    // The steps are in order of their first serial, so the last one that starts at or before the
    // failed request is its step. With steps starting at 100, 104 and 107, a failure of request
    // 105 belongs to the second.
    for (const auto& [serial, text] : steps) {
        if (first && first->serial >= serial)
            what = text;
    }
    return what + " failed: " + trap.describe();
}

}  // namespace

// Runs the steps in a fixed order: delete monitors, grow the screen, move CRTCs, shrink the
// screen, set monitors, read back. The caller must hold the server grab, because every comparison
// with `before` assumes that no other client has changed anything since it was read.
bool RandrScreen::applyUnderGrab(const RandrState& before, const RandrChange& change,
                                 std::string* error, RandrState* after) {
    XErrorTrap trap(display_);
    std::vector<std::string> setNames;
    // Each step's first request serial, to name the step a failed request belongs to.
    std::vector<std::pair<unsigned long, std::string>> steps;
    auto step = [&](std::string text) {
        // NextRequest() is the serial the next request will get, so a step must be noted before
        // its first request is made.
        steps.emplace_back(NextRequest(display_), std::move(text));
    };
    // Each failure after the first request leaves through here, so that the steps already taken
    // are undone. setNames holds the monitors requested up to that point.
    auto fail = [&](const std::string& why) {
        setError(error, lost() ? std::string("the X server went away") : why);
        undoUnderGrab(before, setNames);
        return false;
    };
    // Monitors that are set already exactly so stay; same-named others go first (setting a
    // present name again is refused).
    std::vector<const RandrMonitorSpec*> toSet;
    std::vector<std::string> toDelete;
    for (const auto& name : change.deleteMonitors) {
        // Deleting a name the server does not have is an error, so only names present in `before`
        // are kept.
        if (before.monitor(name))
            toDelete.push_back(name);
    }
    for (const auto& spec : change.setMonitors) {
        const RandrMonitor* present = before.monitor(spec.name);
        if (present && present->rect == spec.rect && present->mmWidth == spec.mmWidth &&
            present->mmHeight == spec.mmHeight && present->outputs.empty())
            continue;
        // A monitor that is both listed for deletion and set anew is deleted once.
        if (present && std::find(toDelete.begin(), toDelete.end(), spec.name) == toDelete.end())
            toDelete.push_back(spec.name);
        toSet.push_back(&spec);
    }
    for (const auto& name : toDelete) {
        step("deleting monitor " + name);
        deleteMonitor(name);
    }
    const uint32_t targetW = change.screenSize ? change.screenSize->first : before.width;
    const uint32_t targetH = change.screenSize ? change.screenSize->second : before.height;
    // A CRTC must lie within the screen at every moment. Going from 1920 to 3200 wide, the screen
    // grows before a CRTC moves to 1280; going back, growW stays 3200 until the CRTC is at 0
    // again, and only then is the screen cut to 1920.
    const uint32_t growW = std::max(targetW, before.width);
    const uint32_t growH = std::max(targetH, before.height);
    // Keeps the density of `before`: if 1920 pixels were 508 mm, 3200 become 847 mm. Without a
    // reference width the pixel count itself is used.
    auto mm = [](uint32_t px, uint32_t refPx, uint32_t refMm) {
        return refPx ? static_cast<uint32_t>(std::lround(double(px) * refMm / refPx)) : px;
    };
    if (growW != before.width || growH != before.height) {
        step("growing the screen to " + std::to_string(growW) + "x" + std::to_string(growH));
        setScreenSize(growW, growH, mm(growW, before.width, before.mmWidth),
                      mm(growH, before.height, before.mmHeight));
    }
    std::string why;
    for (const auto& move : change.moves) {
        const RandrCrtc* crtc = before.crtc(move.crtc);
        if (!crtc)
            return fail("CRTC " + std::to_string(move.crtc) + " is not active");
        // Skipping CRTCs already in place saves a round trip each and leaves their picture
        // undisturbed.
        if (crtc->rect.x == move.x && crtc->rect.y == move.y)
            continue;
        step("moving CRTC " + std::to_string(move.crtc));
        const bool moved = moveCrtc(*crtc, move.x, move.y, &why);
        // An earlier request's error has arrived by now; it is the cause.
        if (trap.failed())
            return fail(describeFailure(trap, steps));
        if (!moved)
            return fail(why);
    }
    if (targetW != growW || targetH != growH) {
        step("sizing the screen to " + std::to_string(targetW) + "x" + std::to_string(targetH));
        setScreenSize(targetW, targetH, mm(targetW, before.width, before.mmWidth),
                      mm(targetH, before.height, before.mmHeight));
    }
    for (const RandrMonitorSpec* spec : toSet) {
        // Noted before the request goes out, so an undo covers this monitor too.
        setNames.push_back(spec->name);
        step("setting monitor " + spec->name);
        setMonitor(*spec);
    }
    // Reading the monitors back is the sync: its reply comes after every earlier request's
    // error, and under the grab it is the layout exactly as the steps left it.
    step("reading the screen back");
    RandrState now;
    const bool read = readStateTrapped(trap, &now, &why, true);
    if (trap.failed() || lost())
        return fail(describeFailure(trap, steps));
    if (!read)
        return fail(why);
    // The read-back asked for monitors only, so this state has the new monitors and screen size
    // but no outputs or CRTCs.
    if (after)
        *after = std::move(now);
    return true;
}

// Brings the screen back towards `before`, as far as the server allows, and reports nothing. It
// does not rely on how far the steps got: it removes the monitors that were requested, reads what
// is there now and corrects the differences.
void RandrScreen::undoUnderGrab(const RandrState& before,
                                const std::vector<std::string>& setNames) {
    if (lost())
        return;
    XErrorTrap trap(display_);  // what cannot be undone stays as it is
    for (const auto& name : setNames)
        deleteMonitor(name);
    XSync(display_, False);
    RandrState now;
    std::string ignored;
    if (!readState(&now, &ignored))
        return;
    // The same order as on the way forward: grow to hold both layouts, move the CRTCs back, then
    // cut to the old size.
    const uint32_t growW = std::max(now.width, before.width);
    const uint32_t growH = std::max(now.height, before.height);
    if (growW != now.width || growH != now.height)
        setScreenSize(growW, growH, before.mmWidth, before.mmHeight);
    for (const auto& crtc : before.crtcs) {
        const RandrCrtc* current = now.crtc(crtc.id);
        // A CRTC that is no longer active has no configuration to move and is left alone.
        if (current && (current->rect.x != crtc.rect.x || current->rect.y != crtc.rect.y))
            moveCrtc(*current, crtc.rect.x, crtc.rect.y, &ignored);
    }
    if (before.width != growW || before.height != growH)
        setScreenSize(before.width, before.height, before.mmWidth, before.mmHeight);
    for (const auto& m : before.monitors) {
        // Sets again those that were deleted or replaced, with their old rectangles. Automatic
        // monitors are the server's own and come back with their CRTCs.
        if (!m.automatic && !now.monitor(m.name))
            setMonitor({m.name, m.rect, m.mmWidth, m.mmHeight});
    }
    // Waits until the server has handled all of it, while the trap is still there to take the
    // errors.
    XSync(display_, False);
}

// Wraps a ready change in a planner that ignores the state, so both forms run through the same
// grab, checks and undo.
bool RandrScreen::apply(const RandrChange& change, std::string* error, RandrState* after) {
    return apply(
        [&](const RandrState&, std::string*) { return std::optional<RandrChange>(change); }, error,
        after);
}

// The planner gets the state as read under the grab, so what it computes still holds when the
// steps run. When it returns nothing, the screen is left as it is and the reason is whatever the
// planner wrote to `error`.
bool RandrScreen::apply(const Planner& plan, std::string* error, RandrState* after) {
    const auto bound = bounded();
    if (!checkAlive()) {
        setError(error, "the X server went away");
        return false;
    }
    // Until the ungrab the server serves no other client. The planner must therefore be quick, and
    // must not wait for an answer on another connection to this server, which would not come.
    XGrabServer(display_);
    RandrState before;
    bool ok = readState(&before, error);
    if (ok) {
        std::optional<RandrChange> change = plan(before, error);
        ok = change && applyUnderGrab(before, *change, error, after);
    }
    // The steps were synced under the grab; the ungrab goes out now, and any later request
    // on this connection comes after it.
    XUngrabServer(display_);
    XFlush(display_);
    // A loss overrides the result: even if the steps had succeeded, the connection is of no
    // further use.
    if (lost()) {
        setError(error, "the X server went away");
        return false;
    }
    return ok;
}

// Makes this connection a watcher. From now on reads leave the event queue alone and ask for the
// size and the CRTCs, and takeQueuedEvents() does nothing, so takeEvents() gets every event.
bool RandrScreen::selectScreenChanges() {
    const auto bound = bounded();
    XErrorTrap trap(display_);
    watching_ = true;
    XRRSelectInput(display_, root_, kChangeMasks);
    // The selection has no reply of its own; the sync brings back any error before the trap is
    // checked.
    XSync(display_, False);
    return !trap.failed() && !lost();
}

// Feeds events that have already arrived into the caches between reads. A watching connection is
// left alone, as its events are for takeEvents().
void RandrScreen::takeQueuedEvents() {
    if (watching_ || !checkAlive())
        return;
    XEventsQueued(display_, QueuedAfterReading);  // what the socket holds, without waiting
    while (XEventsQueued(display_, QueuedAlready) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        XRRUpdateConfiguration(&event);
        noteEvent(event);
    }
}

// For waiting on events with poll(). Xlib may already have read events into its own queue, where
// the descriptor no longer shows them, so takeEvents() should be called before waiting as well as
// after.
int RandrScreen::fd() const {
    return ConnectionNumber(display_);
}

// Empties the queue and returns one entry for each RandR event, in order; other events are
// dropped. The CRTC cache is not updated here, because reads on a watching connection do not use
// it. If the connection is lost midway, what was gathered so far is returned.
std::vector<RandrEvent> RandrScreen::takeEvents() {
    std::vector<RandrEvent> out;
    while (checkAlive() && XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        XRRUpdateConfiguration(&event);
        RandrEvent e;
        if (event.type == eventBase_ + RRScreenChangeNotify) {
            const auto* screen = reinterpret_cast<const XRRScreenChangeNotifyEvent*>(&event);
            e.kind = RandrEvent::Kind::screen;
            e.width = static_cast<uint32_t>(std::max(screen->width, 0));
            e.height = static_cast<uint32_t>(std::max(screen->height, 0));
        } else if (event.type == eventBase_ + RRNotify) {
            const auto* notify = reinterpret_cast<const XRRNotifyEvent*>(&event);
            if (notify->subtype == RRNotify_CrtcChange) {
                const auto* crtc = reinterpret_cast<const XRRCrtcChangeNotifyEvent*>(&event);
                e.kind = RandrEvent::Kind::crtc;
                e.crtc = crtc->crtc;
                e.x = crtc->x;
                e.y = crtc->y;
                e.width = crtc->width;
                e.height = crtc->height;
            } else if (notify->subtype == RRNotify_OutputChange) {
                const auto* output = reinterpret_cast<const XRROutputChangeNotifyEvent*>(&event);
                e.kind = RandrEvent::Kind::output;
                e.output = output->output;
                e.crtc = output->crtc;
            } else {
                e.kind = RandrEvent::Kind::other;
            }
        } else {
            continue;
        }
        out.push_back(e);
    }
    return out;
}

int RandrScreen::takeScreenChanges() {
    return static_cast<int>(takeEvents().size());
}

}  // namespace platform::x11
