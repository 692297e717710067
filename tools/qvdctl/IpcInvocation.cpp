/*
 * Turns the words after a verb's name into a checked request plus the settings of the client that
 * will send it. allowedFor decides which option names the verb accepts, ArgumentParser splits the
 * words against that list, and parse then copies the values into the request and tests that the
 * required ones were given. ClientSettings keeps its fields optional until makeClient, so a
 * session can put its own values underneath first. Nothing is sent from here.
 */
#include "IpcInvocation.h"

#include <algorithm>
#include <vector>

#include "ArgumentParser.h"

namespace qvdctl {

using DisplayHelperIPC::Action;

namespace {

constexpr std::pair<std::string_view, IpcVerb> kVerbNames[] = {
    {"status", IpcVerb::status},   {"reachable", IpcVerb::reachable}, {"ensure", IpcVerb::ensure},
    {"renew", IpcVerb::renew},     {"release", IpcVerb::release},     {"attach", IpcVerb::attach},
    {"exiting", IpcVerb::exiting}, {"uninstall", IpcVerb::uninstall}, {"send", IpcVerb::send},
    {"session", IpcVerb::session}, {"host", IpcVerb::host},
};

// The client's millisecond timeouts hold 32 bits.
constexpr double kMaxTimeoutSeconds = 4294967.295;

constexpr std::string_view kCommon[] = {"--port-name", "--send-timeout", "--receive-timeout"};
constexpr std::string_view kDisplay[] = {"--width", "--height", "--rate", "--name",
                                         "--arrangement"};
constexpr std::string_view kFlags[] = {"--hidpi", "--no-hidpi"};

// With every field false a verb still takes the kCommon options; the fields only add to those.
struct Allowed {
    bool lease = false;
    bool leaseRequired = false;
    bool display = false;  // the size, rate, name, arrangement and HiDPI options
    bool payload = false;
};

Allowed allowedFor(IpcVerb verb) {
    switch (verb) {
        case IpcVerb::ensure:
        case IpcVerb::host:
            return {.lease = true, .leaseRequired = true, .display = true};
        case IpcVerb::renew:
        case IpcVerb::release:
            return {.lease = true, .leaseRequired = true};
        case IpcVerb::exiting:
            return {.lease = true};
        case IpcVerb::send:
            return {.payload = true};
        default:
            return {};
    }
}

// 4294967.295 seconds is 4294967295 milliseconds, the largest unsigned 32-bit value, so the limit
// itself passes, and so does 0. For --send-timeout -1 the error reads: --send-timeout "-1" must be
// between 0 and 4294967.295 seconds. When parseNumber gives no value, the range test is skipped
// and the empty result goes back as it is.
std::optional<double> parseTimeout(std::string_view text, std::string_view what,
                                   std::string& error) {
    auto value = parseNumber(text, what, error);
    if (value && (*value < 0 || *value > kMaxTimeoutSeconds)) {
        error = std::string(what) + " \"" + std::string(text) +
                "\" must be between 0 and 4294967.295 seconds";
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<IpcVerb> ipcVerbNamed(std::string_view name) {
    for (const auto& [n, verb] : kVerbNames) {
        if (n == name)
            return verb;
    }
    return std::nullopt;
}

// Tests presence, not value: a line's --send-timeout 0 still wins over a session's 5, because an
// optional holding 0 counts as set.
ClientSettings ClientSettings::over(const ClientSettings& fallback) const {
    return {portName ? portName : fallback.portName,
            sendTimeout ? sendTimeout : fallback.sendTimeout,
            receiveTimeout ? receiveTimeout : fallback.receiveTimeout};
}

// The client's defaults enter only at this last step. Filled in earlier, they would look like
// given values and over() could no longer let the fallback through.
DisplayHelperClient ClientSettings::makeClient(const IpcServices& services) const {
    return DisplayHelperClient(services,
                               portName.value_or(std::string(DisplayHelperIPC::defaultPortName)),
                               sendTimeout.value_or(DisplayHelperClient::defaultSendTimeout),
                               receiveTimeout.value_or(DisplayHelperClient::defaultReceiveTimeout));
}

std::optional<IpcInvocation> IpcInvocation::parse(IpcVerb verb,
                                                  std::span<const std::string_view> args,
                                                  std::string& error) {
    IpcInvocation result;
    result.verb = verb;
    const Allowed allowed = allowedFor(verb);

    // Help is looked for in all words before the parser sees them, so "ensure --help" succeeds
    // although --lease is missing. The request is not filled in then, so callers must test help
    // before they use it.
    for (std::string_view word : args) {
        if (word == "--help" || word == "-h") {
            result.help = true;
            return result;
        }
    }
    // The list holds just what this verb accepts: for renew the parser gets the common names and
    // --lease, but not --width.
    std::vector<std::string_view> names(std::begin(kCommon), std::end(kCommon));
    if (allowed.display)
        names.insert(names.end(), std::begin(kDisplay), std::end(kDisplay));
    if (allowed.lease)
        names.push_back("--lease");
    if (allowed.payload)
        names.push_back("--payload");
    std::optional<ArgumentParser> parsed = ArgumentParser::parse(
        args, names, error,
        allowed.display ? std::span(kFlags) : std::span<const std::string_view>());
    if (!parsed)
        return std::nullopt;
    if (!parsed->positionals().empty()) {
        error = "unexpected argument \"" + std::string(parsed->positionals().front()) + "\"";
        return std::nullopt;
    }
    std::optional<bool> hiDPI;
    // Has to come before the next test, which would read the pair as --hidpi.
    if (parsed->flag("--hidpi") && parsed->flag("--no-hidpi")) {
        error = "only one of --hidpi and --no-hidpi may be given";
        return std::nullopt;
    }
    // --hidpi gives true, --no-hidpi gives false because the first flag is then unset, and neither
    // leaves the value absent.
    if (parsed->flag("--hidpi") || parsed->flag("--no-hidpi"))
        hiDPI = parsed->flag("--hidpi");
    const auto& options = parsed->options();

    auto& request = result.request;
    switch (verb) {
        case IpcVerb::ensure:
        case IpcVerb::host:
            request.action = Action::ensureDisplay;
            break;
        case IpcVerb::renew:
            request.action = Action::renewLease;
            break;
        case IpcVerb::release:
            request.action = Action::releaseDisplay;
            break;
        case IpcVerb::attach:
            request.action = Action::attachHost;
            break;
        case IpcVerb::exiting:
            request.action = Action::hostExiting;
            break;
        case IpcVerb::uninstall:
            request.action = Action::requestUninstall;
            break;
        default:
            request.action = Action::status;
            break;
    }
    request.hiDPI = hiDPI;

    // The payload is a plain string, so its content cannot tell an option given with empty text
    // from one left out; these flags can.
    bool sawLease = false, sawPayload = false;
    for (const auto& [name, value] : options) {
        if (name == "--port-name") {
            result.client.portName = std::string(value);
        } else if (name == "--send-timeout") {
            result.client.sendTimeout = parseTimeout(value, name, error);
            if (!result.client.sendTimeout)
                return std::nullopt;
        } else if (name == "--receive-timeout") {
            result.client.receiveTimeout = parseTimeout(value, name, error);
            if (!result.client.receiveTimeout)
                return std::nullopt;
        } else if (name == "--lease") {
            request.leaseId = std::string(value);
            sawLease = true;
        } else if (name == "--payload") {
            result.payload = std::string(value);
            sawPayload = true;
        } else if (name == "--name") {
            request.name = std::string(value);
        } else if (name == "--arrangement") {
            request.arrangement = DisplayGeometryCalculator::arrangementFromRawValue(value);
            if (!request.arrangement) {
                error = "arrangement \"" + std::string(value) +
                        "\" is not one of bottom, right, left, top";
                return std::nullopt;
            }
        } else {
            // --width, --height, --rate
            auto number = parseInteger(value, name, error);
            if (!number)
                return std::nullopt;
            // The name lists bound what arrives here, so the last else means --rate. A name added
            // to kDisplay without a branch of its own would be stored as the refresh rate.
            if (name == "--width")
                request.logicalWidth = number;
            else if (name == "--height")
                request.logicalHeight = number;
            else
                request.refreshRate = number;
        }
    }
    // Checked after the loop because options may come in any order. exiting accepts --lease but
    // passes without it.
    if (allowed.leaseRequired && !sawLease) {
        error = "missing option --lease";
        return std::nullopt;
    }
    if (allowed.payload && !sawPayload) {
        error = "missing option --payload";
        return std::nullopt;
    }
    return result;
}

}  // namespace qvdctl
