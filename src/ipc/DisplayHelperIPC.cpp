/*
 * Turns the two IPC records into JSON text and back. Writing emits the set members in a fixed
 * order and leaves out the absent ones. Reading parses the text, hands its root object to a
 * FieldReader that sorts known members into slots, then converts the slots field by field; the
 * first field that fails makes the whole read answer nothing. The key tables and their enumerators
 * tie both directions together, so a key is spelled in one place.
 */
#include "ipc/DisplayHelperIPC.h"

#include <array>
#include <utility>
#include <variant>

#include "json/Json.h"
#include "platform/ProcessInfo.h"

// JSON form of the two records. Two choices the wire format leaves open:
// - An integer field accepts only a JSON integer: 1440.0 and 1.44e3 are refused, as a value
//   of the wrong type, even though they are whole.
// - '/' inside a string is written unescaped (readers take "/" and "\/" alike).
// Of duplicate keys the first one counts, as with json::Value::member.

namespace DisplayHelperIPC {

namespace {

// Serves both directions: rawValue searches it by action, actionFromRawValue by text. An action
// left out here would be written as "status", and its own text would be refused on reading.
constexpr std::array<std::pair<Action, std::string_view>, 7> kActions = {{
    {Action::status, "status"},
    {Action::ensureDisplay, "ensureDisplay"},
    {Action::renewLease, "renewLease"},
    {Action::releaseDisplay, "releaseDisplay"},
    {Action::attachHost, "attachHost"},
    {Action::hostExiting, "hostExiting"},
    {Action::requestUninstall, "requestUninstall"},
}};

// Keys in table order; the enumerators index them.
enum RequestKey {
    rAction,
    rClientPid,
    rLeaseId,
    rLogicalWidth,
    rLogicalHeight,
    rHiDPI,
    rRefreshRate,
    rName,
    rArrangement
};
// Must stay in the order of RequestKey, because writers and FieldReader find a key by its
// enumerator. rLeaseId is 2 and so means "leaseId"; a key inserted in only one of the two lists
// shifts the meaning of those after it.
constexpr std::array<std::string_view, 9> kRequestKeys = {
    "action", "clientPid",   "leaseId", "logicalWidth", "logicalHeight",
    "hiDPI",  "refreshRate", "name",    "arrangement"};

// Must match kResponseKeys position by position: sCapture is 12, the last index of that table of
// 13.
enum ResponseKey {
    sOk,
    sHelperVersion,
    sActiveDisplayID,
    sLeaseId,
    sLogicalWidth,
    sLogicalHeight,
    sPixelWidth,
    sPixelHeight,
    sError,
    sSupportsHostLifecycle,
    sSupportsUninstall,
    sSupportsInPlaceResize,
    sCapture
};
constexpr std::array<std::string_view, 13> kResponseKeys = {
    "ok",           "helperVersion",         "activeDisplayID",   "leaseId",
    "logicalWidth", "logicalHeight",         "pixelWidth",        "pixelHeight",
    "error",        "supportsHostLifecycle", "supportsUninstall", "supportsInPlaceResize",
    "capture"};

// Reads at 64 bits first and narrows only after the range check, so an oversized number is refused
// instead of wrapping. As int32_t, 2147483647 passes and 2147483648 gives nothing; as uint32_t, -1
// gives nothing.
template <typename T>
std::optional<T> integerIn(const json::Value& v) {
    std::optional<int64_t> i = v.asInt64();
    if (!i || !std::in_range<T>(*i))
        return std::nullopt;
    return static_cast<T>(*i);
}

// Copies the text, so the finished record owns its strings and can outlive the parsed document.
std::optional<std::string> toString(const json::Value& v) {
    std::optional<std::string_view> s = v.asString();
    if (!s)
        return std::nullopt;
    return std::string(*s);
}

std::optional<bool> toBool(const json::Value& v) {
    return v.asBool();
}

// An unknown action text gives nothing, just like a value that is not text; as the action is
// required, either fails the request.
std::optional<Action> toAction(const json::Value& v) {
    std::optional<std::string_view> s = v.asString();
    return s ? actionFromRawValue(*s) : std::nullopt;
}

// The key is optional, but a value that is present must be a known arrangement: an unknown text
// fails the request rather than leaving the field absent.
std::optional<DisplayArrangement> toArrangement(const json::Value& v) {
    std::optional<std::string_view> s = v.asString();
    return s ? DisplayGeometryCalculator::arrangementFromRawValue(*s) : std::nullopt;
}

// An object of text and integer members, in text order, whose first member is "backend"
// with a text; anything else is a value of the wrong type.
std::optional<platform::DisplayCapture> toCapture(const json::Value& v) {
    if (v.kind() != json::Kind::object)
        return std::nullopt;
    platform::DisplayCapture capture;
    bool ok = true;
    v.forEachMember([&](std::string_view key, const json::Value& value) {
        // Runs before the type check, so a repeated key is skipped whatever its value: a second
        // "backend" holding true does not spoil the object.
        for (const auto& field : capture.fields) {
            if (field.first == key)
                return;  // of duplicate keys the first one counts
        }
        // A value that is neither text nor a 64-bit integer clears ok. The walk still goes on to
        // the remaining members, and the result is thrown away after it.
        if (value.kind() == json::Kind::string)
            capture.fields.emplace_back(std::string(key), std::string(*value.asString()));
        else if (auto i = value.asInt64())
            capture.fields.emplace_back(std::string(key), *i);
        else
            ok = false;
    });
    // The empty test has to come before front(), which is undefined on an empty container.
    if (!ok || capture.fields.empty() || capture.fields.front().first != "backend" ||
        !std::holds_alternative<std::string>(capture.fields.front().second)) {
        return std::nullopt;
    }
    return capture;
}

// Collects the members of one object with a single pass over it, then reads field by field.
// Each read answers false when the record must fail: a required key missing or null, a value
// of the wrong type or out of range. A missing or null optional key leaves its field absent.
template <size_t N>
class FieldReader {
  public:
    // Unknown keys are dropped without an error, so a peer may send members this side does not
    // know.
    FieldReader(json::Value object, const std::array<std::string_view, N>& keys) {
        object.forEachMember([&](std::string_view key, const json::Value& value) {
            for (size_t i = 0; i < N; ++i) {
                if (keys[i] == key) {
                    // A null value fills the slot too. With "name" given first as null and then as
                    // a text, the later text is ignored and the field counts as null.
                    if (!slots_[i])
                        slots_[i] = value;
                    return;
                }
            }
        });
    }

    // Keeps absence apart from a bad value: a missing or null member leaves out untouched and
    // answers by required alone, while a present member must convert, even for an optional field.
    template <typename T, typename Convert>
    bool read(size_t index, std::optional<T>& out, bool required, Convert convert) const {
        const std::optional<json::Value>& value = slots_[index];
        if (!value || value->isNull())
            return !required;
        out = convert(*value);
        return out.has_value();
    }
    // T comes from the destination field, so the accepted range follows its type: 4294967296 is
    // refused for activeDisplayID but fits logicalWidth.
    template <typename T>
    bool optionalInt(size_t index, std::optional<T>& out) const {
        return read(index, out, false, integerIn<T>);
    }
    bool optionalString(size_t index, std::optional<std::string>& out) const {
        return read(index, out, false, toString);
    }
    bool optionalBool(size_t index, std::optional<bool>& out) const {
        return read(index, out, false, toBool);
    }

  private:
    std::array<std::optional<json::Value>, N> slots_{};
};

// Valid JSON whose root is an array, a text or a number is refused here, so FieldReader is only
// given objects.
std::optional<json::Document> parseObject(std::string_view text) {
    std::optional<json::Document> doc = json::Document::parse(text);
    if (!doc || doc->root().kind() != json::Kind::object)
        return std::nullopt;
    return doc;
}

}  // namespace

std::string_view rawValue(Action action) {
    for (const auto& [a, raw] : kActions) {
        if (a == action)
            return raw;
    }
    return "status";
}

// The comparison is exact, including case: "Status" gives nothing.
std::optional<Action> actionFromRawValue(std::string_view raw) {
    for (const auto& [a, r] : kActions) {
        if (r == raw)
            return a;
    }
    return std::nullopt;
}

int32_t currentProcessId() {
    return platform::currentProcessId();
}

// The action and clientPid are written every time, the other members only when set. A status
// request with no optional field set has just those two members.
std::string Request::toJSON() const {
    const auto& k = kRequestKeys;
    std::string out;
    // Only a starting capacity to spare reallocations; longer texts still grow the string.
    out.reserve(256);
    json::ObjectWriter w(out);
    w.string(k[rAction], rawValue(action));
    w.integer(k[rClientPid], clientPid);
    if (leaseId)
        w.string(k[rLeaseId], *leaseId);
    if (logicalWidth)
        w.integer(k[rLogicalWidth], *logicalWidth);
    if (logicalHeight)
        w.integer(k[rLogicalHeight], *logicalHeight);
    if (hiDPI)
        w.boolean(k[rHiDPI], *hiDPI);
    if (refreshRate)
        w.integer(k[rRefreshRate], *refreshRate);
    if (name)
        w.string(k[rName], *name);
    if (arrangement)
        w.string(k[rArrangement], DisplayGeometryCalculator::rawValue(*arrangement));
    w.finish();
    return out;
}

std::optional<Request> Request::fromJSON(std::string_view text) {
    std::optional<json::Document> doc = parseObject(text);
    if (!doc)
        return std::nullopt;
    FieldReader f(doc->root(), kRequestKeys);

    // Fields are gathered first and the record is built once: a default-constructed Request
    // would ask the system for the process id, which costs more than the whole parse.
    std::optional<Action> action;
    std::optional<int32_t> clientPid;
    std::optional<std::string> leaseId, name;
    std::optional<int64_t> logicalWidth, logicalHeight, refreshRate;
    std::optional<bool> hiDPI;
    std::optional<DisplayArrangement> arrangement;
    // The chain stops at the first false, so later fields may be left unread; that is harmless
    // because the gathered values are then dropped.
    bool ok = f.read(rAction, action, true, toAction) &&
              f.read(rClientPid, clientPid, true, integerIn<int32_t>) &&
              f.optionalString(rLeaseId, leaseId) && f.optionalInt(rLogicalWidth, logicalWidth) &&
              f.optionalInt(rLogicalHeight, logicalHeight) && f.optionalBool(rHiDPI, hiDPI) &&
              f.optionalInt(rRefreshRate, refreshRate) && f.optionalString(rName, name) &&
              f.read(rArrangement, arrangement, false, toArrangement);
    if (!ok)
        return std::nullopt;
    // Both dereferences rely on ok: a required read answers true only with a value in place. The
    // initializers follow the declaration order of Request; swapping width and height would still
    // compile, as they share a type.
    return Request{*action, *clientPid,  std::move(leaseId), logicalWidth, logicalHeight,
                   hiDPI,   refreshRate, std::move(name),    arrangement};
}

std::string Response::toJSON() const {
    const auto& k = kResponseKeys;
    std::string out;
    out.reserve(256);
    json::ObjectWriter w(out);
    w.boolean(k[sOk], ok);
    w.string(k[sHelperVersion], helperVersion);
    if (activeDisplayID)
        w.unsignedInteger(k[sActiveDisplayID], *activeDisplayID);
    if (leaseId)
        w.string(k[sLeaseId], *leaseId);
    if (logicalWidth)
        w.integer(k[sLogicalWidth], *logicalWidth);
    if (logicalHeight)
        w.integer(k[sLogicalHeight], *logicalHeight);
    if (pixelWidth)
        w.integer(k[sPixelWidth], *pixelWidth);
    if (pixelHeight)
        w.integer(k[sPixelHeight], *pixelHeight);
    if (error)
        w.string(k[sError], *error);
    if (supportsHostLifecycle)
        w.boolean(k[sSupportsHostLifecycle], *supportsHostLifecycle);
    if (supportsUninstall)
        w.boolean(k[sSupportsUninstall], *supportsUninstall);
    if (supportsInPlaceResize)
        w.boolean(k[sSupportsInPlaceResize], *supportsInPlaceResize);
    // The nested object is built in its own string and inserted as raw JSON, not as an escaped
    // text. Members go out in the order of fields, so "backend" must be first there with a text,
    // or toCapture refuses the result on reading.
    if (capture) {
        std::string object;
        json::ObjectWriter c(object);
        for (const auto& [key, value] : capture->fields) {
            if (const auto* text = std::get_if<std::string>(&value))
                c.string(key, *text);
            else
                c.integer(key, std::get<int64_t>(value));
        }
        c.finish();
        w.raw(k[sCapture], object);
    }
    w.finish();
    return out;
}

// Optional fields are read straight into r; when a later one fails, the partly filled record is
// discarded.
std::optional<Response> Response::fromJSON(std::string_view text) {
    std::optional<json::Document> doc = parseObject(text);
    if (!doc)
        return std::nullopt;
    FieldReader f(doc->root(), kResponseKeys);

    // ok and helperVersion are plain members with defaults, so they pass through optionals. A text
    // without "helperVersion" therefore fails instead of taking on the default version.
    std::optional<bool> okValue;
    std::optional<std::string> version;
    Response r;
    bool ok =
        f.read(sOk, okValue, true, toBool) && f.read(sHelperVersion, version, true, toString) &&
        f.optionalInt(sActiveDisplayID, r.activeDisplayID) &&
        f.optionalString(sLeaseId, r.leaseId) && f.optionalInt(sLogicalWidth, r.logicalWidth) &&
        f.optionalInt(sLogicalHeight, r.logicalHeight) &&
        f.optionalInt(sPixelWidth, r.pixelWidth) && f.optionalInt(sPixelHeight, r.pixelHeight) &&
        f.optionalString(sError, r.error) &&
        f.optionalBool(sSupportsHostLifecycle, r.supportsHostLifecycle) &&
        f.optionalBool(sSupportsUninstall, r.supportsUninstall) &&
        f.optionalBool(sSupportsInPlaceResize, r.supportsInPlaceResize) &&
        f.read(sCapture, r.capture, false, toCapture);
    if (!ok)
        return std::nullopt;
    r.ok = *okValue;
    r.helperVersion = std::move(*version);
    return r;
}

}  // namespace DisplayHelperIPC
