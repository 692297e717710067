#include "platform/sway/SwayOutputDriver.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/displaykit/OwnedOutputRecord.h"
#include "platform/sway/SwayOutput.h"

namespace platform {

namespace {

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
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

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
    if (client_ && client_->checkIdle())
        return instance_;
    client_.reset();
    auto client = SwayIpcClient::connect(options_.socketPath, {.timeout = options_.timeout});
    if (!client)
        return std::nullopt;
    auto version = client->exchange(SwayMessage::getVersion, "");
    if (!version || !version->root().member("major"))
        return std::nullopt;
    const pid_t pid = client->peerPid();
    client_.emplace(std::move(*client));
    const DesktopInstance instance{options_.socketPath, pid, processStartTime(pid)};
    if (instance_ != instance)
        canUnplug_.reset();  // a new sway, perhaps of another version
    instance_ = instance;
    return instance_;
}

std::optional<json::Document> SwayOutputDriver::call(SwayMessage type, std::string_view payload) {
    // Only connect() connects, so nothing below the kit's entry points sees sway change.
    if (!client_ || !client_->connected())
        return std::nullopt;
    auto reply = client_->exchange(type, payload);
    if (!reply) {
        client_.reset();
        return std::nullopt;
    }
    return std::move(*reply);
}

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

DriverStatus SwayOutputDriver::applyOutputs(const std::vector<OutputChange>& changes) {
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
        if (c.x && c.y)
            steps += " position " + std::to_string(*c.x) + " " + std::to_string(*c.y);
        if (steps.empty())
            continue;
        commands += (commands.empty() ? "" : "; ") + ("output " + quoted(c.output) + steps);
    }
    if (commands.empty())
        return DriverStatus::ok;
    return run(commands);
}

DriverStatus SwayOutputDriver::removeOutput(const std::string& name) {
    if (canUnplug_ == false)
        return DriverStatus::unsupported;
    const DriverStatus unplugged = run("output " + quoted(name) + " unplug");
    auto after = listOutputs();
    if (!after)
        return DriverStatus::gone;
    if (std::none_of(after->begin(), after->end(),
                     [&](const DesktopOutput& o) { return o.name == name; })) {
        canUnplug_ = true;
        return DriverStatus::ok;
    }
    if (unplugged != DriverStatus::ok) {
        canUnplug_ = false;
        return DriverStatus::unsupported;
    }
    return DriverStatus::refused;
}

DriverStatus SwayOutputDriver::parkOutput(const std::string& name, const DesktopOutput* main) {
    std::string cmd = "output " + quoted(name) + " mode 1x1@60Hz scale 1";
    if (main) {
        cmd += " position " + std::to_string(main->x + main->width) + " " +
               std::to_string(main->y + main->height) + "; output " + quoted(main->name) +
               " position " + std::to_string(main->x) + " " + std::to_string(main->y);
    }
    return run(cmd);
}

DisplayCapture SwayOutputDriver::captureOf(const std::string& name) {
    return DisplayCapture{{{"backend", std::string("sway")}, {"output", name}}};
}

}  // namespace platform
