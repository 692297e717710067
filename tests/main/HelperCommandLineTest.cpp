/*
 * Checks how the helper's arguments are turned into one action with an optional message, and what
 * the help and version texts contain. The parser is a pure step from a list of strings to an
 * outcome, so a table of cases covers it without starting the program.
 */
#include <gtest/gtest.h>

#include "main/HelperCommandLine.h"
#include "platform/BundleInfo.h"

namespace {

using Action = HelperCommandLine::Action;

// Reading starts after the first element and stops at the first argument that decides: --version
// before --bogus gives the version, --bogus before --help a usage error. --uninstall does not
// decide, so a later --version still wins.
TEST(HelperCommandLineTest, FirstDecidingArgumentWins) {
    const struct {
        std::vector<std::string> arguments;
        Action action;
        // Empty except for a usage error, where it quotes the offending argument as typed, even an
        // empty one.
        const char* message;
    } cases[] = {
        {{"quelna-vd"}, Action::run, ""},
        {{}, Action::run, ""},
        {{"quelna-vd", "--uninstall"}, Action::run, ""},
        {{"--uninstall"}, Action::run, ""},  // the program path is the controller's to read
        {{"quelna-vd", "--help"}, Action::help, ""},
        {{"quelna-vd", "-h"}, Action::help, ""},
        {{"quelna-vd", "--version"}, Action::version, ""},
        {{"quelna-vd", "--uninstall", "--version"}, Action::version, ""},
        {{"quelna-vd", "--version", "--bogus"}, Action::version, ""},
        {{"quelna-vd", "--uninstall", "--probe-backend"}, Action::probeBackend, ""},
        {{"quelna-vd", "--bogus", "--help"}, Action::usageError,
         "unknown option --bogus (see quelna-vd --help)"},
        {{"quelna-vd", "-"}, Action::usageError, "unexpected argument - (see quelna-vd --help)"},
        {{"quelna-vd", ""}, Action::usageError, "unexpected argument  (see quelna-vd --help)"},
        {{"quelna-vd", "--Uninstall"}, Action::usageError,
         "unknown option --Uninstall (see quelna-vd --help)"},
    };
    for (const auto& c : cases) {
        const auto outcome = HelperCommandLine::parse(c.arguments);
        EXPECT_EQ(outcome.action, c.action) << testing::PrintToString(c.arguments);
        EXPECT_EQ(outcome.message, c.message) << testing::PrintToString(c.arguments);
    }
}

TEST(HelperCommandLineTest, TextsNameTheProgramAndItsVersion) {
    const std::string help = HelperCommandLine::helpText("  QVD_DISPLAY_BACKEND  rows\n");
    EXPECT_TRUE(help.starts_with("usage: quelna-vd [--uninstall]\n"));
    // The backend table's lines stand in the environment list.
    EXPECT_NE(help.find("(default: share/quelna-vd/anchors beside the program's bin/)\n"
                        "  QVD_DISPLAY_BACKEND  rows\n  QVD_SWAY_MAIN_OUTPUT"),
              std::string::npos)
        << help;
    // Read from the bundle and not written out here, so a new version number does not break the
    // test.
    const auto version = platform::bundleShortVersionString();
    ASSERT_TRUE(version);
    EXPECT_EQ(HelperCommandLine::versionText(), "quelna-vd " + *version + "\n");
}

}  // namespace
