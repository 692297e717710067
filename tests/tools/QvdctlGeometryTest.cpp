/*
 * Runs qvdctl as a child process and checks what its geometry verbs print and how they exit. Two
 * tables drive most of it: one pairs arguments with the exact JSON expected on stdout, the other
 * pairs bad arguments with a piece of the error message. Success means status 0 and an empty
 * stderr; a usage error means status 2, an empty stdout and a single line on stderr. Each row
 * starts a new process, so rows share no state and can be reordered freely. The last test covers
 * the help texts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/Json.h"
#include "support/RunProcess.h"

namespace {

using testsupport::ProcessResult;

// Takes the list by value so that the program's path can be put in front without changing the
// caller's row.
ProcessResult qvdctl(std::vector<std::string> args) {
    args.insert(args.begin(), QVD_BIN_DIR "/qvdctl");
    return testsupport::runProcess(args);
}

struct OutputCase {
    std::vector<std::string> args;
    std::string out;  // without the trailing newline
};

// logical-size rounds down to even numbers and keeps a minimum of 512 by 320: 1281 gives 1280, 511
// gives 512. arranged-origin centres the new display along the shared edge: below a 1440-wide main
// display, 1280 wide starts at (1440 - 1280) / 2 = 80. Only the centred coordinate is rounded: on
// the right, x stays -0.5 + 1000 = 999.5, while y = 10.25 + (600 - 400) / 2 = 110.25 becomes 110.
// The options work in any order and also as --name=value.
TEST(QvdctlGeometry, VerbsPrintOneJSONLine) {
    // source-rect keeps the source's shape: 1280x800 is 1.6 to 1, so a short edge of 1080 gives
    // 1728 and a cap of 720 gives 1152. map-point scales by size minus one, so 0.5 of 1920 is 0.5
    // × 1919 = 959.5, and it clamps first: -3 counts as 0, and 7 counts as 1, which gives 50 +
    // 1079 = 1129. Input that is well formed but has no answer, such as a nan point or a
    // one-pixel-wide rectangle, prints null and still exits with 0.
    const OutputCase cases[] = {
        {{"geometry", "logical-size", "1281", "801"}, R"({"width":1280,"height":800})"},
        {{"geometry", "logical-size", "511", "319"}, R"({"width":512,"height":320})"},
        {{"geometry", "logical-size", "-5", "-9223372036854775808"},
         R"({"width":512,"height":320})"},
        {{"geometry", "logical-size", "9223372036854775807", "1439"},
         R"({"width":1920,"height":1438})"},
        {{"geometry", "arranged-origin", "--main", "0,0,1440,900", "--size", "1280,800",
          "--arrangement", "bottom"},
         R"({"x":80,"y":900})"},
        {{"geometry", "arranged-origin", "--arrangement", "left", "--size", "1280,800", "--main",
          "0,0,1440,900"},
         R"({"x":-1280,"y":50})"},
        {{"geometry", "arranged-origin", "--main", "0,0,1281,900", "--size", "1920,1081",
          "--arrangement", "top"},
         R"({"x":-320,"y":-1081})"},
        {{"geometry", "arranged-origin", "--main=-0.5,10.25,1000,600", "--size=800,400",
          "--arrangement=right"},
         R"({"x":999.5,"y":110})"},
        {{"geometry", "negotiate", "--screen", "1080x2400", "--max-fps", "60", "--preset",
          "largerText"},
         R"({"pixelWidth":1792,"pixelHeight":804,"logicalWidth":896,"logicalHeight":402,"fps":60})"},
        {{"geometry", "negotiate", "--screen", "2400x1080", "--decoder", "3840x2160", "--align",
          "16x2", "--max-fps", "60", "--preset", "moreSpace"},
         R"({"pixelWidth":2400,"pixelHeight":1080,"logicalWidth":1200,"logicalHeight":540,"fps":60})"},
        {{"geometry", "negotiate", "--screen", "2048x2732", "--decoder", "4096x2304", "--align",
          "3x3", "--max-fps", "59", "--preset", "standard"},
         R"({"pixelWidth":2112,"pixelHeight":1596,"logicalWidth":1056,"logicalHeight":798,"fps":30})"},
        {{"geometry", "negotiate", "--screen", "0x0", "--decoder", "0x0", "--align", "0x0",
          "--max-fps", "0", "--preset", "standard"},
         R"({"pixelWidth":416,"pixelHeight":240,"logicalWidth":208,"logicalHeight":120,"fps":30})"},
        {{"geometry", "extended-desktop", "--pixel", "1280x720", "--logical", "640x360", "--fps",
          "30"},
         R"({"pixelWidth":1920,"pixelHeight":1080,"logicalWidth":960,"logicalHeight":540,"fps":30})"},
        {{"geometry", "extended-desktop", "--pixel", "3840x1000", "--logical", "0x0", "--fps",
          "60"},
         "null"},
        {{"geometry", "source-rect", "--source", "1280x800", "--screen", "1080x2400", "--decoder",
          "3840x2160", "--align", "16x2", "--max-fps", "60"},
         R"({"pixelWidth":1728,"pixelHeight":1080,"logicalWidth":1280,"logicalHeight":800,"fps":60})"},
        {{"geometry", "source-rect", "--source", "100x100", "--screen", "0x0", "--decoder", "0x0",
          "--align", "0x0", "--max-fps", "0"},
         R"({"pixelWidth":320,"pixelHeight":240,"logicalWidth":160,"logicalHeight":120,"fps":30})"},
        {{"geometry", "source-rect", "--source", "1280x800", "--screen", "1080x2400", "--max-fps",
          "60", "--max-long-edge", "1280", "--max-short-edge", "720"},
         R"({"pixelWidth":1152,"pixelHeight":720,"logicalWidth":1280,"logicalHeight":800,"fps":60})"},
        {{"geometry", "map-point", "--x", "0.5", "--y", "0.5", "--rect", "0,0,1920,1080"},
         R"({"x":959.5,"y":539.5})"},
        {{"geometry", "map-point", "--x", "-3", "--y", "7", "--rect", "100,50,1920,1080"},
         R"({"x":100,"y":1129})"},
        {{"geometry", "map-point", "--x", "nan", "--y", "0.5", "--rect", "0,0,1920,1080"}, "null"},
        {{"geometry", "map-point", "--x", "0.5", "--y", "-inf", "--rect", "0,0,1920,1080"}, "null"},
        {{"geometry", "map-point", "--x", "0.5", "--y", "0.5", "--rect", "0,0,1,1080"}, "null"},
    };
    for (const auto& c : cases) {
        ProcessResult r = qvdctl(c.args);
        std::string joined;
        for (const auto& a : c.args)
            joined += a + " ";
        // A child ended by a signal has no meaningful exit status, so this stops the test. The
        // checks after it let the remaining rows run, and joined tells which row failed.
        ASSERT_TRUE(r.exited()) << joined;
        EXPECT_EQ(r.exitCode, 0) << joined << r.err;
        EXPECT_EQ(r.out, c.out + "\n") << joined;
        EXPECT_EQ(r.err, "") << joined;
        // Rows with an object must also be readable by the project's own parser, which gets the
        // output with its trailing newline.
        if (c.out != "null") {
            EXPECT_TRUE(json::Document::parse(r.out)) << joined;
        }
    }
}

struct ErrorCase {
    std::vector<std::string> args;
    // Usually the offending argument or option name, so the rest of the wording can change without
    // breaking the test.
    std::string mentions;  // a piece of the one-line message
};

TEST(QvdctlGeometry, BadArgumentsExitTwoWithOneLine) {
    // Valid on its own except for the missing --preset. Each row adds what it needs, so the extra
    // arguments are the only mistake, and an empty addition tests the missing option itself.
    const std::vector<std::string> negotiateOk = {"--screen", "1080x2400", "--max-fps", "60"};
    auto negotiateWith = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = {"geometry", "negotiate"};
        args.insert(args.end(), negotiateOk.begin(), negotiateOk.end());
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
    // Numbers are read strictly: a plus sign, a fraction, an empty string or trailing letters are
    // refused. 99999999999999999999 does not fit in 64 bits and is an error, whereas the largest
    // 64-bit value is accepted in the table above and clamped. Preset and arrangement names are
    // case-sensitive, and so is the x in WxH. A rectangle needs exactly four finite numbers, so
    // nan inside --rect is a usage error although nan for --x gives null.
    const ErrorCase cases[] = {
        {{}, "missing command"},
        {{"bogus"}, "bogus"},
        {{"geometry"}, "verb"},
        {{"geometry", "bogus"}, "bogus"},
        {{"geometry", "logical-size", "1280"}, "two"},
        {{"geometry", "logical-size", "1280", "800", "5"}, "two"},
        {{"geometry", "logical-size", "1280", "8o0"}, "8o0"},
        {{"geometry", "logical-size", "+1280", "800"}, "+1280"},
        {{"geometry", "logical-size", "1280.0", "800"}, "1280.0"},
        {{"geometry", "logical-size", "", "800"}, "integer"},
        {{"geometry", "logical-size", "99999999999999999999", "800"}, "out of range"},
        {{"geometry", "logical-size", "1", "2", "--width", "3"}, "--width"},
        {negotiateWith({"--preset", "Standard"}), "Standard"},
        {negotiateWith({"--preset", "huge"}), "preset"},
        {negotiateWith({}), "--preset"},
        {negotiateWith({"--preset", "standard", "--preset", "standard"}), "more than once"},
        {negotiateWith({"--preset", "standard", "--decoder", "3840"}), "WxH"},
        {negotiateWith({"--preset", "standard", "--align", "16X2"}), "WxH"},
        {negotiateWith({"--preset", "standard", "--decoder", "3840x2160x1"}), "WxH"},
        {negotiateWith({"--preset", "standard", "--screen2", "1x1"}), "--screen2"},
        {negotiateWith({"--preset", "standard", "extra"}), "extra"},
        {negotiateWith({"--preset"}), "needs a value"},
        {{"geometry", "negotiate", "--max-fps", "60", "--preset", "standard"}, "--screen"},
        {{"geometry", "negotiate", "--screen", "1x1", "--max-fps", "6.0", "--preset", "standard"},
         "6.0"},
        {{"geometry", "arranged-origin", "--main", "0,0,1440,900", "--size", "1280,800",
          "--arrangement", "center"},
         "center"},
        {{"geometry", "arranged-origin", "--main", "0,0,1440,900", "--size", "1280,800",
          "--arrangement", "Bottom"},
         "Bottom"},
        {{"geometry", "arranged-origin", "--main", "0,0,1440", "--size", "1280,800",
          "--arrangement", "top"},
         "4"},
        {{"geometry", "arranged-origin", "--main", "0,0,1440,900,1", "--size", "1280,800",
          "--arrangement", "top"},
         "4"},
        {{"geometry", "arranged-origin", "--main", "0,0,inf,900", "--size", "1280,800",
          "--arrangement", "top"},
         "finite"},
        {{"geometry", "arranged-origin", "--main", "0,,1440,900", "--size", "1280,800",
          "--arrangement", "top"},
         "number"},
        {{"geometry", "extended-desktop", "--pixel", "1280x720", "--logical", "640x360"}, "--fps"},
        {{"geometry", "source-rect", "--screen", "1080x2400", "--max-fps", "60"}, "--source"},
        {{"geometry", "source-rect", "--source", "1x1", "--screen", "1080x2400", "--max-fps", "60",
          "--max-long-edge", "big"},
         "big"},
        {{"geometry", "map-point", "--x", "0.5", "--y", "0.5", "--rect", "nan,0,1920,1080"},
         "finite"},
        {{"geometry", "map-point", "--x", "half", "--y", "0.5", "--rect", "0,0,1920,1080"}, "half"},
        {{"geometry", "map-point", "--x", "0.5", "--rect", "0,0,1920,1080"}, "--y"},
        {{"geometry", "map-point", "--x"}, "needs a value"},
    };
    for (const auto& c : cases) {
        ProcessResult r = qvdctl(c.args);
        std::string joined;
        for (const auto& a : c.args)
            joined += a + " ";
        ASSERT_TRUE(r.exited()) << joined;
        EXPECT_EQ(r.exitCode, 2) << joined;
        EXPECT_EQ(r.out, "") << joined;
        // Must stay ahead of the newline check: for an empty string size() - 1 wraps around to
        // npos, which is also what find returns, and the check would pass.
        ASSERT_FALSE(r.err.empty()) << joined;
        // The first newline has to be the last character, which rules out both a second line and a
        // missing line end.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "not one line: " << r.err;
        // rfind with position 0 can match only at the start, so this tests for the prefix.
        EXPECT_EQ(r.err.rfind("qvdctl: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.mentions), std::string::npos) << joined << "-> " << r.err;
    }
}

TEST(QvdctlGeometry, HelpTexts) {
    // Asking for help is a success and goes to stdout, unlike running with no arguments, which the
    // table above expects to fail with status 2.
    for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}}) {
        ProcessResult r = qvdctl(args);
        ASSERT_TRUE(r.exited());
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.err, "");
        for (const char* verb : {"logical-size", "arranged-origin", "negotiate", "extended-desktop",
                                 "source-rect", "map-point"}) {
            EXPECT_NE(r.out.find(verb), std::string::npos) << verb;
        }
    }
    // Help wins over the checks for required options: negotiate is given no --screen, --max-fps or
    // --preset here and still exits with 0.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"geometry", "--help"}, {"geometry", "negotiate", "--help"}}) {
        ProcessResult r = qvdctl(args);
        ASSERT_TRUE(r.exited());
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_NE(r.out.find("usage: qvdctl geometry"), std::string::npos);
        EXPECT_NE(r.out.find("3840x2160"), std::string::npos);  // the defaults are told
        EXPECT_NE(r.out.find("largerText"), std::string::npos);
    }
}

}  // namespace
