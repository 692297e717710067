// Where a desktop alert goes and how its texts are laid out there: the pure parts.

#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "main/UninstallTexts.h"
#include "platform/TextWrap.h"
#include "platform/freedesktop/DesktopAlertPanel.h"
#include "platform/freedesktop/NotificationLayout.h"
#include "platform/freedesktop/SwaynagAlertPanel.h"
#include "platform/freedesktop/ZenityAlertPanel.h"

namespace {

using namespace platform;

// Strips spaces and newlines so two texts compare equal wherever their lines were broken. It works
// byte by byte, which is harmless for the Chinese texts: in UTF-8 every byte of such a character
// is 0x80 or above, so none can match a space or newline.
std::string withoutSpaces(const std::string& text) {
    std::string out;
    std::copy_if(text.begin(), text.end(), std::back_inserter(out),
                 [](char c) { return c != ' ' && c != '\n'; });
    return out;
}

// The case names show how to read the three flags: a question rather than a notice, a sway
// session, and zenity being present. The last fact is the notification server, or nullopt when
// none runs.
TEST(AlertRouteTest, AQuestionGoesWhereItCanBeAnsweredWithThePointer) {
    // Listing "actions" is not enough to get a question: with zenity present, dunst loses it to
    // the dialog while gnome-shell keeps it, although both list that capability.
    const FreedesktopAlertPanel::Server mako{"mako", {"actions", "body", "body-markup"}};
    const FreedesktopAlertPanel::Server dunst{"dunst", {"actions", "body"}};
    const FreedesktopAlertPanel::Server shell{"gnome-shell", {"actions", "body", "persistence"}};
    const FreedesktopAlertPanel::Server plasma{"Plasma", {"actions", "body", "body-markup"}};
    const FreedesktopAlertPanel::Server plain{"notify-osd", {"body"}};
    struct Case {
        const char* name;
        AlertRouteFacts facts;
        AlertRoute expected;
    };
    // The rows also fix the precedence. For a question, sway wins even over a server that draws
    // buttons. For a notice, a server comes first, then swaynag on sway, then zenity. A new row
    // should differ from an existing one in a single fact, so a failure points at the rule that
    // moved.
    const std::vector<Case> cases{
        {"sway with mako", {true, true, false, mako}, AlertRoute::swaynag},
        {"sway with a server that draws buttons", {true, true, true, shell}, AlertRoute::swaynag},
        {"GNOME", {true, false, true, shell}, AlertRoute::notification},
        {"KDE", {true, false, false, plasma}, AlertRoute::notification},
        {"i3 with dunst and zenity", {true, false, true, dunst}, AlertRoute::dialog},
        {"mako elsewhere, no zenity: readable only", {true, false, false, mako},
         AlertRoute::notification},
        {"a server without actions, zenity", {true, false, true, plain}, AlertRoute::dialog},
        {"nothing at all", {true, false, false, std::nullopt}, AlertRoute::none},
        {"a notice on sway goes to the server", {false, true, true, mako},
         AlertRoute::notification},
        {"a notice with no server, on sway", {false, true, true, std::nullopt},
         AlertRoute::swaynag},
        {"a notice with no server, zenity", {false, false, true, std::nullopt},
         AlertRoute::dialog},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DesktopAlertPanel::route(c.facts), c.expected);
    }
}

TEST(NotificationLayoutTest, OnMakoEveryPieceFitsItsBoxAndTogetherTheyHoldTheWholeText) {
    const auto box = NotificationLayout::fixedBoxOf("mako");
    ASSERT_TRUE(box);
    EXPECT_FALSE(NotificationLayout::fixedBoxOf("gnome-shell"));
    UninstallTexts::ClearedFacts packaged;
    packaged.isBundle = false;
    packaged.bundlePath = "/usr/bin/quelna-vd";
    UninstallTexts::ClearedFacts everything;
    // Both error texts are set together, so the limit on pieces is also checked with two failures
    // to report in one notice.
    everything.mayTrash = true;
    everything.bundlePath = "/home/me/Applications/Quelna Virtual Display.app";
    everything.trashErrorDescription = "Permission denied";
    everything.loginItemError = "the autostart folder is read-only";
    for (const UILanguage lang : {UILanguage::english, UILanguage::chinese}) {
        for (const platform::Alert& alert :
             {UninstallTexts::confirmation(lang), UninstallTexts::clearedNotice(lang, packaged),
              UninstallTexts::clearedNotice(lang, everything),
              UninstallTexts::movedToTrashNotice(lang, "denied")}) {
            SCOPED_TRACE(alert.informativeText);
            const auto pieces =
                NotificationLayout::pieces(box, alert.messageText, alert.informativeText);
            // mako shows five at once.
            EXPECT_LE(pieces.size(), 5u);
            // Bodies are joined in the order returned, so a lost, repeated or swapped piece makes
            // the final comparison fail.
            std::string joined;
            for (const auto& piece : pieces) {
                EXPECT_EQ(piece.summary, alert.messageText);
                // The width of 1000 is far beyond the box, so wrapping splits only at line breaks
                // the body already has. The count is then the number of lines the piece itself
                // lays out, and each one is measured against the box's columns below.
                const auto lines = TextWrap::wrap(piece.body, 1000);
                EXPECT_LE(lines.size(), box->fullLines) << piece.body;
                // A paragraph break that falls between two pieces must not leave a blank line at
                // the top of the second.
                EXPECT_FALSE(lines.front().empty());
                for (const auto& line : lines)
                    EXPECT_LE(TextWrap::displayWidth(line), box->columns) << line;
                joined += piece.body;
            }
            // Only line breaks and the spaces where lines were broken differ.
            EXPECT_EQ(withoutSpaces(joined), withoutSpaces(alert.informativeText));
        }
    }
    // Any other server gets the alert as written.
    const auto one = NotificationLayout::pieces(std::nullopt, "T", "a\n\nb");
    EXPECT_EQ(one, (std::vector<NotificationPiece>{{"T", "a\n\nb"}}));
}

TEST(TextWrapTest, BreaksAtSpacesKeepsBreaksAndCountsChineseTwice) {
    // "aaa bbb" is exactly 7 columns and still fits, so the limit is inclusive. The space at the
    // break belongs to neither line.
    EXPECT_EQ(TextWrap::wrap("aaa bbb ccc", 7), (std::vector<std::string>{"aaa bbb", "ccc"}));
    EXPECT_EQ(TextWrap::wrap("a\n\nb", 10), (std::vector<std::string>{"a", "", "b"}));
    // With no space to break at, the word is cut at the full width: 6, 6 and then the 5 characters
    // left.
    EXPECT_EQ(TextWrap::wrap("/a/very/long/path", 6),
              (std::vector<std::string>{"/a/ver", "y/long", "/path"}));
    // Four characters of two columns each fill the 8, and the full-width question mark counts as
    // two as well.
    EXPECT_EQ(TextWrap::wrap("卸载奎纳虚拟显示器？", 8),
              (std::vector<std::string>{"卸载奎纳", "虚拟显示", "器？"}));
    // "IPC" and the space take 4 columns, and the two Chinese characters take 4 more.
    EXPECT_EQ(TextWrap::displayWidth("IPC 端口"), 8u);
}

TEST(SwaynagAlertPanelTest, TitleTextLinesThenOneBarPerButton) {
    const platform::Alert alert = UninstallTexts::confirmation(UILanguage::english);
    const auto rows = SwaynagAlertPanel::rows(alert);
    // One title, three text lines and two buttons. This has to be an ASSERT because the checks
    // below index up to rows[5].
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[0].label, "Uninstall Quelna Virtual Display?");
    std::string text;
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_TRUE(rows[i].isText);
        EXPECT_FALSE(rows[i].id);
        EXPECT_LE(TextWrap::displayWidth(rows[i].label), SwaynagAlertPanel::columns);
        // Row 0 is the title, which is not part of the informative text, so only rows 1 to 3 are
        // joined.
        if (i > 0)
            text += rows[i].label + " ";
    }
    EXPECT_EQ(withoutSpaces(text), withoutSpaces(alert.informativeText));
    EXPECT_EQ(rows[4].label, "Uninstall & Move to Trash");
    // Button ids count up from 1000 in the order of the alert's buttons, while text rows carry no
    // id.
    EXPECT_EQ(rows[4].id, 1000);
    EXPECT_EQ(rows[5].label, "Cancel");
    EXPECT_EQ(rows[5].id, 1001);
    // A text line is the bar's message; only digits reach swaynag's shell.
    const auto args = SwaynagMenuPresenter::arguments(rows[1]);
    auto it = std::find(args.begin(), args.end(), "--message");
    ASSERT_NE(it, args.end());
    // The label must be the whole element after the flag, unquoted and unchanged.
    EXPECT_EQ(*(it + 1), rows[1].label);
    EXPECT_EQ(std::find(args.begin(), args.end(), "--button-no-terminal"), args.end());
}

TEST(ZenityAlertPanelTest, TheTextsAreArgumentsAndCancelIsTheDefault) {
    const auto args = ZenityAlertPanel::arguments(UninstallTexts::confirmation(UILanguage::english));
    EXPECT_EQ(args[0], "--question");
    for (const char* expected :
         {"--no-markup", "--ok-label=Uninstall & Move to Trash", "--cancel-label=Cancel",
          "--default-cancel", "--title=Uninstall Quelna Virtual Display?"})
        EXPECT_NE(std::find(args.begin(), args.end(), expected), args.end()) << expected;
    platform::Alert notice;
    notice.messageText = "Moved to Trash";
    // Shell and markup characters must arrive literally, inside a single argument that joins title
    // and text with a blank line. Having one button makes this an --info dialog instead of a
    // --question.
    notice.informativeText = "$(id) <b>";
    notice.addButtonWithTitle("OK");
    const auto info = ZenityAlertPanel::arguments(notice);
    EXPECT_EQ(info[0], "--info");
    EXPECT_NE(std::find(info.begin(), info.end(), "--text=Moved to Trash\n\n$(id) <b>"), info.end());
    EXPECT_NE(std::find(info.begin(), info.end(), "--ok-label=OK"), info.end());
}

// zenity's exit status is the answer: 0 the first button, 1 the other (or the window
// closed), anything else no answer at all; a program that cannot start is no answer either.
// Its standard input is the null device, so it can never read the terminal.
TEST(ZenityAlertPanelTest, TheExitStatusIsTheAnswer) {
    // mkdtemp writes the final name over the X's, so this must be a writable array and is copied
    // to dir only afterwards.
    char pattern[] = "/tmp/qvd-zenity-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const Alert question = UninstallTexts::confirmation(UILanguage::english);
    const struct {
        int status;
        std::optional<long> answer;
    } cases[] = {{0, alertFirstButtonReturn}, {1, alertFirstButtonReturn + 1}, {5, std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const std::string program = dir + "/zenity-" + std::to_string(c.status);
        const std::string input = program + ".input";
        std::ofstream(program) << "#!/bin/sh\ncat > '" << input << "'\nexit " << c.status << "\n";
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        ZenityAlertPanel panel([] { return false; }, program);
        EXPECT_EQ(panel.ask(question), c.answer);
        // The file existing proves the script really ran, and its zero size proves that standard
        // input ended at once.
        EXPECT_TRUE(std::filesystem::exists(input));
        EXPECT_EQ(std::filesystem::file_size(input), 0u);
    }
    ZenityAlertPanel missing([] { return false; }, dir + "/no-such-zenity");
    EXPECT_EQ(missing.ask(question), std::nullopt);
    std::filesystem::remove_all(dir);
}

}  // namespace
