/*
 * Turns a parsed GET_OUTPUTS reply into plain output records. A reply that is not an array, or one
 * output without a non-empty name, refuses the whole list, while a missing or mistyped optional
 * field leaves its default. An empty array gives an empty list, not a refusal.
 */
#include "platform/sway/SwayOutput.h"

namespace platform {

namespace {

std::optional<SwayMode> modeFrom(const json::Value& v) {
    auto w = v.member("width");
    auto h = v.member("height");
    if (!w || !h || !w->asInt64() || !h->asInt64())
        return std::nullopt;
    SwayMode m;
    m.width = *w->asInt64();
    m.height = *h->asInt64();
    // The rate is optional: a mode without an integer "refresh" is kept with 0.
    if (auto r = v.member("refresh"); r && r->asInt64())
        m.refreshMilliHz = *r->asInt64();
    return m;
}

}  // namespace

std::optional<std::vector<SwayOutput>> SwayOutput::listFromReply(const json::Value& reply) {
    if (reply.kind() != json::Kind::array)
        return std::nullopt;
    std::vector<SwayOutput> out;
    for (const json::Value& o : reply.elements()) {
        auto name = o.member("name");
        if (!name || !name->asString() || name->asString()->empty())
            return std::nullopt;
        SwayOutput s;
        s.name = std::string(*name->asString());
        if (auto a = o.member("active"))
            s.active = a->asBool().value_or(false);
        if (auto rect = o.member("rect")) {
            // A missing or non-integer coordinate counts as 0 and does not refuse the output.
            auto get = [&](std::string_view key) {
                auto v = rect->member(key);
                return v ? v->asInt64().value_or(0) : 0;
            };
            s.x = get("x");
            s.y = get("y");
            s.width = get("width");
            s.height = get("height");
        }
        if (auto sc = o.member("scale"); sc && sc->asDouble())
            s.scale = *sc->asDouble();
        if (auto m = o.member("current_mode"))
            s.currentMode = modeFrom(*m);
        if (auto ms = o.member("modes"); ms && ms->kind() == json::Kind::array) {
            // A mode without integer sizes is skipped, so this list can be shorter than the
            // reply's.
            for (const json::Value& m : ms->elements()) {
                if (auto mode = modeFrom(m))
                    s.modes.push_back(*mode);
            }
        }
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace platform
