#include "ipc/DisplayHelperIPC.h"

#include <array>
#include <utility>

#include "json/Json.h"
#include "platform/ProcessInfo.h"

// JSON form of the two records. Two choices the wire format leaves open:
// - An integer field accepts only a JSON integer: 1440.0 and 1.44e3 are refused, as a value
//   of the wrong type, even though they are whole.
// - '/' inside a string is written unescaped (readers take "/" and "\/" alike).

namespace DisplayHelperIPC {

namespace {

constexpr std::array<std::pair<Action, std::string_view>, 7> kActions = {{
    {Action::status, "status"},
    {Action::ensureDisplay, "ensureDisplay"},
    {Action::renewLease, "renewLease"},
    {Action::releaseDisplay, "releaseDisplay"},
    {Action::attachHost, "attachHost"},
    {Action::hostExiting, "hostExiting"},
    {Action::requestUninstall, "requestUninstall"},
}};

// Reads one field of an object into `out`. Answers false when the record must fail: a
// required key missing or null, a value of the wrong type or out of range. A missing or
// null optional key leaves `out` absent.
class FieldReader {
  public:
    explicit FieldReader(json::Value object) : object_(object) {}

    template <typename T, typename Convert>
    bool read(std::string_view key, std::optional<T>& out, bool required, Convert convert) {
        out.reset();
        std::optional<json::Value> value = object_.member(key);
        if (!value || value->isNull())
            return !required;
        out = convert(*value);
        return out.has_value();
    }

    template <typename T>
    bool optionalInt(std::string_view key, std::optional<T>& out) {
        return read(key, out, false, integerIn<T>);
    }
    bool optionalString(std::string_view key, std::optional<std::string>& out) {
        return read(key, out, false, toString);
    }
    bool optionalBool(std::string_view key, std::optional<bool>& out) {
        return read(key, out, false, [](const json::Value& v) { return v.asBool(); });
    }

    template <typename T>
    static std::optional<T> integerIn(const json::Value& v) {
        std::optional<int64_t> i = v.asInt64();
        if (!i || !std::in_range<T>(*i))
            return std::nullopt;
        return static_cast<T>(*i);
    }
    static std::optional<std::string> toString(const json::Value& v) {
        std::optional<std::string_view> s = v.asString();
        if (!s)
            return std::nullopt;
        return std::string(*s);
    }

  private:
    json::Value object_;
};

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

std::string Request::toJSON() const {
    std::string out;
    out.reserve(256);
    json::ObjectWriter w(out);
    w.string("action", rawValue(action));
    w.integer("clientPid", clientPid);
    if (leaseId)
        w.string("leaseId", *leaseId);
    if (logicalWidth)
        w.integer("logicalWidth", *logicalWidth);
    if (logicalHeight)
        w.integer("logicalHeight", *logicalHeight);
    if (hiDPI)
        w.boolean("hiDPI", *hiDPI);
    if (refreshRate)
        w.integer("refreshRate", *refreshRate);
    if (name)
        w.string("name", *name);
    if (arrangement)
        w.string("arrangement", DisplayGeometryCalculator::rawValue(*arrangement));
    w.finish();
    return out;
}

std::optional<Request> Request::fromJSON(std::string_view text) {
    std::optional<json::Document> doc = parseObject(text);
    if (!doc)
        return std::nullopt;
    FieldReader f(doc->root());

    std::optional<Action> action;
    std::optional<int32_t> clientPid;
    Request r;
    bool ok =
        f.read("action", action, true,
               [](const json::Value& v) -> std::optional<Action> {
                   std::optional<std::string_view> s = v.asString();
                   return s ? actionFromRawValue(*s) : std::nullopt;
               }) &&
        f.read("clientPid", clientPid, true, FieldReader::integerIn<int32_t>) &&
        f.optionalString("leaseId", r.leaseId) && f.optionalInt("logicalWidth", r.logicalWidth) &&
        f.optionalInt("logicalHeight", r.logicalHeight) && f.optionalBool("hiDPI", r.hiDPI) &&
        f.optionalInt("refreshRate", r.refreshRate) && f.optionalString("name", r.name) &&
        f.read("arrangement", r.arrangement, false,
               [](const json::Value& v) -> std::optional<DisplayArrangement> {
                   std::optional<std::string_view> s = v.asString();
                   return s ? DisplayGeometryCalculator::arrangementFromRawValue(*s) : std::nullopt;
               });
    if (!ok)
        return std::nullopt;
    r.action = *action;
    r.clientPid = *clientPid;
    return r;
}

std::string Response::toJSON() const {
    std::string out;
    out.reserve(256);
    json::ObjectWriter w(out);
    w.boolean("ok", ok);
    w.string("helperVersion", helperVersion);
    if (activeDisplayID)
        w.unsignedInteger("activeDisplayID", *activeDisplayID);
    if (leaseId)
        w.string("leaseId", *leaseId);
    if (logicalWidth)
        w.integer("logicalWidth", *logicalWidth);
    if (logicalHeight)
        w.integer("logicalHeight", *logicalHeight);
    if (pixelWidth)
        w.integer("pixelWidth", *pixelWidth);
    if (pixelHeight)
        w.integer("pixelHeight", *pixelHeight);
    if (error)
        w.string("error", *error);
    if (supportsHostLifecycle)
        w.boolean("supportsHostLifecycle", *supportsHostLifecycle);
    if (supportsUninstall)
        w.boolean("supportsUninstall", *supportsUninstall);
    if (supportsInPlaceResize)
        w.boolean("supportsInPlaceResize", *supportsInPlaceResize);
    w.finish();
    return out;
}

std::optional<Response> Response::fromJSON(std::string_view text) {
    std::optional<json::Document> doc = parseObject(text);
    if (!doc)
        return std::nullopt;
    FieldReader f(doc->root());

    std::optional<bool> okValue;
    std::optional<std::string> version;
    Response r;
    bool ok = f.read("ok", okValue, true, [](const json::Value& v) { return v.asBool(); }) &&
              f.read("helperVersion", version, true, FieldReader::toString) &&
              f.optionalInt("activeDisplayID", r.activeDisplayID) &&
              f.optionalString("leaseId", r.leaseId) &&
              f.optionalInt("logicalWidth", r.logicalWidth) &&
              f.optionalInt("logicalHeight", r.logicalHeight) &&
              f.optionalInt("pixelWidth", r.pixelWidth) &&
              f.optionalInt("pixelHeight", r.pixelHeight) && f.optionalString("error", r.error) &&
              f.optionalBool("supportsHostLifecycle", r.supportsHostLifecycle) &&
              f.optionalBool("supportsUninstall", r.supportsUninstall) &&
              f.optionalBool("supportsInPlaceResize", r.supportsInPlaceResize);
    if (!ok)
        return std::nullopt;
    r.ok = *okValue;
    r.helperVersion = std::move(*version);
    return r;
}

}  // namespace DisplayHelperIPC
