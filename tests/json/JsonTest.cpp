/*
 * Checks the JSON reader and writer against tables of exact expectations, seeded random bytes and
 * a simple reference escaper. The reading tests parse text into a document and query its root
 * through kind and accessor calls, which return empty results on a mismatch. The writing tests
 * append to a string and compare the bytes, and several feed that output back to the parser to
 * show that both halves agree. The random input uses fixed seeds, so a failure repeats on the next
 * run.
 */
#include "json/Json.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using json::Document;
using json::Kind;

std::optional<Document> parse(std::string_view text) {
    return Document::parse(text);
}

// The writer appends to its argument, so starting from an empty string leaves just the quoted
// literal to compare.
std::string writeString(std::string_view text) {
    std::string out;
    json::appendString(out, text);
    return out;
}

std::string writeNumber(double value) {
    std::string out;
    json::appendNumber(out, value);
    return out;
}

// --- Reading ---------------------------------------------------------------------------------

TEST(JsonRead, KindsOfValues) {
    // The spelling decides between integer and number: 1440.0 and 1.44e3 are whole values but
    // count as number, while 18446744073709551615, the largest 64-bit unsigned value, is still an
    // integer. The last row allows whitespace around and inside the braces.
    struct Case {
        const char* text;
        Kind kind;
    } cases[] = {
        {"null", Kind::null},
        {"true", Kind::boolean},
        {"false", Kind::boolean},
        {"0", Kind::integer},
        {"-17", Kind::integer},
        {"18446744073709551615", Kind::integer},
        {"1.5", Kind::number},
        {"1440.0", Kind::number},
        {"1.44e3", Kind::number},
        {"\"x\"", Kind::string},
        {"[]", Kind::array},
        {"{}", Kind::object},
        {" \t\r\n{ } \n", Kind::object},
    };
    for (const auto& c : cases) {
        auto doc = parse(c.text);
        // ASSERT leaves the test on failure, which keeps the next line from dereferencing an empty
        // optional; the streamed text names the failing row.
        ASSERT_TRUE(doc) << c.text;
        EXPECT_EQ(doc->root().kind(), c.kind) << c.text;
    }
}

TEST(JsonRead, RejectsMalformedText) {
    // The element type is std::string so that the row with a trailing NUL keeps its eighth byte.
    // As a plain C string it would end at the NUL and become the valid text {"a":1}.
    const std::string cases[] = {
        "",
        " ",
        "{",
        "}",
        "{\"a\":}",
        "{\"a\" 1}",
        "{\"a\":1,}",
        "[1,]",
        "{} x",
        "{}{}",
        "{'a':1}",
        "{a:1}",
        "01",
        "1.",
        ".5",
        "+1",
        "NaN",
        "Infinity",
        "\"unterminated",
        "\"tab\there\"",  // raw control character in a string
        "\"bad escape \\x\"",
        "\"\xff\"",              // invalid UTF-8
        "\"\xc0\xaf\"",          // overlong encoding of '/'
        "\"\xed\xa0\x80\"",      // UTF-8 encoded surrogate
        "\"\xf4\x90\x80\x80\"",  // past U+10FFFF
        "\"\xe5\xa5\"",          // truncated sequence
        std::string("{\"a\":1}\0", 8),
        "nul",
        "tru",
    };
    for (const auto& text : cases) {
        EXPECT_FALSE(parse(text)) << "accepted: " << text;
    }
}

TEST(JsonRead, NumbersPast64BitsFailTheWholeText) {
    // The first two values lie one past UINT64_MAX and one below INT64_MIN. A reader that wrapped
    // modulo 2^64 would report 0 and INT64_MAX for them, which the checks below catch.
    for (const char* text : {"18446744073709551616", "-9223372036854775809",
                             "{\"ignored\":123456789012345678901234567890,\"a\":1}", "1e400"}) {
        auto doc = parse(text);
        if (!doc)
            continue;  // rejecting is fine
        // Accepting is fine too, as long as no integer reading claims the value.
        auto root = doc->root();
        EXPECT_FALSE(root.asInt64()) << text;
        EXPECT_FALSE(root.asUint64()) << text;
    }
}

TEST(JsonRead, DeepNestingAndLargeGarbageFailCleanly) {
    // The unclosed brackets are malformed at any depth, but the 5000 balanced pairs fail for depth
    // alone. Together with the 100 pairs that must parse, this places the nesting limit at 100 or
    // more and below 5000.
    EXPECT_FALSE(parse(std::string(100000, '[')));
    EXPECT_FALSE(parse(std::string(5000, '[') + std::string(5000, ']')));
    EXPECT_TRUE(parse(std::string(100, '[') + std::string(100, ']')));

    std::mt19937 rng(1234);
    std::string garbage(1 << 20, '\0');
    for (char& c : garbage)
        c = static_cast<char>(rng() & 0xFF);
    EXPECT_FALSE(parse(garbage));
    // An opening brace in front takes the parser past its check of the first character, so the
    // failure has to come from inside an object.
    garbage[0] = '{';
    EXPECT_FALSE(parse(garbage));

    // A large valid text still parses after the garbage, on the same thread.
    std::string big = "[";
    // The first element has no comma before it, giving [1,1,...] with 100000 elements in 200001
    // bytes.
    for (int i = 0; i < 100000; ++i)
        big += (i ? ",1" : "1");
    big += "]";
    auto doc = parse(big);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->root().elements().size(), 100000u);
}

TEST(JsonRead, IntegerRanges) {
    // The two readings are expected separately, because a value may fit one range and not the
    // other: -1 has no unsigned reading, and 2^63 has no signed one. Comparing whole optionals
    // also tells a missing value from a real 0.
    struct Case {
        const char* text;
        std::optional<int64_t> asInt64;
        std::optional<uint64_t> asUint64;
    } cases[] = {
        {"0", 0, 0u},
        {"-0", 0, 0u},
        {"4242", 4242, 4242u},
        {"-1", -1, std::nullopt},
        {"9223372036854775807", INT64_MAX, uint64_t{INT64_MAX}},
        {"-9223372036854775808", INT64_MIN, std::nullopt},
        {"9223372036854775808", std::nullopt, uint64_t{1} << 63},
        {"18446744073709551615", std::nullopt, UINT64_MAX},
        // Whole numbers with a fraction or exponent are not integers.
        {"1440.0", std::nullopt, std::nullopt},
        {"1.44e3", std::nullopt, std::nullopt},
        {"1e2", std::nullopt, std::nullopt},
        {"0.5", std::nullopt, std::nullopt},
        {"\"1440\"", std::nullopt, std::nullopt},
        {"true", std::nullopt, std::nullopt},
        {"null", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto doc = parse(c.text);
        ASSERT_TRUE(doc) << c.text;
        EXPECT_EQ(doc->root().asInt64(), c.asInt64) << c.text;
        EXPECT_EQ(doc->root().asUint64(), c.asUint64) << c.text;
    }
}

TEST(JsonRead, DoublesAndOtherAccessors) {
    auto doc = parse(R"([1440, 1.44e3, -2.5, 18446744073709551615, "s", true, null])");
    ASSERT_TRUE(doc);
    auto e = doc->root().elements();
    ASSERT_EQ(e.size(), 7u);
    EXPECT_EQ(e[0].asDouble(), 1440.0);
    EXPECT_EQ(e[1].asDouble(), 1440.0);
    EXPECT_EQ(e[2].asDouble(), -2.5);
    // A double cannot hold 2^64 - 1, so the integer is rounded to 2^64; the literal here rounds
    // the same way, which makes exact equality valid.
    EXPECT_EQ(e[3].asDouble(), 18446744073709551615.0);
    // Accessors do not convert between kinds: a string gives no double or bool, and a bool gives
    // no string.
    EXPECT_FALSE(e[4].asDouble());
    EXPECT_EQ(e[4].asString(), "s");
    EXPECT_FALSE(e[4].asBool());
    EXPECT_EQ(e[5].asBool(), true);
    EXPECT_FALSE(e[5].asString());
    EXPECT_TRUE(e[6].isNull());
    EXPECT_FALSE(e[6].asBool());
    // Looking for members or elements in a null gives empty results, so callers can probe a value
    // without checking its kind first.
    EXPECT_FALSE(e[6].member("x"));
    EXPECT_TRUE(e[6].members().empty());
    EXPECT_TRUE(e[6].elements().empty());
}

TEST(JsonRead, StringEscapesDecode) {
    // The raw literal hands the backslashes to the parser unchanged, so the parser decodes the
    // escapes and not the C++ compiler.
    auto doc = parse(R"(["a\"b\\c\/d\b\f\n\r\t", "\u00e9\u5954", "\ud83d\ude00", "\u0000x"])");
    ASSERT_TRUE(doc);
    auto e = doc->root().elements();
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(e[0].asString(), "a\"b\\c/d\b\f\n\r\t");
    EXPECT_EQ(e[1].asString(), "\xc3\xa9\xe5\xa5\x94");
    // The surrogate pair must join into one code point: 0x10000 + (0x3D << 10) + 0x200 is U+1F600,
    // four bytes in UTF-8. Encoding each half alone would give invalid UTF-8.
    EXPECT_EQ(e[2].asString(), "\xf0\x9f\x98\x80");
    // The explicit length keeps the leading NUL, which would otherwise make the expected view
    // empty.
    EXPECT_EQ(e[3].asString(), std::string_view("\0x", 2));
}

TEST(JsonRead, ObjectMembers) {
    auto doc = parse(R"({"b":1,"a":{"x":[true]},"A":2,"b":3})");
    ASSERT_TRUE(doc);
    auto root = doc->root();
    EXPECT_EQ(root.member("b")->asInt64(), 1);  // first of duplicate keys
    EXPECT_EQ(root.member("A")->asInt64(), 2);  // case-sensitive
    EXPECT_FALSE(root.member("B"));
    EXPECT_FALSE(root.member(""));
    auto inner = root.member("a")->member("x");
    ASSERT_TRUE(inner);
    ASSERT_EQ(inner->elements().size(), 1u);
    EXPECT_EQ(inner->elements()[0].asBool(), true);

    auto members = root.members();
    // Lookup by key stops at the first "b", but the member list keeps both, in text order. The
    // last entry is the second "b" with value 3, which lookup does not reach.
    ASSERT_EQ(members.size(), 4u);
    EXPECT_EQ(members[0].first, "b");
    EXPECT_EQ(members[1].first, "a");
    EXPECT_EQ(members[2].first, "A");
    EXPECT_EQ(members[3].second.asInt64(), 3);

    // Not an object: no members.
    EXPECT_FALSE(parse("[1]")->root().member("0"));
}

TEST(JsonRead, ForEachMemberVisitsInTextOrder) {
    auto doc = parse(R"({"b":1,"a":"x","b":2})");
    ASSERT_TRUE(doc);
    std::string seen;
    EXPECT_TRUE(doc->root().forEachMember([&](std::string_view key, const json::Value& v) {
        // The digit records whether the value is an integer, not the value itself, so the second
        // "b" also gives b=1 although it holds 2.
        seen += std::string(key) + "=" + std::to_string(v.kind() == Kind::integer) + ";";
    }));
    EXPECT_EQ(seen, "b=1;a=0;b=1;");
    // The return value tells whether the value is an object, not whether anything was visited: an
    // array and a default value give false, an empty object gives true. One counter serves all
    // three calls, and none may run the callback.
    int calls = 0;
    EXPECT_FALSE(parse("[1,2]")->root().forEachMember([&](auto, auto) { ++calls; }));
    EXPECT_FALSE(json::Value().forEachMember([&](auto, auto) { ++calls; }));
    EXPECT_TRUE(parse("{}")->root().forEachMember([&](auto, auto) { ++calls; }));
    EXPECT_EQ(calls, 0);
}

TEST(JsonRead, ValuesSurviveMovingTheDocument) {
    auto doc = parse(R"({"name":"Quelna Extended"})");
    ASSERT_TRUE(doc);
    // This value is taken before the move and read after it, so it must not depend on the address
    // of the Document object it came from.
    auto name = doc->root().member("name");
    Document moved = std::move(*doc);
    EXPECT_EQ(name->asString(), "Quelna Extended");
    // A second parse on the same thread leaves the first document intact.
    auto other = parse(R"({"name":"other"})");
    ASSERT_TRUE(other);
    EXPECT_EQ(moved.root().member("name")->asString(), "Quelna Extended");
    EXPECT_EQ(name->asString(), "Quelna Extended");
}

TEST(JsonRead, ParsesOnManyThreadsAtOnce) {
    // Each thread has its own reusable parser; documents outlive it and move across threads.
    std::vector<std::optional<Document>> kept(4);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (std::size_t t = 0; t < 4; ++t) {
        // The index is captured by value because the loop changes it while threads run. Each
        // thread writes just its own slot of a vector that is never resized, so the slots need no
        // lock; the failure count is shared and therefore atomic.
        threads.emplace_back([t, &kept, &failures] {
            std::string text = R"({"thread":)" + std::to_string(t) + R"(,"name":"n"})";
            for (int i = 0; i < 2000; ++i) {
                auto doc = Document::parse(text);
                // An empty optional never equals a number, so a missing integer reading counts as
                // a failure along with a wrong one.
                if (!doc || doc->root().member("thread")->asInt64() != t)
                    ++failures;
                if (i == 1999)
                    kept[t] = std::move(doc);
            }
        });
    }
    // Joining comes before any read of the count or the kept documents: it makes the workers'
    // writes visible here, and the parsing threads have ended by the time their documents are
    // read.
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    for (std::size_t t = 0; t < 4; ++t) {
        ASSERT_TRUE(kept[t]);
        EXPECT_EQ(kept[t]->root().member("thread")->asInt64(), static_cast<int64_t>(t));
    }
}

TEST(JsonRead, DefaultValueIsNull) {
    json::Value v;
    EXPECT_EQ(v.kind(), Kind::null);
    EXPECT_FALSE(v.asInt64());
    EXPECT_FALSE(v.member("a"));
}

// --- Writing ---------------------------------------------------------------------------------

TEST(JsonWrite, StringEscaping) {
    // Malformed input yields one U+FFFD, the bytes EF BF BD, for each bad byte: the truncated E5
    // A5 gives two and the encoded surrogate ED A0 80 gives three. The literal "a\xff" "b" is
    // split because a hex escape takes all hex digits after it and would swallow the b.
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"", R"("")"},
        {"plain", R"("plain")"},
        {"a\"b", R"("a\"b")"},
        {"back\\slash", R"("back\\slash")"},
        {"a/b", R"("a/b")"},  // slash stays unescaped
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\0", 1), R"("\u0000")"},
        {"\x01\x1f", R"("\u0001\u001f")"},
        {"\x1b[0m", R"("\u001b[0m")"},
        {"\x7f", "\"\x7f\""},
        {" ~", R"(" ~")"},
        {"奎纳虚拟显示器", "\"奎纳虚拟显示器\""},
        {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
        {"\xe2\x80\xa8", "\"\xe2\x80\xa8\""},
        // Malformed UTF-8 is replaced, so the output is always valid JSON.
        {"a\xff"
         "b",
         "\"a\xef\xbf\xbd"
         "b\""},
        {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
        {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
        {"\xe5\xa5", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
        {"\xff\n", "\"\xef\xbf\xbd\\n\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(writeString(c.in), c.out) << "input: " << c.in;
    }
}

TEST(JsonWrite, EveryByteStringReadsBack) {
    std::string ascii;
    for (int c = 0; c < 0x80; ++c)
        ascii.push_back(static_cast<char>(c));
    // The text covers all of ASCII, including NUL, then three-byte characters and F4 8F BF BF,
    // which is U+10FFFF, the last code point.
    std::string text = ascii + "奎纳\xf4\x8f\xbf\xbf";
    auto doc = parse(writeString(text));
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->root().asString(), text);

    // Any bytes at all give a text that parses.
    std::mt19937 rng(99);
    for (int round = 0; round < 200; ++round) {
        // Lengths run from 0 to 63. Only parsing is checked, since malformed bytes are replaced on
        // writing and would not read back equal.
        std::string bytes(rng() % 64, '\0');
        for (char& c : bytes)
            c = static_cast<char>(rng() & 0xFF);
        EXPECT_TRUE(parse(writeString(bytes)));
    }
}

// A byte-at-a-time escaper to hold the word-at-a-time one against, at every position.
std::string referenceEscape(std::string_view text) {
    std::string out = "\"";
    for (const char ch : text) {
        // Where char is signed, a byte such as 0xC3 would be negative, pass the control-character
        // test below and be escaped wrongly.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char u[7];
                    std::snprintf(u, sizeof u, "\\u%04x", c);
                    out += u;
                } else {
                    // Bytes from 0x80 up are copied without a UTF-8 check, so this agrees with the
                    // real writer only for well-formed text.
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    return out + "\"";
}

TEST(JsonWrite, EscapingAgreesWithReferenceAtEveryPosition) {
    // DEL and the space border the escaped range and must pass through unchanged, as must the
    // multi-byte characters.
    const std::string specials[] = {"\"",   "\\", "\n",       std::string("\0", 1), "\x1f",
                                    "\x7f", " ",  "\xc3\xa9", "\xe5\xa5\x94"};
    for (size_t length = 0; length <= 24; ++length) {
        // The end position is included, so the special can also come last. Varying both length and
        // position moves it across word boundaries: with length 7 and position 7, the two bytes of
        // C3 A9 land at offsets 7 and 8, on either side of an eight-byte boundary.
        for (size_t pos = 0; pos <= length; ++pos) {
            for (const std::string& special : specials) {
                std::string text(length, 'k');
                text.insert(pos, special);
                EXPECT_EQ(writeString(text), referenceEscape(text))
                    << "length " << length << " position " << pos;
            }
        }
    }
}

TEST(JsonWrite, Numbers) {
    // Whole values up to 2^53, 9007199254740992, are expected as plain digits; the next double,
    // 2^53 + 2, already takes an exponent. Negative zero loses its sign, and NaN and the
    // infinities become null because JSON has no spelling for them.
    struct Case {
        double in;
        const char* out;
    } cases[] = {
        {0.0, "0"},
        {-0.0, "0"},
        {1440.0, "1440"},
        {-1280.0, "-1280"},
        {81.0, "81"},
        {0.5, "0.5"},
        {959.5, "959.5"},
        {-319.5, "-319.5"},
        {9007199254740992.0, "9007199254740992"},
        {9007199254740994.0, "9.007199254740994e+15"},
        {-9007199254740993e5, "-9.007199254740993e+20"},
        {1e300, "1e+300"},
        {2.5e-8, "2.5e-08"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(writeNumber(c.in), c.out) << c.in;
    }
}

TEST(JsonWrite, FiniteNumbersReadBackExactly) {
    // The extremes matter here: 1e-320 is subnormal and 1.7976931348623157e308 is the largest
    // finite double.
    const double values[] = {0.1,
                             -0.1,
                             1.0 / 3,
                             1e-320,
                             1.7976931348623157e308,
                             4503599627370497.5,
                             9007199254740994.0,
                             -9007199254740993e5,
                             123456.789};
    for (double v : values) {
        auto doc = parse(writeNumber(v));
        ASSERT_TRUE(doc) << writeNumber(v);
        // The comparison has no tolerance, so the writer must emit enough digits to identify the
        // exact double.
        EXPECT_EQ(doc->root().asDouble(), v) << writeNumber(v);
    }
}

TEST(JsonWrite, ObjectWriter) {
    // Existing text shows that the writer appends and does not clear its target.
    std::string out = "prefix:";
    // Members appear in call order, with commas placed between them. Keys are escaped like string
    // values, so the newline in the last key becomes \n, while raw text goes in unquoted and
    // unchanged.
    json::ObjectWriter(out)
        .string("s", "v\"")
        .integer("i", INT64_MIN)
        .unsignedInteger("u", UINT64_MAX)
        .boolean("t", true)
        .boolean("f", false)
        .number("n", 80.0)
        .null("z")
        .raw("r", "[1,{}]")
        .string("k\n", "")
        .finish();
    EXPECT_EQ(out,
              "prefix:{\"s\":\"v\\\"\",\"i\":-9223372036854775808,\"u\":18446744073709551615,"
              "\"t\":true,\"f\":false,\"n\":80,\"z\":null,\"r\":[1,{}],\"k\\n\":\"\"}");
    // Skips the seven characters of "prefix:", which are not JSON.
    auto doc = parse(std::string_view(out).substr(7));
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->root().member("i")->asInt64(), INT64_MIN);

    std::string empty;
    // With no members, finishing alone must still produce both braces.
    json::ObjectWriter(empty).finish();
    EXPECT_EQ(empty, "{}");
}

}  // namespace
