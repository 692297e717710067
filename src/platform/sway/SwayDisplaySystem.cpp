#include "platform/sway/SwayDisplaySystem.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>

#include "platform/linux/sys/ProcFacts.h"

namespace platform {

namespace {

// Field 22 of /proc/<pid>/stat: with the pid, it names one process for good.
// 0 when the process is gone, also when it is a zombie its parent has not reaped.
uint64_t processStartTime(pid_t pid) {
    auto facts = ProcFacts::open(pid);
    if (!facts)
        return 0;
    auto stat = facts->stat();
    return stat && !stat->isZombie() ? stat->startTime : 0;
}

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

}  // namespace

// A copied mode of one display.
class SwayDisplaySystem::Mode : public DisplayMode {
  public:
    Mode(uint32_t display, ModeEntry entry) : display_(display), entry_(entry) {}
    uint64_t width() const override { return entry_.width; }
    uint64_t height() const override { return entry_.height; }
    uint64_t pixelWidth() const override { return entry_.pixelWidth; }
    uint64_t pixelHeight() const override { return entry_.pixelHeight; }
    double refreshRate() const override { return entry_.refreshRate; }
    bool isUsableForDesktopGUI() const override { return true; }
    uint32_t display() const { return display_; }
    const ModeEntry& entry() const { return entry_; }

  private:
    uint32_t display_;
    ModeEntry entry_;
};

// Steps are checked when configured and sent together on complete.
class SwayDisplaySystem::Configuration : public DisplayConfiguration {
  public:
    explicit Configuration(std::shared_ptr<SwayDisplaySystem> system)
        : system_(std::move(system)) {}

    DisplayStatus configureMirrorOfDisplay(uint32_t display, uint32_t masterDisplay) override {
        if (!open_)
            return DisplayStatus::invalidOperation;
        if (masterDisplay != 0)
            return DisplayStatus::notImplemented;
        // Nothing mirrors on sway: ending a mirror is done already.
        return system_->checkOp(Op{Op::Kind::origin, display, {}, 0, 0});
    }
    DisplayStatus configureWithDisplayMode(uint32_t display, const DisplayModeRef& mode) override {
        if (!open_)
            return DisplayStatus::invalidOperation;
        const auto* own = dynamic_cast<const Mode*>(mode.get());
        if (!own || own->display() != display)
            return DisplayStatus::illegalArgument;
        return add(Op{Op::Kind::mode, display, own->entry(), 0, 0});
    }
    DisplayStatus configureOrigin(uint32_t display, int32_t x, int32_t y) override {
        if (!open_)
            return DisplayStatus::invalidOperation;
        return add(Op{Op::Kind::origin, display, {}, x, y});
    }
    DisplayStatus complete(ConfigureOption option) override {
        if (!open_)
            return DisplayStatus::invalidOperation;
        open_ = false;
        return system_->complete(ops_, option);
    }
    DisplayStatus cancel() override {
        if (!open_)
            return DisplayStatus::invalidOperation;
        open_ = false;
        ops_.clear();
        return DisplayStatus::success;
    }

  private:
    DisplayStatus add(const Op& op) {
        const DisplayStatus status = system_->checkOp(op);
        if (status == DisplayStatus::success)
            ops_.push_back(op);
        return status;
    }

    std::shared_ptr<SwayDisplaySystem> system_;
    std::vector<Op> ops_;
    bool open_ = true;
};

// ---- creation ----

bool SwayDisplaySystem::answers(const std::string& socketPath, std::chrono::milliseconds timeout) {
    auto client = SwayIpcClient::connect(socketPath, {.timeout = timeout});
    if (!client)
        return false;
    auto version = client->exchange(SwayMessage::getVersion, "");
    return version && version->root().member("major").has_value();
}

std::shared_ptr<SwayDisplaySystem> SwayDisplaySystem::create(std::shared_ptr<Waiter> waiter,
                                                             Options options, std::string* error) {
    auto system =
        std::shared_ptr<SwayDisplaySystem>(new SwayDisplaySystem(std::move(waiter), options));
    MutexLock lock(system->mutex_);
    if (!system->connectedUnderLock()) {
        if (error)
            *error = "sway does not answer on " + (options.socketPath.empty()
                                                       ? std::string("$SWAYSOCK (unset)")
                                                       : options.socketPath);
        return nullptr;
    }
    return system;
}

SwayDisplaySystem::SwayDisplaySystem(std::shared_ptr<Waiter> waiter, Options options)
    : waiter_(std::move(waiter)),
      options_(std::move(options)),
      helperPid_(options_.helperPid != 0 ? options_.helperPid : ::getpid()),
      helperStartTime_(processStartTime(helperPid_)) {}

SwayDisplaySystem::~SwayDisplaySystem() = default;

// ---- connection ----

bool SwayDisplaySystem::connectedUnderLock() {
    if (client_ && client_->checkIdle())
        return true;
    client_.reset();
    outputs_.clear();
    outputsReadAt_.reset();
    const auto now = std::chrono::steady_clock::now();
    if (lastConnectAttempt_ && now - *lastConnectAttempt_ < options_.reconnectInterval)
        return false;
    lastConnectAttempt_ = now;
    auto client = SwayIpcClient::connect(options_.socketPath, {.timeout = options_.timeout});
    if (!client)
        return false;
    auto version = client->exchange(SwayMessage::getVersion, "");
    if (!version || !version->root().member("major"))
        return false;
    const pid_t pid = client->peerPid();
    client_.emplace(std::move(*client));
    const uint64_t start = processStartTime(pid);
    if (pid != swayPid_ || start != swayStartTime_)
        adoptInstanceUnderLock(pid, start);
    else
        parkSparesUnderLock();  // what could not be parked while it was away
    return client_ && client_->connected();
}

void SwayDisplaySystem::adoptInstanceUnderLock(pid_t pid, uint64_t startTime) {
    swayPid_ = pid;
    swayStartTime_ = startTime;
    virtuals_.clear();  // their outputs went with the old compositor
    spares_.clear();
    foreignIDs_.clear();
    canUnplug_.reset();

    // Outputs a helper before us made on this very compositor come back as spares; not
    // those of a helper still running beside us.
    auto doc = readRecord();
    recordKeptElsewhere_ = doc && keptByAnotherHelper(doc->root());
    if (doc && !recordKeptElsewhere_) {
        if (refreshUnderLock(true)) {
            const json::Value root = doc->root();
            auto socket = root.member("socket");
            auto recPid = root.member("swayPid");
            auto recStart = root.member("swayStartTime");
            auto names = root.member("outputs");
            const bool same = socket && socket->asString() == options_.socketPath && recPid &&
                              recPid->asInt64() == static_cast<int64_t>(pid) && recStart &&
                              recStart->asUint64() == startTime;
            if (same && names && names->kind() == json::Kind::array) {
                for (const json::Value& n : names->elements()) {
                    auto name = n.asString();
                    if (!name || !findNamedUnderLock(std::string(*name)) ||
                        ownsUnderLock(std::string(*name))) {
                        continue;
                    }
                    spares_.push_back({std::string(*name), false});
                    foreignIDs_.erase(std::string(*name));
                }
            }
        }
    }
    parkSparesUnderLock();
    writeRecordUnderLock();
}

std::optional<json::Document> SwayDisplaySystem::callUnderLock(SwayMessage type,
                                                               std::string_view payload) {
    // Only the entry points connect, so nothing below them sees the compositor change.
    if (!client_ || !client_->connected())
        return std::nullopt;
    auto reply = client_->exchange(type, payload);
    if (!reply) {
        client_.reset();
        outputs_.clear();
        outputsReadAt_.reset();
        return std::nullopt;
    }
    return std::move(*reply);
}

bool SwayDisplaySystem::runUnderLock(const std::string& commands) {
    auto reply = callUnderLock(SwayMessage::runCommand, commands);
    outputsReadAt_.reset();  // whatever it did, read again before trusting the snapshot
    return reply && allSucceeded(reply->root());
}

bool SwayDisplaySystem::readyUnderLock(bool force) {
    return connectedUnderLock() && refreshUnderLock(force);
}

bool SwayDisplaySystem::refreshUnderLock(bool force) {
    const double now = waiter_->uptime();
    if (!force && outputsReadAt_ && now - *outputsReadAt_ <= options_.snapshotMaxAge && client_ &&
        client_->connected()) {
        return true;
    }
    auto reply = callUnderLock(SwayMessage::getOutputs, "");
    if (!reply)
        return false;
    auto list = SwayOutput::listFromReply(reply->root());
    if (!list) {
        // Not what sway sends: trust nothing more from this connection.
        client_.reset();
        outputs_.clear();
        outputsReadAt_.reset();
        return false;
    }
    outputs_ = std::move(*list);
    outputsReadAt_ = now;
    for (const SwayOutput& o : outputs_) {
        if (!ownsUnderLock(o.name))
            idForUnderLock(o.name);
    }
    return true;
}

// ---- identities ----

bool SwayDisplaySystem::ownsUnderLock(const std::string& name) const {
    for (const auto& [id, v] : virtuals_) {
        if (v.output == name)
            return true;
    }
    return std::any_of(spares_.begin(), spares_.end(),
                       [&](const Spare& s) { return s.output == name; });
}

uint32_t SwayDisplaySystem::idForUnderLock(const std::string& name) {
    auto [it, added] = foreignIDs_.try_emplace(name, 0);
    if (added)
        it->second = nextID_++;
    return it->second;
}

const SwayOutput* SwayDisplaySystem::findNamedUnderLock(const std::string& name) {
    for (const SwayOutput& o : outputs_) {
        if (o.name == name)
            return &o;
    }
    return nullptr;
}

const SwayOutput* SwayDisplaySystem::findUnderLock(uint32_t display) {
    if (display == 0)
        return nullptr;
    if (auto v = virtuals_.find(display); v != virtuals_.end()) {
        // Not shown before it has modes.
        return v->second.hasSettings ? findNamedUnderLock(v->second.output) : nullptr;
    }
    for (const auto& [name, id] : foreignIDs_) {
        if (id == display)
            return ownsUnderLock(name) ? nullptr : findNamedUnderLock(name);
    }
    return nullptr;
}

const SwayOutput* SwayDisplaySystem::mainUnderLock() {
    for (const SwayOutput& o : outputs_) {
        if (!o.active || ownsUnderLock(o.name))
            continue;
        if (!options_.mainOutput || *options_.mainOutput == o.name)
            return &o;
    }
    return nullptr;
}

// ---- DisplayServices ----

uint32_t SwayDisplaySystem::mainDisplayID() {
    MutexLock lock(mutex_);
    readyUnderLock();
    const SwayOutput* main = mainUnderLock();
    return main ? idForUnderLock(main->name) : 0;
}

DisplayRect SwayDisplaySystem::displayBounds(uint32_t display) {
    MutexLock lock(mutex_);
    readyUnderLock();
    const SwayOutput* o = findUnderLock(display);
    if (!o)
        return {};
    const SwayOutput* main = mainUnderLock();
    const double ox = main ? static_cast<double>(main->x) : 0;
    const double oy = main ? static_cast<double>(main->y) : 0;
    return {static_cast<double>(o->x) - ox, static_cast<double>(o->y) - oy,
            static_cast<double>(o->width), static_cast<double>(o->height)};
}

bool SwayDisplaySystem::isOnline(uint32_t display) {
    MutexLock lock(mutex_);
    readyUnderLock();
    return findUnderLock(display) != nullptr;
}

bool SwayDisplaySystem::isActive(uint32_t display) {
    MutexLock lock(mutex_);
    readyUnderLock();
    const SwayOutput* o = findUnderLock(display);
    return o && o->active;
}

bool SwayDisplaySystem::isInMirrorSet(uint32_t) {
    return false;
}

uint32_t SwayDisplaySystem::mirrorsDisplay(uint32_t) {
    return 0;
}

DisplayModeRef SwayDisplaySystem::makeModeRef(uint32_t display, const ModeEntry& entry) const {
    return std::make_shared<const Mode>(display, entry);
}

DisplayModeRef SwayDisplaySystem::copyDisplayMode(uint32_t display) {
    MutexLock lock(mutex_);
    readyUnderLock();
    const SwayOutput* o = findUnderLock(display);
    if (!o || !o->active || !o->currentMode || o->width <= 0 || o->height <= 0)
        return nullptr;
    ModeEntry e;
    e.width = static_cast<uint64_t>(o->width);
    e.height = static_cast<uint64_t>(o->height);
    e.pixelWidth = static_cast<uint64_t>(o->currentMode->width);
    e.pixelHeight = static_cast<uint64_t>(o->currentMode->height);
    e.refreshRate = static_cast<double>(o->currentMode->refreshMilliHz) / 1000.0;
    return makeModeRef(display, e);
}

std::vector<SwayDisplaySystem::ModeEntry> SwayDisplaySystem::modesUnderLock(uint32_t display) {
    if (auto v = virtuals_.find(display); v != virtuals_.end())
        return v->second.modes;
    const SwayOutput* o = findUnderLock(display);
    if (!o)
        return {};
    // An output we did not make: its own modes at its scale, or at least the current one.
    std::vector<SwayMode> modes = o->modes;
    if (modes.empty() && o->currentMode)
        modes.push_back(*o->currentMode);
    const double scale = o->scale > 0 ? o->scale : 1;
    std::vector<ModeEntry> out;
    for (const SwayMode& m : modes) {
        ModeEntry e;
        e.width = static_cast<uint64_t>(std::floor(static_cast<double>(m.width) / scale));
        e.height = static_cast<uint64_t>(std::floor(static_cast<double>(m.height) / scale));
        e.pixelWidth = static_cast<uint64_t>(m.width);
        e.pixelHeight = static_cast<uint64_t>(m.height);
        e.refreshRate = static_cast<double>(m.refreshMilliHz) / 1000.0;
        out.push_back(e);
    }
    return out;
}

std::optional<std::vector<DisplayModeRef>> SwayDisplaySystem::copyAllDisplayModes(
    uint32_t display, bool includeDuplicateLowResolutionModes) {
    MutexLock lock(mutex_);
    readyUnderLock();
    if (!findUnderLock(display))
        return std::nullopt;
    std::vector<DisplayModeRef> out;
    for (const ModeEntry& m : modesUnderLock(display)) {
        if (m.duplicateLowResolution && !includeDuplicateLowResolutionModes)
            continue;
        out.push_back(makeModeRef(display, m));
    }
    return out;
}

DisplayStatus SwayDisplaySystem::beginConfiguration(std::unique_ptr<DisplayConfiguration>* config) {
    if (!config)
        return DisplayStatus::illegalArgument;
    config->reset();
    {
        MutexLock lock(mutex_);
        if (!connectedUnderLock())
            return DisplayStatus::invalidConnection;
    }
    *config = std::make_unique<Configuration>(shared_from_this());
    return DisplayStatus::success;
}

DisplayStatus SwayDisplaySystem::getOnlineDisplayList(uint32_t maxDisplays,
                                                      std::vector<uint32_t>* displays) {
    if (!displays)
        return DisplayStatus::illegalArgument;
    MutexLock lock(mutex_);
    displays->clear();
    if (!readyUnderLock())
        return DisplayStatus::invalidConnection;
    std::vector<uint32_t> all;
    if (const SwayOutput* main = mainUnderLock())
        all.push_back(idForUnderLock(main->name));
    for (const SwayOutput& o : outputs_) {
        uint32_t id = 0;
        for (const auto& [vid, v] : virtuals_) {
            if (v.output == o.name && v.hasSettings)
                id = vid;
        }
        if (id == 0 && !ownsUnderLock(o.name))
            id = idForUnderLock(o.name);
        if (id != 0 && std::find(all.begin(), all.end(), id) == all.end())
            all.push_back(id);
    }
    for (uint32_t id : all) {
        if (displays->size() >= maxDisplays)
            break;
        displays->push_back(id);
    }
    return DisplayStatus::success;
}

// ---- transactions ----

DisplayStatus SwayDisplaySystem::checkOp(const Op& op) {
    MutexLock lock(mutex_);
    readyUnderLock();
    if (!findUnderLock(op.display))
        return DisplayStatus::illegalArgument;
    if (op.kind == Op::Kind::mode) {
        const auto modes = modesUnderLock(op.display);
        if (std::find(modes.begin(), modes.end(), op.mode) == modes.end())
            return DisplayStatus::illegalArgument;
    }
    return DisplayStatus::success;
}

std::string SwayDisplaySystem::pinMainCommandUnderLock() {
    const SwayOutput* main = mainUnderLock();
    if (!main)
        return {};
    return "output " + quoted(main->name) + " position " + std::to_string(main->x) + " " +
           std::to_string(main->y);
}

DisplayStatus SwayDisplaySystem::complete(const std::vector<Op>& ops, ConfigureOption option) {
    if (option == ConfigureOption::forAppOnly)
        return DisplayStatus::notImplemented;
    MutexLock lock(mutex_);
    if (ops.empty())
        return DisplayStatus::success;
    if (!readyUnderLock(true))
        return DisplayStatus::invalidConnection;
    const SwayOutput* main = mainUnderLock();
    const int64_t ox = main ? main->x : 0;
    const int64_t oy = main ? main->y : 0;

    // One "output" command per display, its steps in the order configured.
    std::vector<std::pair<std::string, std::string>> perOutput;
    bool mainMoved = false;
    for (const Op& op : ops) {
        const SwayOutput* o = findUnderLock(op.display);
        if (!o)
            return DisplayStatus::illegalArgument;  // gone since it was configured
        std::string step;
        if (op.kind == Op::Kind::mode) {
            const auto modes = modesUnderLock(op.display);
            if (std::find(modes.begin(), modes.end(), op.mode) == modes.end())
                return DisplayStatus::illegalArgument;
            const uint64_t scale = op.mode.width ? op.mode.pixelWidth / op.mode.width : 1;
            step = " mode " + std::to_string(op.mode.pixelWidth) + "x" +
                   std::to_string(op.mode.pixelHeight) + "@" + rateText(op.mode.refreshRate) + "Hz";
            // A fractional scale of an output we did not make stays as it is.
            if (virtuals_.count(op.display) || scale != 1 || o->scale == 1)
                step += " scale " + std::to_string(std::max<uint64_t>(scale, 1));
        } else {
            step = " position " + std::to_string(op.x + ox) + " " + std::to_string(op.y + oy);
            mainMoved = mainMoved || o == main;
        }
        auto it = std::find_if(perOutput.begin(), perOutput.end(),
                               [&](const auto& p) { return p.first == o->name; });
        if (it == perOutput.end())
            perOutput.emplace_back(o->name, step);
        else
            it->second += step;
    }
    std::string commands;
    for (const auto& [name, steps] : perOutput)
        commands += (commands.empty() ? "" : "; ") + ("output " + quoted(name) + steps);
    // Left without a position, sway may move the main output to fit the others.
    if (!mainMoved && main)
        commands += "; " + pinMainCommandUnderLock();
    const bool ok = runUnderLock(commands);
    const bool answered = refreshUnderLock(true);
    if (ok)
        return DisplayStatus::success;
    return answered ? DisplayStatus::failure : DisplayStatus::invalidConnection;
}

// ---- VirtualDisplayRuntime ----

bool SwayDisplaySystem::isClassAvailable(std::string_view className) {
    if (std::find(virtualDisplayClassNames.begin(), virtualDisplayClassNames.end(), className) ==
        virtualDisplayClassNames.end()) {
        return false;
    }
    MutexLock lock(mutex_);
    return connectedUnderLock();
}

std::optional<VirtualDisplayMode> SwayDisplaySystem::makeMode(uint32_t width, uint32_t height,
                                                              double refreshRate) {
    if (width == 0 || height == 0 || !std::isfinite(refreshRate) || refreshRate <= 0)
        return std::nullopt;
    return VirtualDisplayMode{width, height, refreshRate};
}

std::optional<VirtualDisplaySettings> SwayDisplaySystem::makeSettings(
    uint32_t hiDPI, std::vector<VirtualDisplayMode> modes) {
    return VirtualDisplaySettings{hiDPI, std::move(modes)};
}

std::shared_ptr<QVDDisplayAPI> SwayDisplaySystem::makeDisplay(
    const VirtualDisplayDescriptor& descriptor) {
    MutexLock lock(mutex_);
    if (!readyUnderLock(true))
        return nullptr;
    std::string output;
    // A parked spare first; one that has gone meanwhile is forgotten.
    while (!spares_.empty() && output.empty()) {
        const Spare spare = spares_.front();
        spares_.erase(spares_.begin());
        if (spare.parked && findNamedUnderLock(spare.output))
            output = spare.output;
    }
    if (output.empty()) {
        // sway answers only success: the new output is the name that was not there before.
        std::vector<std::string> before;
        for (const SwayOutput& o : outputs_)
            before.push_back(o.name);
        if (!runUnderLock("create_output") || !refreshUnderLock(true))
            return nullptr;
        for (const SwayOutput& o : outputs_) {
            if (std::find(before.begin(), before.end(), o.name) == before.end()) {
                output = o.name;
                break;
            }
        }
        if (output.empty())
            return nullptr;
    }
    foreignIDs_.erase(output);
    Virtual v;
    v.output = output;
    v.maxPixelsWide = descriptor.maxPixelsWide;
    v.maxPixelsHigh = descriptor.maxPixelsHigh;
    const uint32_t id = nextID_++;
    virtuals_[id] = v;
    writeRecordUnderLock();
    return std::make_shared<Display>(weak_from_this(), id);
}

bool SwayDisplaySystem::applySettings(uint32_t display, const VirtualDisplaySettings& s) {
    MutexLock lock(mutex_);
    auto it = virtuals_.find(display);
    if (it == virtuals_.end() || !connectedUnderLock())
        return false;
    Virtual& v = it->second;
    ModeListOptions options;
    options.maxPixelsWide = v.maxPixelsWide;
    options.maxPixelsHigh = v.maxPixelsHigh;
    std::vector<ModeEntry> modes = virtualDisplayModeList(s, options);
    if (modes.empty())
        return false;
    v.modes = std::move(modes);
    v.hasSettings = true;
    return true;
}

// ---- removal and spares ----

std::string SwayDisplaySystem::parkCommandUnderLock(const std::string& output) {
    std::string cmd = "output " + quoted(output) + " mode 1x1@60Hz scale 1";
    // At the main display's bottom-right corner: beside it, touching no edge.
    if (const SwayOutput* main = mainUnderLock()) {
        cmd += " position " + std::to_string(main->x + main->width) + " " +
               std::to_string(main->y + main->height) + "; " + pinMainCommandUnderLock();
    }
    return cmd;
}

void SwayDisplaySystem::parkSparesUnderLock() {
    for (Spare& s : spares_) {
        if (!s.parked && refreshUnderLock())
            s.parked = runUnderLock(parkCommandUnderLock(s.output));
    }
}

void SwayDisplaySystem::remove(uint32_t display) {
    MutexLock lock(mutex_);
    connectedUnderLock();  // a new compositor has none of ours
    auto it = virtuals_.find(display);
    if (it == virtuals_.end())
        return;  // lost with its compositor, or never made
    const std::string output = it->second.output;
    virtuals_.erase(it);
    if (canUnplug_ != false) {
        const bool unplugged = runUnderLock("output " + quoted(output) + " unplug");
        if (!refreshUnderLock(true)) {
            spares_.push_back({output, false});  // parked once the same sway answers again
            return;
        }
        if (!findNamedUnderLock(output)) {
            canUnplug_ = true;
            writeRecordUnderLock();
            return;
        }
        if (!unplugged)
            canUnplug_ = false;
    }
    spares_.push_back({output, false});
    parkSparesUnderLock();
    writeRecordUnderLock();
}

std::optional<json::Document> SwayDisplaySystem::readRecord() const {
    if (options_.recordPath.empty())
        return std::nullopt;
    std::ifstream in(options_.recordPath);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return json::Document::parse(text);
}

bool SwayDisplaySystem::keptByAnotherHelper(const json::Value& record) const {
    auto pid = record.member("helperPid");
    auto start = record.member("helperStartTime");
    if (!pid || !start)
        return false;  // a record from before helpers were named
    const auto recPid = pid->asInt64();
    const auto recStart = start->asUint64();
    if (!recPid || !recStart || *recPid <= 0 || *recPid > std::numeric_limits<pid_t>::max())
        return false;
    if (*recPid == helperPid_ && *recStart == helperStartTime_)
        return false;
    // The same start time: that very process still runs, not one that reused its pid.
    return *recStart != 0 && processStartTime(static_cast<pid_t>(*recPid)) == *recStart;
}

void SwayDisplaySystem::writeRecordUnderLock() {
    if (options_.recordPath.empty())
        return;
    if (recordKeptElsewhere_) {
        auto doc = readRecord();
        recordKeptElsewhere_ = doc && keptByAnotherHelper(doc->root());
        if (recordKeptElsewhere_)
            return;
    }
    std::string names = "[";
    auto add = [&](const std::string& n) {
        if (names.size() > 1)
            names += ',';
        json::appendString(names, n);
    };
    for (const auto& [id, v] : virtuals_)
        add(v.output);
    for (const Spare& s : spares_)
        add(s.output);
    names += ']';
    std::string text;
    json::ObjectWriter w(text);
    w.string("socket", options_.socketPath)
        .integer("swayPid", swayPid_)
        .unsignedInteger("swayStartTime", swayStartTime_)
        .integer("helperPid", helperPid_)
        .unsignedInteger("helperStartTime", helperStartTime_)
        .raw("outputs", names);
    w.finish();
    const std::string tmp = options_.recordPath + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << text << '\n';
        if (!out)
            return;
    }
    std::rename(tmp.c_str(), options_.recordPath.c_str());
}

// ---- inspection ----

std::optional<std::string> SwayDisplaySystem::outputName(uint32_t display) {
    MutexLock lock(mutex_);
    if (auto v = virtuals_.find(display); v != virtuals_.end())
        return v->second.output;
    for (const auto& [n, id] : foreignIDs_) {
        if (id == display)
            return n;
    }
    return std::nullopt;
}

std::vector<std::string> SwayDisplaySystem::spareOutputs() const {
    MutexLock lock(mutex_);
    std::vector<std::string> out;
    for (const Spare& s : spares_)
        out.push_back(s.output);
    return out;
}

std::optional<bool> SwayDisplaySystem::unplugSupported() const {
    MutexLock lock(mutex_);
    return canUnplug_;
}

}  // namespace platform
