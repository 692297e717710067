#include "json/Json.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

// The DOM parser validates the whole text (structure and UTF-8) before anything is read,
// so a Document either exists and is sound, or parsing failed. Only the error-code API is
// used: nothing here throws.

namespace json {

namespace dom = simdjson::dom;

// A Value carries the bytes of a dom::element (document pointer and tape index); the
// element's own constructor is private to the library, so it travels by copy of its bytes.
static_assert(std::is_trivially_copyable_v<dom::element>);
static_assert(sizeof(dom::element) <= sizeof(Value) && alignof(dom::element) <= alignof(Value));

namespace {

// Large texts get a parser of their own so the per-thread parser's buffers stay small.
constexpr size_t kReusedParserCapacity = 64 * 1024;

dom::parser& threadParser() {
    thread_local dom::parser parser;
    return parser;
}

}  // namespace

struct Document::Impl {
    dom::document doc;
};

// Access to Value's private bytes, kept out of the header so it never names the library.
struct ValueAccess {
    static Value make(const dom::element& element) {
        Value v;
        std::memcpy(static_cast<void*>(&v.raw_), &element, sizeof element);
        return v;
    }
    static bool empty(const Value& v) { return v.raw_.doc == nullptr && v.raw_.index == 0; }
    static dom::element element(const Value& v) {
        dom::element e;
        std::memcpy(static_cast<void*>(&e), &v.raw_, sizeof e);
        return e;
    }
};

Kind Value::kind() const {
    if (ValueAccess::empty(*this))
        return Kind::null;
    switch (ValueAccess::element(*this).type()) {
        case dom::element_type::ARRAY:
            return Kind::array;
        case dom::element_type::OBJECT:
            return Kind::object;
        case dom::element_type::INT64:
        case dom::element_type::UINT64:
            return Kind::integer;
        case dom::element_type::DOUBLE:
            return Kind::number;
        case dom::element_type::STRING:
            return Kind::string;
        case dom::element_type::BOOL:
            return Kind::boolean;
        case dom::element_type::NULL_VALUE:
            return Kind::null;
    }
    return Kind::null;
}

std::optional<bool> Value::asBool() const {
    if (ValueAccess::empty(*this))
        return std::nullopt;
    bool b = false;
    if (ValueAccess::element(*this).get_bool().get(b) != simdjson::SUCCESS)
        return std::nullopt;
    return b;
}

// Only values written as JSON integers qualify: simdjson types 1440.0 and 1.44e3 as doubles.
std::optional<int64_t> Value::asInt64() const {
    if (ValueAccess::empty(*this))
        return std::nullopt;
    dom::element e = ValueAccess::element(*this);
    if (e.type() != dom::element_type::INT64 && e.type() != dom::element_type::UINT64) {
        return std::nullopt;
    }
    int64_t v = 0;
    if (e.get_int64().get(v) != simdjson::SUCCESS)
        return std::nullopt;
    return v;
}

std::optional<uint64_t> Value::asUint64() const {
    if (ValueAccess::empty(*this))
        return std::nullopt;
    dom::element e = ValueAccess::element(*this);
    if (e.type() != dom::element_type::INT64 && e.type() != dom::element_type::UINT64) {
        return std::nullopt;
    }
    uint64_t v = 0;
    if (e.get_uint64().get(v) != simdjson::SUCCESS)
        return std::nullopt;
    return v;
}

std::optional<double> Value::asDouble() const {
    if (ValueAccess::empty(*this))
        return std::nullopt;
    dom::element e = ValueAccess::element(*this);
    switch (e.type()) {
        case dom::element_type::INT64:
            return static_cast<double>(e.get_int64().value_unsafe());
        case dom::element_type::UINT64:
            return static_cast<double>(e.get_uint64().value_unsafe());
        case dom::element_type::DOUBLE:
            return e.get_double().value_unsafe();
        default:
            return std::nullopt;
    }
}

std::optional<std::string_view> Value::asString() const {
    if (ValueAccess::empty(*this))
        return std::nullopt;
    std::string_view s;
    if (ValueAccess::element(*this).get_string().get(s) != simdjson::SUCCESS)
        return std::nullopt;
    return s;
}

std::optional<Value> Value::member(std::string_view key) const {
    if (ValueAccess::empty(*this))
        return std::nullopt;
    dom::object object;
    if (ValueAccess::element(*this).get_object().get(object) != simdjson::SUCCESS) {
        return std::nullopt;
    }
    // Exact, case-sensitive; with duplicate keys the first one answers.
    for (dom::key_value_pair field : object) {
        if (field.key == key)
            return ValueAccess::make(field.value);
    }
    return std::nullopt;
}

std::vector<std::pair<std::string_view, Value>> Value::members() const {
    std::vector<std::pair<std::string_view, Value>> result;
    if (ValueAccess::empty(*this))
        return result;
    dom::object object;
    if (ValueAccess::element(*this).get_object().get(object) != simdjson::SUCCESS)
        return result;
    result.reserve(object.size());
    for (dom::key_value_pair field : object) {
        result.emplace_back(field.key, ValueAccess::make(field.value));
    }
    return result;
}

bool Value::visitMembers(void (*visit)(void*, std::string_view, const Value&),
                         void* context) const {
    if (ValueAccess::empty(*this))
        return false;
    dom::object object;
    if (ValueAccess::element(*this).get_object().get(object) != simdjson::SUCCESS)
        return false;
    for (dom::key_value_pair field : object) {
        visit(context, field.key, ValueAccess::make(field.value));
    }
    return true;
}

std::vector<Value> Value::elements() const {
    std::vector<Value> result;
    if (ValueAccess::empty(*this))
        return result;
    dom::array array;
    if (ValueAccess::element(*this).get_array().get(array) != simdjson::SUCCESS)
        return result;
    for (dom::element element : array)
        result.push_back(ValueAccess::make(element));
    return result;
}

std::optional<Document> Document::parse(std::string_view text) {
    auto impl = std::make_unique<Impl>();
    dom::element root;
    simdjson::error_code error;
    if (text.size() <= kReusedParserCapacity) {
        error = threadParser().parse_into_document(impl->doc, text.data(), text.size()).get(root);
    } else {
        dom::parser parser;
        error = parser.parse_into_document(impl->doc, text.data(), text.size()).get(root);
    }
    if (error != simdjson::SUCCESS)
        return std::nullopt;
    return Document(std::move(impl));
}

Value Document::root() const {
    return ValueAccess::make(impl_->doc.root());
}

Document::Document(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that must not appear raw inside a JSON string.
constexpr bool needsEscape(unsigned char c) {
    return c < 0x20 || c == '"' || c == '\\';
}

void appendEscaped(std::string& out, unsigned char c) {
    switch (c) {
        case '"':
            out += "\\\"";
            return;
        case '\\':
            out += "\\\\";
            return;
        case '\b':
            out += "\\b";
            return;
        case '\f':
            out += "\\f";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        default: {
            char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            out.append(u, sizeof u);
        }
    }
}

void appendEscapedValid(std::string& out, std::string_view text) {
    size_t runStart = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (!needsEscape(c))
            continue;
        out.append(text.data() + runStart, i - runStart);
        appendEscaped(out, c);
        runStart = i + 1;
    }
    out.append(text.data() + runStart, text.size() - runStart);
}

// Length of the well-formed UTF-8 sequence at `i`, or 0 when it is malformed
// (overlong forms, surrogates and code points past U+10FFFF included).
size_t utf8SequenceLength(std::string_view s, size_t i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    if (c < 0x80)
        return 1;
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0)
            lo = 0xA0;
        if (c == 0xED)
            hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0)
            lo = 0x90;
        if (c == 0xF4)
            hi = 0x8F;
    } else {
        return 0;
    }
    if (i + len > s.size())
        return 0;
    if (byte(i + 1) < lo || byte(i + 1) > hi)
        return 0;
    for (size_t k = 2; k < len; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF)
            return 0;
    }
    return len;
}

enum : uint8_t { kPlain = 0, kEscape = 1, kNonAscii = 2 };

constexpr std::array<uint8_t, 256> kByteKind = [] {
    std::array<uint8_t, 256> kinds{};
    for (std::size_t c = 0; c < 256; ++c) {
        kinds[c] = c >= 0x80                                    ? kNonAscii
                   : needsEscape(static_cast<unsigned char>(c)) ? kEscape
                                                                : kPlain;
    }
    return kinds;
}();

// Whether any of the `n` (at most eight) bytes at `p` is a control character, '"', '\\' or
// non-ASCII: the "has zero byte" bit trick applied to each condition. Missing bytes are
// filled with a plain one.
inline bool hasSpecialByte(const char* p, size_t n) {
    constexpr uint64_t ones = 0x0101010101010101ULL;
    constexpr uint64_t highs = 0x8080808080808080ULL;
    uint64_t v = ones * 'a';
    std::memcpy(&v, p, n);
    auto hasZero = [](uint64_t x) { return (x - ones) & ~x & highs; };
    uint64_t below20 = (v - ones * 0x20) & ~v & highs;
    return (below20 | hasZero(v ^ (ones * '"')) | hasZero(v ^ (ones * '\\')) | (v & highs)) != 0;
}

// Malformed UTF-8 becomes U+FFFD, one per malformed byte.
void appendReplacingMalformed(std::string& out, std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        size_t len = utf8SequenceLength(text, i);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else if (len == 1) {
            unsigned char c = static_cast<unsigned char>(text[i]);
            if (needsEscape(c)) {
                appendEscaped(out, c);
            } else {
                out.push_back(static_cast<char>(c));
            }
            ++i;
        } else {
            out.append(text.data() + i, len);
            i += len;
        }
    }
}

template <typename Int>
void appendInteger(std::string& out, Int value) {
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    (void)ec;  // 24 bytes hold every 64-bit integer
    out.append(buffer, end);
}

}  // namespace

// Malformed UTF-8 becomes U+FFFD, one per malformed byte, so that the text written is always
// valid JSON that this reader (and any other) accepts.
void appendString(std::string& out, std::string_view text) {
    out.reserve(out.size() + text.size() + 2);
    out.push_back('"');
    // One pass over the ASCII prefix, eight bytes at a time, escaping as it goes; most texts
    // (keys, codes, versions) end here. Only a text with non-ASCII bytes pays for UTF-8
    // validation.
    const char* data = text.data();
    const size_t size = text.size();
    size_t runStart = 0;
    size_t i = 0;
    bool nonAscii = false;
    while (i < size && !nonAscii) {
        size_t chunkEnd = i + std::min<size_t>(8, size - i);
        if (!hasSpecialByte(data + i, chunkEnd - i)) {
            i = chunkEnd;
            continue;
        }
        for (; i < chunkEnd; ++i) {
            uint8_t kind = kByteKind[static_cast<unsigned char>(data[i])];
            if (kind == kPlain)
                continue;
            if (kind == kNonAscii) {
                nonAscii = true;
                break;
            }
            out.append(data + runStart, i - runStart);
            appendEscaped(out, static_cast<unsigned char>(data[i]));
            runStart = i + 1;
        }
    }
    out.append(data + runStart, i - runStart);
    if (nonAscii) {
        std::string_view rest = text.substr(i);
        if (simdjson::validate_utf8(rest.data(), rest.size())) {
            appendEscapedValid(out, rest);
        } else {
            appendReplacingMalformed(out, rest);
        }
    }
    out.push_back('"');
}

// NaN and the infinities have no JSON form; they are written as null.
void appendNumber(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    constexpr double kExactLimit = 9007199254740992.0;  // 2^53
    if (value == std::trunc(value) && std::fabs(value) <= kExactLimit) {
        appendInteger(out, static_cast<int64_t>(value));  // -0.0 is written as 0
        return;
    }
    // Shortest text that reads back as the same double, e.g. 0.5, 1e+300, -2.5e-08. Whole
    // values past 2^53 take the exponent form: as plain digits they could pass 64 bits, which
    // readers (this one included) refuse as integers.
    char buffer[32];
    auto [end, ec] =
        value == std::trunc(value)
            ? std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific)
            : std::to_chars(buffer, buffer + sizeof buffer, value);
    (void)ec;  // 32 bytes hold the shortest form of every double
    out.append(buffer, end);
}

ObjectWriter::ObjectWriter(std::string& out) : out_(out) {
    out_.push_back('{');
}

void ObjectWriter::key(std::string_view key) {
    if (!first_)
        out_.push_back(',');
    first_ = false;
    appendString(out_, key);
    out_.push_back(':');
}

ObjectWriter& ObjectWriter::string(std::string_view k, std::string_view value) {
    key(k);
    appendString(out_, value);
    return *this;
}

ObjectWriter& ObjectWriter::integer(std::string_view k, int64_t value) {
    key(k);
    appendInteger(out_, value);
    return *this;
}

ObjectWriter& ObjectWriter::unsignedInteger(std::string_view k, uint64_t value) {
    key(k);
    appendInteger(out_, value);
    return *this;
}

ObjectWriter& ObjectWriter::boolean(std::string_view k, bool value) {
    key(k);
    out_ += value ? "true" : "false";
    return *this;
}

ObjectWriter& ObjectWriter::number(std::string_view k, double value) {
    key(k);
    appendNumber(out_, value);
    return *this;
}

ObjectWriter& ObjectWriter::null(std::string_view k) {
    key(k);
    out_ += "null";
    return *this;
}

ObjectWriter& ObjectWriter::raw(std::string_view k, std::string_view jsonText) {
    key(k);
    out_.append(jsonText);
    return *this;
}

void ObjectWriter::finish() {
    out_.push_back('}');
}

}  // namespace json
