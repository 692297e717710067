/*
 * Turns the words after a verb's name into an exchange with the helper, a printed line and an exit
 * status. Each verb function first goes through parseOrReport, which either yields an invocation
 * or has already printed something and set the status to return. The one-request verbs then build
 * a client from the invocation's settings, call performExchange and map its result twice, to the
 * line and to the status. The reachable verb stops at a probe, while session and host hand what
 * was parsed to their own loops. The constants at the end tie each verb's name to its function for
 * the dispatcher in main.cpp.
 */
#include "IpcCommands.h"

#include <iostream>
#include <optional>
#include <string>

#include "HostCommand.h"
#include "SessionCommand.h"

namespace qvdctl {

using ReplyResult = DisplayHelperClient::ReplyResult;

namespace {

// Plain text, not built from the constants it describes. A change to the exit statuses, to the
// options or to the renew interval that runHost uses has to be repeated here by hand.
constexpr std::string_view kHelp =
    "usage: qvdctl VERB [OPTIONS]\n"
    "\n"
    "Talks to the running helper over its IPC port, as the host would. Each verb sends one\n"
    "request and prints the response JSON as received, on one line; options left out stay\n"
    "out of the request, so the helper's defaults apply.\n"
    "\n"
    "  status                  the helper's state and what it supports\n"
    "  reachable               prints true or false; sends nothing\n"
    "  ensure --lease ID [--width W] [--height H] [--hidpi | --no-hidpi] [--rate HZ]\n"
    "         [--name TEXT] [--arrangement A]\n"
    "                          creates or resizes the display under lease ID\n"
    "                          (A is bottom, right, left or top)\n"
    "  renew --lease ID        renews the lease\n"
    "  release --lease ID      removes the display held under the lease\n"
    "  attach                  asks the helper to watch this process\n"
    "  exiting [--lease ID]    says that this host is quitting\n"
    "  uninstall               asks the helper to start its uninstall\n"
    "  send --payload TEXT     sends TEXT as the request's JSON exactly as given\n"
    "  session                 reads one of the verbs above per line from standard input\n"
    "                          (or \"sleep SECONDS\") and sends each from this one process\n"
    "  host --lease ID [ensure options]\n"
    "                          holds a display like a host: attach, ensure, renew every\n"
    "                          3 seconds; SIGINT or SIGTERM sends exiting and ends it\n"
    "\n"
    "Each of these verbs takes --port-name NAME (default the helper's service name,\n"
    "R5M8Q2V7KJ.me.vorlend.app.quelna.vd), --send-timeout S (default 2) and\n"
    "--receive-timeout S (default 8); on a session line they override the session's.\n"
    "\n"
    "The helper watches every host that asks for a display and removes the display when\n"
    "that process ends, so a one-shot \"qvdctl ensure\" loses its display as soon as it\n"
    "exits: session and host are how a display is held.\n"
    "\n"
    "An answer about a display on a real backend names where it can be captured, e.g.\n"
    "\"capture\":{\"backend\":\"sway\",\"output\":\"HEADLESS-2\"}.\n"
    "No response prints {\"result\":\"receiveTimedOut\"} or {\"result\":\"unavailable\"}.\n"
    "In a session a bad line prints {\"result\":\"badLine\",\"error\":...} and the session\n"
    "goes on; words may be quoted with '...' or \"...\".\n"
    "host prints {\"event\":\"ensured\",...response}, {\"event\":\"renewed\"},\n"
    "{\"event\":\"lost\",\"error\":...} and {\"event\":\"exiting\"}, one per line.\n"
    "\n"
    "Exit status: 0 a response with ok true (reachable: true), 1 a response with ok false,\n"
    "3 no reply within the receive timeout, 4 the helper was unavailable (reachable: false),\n"
    "2 bad arguments (one line on standard error, nothing sent).\n";

using Args = std::span<const std::string_view>;

// Parses the verb's words; prints the help or the usage error itself.
std::optional<IpcInvocation> parseOrReport(IpcVerb verb, Args args, CommandIO& io, int& status) {
    std::string error;
    auto invocation = IpcInvocation::parse(verb, args, error);
    if (!invocation) {
        // `status` is written on both paths that return nullopt and left alone on success, so
        // callers read it only when there is no invocation.
        status = usageError(io, error);
        return std::nullopt;
    }
    // Help counts as a successful parse with the other checks skipped, so "ensure --help" gets
    // here without the --lease it would otherwise need. The text goes to standard output with
    // status 0, unlike a usage error.
    if (invocation->help) {
        io.out << kHelp;
        status = kExitOk;
        return std::nullopt;
    }
    return invocation;
}

int runExchange(IpcVerb verb, Args args, CommandIO& io) {
    int status = kExitUsage;
    auto invocation = parseOrReport(verb, args, io, status);
    if (!invocation)
        return status;
    const DisplayHelperClient client = invocation->client.makeClient(io.ipc);
    const ReplyResult result = performExchange(*invocation, client);
    // A missing reply is printed on standard output too, so a script reads one JSON line whichever
    // way the exchange ends and tells the cases apart by the status.
    io.out << replyLine(result) << '\n';
    return exitStatusFor(result);
}

// CommandGroup::run is a plain function pointer with no room for a verb, so the verb is baked in
// as a template argument and each instantiation is a separate function with the required
// signature.
template <IpcVerb verb>
int exchangeVerb(Args args, CommandIO& io) {
    return runExchange(verb, args, io);
}

int reachableVerb(Args args, CommandIO& io) {
    int status = kExitUsage;
    auto invocation = parseOrReport(IpcVerb::reachable, args, io, status);
    if (!invocation)
        return status;
    const bool reachable = invocation->client.makeClient(io.ipc).isHelperReachable();
    io.out << (reachable ? "true" : "false") << '\n';
    // False gives 4 rather than 1, the same status an exchange gives when the helper is
    // unavailable.
    return reachable ? kExitOk : kExitUnavailable;
}

int sessionVerb(Args args, CommandIO& io) {
    int status = kExitUsage;
    auto invocation = parseOrReport(IpcVerb::session, args, io, status);
    if (!invocation)
        return status;
    // Only the client settings go on; they become the defaults that options on a session line
    // override.
    return runSession(std::cin, io, invocation->client);
}

int hostVerb(Args args, CommandIO& io) {
    int status = kExitUsage;
    auto invocation = parseOrReport(IpcVerb::host, args, io, status);
    if (!invocation)
        return status;
    // The host loop needs the whole invocation: it sends the parsed request again whenever it has
    // to regain the display, and takes the lease ID for its renewals from it.
    return runHost(*invocation, io);
}

}  // namespace

// `response` is dereferenced only for Kind::response. The unavailable case breaks out to the final
// return, so the function returns a value on every path.
std::string replyLine(const ReplyResult& result) {
    switch (result.kind) {
        case ReplyResult::Kind::response:
            return result.response->toJSON();
        case ReplyResult::Kind::receiveTimedOut:
            return R"({"result":"receiveTimedOut"})";
        case ReplyResult::Kind::unavailable:
            break;
    }
    return R"({"result":"unavailable"})";
}

// Keeps a refusal apart from silence: a reply with ok false gives 1, a receive timeout 3 and an
// unavailable helper 4. Must cover the same kinds as replyLine, since runExchange reports both for
// one result.
int exitStatusFor(const ReplyResult& result) {
    switch (result.kind) {
        case ReplyResult::Kind::response:
            return result.response->ok ? kExitOk : kExitFailure;
        case ReplyResult::Kind::receiveTimedOut:
            return kExitTimedOut;
        case ReplyResult::Kind::unavailable:
            break;
    }
    return kExitUnavailable;
}

ReplyResult performExchange(const IpcInvocation& invocation, const DisplayHelperClient& client) {
    // For send the text bypasses `request` altogether, so even malformed JSON goes out as typed.
    // The other verbs rely on IpcInvocation::parse having filled in the request.
    if (invocation.verb == IpcVerb::send)
        return client.sendPayload(invocation.payload);
    return client.sendResult(invocation.request);
}

// A const at namespace scope is local to its file by default; the extern declarations in
// IpcCommands.h are what let main.cpp take the addresses of these.
const CommandGroup statusCommand = {"status", "  status\n", exchangeVerb<IpcVerb::status>};
const CommandGroup reachableCommand = {"reachable", "  reachable\n", reachableVerb};
// The option list also stands in kHelp, so a new ensure option has to be added in both texts.
const CommandGroup ensureCommand = {
    "ensure",
    "  ensure --lease ID [--width W] [--height H] [--hidpi | --no-hidpi] [--rate HZ]\n"
    "         [--name TEXT] [--arrangement A]\n",
    exchangeVerb<IpcVerb::ensure>};
const CommandGroup renewCommand = {"renew", "  renew --lease ID\n", exchangeVerb<IpcVerb::renew>};
const CommandGroup releaseCommand = {"release", "  release --lease ID\n",
                                     exchangeVerb<IpcVerb::release>};
const CommandGroup attachCommand = {"attach", "  attach\n", exchangeVerb<IpcVerb::attach>};
const CommandGroup exitingCommand = {"exiting", "  exiting [--lease ID]\n",
                                     exchangeVerb<IpcVerb::exiting>};
const CommandGroup uninstallCommand = {"uninstall", "  uninstall\n",
                                       exchangeVerb<IpcVerb::uninstall>};
const CommandGroup sendCommand = {"send", "  send --payload TEXT\n", exchangeVerb<IpcVerb::send>};
const CommandGroup sessionCommand = {"session", "  session\n", sessionVerb};
const CommandGroup hostCommand = {"host", "  host --lease ID [ensure options]\n", hostVerb};

}  // namespace qvdctl
