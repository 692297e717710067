/*
 * Drives sway's outputs with text commands and JSON queries over a single IPC connection.
 * connect() opens that connection and checks it with a version request; call() carries the later
 * exchanges and drops the connection when one fails, so that methods report `gone` until connect()
 * runs again. Changes are joined with "; " into one command string, and the results in the reply
 * decide between ok and refused. parkOutput() notes spares in parked_; applyOutputs() takes them
 * out again when they get a mode.
 */
#include "platform/sway/SwayOutputDriver.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/displaykit/OwnedOutputRecord.h"
#include "platform/sway/SwayOutput.h"

namespace platform {

namespace {

// Whole rates are printed without decimals, others with three: 60.0 gives "60" and 59.94 gives
// "59.940", which keeps the millihertz sway reports.
std::string rateText(double hz) {
    char buf[32];
    if (hz == std::floor(hz))
        std::snprintf(buf, sizeof buf, "%.0f", hz);
    else
        std::snprintf(buf, sizeof buf, "%.3f", hz);
    return buf;
}

std::string quoted(const std::string& name) {
    // Output names are plain words; quoting keeps a stray separator from making a command.
    std::string out = "\"";
    for (char c : name) {
        // A quote or backslash within the name gets a backslash before it, so a"b becomes "a\"b"
        // and the quoted string does not end early.
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// The reply holds a list of results. One that is missing its `success`, or has it false, fails the
// whole batch, and so does an empty list; the answer does not tell which commands took effect.
bool allSucceeded(const json::Value& reply) {
    if (reply.kind() != json::Kind::array)
        return false;
    const auto results = reply.elements();
    if (results.empty())
        return false;
    for (const json::Value& r : results) {
        auto s = r.member("success");
        if (!s || s->asBool() != true)
            return false;
    }
    return true;
}

DesktopOutput desktopOutput(const SwayOutput& o) {
    auto mode = [](const SwayMode& m) {
        // From millihertz to hertz: 59940 becomes 59.94.
        return OutputMode{m.width, m.height, static_cast<double>(m.refreshMilliHz) / 1000.0};
    };
    DesktopOutput d;
    d.name = o.name;
    d.active = o.active;
    d.x = o.x;
    d.y = o.y;
    d.width = o.width;
    d.height = o.height;
    d.scale = o.scale;
    if (o.currentMode)
        d.currentMode = mode(*o.currentMode);
    for (const SwayMode& m : o.modes)
        d.modes.push_back(mode(m));
    return d;
}

}  // namespace

std::optional<DesktopInstance> SwayOutputDriver::connect() {
    // A held connection that passes the check is reused with the instance recorded for it.
    // Otherwise it is dropped and everything below starts afresh.
    if (client_ && client_->checkIdle())
        return instance_;
    client_.reset();
    auto client = SwayIpcClient::connect(options_.socketPath, {.timeout = options_.timeout});
    if (!client)
        return std::nullopt;
    // The peer has to answer a version request with a `major` member before the connection is
    // stored, so client_ is never set to one that has not answered.
    auto version = client->exchange(SwayMessage::getVersion, "");
    if (!version || !version->root().member("major"))
        return std::nullopt;
    // Read before the move below, which leaves `client` empty-handed.
    const pid_t pid = client->peerPid();
    client_.emplace(std::move(*client));
    // The start time tells a restarted sway from the old one even if it got the same pid and
    // socket path.
    const DesktopInstance instance{options_.socketPath, pid, processStartTime(pid)};
    // An empty instance_ differs from every instance, so the first connect passes here too.
    // Reconnecting to the same sway keeps what was learnt about it.
    if (instance_ != instance) {
        canUnplug_.reset();  // a new sway, perhaps of another version
        parked_.clear();
    }
    instance_ = instance;
    return instance_;
}

std::optional<json::Document> SwayOutputDriver::call(SwayMessage type, std::string_view payload) {
    // Only connect() connects, so nothing below the kit's entry points sees sway change.
    if (!client_ || !client_->connected())
        return std::nullopt;
    auto reply = client_->exchange(type, payload);
    // No later request runs on a connection whose last exchange failed; until connect() succeeds,
    // call() returns at once.
    if (!reply) {
        client_.reset();
        return std::nullopt;
    }
    return std::move(*reply);
}

// `gone` means no reply came at all; `refused` means sway replied but at least one command of the
// string failed.
DriverStatus SwayOutputDriver::run(const std::string& commands) {
    auto reply = call(SwayMessage::runCommand, commands);
    if (!reply)
        return DriverStatus::gone;
    return allSucceeded(reply->root()) ? DriverStatus::ok : DriverStatus::refused;
}

std::optional<std::vector<DesktopOutput>> SwayOutputDriver::listOutputs() {
    auto reply = call(SwayMessage::getOutputs, "");
    if (!reply)
        return std::nullopt;
    auto list = SwayOutput::listFromReply(reply->root());
    if (!list) {
        // Not what sway sends: trust nothing more from this connection.
        client_.reset();
        return std::nullopt;
    }
    std::vector<DesktopOutput> out;
    for (const SwayOutput& o : *list)
        out.push_back(desktopOutput(o));
    return out;
}

// Lists the outputs before and after the command and compares names: HEADLESS-1 before, HEADLESS-1
// and HEADLESS-2 after, gives HEADLESS-2. The requested change is not applied here. If sway
// reports success but no new name shows up, the result is refused.
CreatedOutput SwayOutputDriver::createOutput(const OutputChange&) {
    // sway answers only success: the new output is the name that was not there before.
    auto before = listOutputs();
    if (!before)
        return {DriverStatus::gone, {}};
    const DriverStatus made = run("create_output");
    if (made != DriverStatus::ok)
        return {made, {}};
    auto after = listOutputs();
    if (!after)
        return {DriverStatus::gone, {}};
    for (const DesktopOutput& o : *after) {
        if (std::none_of(before->begin(), before->end(),
                         [&](const DesktopOutput& b) { return b.name == o.name; })) {
            return {DriverStatus::ok, o.name};
        }
    }
    return {DriverStatus::refused, {}};
}

std::optional<std::vector<SwayOutputDriver::Workspace>> SwayOutputDriver::workspaces() {
    auto reply = call(SwayMessage::getWorkspaces, "");
    if (!reply)
        return std::nullopt;
    if (reply->root().kind() != json::Kind::array) {
        client_.reset();  // not what sway sends
        return std::nullopt;
    }
    std::vector<Workspace> out;
    for (const json::Value& w : reply->root().elements()) {
        auto name = w.member("name");
        auto output = w.member("output");
        auto focused = w.member("focused");
        // An entry without a name is left out, since commands address workspaces by name. A
        // missing output only leaves that field empty.
        if (!name || !name->asString())
            continue;
        Workspace ws;
        ws.name = std::string(*name->asString());
        if (output && output->asString())
            ws.output = std::string(*output->asString());
        ws.focused = focused && focused->asBool() == true;
        out.push_back(std::move(ws));
    }
    return out;
}

// Sends up to two command strings: first the renames for reused spares, then the output changes
// themselves.
DriverStatus SwayOutputDriver::applyOutputs(const std::vector<OutputChange>& changes) {
    // A parked spare about to be a display again: its workspace gets a number, as sway
    // would give a new output's.
    std::vector<std::string> reused;
    for (const OutputChange& c : changes) {
        // Only a change with a mode counts as reuse; a scale or position alone leaves the spare
        // parked.
        if (c.mode && parked_.count(c.output))
            reused.push_back(c.output);
    }
    if (!reused.empty()) {
        auto list = workspaces();
        if (!list)
            return DriverStatus::gone;
        std::set<std::string> used;
        for (const Workspace& w : *list)
            used.insert(w.name);
        std::string renames;
        int next = 1;
        for (const std::string& output : reused) {
            parked_.erase(output);
            const std::string spare = spareWorkspace(output);
            if (!used.count(spare))
                continue;
            // Each number handed out joins `used`, so two spares never get the same one: with 1, 2
            // and 4 taken, they become 3 and 5.
            while (used.count(std::to_string(next)))
                ++next;
            used.insert(std::to_string(next));
            renames += (renames.empty() ? "" : "; ") + ("rename workspace " + quoted(spare) +
                                                        " to " + quoted(std::to_string(next)));
        }
        // A name that did not take is no reason to refuse the display.
        if (!renames.empty() && run(renames) == DriverStatus::gone)
            return DriverStatus::gone;
    }
    std::string commands;
    for (const OutputChange& c : changes) {
        std::string steps;
        if (c.mode) {
            steps += " mode " + std::to_string(c.mode->pixelWidth) + "x" +
                     std::to_string(c.mode->pixelHeight) + "@" + rateText(c.mode->refreshRate) +
                     "Hz";
        }
        if (c.scale)
            steps += " scale " + std::to_string(*c.scale);
        // sway's `position` takes both coordinates, so it is sent only when both are set.
        if (c.x && c.y)
            steps += " position " + std::to_string(*c.x) + " " + std::to_string(*c.y);
        if (steps.empty())
            continue;
        // Gives, for example, `output "HEADLESS-1" mode 1920x1080@60Hz position 1920 0`. Outputs
        // with nothing to change add no command.
        commands += (commands.empty() ? "" : "; ") + ("output " + quoted(c.output) + steps);
    }
    if (commands.empty())
        return DriverStatus::ok;
    return run(commands);
}

DriverStatus SwayOutputDriver::removeOutput(const std::string& name) {
    // An empty canUnplug_ is not equal to false, so the first removal on a sway does try.
    if (canUnplug_ == false)
        return DriverStatus::unsupported;
    const DriverStatus unplugged = run("output " + quoted(name) + " unplug");
    // The list decides, not the reply alone. If the command lost the connection, this call finds
    // none either and returns before canUnplug_ could wrongly become false.
    auto after = listOutputs();
    if (!after)
        return DriverStatus::gone;
    if (std::none_of(after->begin(), after->end(),
                     [&](const DesktopOutput& o) { return o.name == name; })) {
        canUnplug_ = true;
        return DriverStatus::ok;
    }
    // Refused and still listed: this sway is taken as unable to unplug, and later removals return
    // at once until connect() meets another instance.
    if (unplugged != DriverStatus::ok) {
        canUnplug_ = false;
        return DriverStatus::unsupported;
    }
    return DriverStatus::refused;
}

// Builds one command string for the whole move. Without a main output the spare is only shrunk;
// when `main` is the spare itself, no workspaces move.
DriverStatus SwayOutputDriver::parkOutput(const std::string& name, const DesktopOutput* main) {
    std::string cmd;
    if (main && main->name != name) {
        auto list = workspaces();
        if (!list)
            return DriverStatus::gone;
        // The workspace sway makes for the spare once its own have left is the assigned one.
        cmd = "workspace " + quoted(spareWorkspace(name)) + " output " + quoted(name);
        std::optional<std::string> focused;
        bool moved = false;
        for (const Workspace& w : *list) {
            // The steps below switch the focus about, so the focused workspace is remembered and
            // focused again at the end.
            if (w.focused)
                focused = w.name;
            // Skips workspaces on other outputs, and the spare's own one when it was parked
            // before.
            if (w.output != name || w.name == spareWorkspace(name))
                continue;
            // `move workspace` acts on the focused workspace, so each is focused first. The flag
            // keeps sway from jumping to the previous workspace when the named one already has the
            // focus.
            cmd += "; workspace --no-auto-back-and-forth " + quoted(w.name) +
                   "; move workspace to output " + quoted(main->name);
            moved = true;
        }
        if (moved && focused)
            cmd += "; workspace --no-auto-back-and-forth " + quoted(*focused);
        cmd += "; ";
    }
    cmd += "output " + quoted(name) + " mode 1x1@60Hz scale 1";
    // A main output of 1920x1080 at 0,0 puts the spare at 1919,1079. The lower bound of 0 keeps an
    // output without a size from giving a position left of or above it.
    if (main) {
        // Inside the main output: no direction leads from it there, and the pointer finds
        // the main output first.
        cmd += " position " + std::to_string(main->x + std::max<int64_t>(main->width - 1, 0)) +
               " " + std::to_string(main->y + std::max<int64_t>(main->height - 1, 0)) +
               "; output " + quoted(main->name) + " position " + std::to_string(main->x) + " " +
               std::to_string(main->y);
    }
    const DriverStatus status = run(cmd);
    // Only a successful parking is recorded. The guard is created with the first one and then kept
    // for later spares.
    if (status == DriverStatus::ok) {
        parked_.insert(name);
        if (!guard_)
            guard_ = std::make_unique<SwaySpareGuard>(options_.socketPath);
    }
    return status;
}

DisplayCapture SwayOutputDriver::captureOf(const std::string& name) {
    return DisplayCapture{{{"backend", std::string("sway")}, {"output", name}}};
}

}  // namespace platform
