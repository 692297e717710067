#pragma once

// The project's one door to JSON: a strict reader over a parsed document and a small
// direct writer. No other file includes the parsing library.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace json {

enum class Kind { null, boolean, integer, number, string, array, object };

class Document;
struct ValueAccess;

// A view of one value inside a Document; valid while that Document lives.
class Value {
  public:
    Kind kind() const;
    bool isNull() const { return kind() == Kind::null; }

    std::optional<bool> asBool() const;
    // Whole JSON integers only, within the asked range; anything else is absent.
    std::optional<int64_t> asInt64() const;
    std::optional<uint64_t> asUint64() const;
    // Any JSON number.
    std::optional<double> asDouble() const;
    std::optional<std::string_view> asString() const;

    // Object member by exact key; absent when this is no object or the key is missing.
    std::optional<Value> member(std::string_view key) const;
    std::vector<std::pair<std::string_view, Value>> members() const;
    std::vector<Value> elements() const;

    // Calls visit(key, value) for each member in text order, allocating nothing; false when
    // this is no object.
    template <typename Visit>
    bool forEachMember(Visit&& visit) const {
        using V = std::remove_reference_t<Visit>;
        return visitMembers([](void* context, std::string_view key,
                               const Value& value) { (*static_cast<V*>(context))(key, value); },
                            const_cast<void*>(static_cast<const void*>(std::addressof(visit))));
    }

  private:
    bool visitMembers(void (*visit)(void*, std::string_view, const Value&), void* context) const;
    friend class Document;
    friend struct ValueAccess;
    struct Raw {
        const void* doc = nullptr;
        size_t index = 0;
    };
    Raw raw_;
};

// One parsed JSON text. Parsing validates the whole text (UTF-8 included) and never throws.
class Document {
  public:
    static std::optional<Document> parse(std::string_view text);
    Value root() const;

    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;
    ~Document();

  private:
    struct Impl;
    explicit Document(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Appends `text` as a JSON string literal (quote, backslash and control characters escaped,
// '/' left as is); malformed UTF-8 is written as U+FFFD so the result is always valid JSON.
void appendString(std::string& out, std::string_view text);
// Appends a number; whole values within 2^53 are written without a fraction, larger whole
// values in exponent form, NaN and the infinities (which JSON cannot carry) as null.
void appendNumber(std::string& out, double value);

// Writes one JSON object, keys in the order given, no whitespace.
class ObjectWriter {
  public:
    explicit ObjectWriter(std::string& out);
    ObjectWriter& string(std::string_view key, std::string_view value);
    ObjectWriter& integer(std::string_view key, int64_t value);
    ObjectWriter& unsignedInteger(std::string_view key, uint64_t value);
    ObjectWriter& boolean(std::string_view key, bool value);
    ObjectWriter& number(std::string_view key, double value);
    ObjectWriter& null(std::string_view key);
    // `jsonText` must already be one valid JSON value.
    ObjectWriter& raw(std::string_view key, std::string_view jsonText);
    // Closes the object; further calls are not allowed.
    void finish();

  private:
    void key(std::string_view key);
    std::string& out_;
    bool first_ = true;
};

}  // namespace json
