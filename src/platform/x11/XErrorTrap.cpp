/*
 * Routes Xlib's process-wide error callbacks back to the connection they concern. Two maps keyed
 * by the Display pointer, under one mutex, hold the innermost trap and the lost flag of a
 * connection. Xlib calls the handlers while it reads from the server, so a request's error reaches
 * its trap only once a reply or an XSync has brought it in.
 */
#include "platform/x11/XErrorTrap.h"

#include <map>
#include <mutex>

namespace platform::x11 {

namespace {

constexpr size_t kKeptErrors = 8;

struct Registry {
    std::mutex mutex;
    std::map<Display*, XErrorTrap*> traps;
    std::map<Display*, std::atomic<bool>*> lost;
};

Registry& registry() {
    static Registry* r = new Registry;  // outlives every static connection
    return *r;
}

// Runs inside Xlib's own processing, so it only copies the event's numbers and makes no X call.
// Xlib ignores the value returned.
int onError(Display* display, XErrorEvent* event) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.traps.find(display);
    if (it != r.traps.end()) {
        it->second->record(
            {event->serial, event->error_code, event->request_code, event->minor_code});
    }
    return 0;
}

// Called for every connection's I/O error; the exit handler below then returns instead of
// exiting. Nothing is printed.
int onIOError(Display*) {
    return 0;
}

void onIOErrorExit(Display* display, void*) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.lost.find(display);
    if (it != r.lost.end())
        it->second->store(true);
}

void installHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        XSetErrorHandler(onError);
        XSetIOErrorHandler(onIOError);
    });
}

}  // namespace

// The map lookup creates a null slot for a connection without a trap, so a null `previous_` marks
// the outermost one, whose destructor erases the entry.
XErrorTrap::XErrorTrap(Display* display) : display_(display) {
    installHandlers();
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto& slot = r.traps[display_];
    previous_ = slot;
    slot = this;
}

XErrorTrap::~XErrorTrap() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // No entry is left if forgetConnection ran while this trap lived; the map is then left alone.
    // Nested traps must end in reverse order of creation.
    auto it = r.traps.find(display_);
    if (it == r.traps.end() || it->second != this)
        return;
    if (previous_)
        it->second = previous_;
    else
        r.traps.erase(it);
}

void XErrorTrap::record(const XErrorRecord& error) {
    // Once full, later errors are dropped, so the front stays the earliest since construction or
    // clear().
    if (errors_.size() < kKeptErrors)
        errors_.push_back(error);
}

std::optional<XErrorRecord> XErrorTrap::first() const {
    if (errors_.empty())
        return std::nullopt;
    return errors_.front();
}

std::optional<XErrorRecord> XErrorTrap::since(unsigned long serial) const {
    // With errors at serials 12 and 15 held, since(13) skips the first and returns the one at 15.
    for (const XErrorRecord& e : errors_) {
        if (e.serial >= serial)
            return e;
    }
    return std::nullopt;
}

std::string XErrorTrap::describe() const {
    if (errors_.empty())
        return "no error";
    const XErrorRecord& e = errors_.front();
    char text[128] = {};
    // The zeroed buffer and the size less one keep the text terminated.
    XGetErrorText(display_, e.errorCode, text, sizeof text - 1);
    return std::string(text) + " (request " + std::to_string(e.requestCode) + "." +
           std::to_string(e.minorCode) + ")";
}

void guardConnection(Display* display, std::atomic<bool>* lost) {
    installHandlers();
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        // Registered before the exit handler is set, so that handler finds the flag whenever it
        // runs.
        r.lost[display] = lost;
    }
    XSetIOErrorExitHandler(display, onIOErrorExit, nullptr);
}

void forgetConnection(Display* display) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.lost.erase(display);
    r.traps.erase(display);
}

void initXlibThreads() {
    static std::once_flag once;
    std::call_once(once, [] { XInitThreads(); });
}

}  // namespace platform::x11
