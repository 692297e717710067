#pragma once

// The display backends the helper can run on, as a table of candidates, and the choice
// among them. QVD_DISPLAY_BACKEND names a row, or is "auto" (or unset): then a row whose
// `askedBy` variable is set (the simulation's settings), else the first real row that
// answers for this session. When no real row answers, the helper runs on a
// PendingDisplayBackend: no virtual displays until one of the rows whose desktop this session
// has answers, tried again every `retryInterval`. The setting's error text and the lines of
// --help are made from the rows.
//
// The rows live beside the program entry (main/DisplayBackendChoice.cpp), the one place that
// knows the implementations; this file knows none.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "main/ChosenDisplayBackend.h"
#include "main/PendingDisplayBackend.h"
#include "platform/Waiter.h"

using EnvironmentGetter = std::function<std::optional<std::string>(const char* name)>;

// One row: a display backend, how this session is recognised as its desktop, how it starts
// and what it says when it cannot.
struct DisplayBackendCandidate {
    // The value of QVD_DISPLAY_BACKEND that names it.
    std::string name = {};
    // What it is, for --help (one line, shown after the name).
    std::string help = {};
    // "auto" may take it. The simulation is no real backend: it runs only when asked for.
    bool real = true;
    // A variable whose presence asks "auto" for this row (nullptr: none).
    const char* askedBy = nullptr;
    // Why this session has no such desktop, e.g. "SWAYSOCK is not set"; nothing when it
    // has one (a row without it: always). Only environment lookups, no waiting.
    std::function<std::optional<std::string>(const EnvironmentGetter& env)> absent = {};
    // Starts the backend; nothing, with `*why` set, when the desktop does not answer (yet).
    // Bounded in time: it may wait about a second for an answer, no longer.
    std::function<std::optional<ChosenDisplayBackend>(
        const EnvironmentGetter& env, const std::shared_ptr<platform::Waiter>& waiter,
        std::string* why)>
        start = {};
};

class DisplayBackendTable {
  public:
    // What the helper runs on.
    struct Choice {
        std::shared_ptr<platform::DisplayServices> services;
        std::shared_ptr<platform::VirtualDisplayRuntime> runtime;
        // Set when no real backend answered: it serves as unsupported until one does.
        std::shared_ptr<PendingDisplayBackend> pending;
        // The one line for standard error, without the program's prefix: the backend run on,
        // or which backends were tried and why each did not answer.
        std::string notice;
    };

    static constexpr std::chrono::milliseconds defaultRetryInterval{1000};

    explicit DisplayBackendTable(std::vector<DisplayBackendCandidate> rows)
        : rows_(std::move(rows)) {}

    const std::vector<DisplayBackendCandidate>& rows() const { return rows_; }

    // Nothing, with a one-line reason, when the setting names no row, or names one that
    // cannot start. `onLateStart` is told (on another thread) when a pending choice starts.
    std::optional<Choice> choose(const EnvironmentGetter& env,
                                 std::shared_ptr<platform::Waiter> waiter, std::string* error,
                                 PendingDisplayBackend::StartedCallback onLateStart = {},
                                 std::chrono::milliseconds retryInterval =
                                     defaultRetryInterval) const;

    // What "auto" takes now: the name of the first real row that answers, or nothing with
    // `*why` saying what was tried. Starts that row's backend and lets it go again.
    std::optional<std::string> probe(const EnvironmentGetter& env,
                                     std::shared_ptr<platform::Waiter> waiter,
                                     std::string* why) const;

    // "auto, sway or sim": every value the setting takes.
    std::string settingValues() const;
    // The setting's lines of --help, each indented by `indent` spaces.
    std::string settingHelp(size_t indent) const;

  private:
    std::vector<DisplayBackendCandidate> rows_;
};
