// The files the desktop and the package tools read: each passes its own validator, the
// manual pages describe exactly the options each program's --help lists, the icon comes in
// its sizes, and the shell completion offers qvdctl's verbs and options.

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "support/InstalledTree.h"

namespace {

using testsupport::ProcessResult;
using testsupport::readWholeFile;
using testsupport::runProcess;

// Checks the packaging files by running the tools that consume them and comparing the results with
// the programs' own output. Sources come from the source folder, while manual pages and PNG icons
// come from the build's packaging folder. The programs are run for their help and version texts,
// and longOptions reduces help and manual page alike to a set of option names that can be
// compared. The completion script is loaded into a bare bash and driven through the variables bash
// itself would set. The tests share only constants, so they can run in any order.
const std::string kSource = QVD_SOURCE_DIR;
const std::string kGenerated = std::string(QVD_BUILD_DIR) + "/packaging";
const std::string kBin = QVD_BIN_DIR;
constexpr const char* kAppId = "me.vorlend.app.quelna.vd";

// Collects each distinct option name in the text; the set removes repeats and ordering. A match
// takes lower-case letters and inner dashes and ends on a letter, so "--send-timeout" is kept
// whole and "--lease=ID" gives "--lease". At least two characters must follow the dashes, so "--x"
// is not collected. The regex is a named local because the iterator keeps a pointer to it.
std::set<std::string> longOptions(const std::string& text) {
    std::set<std::string> options;
    const std::regex option("--[a-z][a-z-]*[a-z]");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), option); it != std::sregex_iterator();
         ++it)
        options.insert(it->str());
    return options;
}

TEST(DesktopFilesTest, DesktopEntryAndMetainfoPassTheirValidators) {
    const std::string desktop = kSource + "/packaging/desktop/" + kAppId + ".desktop";
    ProcessResult entry = runProcess({"desktop-file-validate", desktop});
    ASSERT_TRUE(entry.exited()) << "desktop-file-validate is not installed";
    EXPECT_EQ(entry.exitCode, 0) << entry.out << entry.err;
    // A validator may print hints and still exit with 0, so silence is required as well.
    EXPECT_EQ(entry.out + entry.err, "");

    const std::string metainfo = kSource + "/packaging/desktop/" + kAppId + ".metainfo.xml";
    // With --no-net the result does not depend on a network connection.
    ProcessResult info = runProcess({"appstreamcli", "validate", "--no-net", "--pedantic", metainfo});
    ASSERT_TRUE(info.exited()) << "appstreamcli is not installed";
    EXPECT_EQ(info.exitCode, 0) << info.out << info.err;
    EXPECT_EQ(info.out.find("W:"), std::string::npos) << info.out;
    EXPECT_EQ(info.out.find("I:"), std::string::npos) << info.out;
    // The metainfo names the desktop entry and the version being built.
    const std::string text = readWholeFile(metainfo);
    EXPECT_NE(text.find(std::string("<launchable type=\"desktop-id\">") + kAppId + ".desktop"),
              std::string::npos);
    // The closing quote belongs to the search text: version 1.2 is not satisfied by an entry for
    // 1.2.1.
    EXPECT_NE(text.find(std::string("<release version=\"") + QVD_PROJECT_VERSION + "\""), std::string::npos);
}

TEST(DesktopFilesTest, ManualPagesPassManAndMandocAndMatchEachProgramsHelp) {
    const struct {
        const char* page;
        std::vector<std::vector<std::string>> helps;  // together, every option the page lists
    } pages[] = {
        {"quelna-vd", {{"quelna-vd", "--help"}}},
        {"qvdctl", {{"qvdctl", "--help"}, {"qvdctl", "status", "--help"}, {"qvdctl", "geometry", "--help"}}},
        {"qvd-codesign", {{"qvd-codesign", "--help"}}},
    };
    for (const auto& p : pages) {
        const std::string page = kGenerated + "/man/" + p.page + ".1";
        // What lintian runs: groff's warnings, on standard error.
        ProcessResult man = runProcess({"man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", page},
                                       testsupport::runOptions(std::chrono::seconds(20), {{"MANROFFSEQ", ""}, {"MANWIDTH", "80"}}));
        // Warnings from man need not change its exit code, so standard error is compared with the
        // empty string too.
        EXPECT_EQ(man.exitCode, 0) << p.page << man.err;
        EXPECT_EQ(man.err, "") << p.page;
        ProcessResult lint = runProcess({"mandoc", "-T", "lint", "-W", "error", page});
        EXPECT_EQ(lint.exitCode, 0) << p.page << lint.out << lint.err;

        const std::string roff = readWholeFile(page);
        EXPECT_NE(roff.find(std::string("\"Quelna Virtual Display ") + QVD_PROJECT_VERSION + "\""),
                  std::string::npos)
            << p.page;
        std::set<std::string> helpOptions;
        // The command is taken by value because its first word is replaced by the full path, and
        // the table is const.
        for (std::vector<std::string> help : p.helps) {
            help[0] = kBin + "/" + help[0];
            ProcessResult r = runProcess(help);
            EXPECT_EQ(r.exitCode, 0) << help[0];
            // merge adds to what earlier help texts gave, so for qvdctl the set is the union of
            // three outputs, and an option such as --help that occurs in several counts once.
            helpOptions.merge(longOptions(r.out));
        }
        // Equality works both ways: an option absent from the page fails, and so does one the page
        // lists but no help text mentions.
        EXPECT_EQ(longOptions(roff), helpOptions) << p.page;

        ProcessResult version = runProcess({kBin + "/" + p.page, "--version"});
        EXPECT_EQ(version.exitCode, 0);
        EXPECT_EQ(version.out, std::string(p.page) + " " + QVD_PROJECT_VERSION + "\n");
    }
}

TEST(DesktopFilesTest, IconComesInTheUsualSizes) {
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        const std::string s = std::to_string(size);
        const std::string png = readWholeFile(kGenerated + "/icons/" + s + "x" + s + "/" + kAppId + ".png");
        // The checks below read up to byte 23: 8 bytes of signature, 4 of chunk length, 4 of chunk
        // type, then width and height with 4 each. A missing or cut file has to stop here, before
        // word() indexes past the end.
        ASSERT_GE(png.size(), 24u) << size;
        EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
        // Reads a big-endian 32-bit number. Each byte goes through unsigned char first, since a
        // plain char of 0x80 or more may be negative and would fill the upper bits. For the 256
        // icon the bytes 00 00 01 00 give 1 << 8 = 256.
        auto word = [&](size_t at) {
            return (unsigned(static_cast<unsigned char>(png[at])) << 24) |
                   (unsigned(static_cast<unsigned char>(png[at + 1])) << 16) |
                   (unsigned(static_cast<unsigned char>(png[at + 2])) << 8) |
                   unsigned(static_cast<unsigned char>(png[at + 3]));
        };
        EXPECT_EQ(word(16), unsigned(size));  // IHDR width
        EXPECT_EQ(word(20), unsigned(size));  // IHDR height
    }
    const std::string svg = readWholeFile(kSource + "/packaging/icons/" + std::string(kAppId) + ".svg");
    EXPECT_NE(svg.find("viewBox=\"0 0 128 128\""), std::string::npos);
}

TEST(DesktopFilesTest, BashCompletionOffersVerbsOptionsAndValues) {
    const struct {
        const char* words;  // the command line so far; the last word is completed
        const char* expected;
    } cases[] = {
        {"qvdctl ''", "status reachable ensure renew release attach exiting uninstall send session host geometry --help --version"},
        {"qvdctl re", "reachable renew release"},
        {"qvdctl ensure --h", "--height --hidpi --help"},
        {"qvdctl ensure --lease A --arrangement ''", "bottom right left top"},
        {"qvdctl host --no", "--no-hidpi"},
        {"qvdctl renew --", "--lease --port-name --send-timeout --receive-timeout --help"},
        {"qvdctl send --p", "--payload --port-name"},
        {"qvdctl geometry ''", "logical-size arranged-origin negotiate extended-desktop source-rect map-point --help"},
        {"qvdctl geometry negotiate --preset m", "moreSpace"},
        {"qvdctl geometry map-point --", "--x --y --rect --help"},
        {"qvdctl ensure --lease ''", ""},
    };
    const std::string completion = kSource + "/packaging/completion/qvdctl";
    for (const auto& c : cases) {
        // The words are pasted in as shell text, so '' becomes a real empty last word, meaning
        // that nothing has been typed for it yet. "qvdctl ''" makes two words, and COMP_CWORD is 2
        // - 1 = 1, the index of that empty word.
        const std::string script = "source '" + completion + "'; COMP_WORDS=(" + c.words +
                                   "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _qvdctl; "
                                   "echo \"${COMPREPLY[*]}\"";
        // The user's and the system's bash startup files are kept out, so only the sourced script
        // defines completions.
        ProcessResult r = runProcess({"bash", "--norc", "--noprofile", "-c", script});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        // The candidates are joined by spaces in the order offered, so a changed order fails too.
        // With no candidates echo prints just a newline, which is what an expected "" turns into.
        EXPECT_EQ(r.out, std::string(c.expected) + "\n") << c.words;
    }
}

}  // namespace
