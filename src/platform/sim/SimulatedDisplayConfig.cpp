/*
 * Turns the text of one environment variable into a checked SimulatedDisplayConfig.
 * fromEnvironment looks the variable up, fromSetting swaps an "@path" for the file's text, and
 * parse does the real work. parse makes one Reader and passes it down through the section readers;
 * each returns false at the first bad value and its caller returns at once, so a single message
 * reaches `error`. Values go into a config that starts from the struct's defaults, so an absent
 * key just leaves its field alone. The two display identifiers are compared last, once both are
 * final.
 */
#include "platform/sim/SimulatedDisplayConfig.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include "json/Json.h"
#include "platform/VirtualDisplayRuntime.h"

namespace platform {

namespace {

constexpr std::string_view kVariable = "QVD_SIM_CONFIG";

// Keys come from outside: quoted and escaped, so the error stays one line.
std::string quoted(std::string_view text) {
    std::string out;
    json::appendString(out, text);
    return out;
}

// Collects the first error; every reader returns false once one is set.
class Reader {
  public:
    // `error` may be null: the message is then dropped, but the false result still stops the
    // parse.
    explicit Reader(std::string* error) : error_(error) {}

    // Returns false so that callers can report and leave in one statement. A second call would
    // overwrite the message, so the first error survives only while every caller stops at once.
    // Example: "QVD_SIM_CONFIG: faults.failMode: must be true or false".
    bool fail(const std::string& path, const std::string& what) {
        if (error_)
            *error_ = std::string(kVariable) + ": " + path + ": " + what;
        return false;
    }

    // Also serves as the type check for objects, so it has to run before any member of `object` is
    // looked up.
    bool keysIn(const json::Value& object, const std::string& path,
                std::initializer_list<std::string_view> allowed) {
        if (object.kind() != json::Kind::object)
            return fail(path, "must be an object");
        for (const auto& [key, value] : object.members()) {
            bool known = false;
            for (std::string_view a : allowed)
                known = known || a == key;
            if (!known)
                return fail(path, "unknown key " + quoted(key));
        }
        return true;
    }

    bool boolean(const json::Value& v, const std::string& path, bool* out) {
        auto b = v.asBool();
        if (!b)
            return fail(path, "must be true or false");
        *out = *b;
        return true;
    }

    // Both limits are inclusive. `out` is written only on success, so a caller's default survives
    // a refusal.
    bool integer(const json::Value& v, const std::string& path, int64_t lo, int64_t hi,
                 int64_t* out) {
        auto i = v.asInt64();
        if (!i || *i < lo || *i > hi) {
            return fail(path, "must be an integer from " + std::to_string(lo) + " to " +
                                  std::to_string(hi));
        }
        *out = *i;
        return true;
    }

    bool seconds(const json::Value& v, const std::string& path, double* out) {
        auto d = v.asDouble();
        // NaN compares false with 0, so it would slip past the sign test alone; isfinite stops it
        // along with the infinities.
        if (!d || !std::isfinite(*d) || *d < 0)
            return fail(path, "must be a number >= 0");
        *out = *d;
        return true;
    }

    bool point(const json::Value& v, const std::string& path, int32_t* x, int32_t* y) {
        auto items = v.elements();
        if (v.kind() != json::Kind::array || items.size() != 2) {
            return fail(path, "must be an array [x, y] of two integers");
        }
        int64_t a = 0, b = 0;
        // Checking against the int32_t limits here makes the two casts below lossless. Neither `x`
        // nor `y` is written until both elements have passed.
        constexpr int64_t lo = std::numeric_limits<int32_t>::min();
        constexpr int64_t hi = std::numeric_limits<int32_t>::max();
        if (!integer(items[0], path + "[0]", lo, hi, &a))
            return false;
        if (!integer(items[1], path + "[1]", lo, hi, &b))
            return false;
        *x = static_cast<int32_t>(a);
        *y = static_cast<int32_t>(b);
        return true;
    }

  private:
    std::string* error_;
};

// Largest size or distance from zero, 1048576, for the main display's bounds and for user events.
// Points read by Reader::point take the whole int32_t range instead.
constexpr int64_t kCoordinate = 1 << 20;
// The largest identifier that fits the config's uint32_t fields, so the narrowing casts keep the
// value.
constexpr int64_t kMaxID = std::numeric_limits<uint32_t>::max();

bool readMain(Reader& r, const json::Value& v, SimulatedDisplayConfig& c) {
    // An explicit null means a system without a main display, which differs from leaving the key
    // out: that keeps the default main display.
    if (v.isNull()) {
        c.hasMainDisplay = false;
        return true;
    }
    if (!r.keysIn(v, "mainDisplay", {"id", "bounds", "hiDPI"}))
        return false;
    if (auto id = v.member("id")) {
        int64_t n = 0;
        // Identifiers start at 1 because the simulated system uses 0 for "no display", for
        // instance as the answer of mirrorsDisplay.
        if (!r.integer(*id, "mainDisplay.id", 1, kMaxID, &n))
            return false;
        c.mainDisplayID = static_cast<uint32_t>(n);
    }
    if (auto b = v.member("bounds")) {
        auto items = b->elements();
        if (b->kind() != json::Kind::array || items.size() != 4) {
            return r.fail("mainDisplay.bounds", "must be an array [x, y, width, height]");
        }
        int64_t n[4] = {};
        for (std::size_t i = 0; i < 4; ++i) {
            std::string p = "mainDisplay.bounds[" + std::to_string(i) + "]";
            // The first two numbers are a position and may be negative; the last two are sizes and
            // must be at least 1. So [-1440, 0, 1440, 900] passes, while [0, 0, 0, 900] fails at
            // "mainDisplay.bounds[2]".
            if (!r.integer(items[i], p, i < 2 ? -kCoordinate : 1, kCoordinate, &n[i]))
                return false;
        }
        c.mainBounds = {static_cast<double>(n[0]), static_cast<double>(n[1]),
                        static_cast<double>(n[2]), static_cast<double>(n[3])};
    }
    if (auto h = v.member("hiDPI")) {
        if (!r.boolean(*h, "mainDisplay.hiDPI", &c.mainHiDPI))
            return false;
    }
    return true;
}

// Plain on/off faults are handled through a table of member pointers, so a new one needs only a
// row there. The faults with a value of their own have a branch each. Unknown keys are caught by
// the final branch, which is why keysIn isn't used.
bool readFaults(Reader& r, const json::Value& v, SimulatedDisplayFaults& f) {
    struct Flag {
        std::string_view key;
        bool SimulatedDisplayFaults::*field;
    };
    static constexpr Flag flags[] = {
        {"initRefused", &SimulatedDisplayFaults::initRefused},
        {"applySettingsRefused", &SimulatedDisplayFaults::applySettingsRefused},
        {"displayIDZero", &SimulatedDisplayFaults::displayIDZero},
        {"neverOnline", &SimulatedDisplayFaults::neverOnline},
        {"stayMirrored", &SimulatedDisplayFaults::stayMirrored},
        {"noHiDPIModes", &SimulatedDisplayFaults::noHiDPIModes},
        {"modeChangeIgnored", &SimulatedDisplayFaults::modeChangeIgnored},
        {"modeListUnavailable", &SimulatedDisplayFaults::modeListUnavailable},
        {"failBegin", &SimulatedDisplayFaults::failBegin},
        {"nullConfiguration", &SimulatedDisplayFaults::nullConfiguration},
        {"failMirror", &SimulatedDisplayFaults::failMirror},
        {"failMode", &SimulatedDisplayFaults::failMode},
        {"failOrigin", &SimulatedDisplayFaults::failOrigin},
        {"failComplete", &SimulatedDisplayFaults::failComplete},
    };
    if (v.kind() != json::Kind::object)
        return r.fail("faults", "must be an object");
    for (const auto& [key, value] : v.members()) {
        std::string path = "faults." + std::string(key);
        bool handled = false;
        for (const Flag& flag : flags) {
            if (flag.key != key)
                continue;
            if (!r.boolean(value, path, &(f.*flag.field)))
                return false;
            handled = true;
        }
        if (handled)
            continue;
        if (key == "missingClasses") {
            if (value.kind() != json::Kind::array)
                return r.fail(path, "must be an array");
            for (const json::Value& item : value.elements()) {
                auto name = item.asString();
                bool known = false;
                // An item that is not a string leaves `name` empty and so never becomes known.
                // That is what allows `*name` to be read after the check.
                for (std::string_view n : virtualDisplayClassNames)
                    known = known || (name && *name == n);
                if (!known)
                    return r.fail(path, "holds a name that is not a virtual-display class");
                f.missingClasses.emplace_back(*name);
            }
        } else if (key == "originDrift") {
            if (!r.point(value, path, &f.originDriftX, &f.originDriftY))
                return false;
        } else if (key == "rejectedOrigins") {
            if (value.kind() != json::Kind::array)
                return r.fail(path, "must be an array");
            auto items = value.elements();
            for (size_t i = 0; i < items.size(); ++i) {
                int32_t x = 0, y = 0;
                if (!r.point(items[i], path + "[" + std::to_string(i) + "]", &x, &y))
                    return false;
                // Stored as requested positions: the simulated system compares them with the
                // origin a caller asks for, before any drift is added.
                f.rejectedOrigins.emplace_back(x, y);
            }
        } else {
            return r.fail("faults", "unknown key " + quoted(key));
        }
    }
    return true;
}

bool readEvent(Reader& r, const json::Value& v, const std::string& path, SimulatedUserEvent& e) {
    // The key list covers all actions together, so a key that belongs to another action, such as
    // "x" on a mirror event, passes here and is not read.
    if (!r.keysIn(v, path, {"at", "action", "width", "height", "hiDPI", "x", "y"}))
        return false;
    auto at = v.member("at");
    if (!at)
        return r.fail(path, "needs \"at\"");
    if (!r.seconds(*at, path + ".at", &e.at))
        return false;
    auto action = v.member("action");
    // A missing action and one that is not a string both end up as nullopt and share one error.
    auto name = action ? action->asString() : std::nullopt;
    if (!name)
        return r.fail(path, "needs \"action\": mirror, unmirror, setMode or move");
    // Fetches a key the chosen action can't do without and reports its absence itself, so callers
    // only have to return false.
    auto want = [&](std::string_view key) -> std::optional<json::Value> {
        auto m = v.member(key);
        if (!m)
            r.fail(path,
                   "action \"" + std::string(*name) + "\" needs \"" + std::string(key) + "\"");
        return m;
    };
    if (*name == "mirror") {
        e.action = SimulatedUserEvent::Action::mirror;
    } else if (*name == "unmirror") {
        e.action = SimulatedUserEvent::Action::unmirror;
    } else if (*name == "setMode") {
        e.action = SimulatedUserEvent::Action::setMode;
        auto w = want("width");
        if (!w)
            return false;
        auto h = want("height");
        if (!h)
            return false;
        // Checked as signed numbers from 1 upwards, so the casts to uint64_t can't wrap a negative
        // size into a huge one.
        int64_t width = 0, height = 0;
        if (!r.integer(*w, path + ".width", 1, kCoordinate, &width))
            return false;
        if (!r.integer(*h, path + ".height", 1, kCoordinate, &height))
            return false;
        e.width = static_cast<uint64_t>(width);
        e.height = static_cast<uint64_t>(height);
        // Optional, unlike the size: without it the event keeps its default and asks for a 1x
        // mode.
        if (auto d = v.member("hiDPI")) {
            if (!r.boolean(*d, path + ".hiDPI", &e.hiDPI))
                return false;
        }
    } else if (*name == "move") {
        e.action = SimulatedUserEvent::Action::move;
        auto x = want("x");
        if (!x)
            return false;
        auto y = want("y");
        if (!y)
            return false;
        int64_t a = 0, b = 0;
        if (!r.integer(*x, path + ".x", -kCoordinate, kCoordinate, &a))
            return false;
        if (!r.integer(*y, path + ".y", -kCoordinate, kCoordinate, &b))
            return false;
        e.x = static_cast<int32_t>(a);
        e.y = static_cast<int32_t>(b);
    } else {
        return r.fail(path + ".action", "must be mirror, unmirror, setMode or move");
    }
    return true;
}

}  // namespace

std::optional<SimulatedDisplayConfig> SimulatedDisplayConfig::parse(std::string_view text,
                                                                    std::string* error) {
    Reader r(error);
    auto doc = json::Document::parse(text);
    if (!doc) {
        r.fail("(top level)", "not valid JSON");
        return std::nullopt;
    }
    json::Value root = doc->root();
    if (!r.keysIn(root, "(top level)",
                  {"mainDisplay", "firstDisplayID", "onlineDelay", "initialOrigin", "startMirrored",
                   "faults", "userEvents"})) {
        return std::nullopt;
    }
    // Filled in place but returned only at the very end, so a failure never hands out a half-read
    // configuration.
    SimulatedDisplayConfig c;
    if (auto m = root.member("mainDisplay"); m && !readMain(r, *m, c))
        return std::nullopt;
    if (auto v = root.member("firstDisplayID")) {
        int64_t n = 0;
        if (!r.integer(*v, "firstDisplayID", 1, kMaxID, &n))
            return std::nullopt;
        c.firstDisplayID = static_cast<uint32_t>(n);
    }
    // Zero is allowed: the display is then online at the first query after its settings are
    // applied.
    if (auto v = root.member("onlineDelay"); v && !r.seconds(*v, "onlineDelay", &c.onlineDelay)) {
        return std::nullopt;
    }
    if (auto v = root.member("initialOrigin")) {
        int32_t x = 0, y = 0;
        if (!r.point(*v, "initialOrigin", &x, &y))
            return std::nullopt;
        c.initialOrigin = std::make_pair(x, y);
    }
    if (auto v = root.member("startMirrored");
        v && !r.boolean(*v, "startMirrored", &c.startMirrored)) {
        return std::nullopt;
    }
    if (auto v = root.member("faults"); v && !readFaults(r, *v, c.faults))
        return std::nullopt;
    if (auto v = root.member("userEvents")) {
        if (v->kind() != json::Kind::array) {
            r.fail("userEvents", "must be an array");
            return std::nullopt;
        }
        // The listed order is kept, not sorted by "at". The simulated system plays events strictly
        // in this order, so one at 1 listed after one at 3 waits until 3 seconds have passed.
        auto items = v->elements();
        for (size_t i = 0; i < items.size(); ++i) {
            // A fresh event for each item, so that sizes or flags of the previous one don't carry
            // over.
            SimulatedUserEvent e;
            if (!readEvent(r, items[i], "userEvents[" + std::to_string(i) + "]", e)) {
                return std::nullopt;
            }
            c.userEvents.push_back(e);
        }
    }
    // Has to wait until here because either identifier may be a default. With mainDisplay.id 5 and
    // no firstDisplayID the default 2 remains, and 2 <= 5 is refused. Without a main display there
    // is nothing to collide with.
    if (c.hasMainDisplay && c.firstDisplayID <= c.mainDisplayID) {
        // Fresh identifiers count up from firstDisplayID and must never meet the main one.
        r.fail("firstDisplayID", "must be above mainDisplay.id");
        return std::nullopt;
    }
    return c;
}

std::optional<SimulatedDisplayConfig> SimulatedDisplayConfig::fromSetting(
    const std::optional<std::string>& value, std::string* error) {
    // Only an unset value means defaults. A value that is set but empty goes to the JSON parser
    // like any other text.
    if (!value)
        return SimulatedDisplayConfig{};
    // The empty test must come first, as front() on an empty string is undefined.
    if (!value->empty() && value->front() == '@') {
        std::string path = value->substr(1);
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            if (error)
                *error = std::string(kVariable) + ": cannot read " + quoted(path);
            return std::nullopt;
        }
        std::ostringstream text;
        text << in.rdbuf();
        // File text goes straight to parse and not back through this function, so a file can't
        // point to another file with "@".
        return parse(text.str(), error);
    }
    return parse(*value, error);
}

std::optional<SimulatedDisplayConfig> SimulatedDisplayConfig::fromEnvironment(std::string* error) {
    // getenv needs a terminated string, which a string_view doesn't promise, hence the std::string
    // copy.
    const char* raw = std::getenv(std::string(kVariable).c_str());
    return fromSetting(raw ? std::optional<std::string>(raw) : std::nullopt, error);
}

}  // namespace platform
