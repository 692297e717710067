#pragma once

// One IPC verb with its options, as given on the command line or on a session line:
// which exchange to make, the request to send and the client to send it with. Fields the
// user does not give stay absent, so the helper's own defaults apply.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ipc/DisplayHelperClient.h"
#include "ipc/DisplayHelperIPC.h"

namespace qvdctl {

enum class IpcVerb {
    status,
    reachable,
    ensure,
    renew,
    release,
    attach,
    exiting,
    uninstall,
    send,
    session,
    host,
};

std::optional<IpcVerb> ipcVerbNamed(std::string_view name);

// --port-name, --send-timeout, --receive-timeout; absent ones take the client's defaults
// (or, on a session line, the session's own).
struct ClientSettings {
    std::optional<std::string> portName;
    std::optional<double> sendTimeout;
    std::optional<double> receiveTimeout;

    // `fallback` fills in what this leaves absent.
    ClientSettings over(const ClientSettings& fallback) const;
    DisplayHelperClient makeClient(const IpcServices& services) const;
};

struct IpcInvocation {
    IpcVerb verb = IpcVerb::status;
    // The request of the verb (for `host`, its ensureDisplay request); clientPid is this
    // process's id.
    DisplayHelperIPC::Request request;
    // The text of `send --payload`, sent unparsed.
    std::string payload;
    ClientSettings client;
    // "--help" was given; nothing else is checked then.
    bool help = false;

    // The words after the verb's name. On failure `error` gets one line.
    static std::optional<IpcInvocation> parse(IpcVerb verb, std::span<const std::string_view> args,
                                              std::string& error);
};

}  // namespace qvdctl
