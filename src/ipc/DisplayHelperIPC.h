#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "geometry/DisplayArrangement.h"
#include "platform/DisplayCapture.h"

namespace platform {
class DisplayServices;
}

namespace DisplayHelperIPC {

// Equals teamIdentifier, a dot and companionBundleIdentifier joined together. The three literals
// are written out separately, so a change to one has to be carried over by hand.
inline constexpr std::string_view defaultPortName = "R5M8Q2V7KJ.me.vorlend.app.quelna.vd";
inline constexpr std::string_view companionBundleIdentifier = "me.vorlend.app.quelna.vd";
inline constexpr std::string_view teamIdentifier = "R5M8Q2V7KJ";
inline constexpr double leaseDurationSeconds = 20.0;
// Six intervals fit into one lease, 6 x 3.0 = 18.0 of 20.0 seconds. Raising this value or
// shortening the lease narrows that margin.
inline constexpr double leaseRenewIntervalSeconds = 3.0;

// Version text of a Response made without an explicit one.
inline constexpr std::string_view defaultHelperVersion = "4.0.0";

enum class Action {
    status,
    ensureDisplay,
    renewLease,
    releaseDisplay,
    attachHost,
    hostExiting,
    requestUninstall
};

std::string_view rawValue(Action action);
std::optional<Action> actionFromRawValue(std::string_view raw);

// The calling process's id; the default of Request::clientPid.
int32_t currentProcessId();

struct Request {
    Action action = Action::status;
    // Evaluated for each Request built without an explicit pid, so it names the process that
    // creates the record.
    int32_t clientPid = currentProcessId();
    std::optional<std::string> leaseId;
    std::optional<int64_t> logicalWidth;
    std::optional<int64_t> logicalHeight;
    std::optional<bool> hiDPI;
    std::optional<int64_t> refreshRate;
    std::optional<std::string> name;
    std::optional<DisplayArrangement> arrangement;

    bool operator==(const Request&) const = default;

    std::string toJSON() const;
    // Strict reading; fails as a whole, never throws.
    static std::optional<Request> fromJSON(std::string_view text);
};

struct Response {
    bool ok = false;
    std::string helperVersion = std::string(defaultHelperVersion);
    std::optional<uint32_t> activeDisplayID;
    std::optional<std::string> leaseId;
    std::optional<int64_t> logicalWidth;
    std::optional<int64_t> logicalHeight;
    std::optional<int64_t> pixelWidth;
    std::optional<int64_t> pixelHeight;
    std::optional<std::string> error;
    std::optional<bool> supportsHostLifecycle;
    std::optional<bool> supportsUninstall;
    std::optional<bool> supportsInPlaceResize;
    // Where the live display can be captured, in its backend's terms: an object whose
    // members are text or integers, "backend" first. Only real backends give one; hosts
    // that do not know the key ignore it.
    std::optional<platform::DisplayCapture> capture = std::nullopt;

    bool operator==(const Response&) const = default;

    std::string toJSON() const;
    static std::optional<Response> fromJSON(std::string_view text);
};

// True only for a non-main, online, active, unmirrored display whose current mode has
// exactly these logical and pixel sizes.
bool isIndependentDisplay(platform::DisplayServices& services, uint32_t displayID,
                          int64_t logicalWidth, int64_t logicalHeight, int64_t pixelWidth,
                          int64_t pixelHeight);

}  // namespace DisplayHelperIPC
