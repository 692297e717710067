/*
 * Pins down the JSON form of the display helper's requests and responses in both directions: the
 * exact text that is written, the variants a reader accepts and the input it refuses. Records are
 * built as structs, written with toJSON and read back with fromJSON, which returns an empty
 * optional when it refuses the text. Comparisons are made on text as well as on values, so key
 * order, spacing and the difference between an absent and a false field are part of the agreement.
 * The last test feeds random, oversized, deeply nested and cut-off input to the same readers.
 */
#include "ipc/DisplayHelperIPC.h"
#include "platform/DisplayCapture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>

namespace {

using DisplayHelperIPC::Action;
using DisplayHelperIPC::Request;
using DisplayHelperIPC::Response;

// Requests with only some fields set (partial braces would trip -Wmissing-field-initializers).
Request req(Action action, int32_t pid) {
    Request r;
    r.action = action;
    r.clientPid = pid;
    return r;
}
template <typename Edit>
Request req(Action action, int32_t pid, Edit edit) {
    // Edit is a callable that takes the request by reference and sets the optional fields a case
    // needs.
    Request r = req(action, pid);
    edit(r);
    return r;
}

TEST(DisplayHelperIPCAction, RawValuesRoundTripExactly) {
    const std::pair<Action, const char*> table[] = {
        {Action::status, "status"},
        {Action::ensureDisplay, "ensureDisplay"},
        {Action::renewLease, "renewLease"},
        {Action::releaseDisplay, "releaseDisplay"},
        {Action::attachHost, "attachHost"},
        {Action::hostExiting, "hostExiting"},
        {Action::requestUninstall, "requestUninstall"},
    };
    for (const auto& [action, raw] : table) {
        EXPECT_EQ(DisplayHelperIPC::rawValue(action), raw);
        EXPECT_EQ(DisplayHelperIPC::actionFromRawValue(raw), action);
    }
    // Matching is exact: case counts, blanks are not trimmed, and the empty string and unknown
    // words have no action.
    for (const char* raw : {"Status", "resize", "", "status ", "ENSUREDISPLAY"}) {
        EXPECT_FALSE(DisplayHelperIPC::actionFromRawValue(raw)) << raw;
    }
}

TEST(DisplayHelperIPCRequest, DefaultsToOwnProcessIdAndAbsentFields) {
    Request r;
    EXPECT_EQ(r.clientPid, static_cast<int32_t>(::getpid()));
    EXPECT_EQ(DisplayHelperIPC::currentProcessId(), static_cast<int32_t>(::getpid()));
    EXPECT_EQ(r.action, Action::status);
    // The optionals are joined with or, so a single one that is set fails the check. A field set
    // to 0 or false would fail it as well, since what counts is presence.
    EXPECT_FALSE(r.leaseId || r.logicalWidth || r.logicalHeight || r.hiDPI || r.refreshRate ||
                 r.name || r.arrangement);
}

TEST(DisplayHelperIPCRequest, WritesTheFullExampleByteForByte) {
    Request r{Action::ensureDisplay,    4242, "L1", 1440, 900, true, 60, "Quelna Extended",
              DisplayArrangement::right};
    const std::string expected =
        R"({"action":"ensureDisplay","clientPid":4242,"leaseId":"L1","logicalWidth":1440,)"
        R"("logicalHeight":900,"hiDPI":true,"refreshRate":60,"name":"Quelna Extended",)"
        R"("arrangement":"right"})";
    // Compared as text: key order, missing spaces and unquoted numbers are all fixed. The read
    // below then has to give back an equal request.
    EXPECT_EQ(r.toJSON(), expected);
    EXPECT_EQ(Request::fromJSON(expected), r);
}

TEST(DisplayHelperIPCResponse, WritesTheStatusExampleByteForByte) {
    Response r;
    r.ok = true;
    r.supportsHostLifecycle = true;
    r.supportsUninstall = true;
    r.supportsInPlaceResize = true;
    const std::string expected =
        R"({"ok":true,"helperVersion":"4.0.0","supportsHostLifecycle":true,)"
        R"("supportsUninstall":true,"supportsInPlaceResize":true})";
    EXPECT_EQ(r.toJSON(), expected);
    EXPECT_EQ(Response::fromJSON(expected), r);
}

TEST(DisplayHelperIPCRequest, MinimalRequestRoundTrips) {
    auto r = Request::fromJSON(R"({"action":"status","clientPid":17})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->action, Action::status);
    EXPECT_EQ(r->clientPid, 17);
    EXPECT_EQ(*r, req(Action::status, 17));
    // Writing it again gives the same text, so reading must not fill in defaults for the absent
    // fields.
    EXPECT_EQ(r->toJSON(), R"({"action":"status","clientPid":17})");
}

TEST(DisplayHelperIPCRequest, ReadsAcceptedVariants) {
    // Accepted here: keys in another order, unknown keys with nested values included, blanks
    // between tokens, and null for an optional field, which reads as absent. Key names are matched
    // by case, so Action is just an unknown key and its bogus value is ignored.
    struct Case {
        const char* text;
        Request expected;
    } cases[] = {
        {R"({"clientPid":5,"action":"renewLease","leaseId":"x"})",
         req(Action::renewLease, 5, [](Request& r) { r.leaseId = "x"; })},
        {R"({"action":"status","clientPid":1,"extra":5,"Action":"bogus","nested":{"a":[1,2]}})",
         req(Action::status, 1)},
        {R"({"action":"status","clientPid":1,"arrangement":null,"leaseId":null,)"
         R"("logicalWidth":null,"logicalHeight":null,"hiDPI":null,"refreshRate":null,"name":null})",
         req(Action::status, 1)},
        {R"( { "action" : "hostExiting" , "clientPid" : -2147483648 } )",
         req(Action::hostExiting, INT32_MIN)},
        {R"({"action":"attachHost","clientPid":2147483647})", req(Action::attachHost, INT32_MAX)},
        {R"({"action":"ensureDisplay","clientPid":0,"logicalWidth":-9223372036854775808,)"
         R"("logicalHeight":9223372036854775807,"refreshRate":0,"hiDPI":false})",
         req(Action::ensureDisplay, 0,
             [](Request& r) {
                 // Both ends of the 64-bit range have to come through exactly; a detour through
                 // double would round the largest value up by one.
                 r.logicalWidth = INT64_MIN;
                 r.logicalHeight = INT64_MAX;
                 r.hiDPI = false;
                 r.refreshRate = 0;
             })},
        {R"({"action":"ensureDisplay","clientPid":3,"arrangement":"bottom","name":"a\/b\u00e9"})",
         req(Action::ensureDisplay, 3,
             [](Request& r) {
                 r.name = "a/b\xc3\xa9";
                 r.arrangement = DisplayArrangement::bottom;
             })},
    };
    for (const auto& c : cases) {
        auto r = Request::fromJSON(c.text);
        ASSERT_TRUE(r) << c.text;
        EXPECT_EQ(*r, c.expected) << c.text;
    }
}

TEST(DisplayHelperIPCRequest, FirstOfDuplicateKeysCounts) {
    // The second clientPid is a string, which would be refused on its own; it passes because only
    // the first of each name is read. The second error, a number, is the same case in a response.
    auto r = Request::fromJSON(
        R"({"action":"status","clientPid":1,"action":"requestUninstall","clientPid":"x"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, req(Action::status, 1));
    auto s = Response::fromJSON(R"({"ok":false,"helperVersion":"a","ok":true,"error":"e",)"
                                R"("error":5})");
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->ok);
    EXPECT_EQ(s->error, "e");
}

TEST(DisplayHelperIPCRequest, RejectsMalformedRecords) {
    // clientPid stops at 2147483647, so one more is refused, and so is 4294967296, which would
    // become 0 if cut to 32 bits. A fraction or an exponent is refused even when the value is
    // whole, as in 1.0 or 1.44e3. The 30-digit number fails the record although its key is
    // unknown, and so do a byte that is not UTF-8 and half of a surrogate pair.
    const char* cases[] = {
        // Not one object.
        "",
        "null",
        "[]",
        R"("status")",
        "17",
        R"([{"action":"status","clientPid":1}])",
        R"({"action":"status","clientPid":1} {})",
        (R"({"action":"status","clientPid":1})"
         "garbage"),
        // Required keys.
        R"({"action":"status"})",
        R"({"action":"status","clientPid":null})",
        R"({"clientPid":1})",
        R"({"action":null,"clientPid":1})",
        R"({"Action":"status","clientPid":1})",
        R"({"action":"status","ClientPid":1})",
        // Unknown raw strings fail the whole record.
        R"({"action":"Status","clientPid":1})",
        R"({"action":"resize","clientPid":1})",
        R"({"action":"status","clientPid":1,"arrangement":"center"})",
        R"({"action":"status","clientPid":1,"arrangement":"Right"})",
        // Wrong JSON types.
        R"({"action":1,"clientPid":1})",
        R"({"action":"status","clientPid":"1"})",
        R"({"action":"status","clientPid":true})",
        R"({"action":"status","clientPid":1,"hiDPI":1})",
        R"({"action":"status","clientPid":1,"hiDPI":"true"})",
        R"({"action":"status","clientPid":1,"logicalWidth":"1440"})",
        R"({"action":"status","clientPid":1,"logicalHeight":false})",
        R"({"action":"status","clientPid":1,"refreshRate":[60]})",
        R"({"action":"status","clientPid":1,"leaseId":5})",
        R"({"action":"status","clientPid":1,"name":{}})",
        R"({"action":"status","clientPid":1,"arrangement":2})",
        // Integers: whole, written as integers, in range.
        R"({"action":"status","clientPid":4294967296})",
        R"({"action":"status","clientPid":2147483648})",
        R"({"action":"status","clientPid":-2147483649})",
        R"({"action":"status","clientPid":1.0})",
        R"({"action":"status","clientPid":1.5})",
        R"({"action":"status","clientPid":1,"logicalWidth":1440.0})",
        R"({"action":"status","clientPid":1,"logicalWidth":1.44e3})",
        R"({"action":"status","clientPid":1,"logicalWidth":9223372036854775808})",
        R"({"action":"status","clientPid":1,"refreshRate":18446744073709551616})",
        R"({"action":"status","clientPid":1,"extra":123456789012345678901234567890})",
        // Invalid text inside an otherwise fine record.
        "{\"action\":\"status\",\"clientPid\":1,\"leaseId\":\"\xff\"}",
        "{\"action\":\"status\",\"clientPid\":1,\"name\":\"\\ud800\"}",
    };
    for (const char* text : cases) {
        EXPECT_FALSE(Request::fromJSON(text)) << "accepted: " << text;
    }
}

TEST(DisplayHelperIPCRequest, EqualityDistinguishesAbsentFromFalse) {
    Request absent = req(Action::ensureDisplay, 9);
    Request withFalse = absent;
    withFalse.hiDPI = false;
    EXPECT_NE(absent, withFalse);
    EXPECT_NE(absent.toJSON(), withFalse.toJSON());
    Request sameFalse = withFalse;
    EXPECT_EQ(withFalse, sameFalse);
}

TEST(DisplayHelperIPCRequest, StringsWithSpecialCharactersRoundTrip) {
    Request r{Action::ensureDisplay,
              77,
              "lease \"1\"\\\n\t\x01/",
              1,
              2,
              true,
              3,
              "奎纳虚拟显示器 \xf0\x9f\x98\x80",
              DisplayArrangement::top};
    std::string text = r.toJSON();
    EXPECT_NE(text.find(R"("leaseId":"lease \"1\"\\\n\t\u0001/")"), std::string::npos) << text;
    EXPECT_EQ(Request::fromJSON(text), r);
}

TEST(DisplayHelperIPCResponse, EmptyResponseHasOnlyRequiredKeys) {
    Response r;
    EXPECT_EQ(r.toJSON(), R"({"ok":false,"helperVersion":"4.0.0"})");
    Response error;
    error.error = "invalid_request";
    EXPECT_EQ(error.toJSON(), R"({"ok":false,"helperVersion":"4.0.0","error":"invalid_request"})");
}

TEST(DisplayHelperIPCResponse, FullResponseRoundTripsInTableOrder) {
    // All optional fields are set, so the text shows the full key order. The display id is the
    // largest 32-bit unsigned value, and the false flags are written because they are present.
    Response r{true,  "9.1", 4294967295u, "L",   1280,  800,
               2560,  1600,  "e",         false, true,  false,
               platform::DisplayCapture{{{"backend", "x11"}, {"display", ":1"}, {"x", -1440}}}};
    const std::string expected =
        R"({"ok":true,"helperVersion":"9.1","activeDisplayID":4294967295,"leaseId":"L",)"
        R"("logicalWidth":1280,"logicalHeight":800,"pixelWidth":2560,"pixelHeight":1600,)"
        R"("error":"e","supportsHostLifecycle":false,"supportsUninstall":true,)"
        R"("supportsInPlaceResize":false,"capture":{"backend":"x11","display":":1","x":-1440}})";
    EXPECT_EQ(r.toJSON(), expected);
    EXPECT_EQ(Response::fromJSON(expected), r);
}

// The capture descriptor keeps its members in order; anything but an object of text and
// integer members led by a text "backend" fails the record, as any value of a wrong type.
TEST(DisplayHelperIPCResponse, CaptureIsAnObjectLedByItsBackend) {
    // Left open at the end: read appends the capture value and the closing brace, so each case
    // varies only the capture.
    const std::string head = R"({"ok":true,"helperVersion":"1","capture":)";
    const auto read = [&](const std::string& capture) { return Response::fromJSON(head + capture + "}"); };

    auto sway = read(R"({"backend":"sway","output":"HEADLESS-2"})");
    ASSERT_TRUE(sway);
    ASSERT_TRUE(sway->capture);
    EXPECT_EQ(sway->capture->fields,
              (std::vector<std::pair<std::string, platform::DisplayCapture::Value>>{
                  {"backend", "sway"}, {"output", "HEADLESS-2"}}));
    EXPECT_EQ(sway->toJSON(), head + R"({"backend":"sway","output":"HEADLESS-2"}})");

    // Null for the whole capture reads as absent, unlike a null member inside it, which is refused
    // further down.
    auto absent = read("null");
    ASSERT_TRUE(absent);
    EXPECT_FALSE(absent->capture);
    auto duplicate = read(R"({"backend":"sway","output":"A","output":"B"})");
    ASSERT_TRUE(duplicate && duplicate->capture);
    // The second output is dropped, not stored beside the first, so the count stays 2 and the
    // value A.
    EXPECT_EQ(duplicate->capture->fields.size(), 2u);
    EXPECT_EQ(duplicate->capture->fields.back().second, platform::DisplayCapture::Value("A"));

    // Refused in turn: a capture that is not an object, an empty one, a backend that is not first
    // or not text, and members that are a fraction, a boolean, an array or null.
    for (const char* bad : {R"("sway")", "[]", "{}", R"({"output":"A","backend":"sway"})",
                            R"({"backend":2})", R"({"backend":"x11","x":1.5})",
                            R"({"backend":"x11","ok":true})", R"({"backend":"x11","r":[0,0]})",
                            R"({"backend":"x11","r":null})"}) {
        EXPECT_FALSE(read(bad)) << bad;
    }
}

TEST(DisplayHelperIPCResponse, ReadsAndRejects) {
    // Display ids cover 0 to 4294967295, so -1 and 4294967296 fail. Null is fine for an optional
    // or unknown key but not for ok or helperVersion, and an empty version is still a version.
    // Numbers and strings are not taken for booleans: 1, 0 and a quoted true all fail.
    struct Case {
        const char* text;
        bool accepted;
    } cases[] = {
        {R"({"ok":true,"helperVersion":"4.0.0"})", true},
        {R"({"helperVersion":"","ok":false,"unknown":null})", true},
        {R"({"ok":true,"helperVersion":"x","activeDisplayID":0})", true},
        {R"({"ok":true,"helperVersion":"x","activeDisplayID":null,"error":null})", true},
        {R"({"ok":true,"helperVersion":"x","activeDisplayID":-1})", false},
        {R"({"ok":true,"helperVersion":"x","activeDisplayID":4294967296})", false},
        {R"({"ok":true,"helperVersion":"x","activeDisplayID":1.0})", false},
        {R"({"ok":true})", false},
        {R"({"helperVersion":"x"})", false},
        {R"({"ok":null,"helperVersion":"x"})", false},
        {R"({"ok":true,"helperVersion":null})", false},
        {R"({"ok":1,"helperVersion":"x"})", false},
        {R"({"ok":"true","helperVersion":"x"})", false},
        {R"({"ok":true,"helperVersion":4})", false},
        {R"({"ok":true,"helperVersion":"x","supportsUninstall":"true"})", false},
        {R"({"ok":true,"helperVersion":"x","supportsInPlaceResize":0})", false},
        {R"({"ok":true,"helperVersion":"x","pixelWidth":"2560"})", false},
        {R"({"ok":true,"helperVersion":"x","error":false})", false},
        {R"([{"ok":true,"helperVersion":"x"}])", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Response::fromJSON(c.text).has_value(), c.accepted) << c.text;
    }
}

TEST(DisplayHelperIPCCodec, HostileInputFailsCleanly) {
    // A fixed seed makes the bytes the same on every run, so a failure can be repeated.
    std::mt19937 rng(2024);
    auto randomBytes = [&](size_t n) {
        std::string s(n, '\0');
        for (char& c : s)
            c = static_cast<char>(rng() & 0xFF);
        return s;
    };
    for (int i = 0; i < 500; ++i) {
        std::string bytes = randomBytes(rng() % 300);
        EXPECT_FALSE(Request::fromJSON(bytes));
        EXPECT_FALSE(Response::fromJSON(bytes));
    }
    // The opening brace gets the reader past the first character, so the 1048576 random bytes
    // after it are met inside an object.
    std::string megabyte = "{" + randomBytes(1 << 20);
    EXPECT_FALSE(Request::fromJSON(megabyte));
    EXPECT_FALSE(Response::fromJSON(megabyte));

    // 200000 open brackets that are never closed: a reader that recursed once per bracket without
    // a limit could run out of stack.
    std::string deep = R"({"action":"status","clientPid":1,"x":)" + std::string(200000, '[');
    EXPECT_FALSE(Request::fromJSON(deep));
    // Here the brackets match, the text is well-formed JSON and x is an unknown key, so the
    // refusal comes from the nesting alone, 3000 levels deep.
    std::string deepClosed = R"({"action":"status","clientPid":1,"x":)" + std::string(3000, '[') +
                             std::string(3000, ']') + "}";
    EXPECT_FALSE(Request::fromJSON(deepClosed));

    // Valid records survive a truncation at any byte only as failures, never as crashes.
    std::string full =
        Request{Action::ensureDisplay, 1, "L", 2, 3, true, 4, "n", DisplayArrangement::left}
            .toJSON();
    // The loop stops one short of the full length, so the longest piece lacks only the closing
    // brace and still has to fail.
    for (size_t n = 0; n < full.size(); ++n) {
        EXPECT_FALSE(Request::fromJSON(std::string_view(full).substr(0, n))) << n;
    }
}

}  // namespace
