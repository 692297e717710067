#pragma once

// What a display backend built on a desktop's outputs implements: the few things only that
// desktop can do. Everything the display seams need beyond it (identifiers, modes, the
// transaction, the main display and coordinates relative to it, spares, the record of our
// outputs and taking them back after a restart) is OutputDisplaySystem's.
//
// The kit calls a driver under its own lock, one call at a time, so a driver needs no lock
// of its own for what only these calls touch. Calls may block (each is bounded by the
// driver's own timeout); none may call back into the kit.
//
// Coordinates here are the desktop's own (its layout, in points, y downward); the kit
// translates them to and from the main display's.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/DisplayCapture.h"

namespace platform {

// A mode in pixels.
struct OutputMode {
    int64_t pixelWidth = 0;
    int64_t pixelHeight = 0;
    double refreshRate = 0;  // Hz; 0 when the desktop does not say
    bool operator==(const OutputMode&) const = default;
};

// One output as the desktop shows it now.
struct DesktopOutput {
    std::string name;
    // Drawn on: part of the desktop's layout.
    bool active = false;
    // The layout rectangle, points.
    int64_t x = 0;
    int64_t y = 0;
    int64_t width = 0;
    int64_t height = 0;
    // Pixels per point.
    double scale = 1;
    std::optional<OutputMode> currentMode;
    // Every mode the output offers; may be empty (the kit then offers the current one).
    std::vector<OutputMode> modes;
    bool operator==(const DesktopOutput&) const = default;
};

// Which desktop answers: the same address, process and start time name the same running
// instance. Outputs, and our numbers for them, live as long as the instance.
struct DesktopInstance {
    std::string address;  // socket path, X display, bus address ...
    pid_t pid = 0;
    uint64_t startTime = 0;  // the process's start time, 0 when unknown
    bool operator==(const DesktopInstance&) const = default;
};

// New state for one output. Every change of a batch is applied at once; a field left empty
// stays as it is.
struct OutputChange {
    std::string output;
    std::optional<OutputMode> mode;
    std::optional<int64_t> scale;  // whole pixels per point
    std::optional<int64_t> x;      // desktop layout position, points
    std::optional<int64_t> y;
    bool operator==(const OutputChange&) const = default;
};

enum class DriverStatus {
    ok,
    refused,      // the desktop said no; it still answers
    unsupported,  // this desktop cannot do it at all
    gone          // the desktop does not answer (any more)
};

struct CreatedOutput {
    DriverStatus status = DriverStatus::refused;
    std::string name;  // set when ok
};

class OutputDriver {
  public:
    virtual ~OutputDriver() = default;

    // Connects when not connected, else checks without waiting that the connection still
    // holds. The instance that answers, or nothing. Only the kit's entry points call it,
    // so nothing below them sees the desktop change in the middle of an operation.
    virtual std::optional<DesktopInstance> connect() = 0;

    // Every output, in the desktop's order; nothing when the desktop does not answer.
    virtual std::optional<std::vector<DesktopOutput>> listOutputs() = 0;

    // A new output. `initial` names the first mode and scale it will be given (a desktop
    // that needs a size to make an output uses it; others may ignore it; its `output` is
    // empty). The kit applies the mode and position afterwards in one batch anyway.
    virtual CreatedOutput createOutput(const OutputChange& initial) = 0;

    // Applies every change at once.
    virtual DriverStatus applyOutputs(const std::vector<OutputChange>& changes) = 0;

    // Removes an output this backend made. `unsupported`: this desktop cannot remove it,
    // so the kit keeps it as a spare, has it parked and reuses it for the next display.
    virtual DriverStatus removeOutput(const std::string& name) = 0;

    // Puts a spare out of the way (only called after removeOutput said unsupported, or for
    // an output taken back after a restart). `main` is the main display's output, if any.
    virtual DriverStatus parkOutput(const std::string& name, const DesktopOutput* main) = 0;

    // Changes whenever the desktop's outputs may have changed (and when the desktop went
    // away or came back). nullopt: this driver cannot tell, and the kit re-reads the outputs
    // once its snapshot is older than the snapshot age.
    virtual std::optional<uint64_t> generation() { return std::nullopt; }

    // The outputs as this driver's last change (createOutput, applyOutputs, removeOutput,
    // parkOutput) left them, when it read them from the desktop within that change, where no
    // one else's change could come between; taken once. Nothing: the kit lists them again.
    virtual std::optional<std::vector<DesktopOutput>> takeListingOfChange() { return std::nullopt; }

    // True when applyOutputs reads the desktop itself as it applies the batch and takes the
    // batch's positions relative to the main output's in it: the kit's listing need then be
    // no fresher than for its queries, and is not read again before a batch.
    virtual bool readsDesktopToApply() const { return false; }

    // Where an output can be captured; its first field is {"backend", <name>}.
    virtual DisplayCapture captureOf(const std::string& name) = 0;

    // False when `name` cannot be an output this driver makes (a record naming it was not
    // written by us): such a name is never taken back.
    virtual bool couldHaveMade(const std::string& /*name*/) const { return true; }
};

}  // namespace platform
