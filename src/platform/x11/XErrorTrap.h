#pragma once

// Xlib reports protocol errors and a lost connection through process-wide handlers whose
// defaults print and exit the process. Neither may end the helper, so this installs our own
// once: a protocol error on a connection is recorded in the trap set on it (and ignored when
// none is set); a lost connection marks that connection lost and returns, through the
// per-connection exit handler libX11 has had since 1.8 (XSetIOErrorExitHandler), after which
// Xlib turns every call on it into a no-op. A connection must be closed after that.
//
//   XErrorTrap trap(display);           // nests: the innermost on a connection records
//   XRRSetScreenSize(...);
//   XSync(display, False);
//   if (trap.failed()) ...

#include <X11/Xlib.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::x11 {

struct XErrorRecord {
    unsigned long serial = 0;
    int errorCode = 0;
    int requestCode = 0;
    int minorCode = 0;
};

class XErrorTrap {
  public:
    explicit XErrorTrap(Display* display);
    ~XErrorTrap();
    XErrorTrap(const XErrorTrap&) = delete;
    XErrorTrap& operator=(const XErrorTrap&) = delete;

    bool failed() const { return !errors_.empty(); }
    std::optional<XErrorRecord> first() const;
    // The first error of a request sent at or after `serial` (NextRequest before it).
    std::optional<XErrorRecord> since(unsigned long serial) const;
    void clear() { errors_.clear(); }
    // "BadMatch (request 140.7)": the first error, for a message.
    std::string describe() const;

    // Called by the process-wide handler.
    void record(const XErrorRecord& error);

  private:
    Display* display_;
    XErrorTrap* previous_ = nullptr;    // the enclosing trap on this connection
    std::vector<XErrorRecord> errors_;  // the first few
};

// Installs the process-wide handlers (once) and marks `lost` when this connection breaks.
// Call right after XOpenDisplay; `lost` must outlive the connection.
void guardConnection(Display* display, std::atomic<bool>* lost);

// Marks a connection whose server is seen gone (by its socket) as Xlib marks it after an
// I/O error, without going through that path.
void markConnectionLost(Display* display);

// Before XCloseDisplay: the pointer may name another connection afterwards.
void forgetConnection(Display* display);

// XInitThreads, once, before the first connection.
void initXlibThreads();

}  // namespace platform::x11
