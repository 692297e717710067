/*
 * Builds one complete frame as a string: the status line first, then either an alert or a menu as
 * a body of lines, then a prompt. The body is wrapped to the known width before its lines are
 * counted, so the row arithmetic can cut out the window that fits. Styles are added only after
 * wrapping, which keeps escape sequences out of the width calculations. Nothing is kept between
 * calls; the caller holds the scroll position and limits it with the returned maximum.
 */
#include "platform/linux/terminal/TerminalRenderer.h"

#include "platform/TextWrap.h"

namespace platform {
namespace {

constexpr const char* dim = "\x1b[2m";
constexpr const char* bold = "\x1b[1m";
constexpr const char* inverse = "\x1b[7m";
constexpr const char* reset = "\x1b[0m";

const char* text(bool chinese, const char* zh, const char* en) {
    return chinese ? zh : en;
}

// Counts the bytes that are not UTF-8 continuation bytes (binary 10xxxxxx), so é, stored as C3 A9,
// counts once.
size_t codePoints(const std::string& s) {
    size_t n = 0;
    for (const char c : s) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++n;
    }
    return n;
}

// Both forms take three columns, which keeps titles aligned whether or not an item has a key.
std::string keyLabel(char key) {
    return key ? std::string("  ") + key : std::string("   ");
}

// One line of the screen: its text and whether it is drawn dimmed.
struct Line {
    std::string text;
    bool dimmed = false;
    bool isBold = false;
};

// Later lines are indented by the display width of the prefix. An unchecked top-level item has a
// prefix of 1 + 3 + 2 + 2 = 8 columns, so at 80 columns its text wraps at 72. When the width is
// unknown or leaves 8 columns or fewer, the body is not wrapped.
void addWrapped(std::vector<Line>& lines, const std::string& firstPrefix, const std::string& body,
                size_t columns, bool dimmed) {
    const std::string indent(TerminalRenderer::displayWidth(firstPrefix), ' ');
    const size_t room = columns > indent.size() + 8 ? columns - indent.size() : 0;
    std::vector<std::string> pieces =
        room ? TerminalRenderer::wrap(body, room) : std::vector<std::string>{body};
    if (pieces.empty())
        pieces.push_back("");
    for (size_t i = 0; i < pieces.size(); ++i)
        lines.push_back(Line{(i == 0 ? firstPrefix : indent) + pieces[i], dimmed, false});
}

void addItem(std::vector<Line>& lines, const MenuItem& item, char key, const std::string& indent,
             size_t columns) {
    if (item.isSeparator) {
        lines.push_back(Line{indent + "     ────────────────────────────", true, false});
        return;
    }
    // Must match the navigator's own test, otherwise a line could look usable while its key does
    // nothing.
    const bool choosable = item.enabled && (item.action || item.submenu);
    std::string body = item.title;
    if (item.submenu)
        body += " ▸";
    if (!item.keyEquivalent.empty())
        body += "   (" + item.keyEquivalent + ")";
    if (!item.toolTip.empty() && !item.enabled)
        body += "  — " + item.toolTip;
    addWrapped(lines, indent + keyLabel(key) + "  " + (item.checked ? "✓ " : "  "), body, columns,
               !choosable);
}

void addMenu(std::vector<Line>& lines, const TerminalMenuNavigator& menu, size_t columns) {
    const auto expanded = menu.expanded();
    const auto& items = menu.menu().items();
    // The same call the navigator makes when a key is pressed, so the label drawn is the key
    // accepted.
    const auto keys = TerminalMenuNavigator::keysFor(items, true);
    for (size_t i = 0; i < items.size(); ++i) {
        // With a submenu open, the rest of the menu folds to its heading and the parent.
        if (expanded && *expanded != i && keys[i] != 0)
            continue;
        if (expanded && items[i].isSeparator)
            continue;
        // The parent's key is hidden while its submenu is open, since only the submenu's keys work
        // then.
        addItem(lines, items[i], expanded ? 0 : keys[i], " ", columns);
        if (expanded && *expanded == i && items[i].submenu) {
            const auto& sub = items[i].submenu->items();
            const auto subKeys = TerminalMenuNavigator::keysFor(sub, false);
            for (size_t j = 0; j < sub.size(); ++j)
                addItem(lines, sub[j], subKeys[j], "       ", columns);
        }
    }
}

std::string menuPrompt(const TerminalMenuNavigator& menu, bool chinese) {
    if (!menu.expanded())
        return text(chinese, "按条目前的键选择 · Esc：关闭", "Press an item's key · Esc: close");
    if (menu.anyChoosable())
        return text(chinese, "按条目前的键选择 · Esc：返回", "Press an item's key · Esc: back");
    return text(chinese, "此处现在没有可选的条目 · Esc：返回",
                "Nothing here can be chosen now · Esc: back");
}

void addAlert(std::vector<Line>& lines, const Alert& alert, size_t columns, bool chinese) {
    lines.push_back(Line{});
    for (const auto& piece : columns ? TerminalRenderer::wrap(alert.messageText, columns - 2)
                                     : std::vector<std::string>{alert.messageText})
        lines.push_back(Line{" " + piece, false, true});
    lines.push_back(Line{});
    if (!alert.informativeText.empty()) {
        addWrapped(lines, " ", alert.informativeText, columns, false);
        lines.push_back(Line{});
    }
    const std::string ok = text(chinese, "好", "OK");
    // No buttons means a single OK; the session counts the same way when it reads the answer, so
    // key 1 works for it.
    const size_t count = alert.buttons.empty() ? 1 : alert.buttons.size();
    for (size_t i = 0; i < count; ++i) {
        const std::string title = alert.buttons.empty() ? ok : alert.buttons[i].title;
        addWrapped(lines, " " + keyLabel(static_cast<char>('1' + i)) + "  ", title, columns, false);
    }
}

std::string alertPrompt(const Alert& alert, bool chinese) {
    const size_t count = alert.buttons.empty() ? 1 : alert.buttons.size();
    if (count == 1)
        return text(chinese, "按 1 或回车", "Press 1 or Enter");
    return std::string(text(chinese, "按数字键选择 · Esc：", "Press a number · Esc: ")) +
           alert.buttons.back().title;
}

std::string draw(const Line& line) {
    std::string out;
    if (line.dimmed)
        out += dim;
    if (line.isBold)
        out += bold;
    out += line.text;
    if (line.dimmed || line.isBold)
        out += reset;
    return out;
}

}  // namespace

size_t TerminalRenderer::displayWidth(std::string_view s) {
    size_t width = 0;
    for (size_t i = 0; i < s.size();) {
        size_t length = 1;
        const char32_t cp = TextWrap::decode(s, i, length);
        // Only the Esc byte itself counts as zero; the remaining characters of a sequence would
        // add to the width, so measure text before styling it.
        if (cp != 0x1b)
            width += TextWrap::isWide(cp) ? 2u : 1u;
        i += length;
    }
    return width;
}

std::vector<std::string> TerminalRenderer::wrap(std::string_view s, size_t width) {
    std::vector<std::string> lines = TextWrap::wrap(s, width);
    // A line break at the very end starts no line of its own on the screen.
    if (!s.empty() && s.back() == '\n')
        lines.pop_back();
    return lines;
}

std::string TerminalRenderer::screen(const StatusLine& status, const TerminalMenuNavigator* menu,
                                     const Alert* alert) {
    return screen(status, menu, alert, Layout());
}

size_t TerminalRenderer::statusLineWidth(const StatusLine& status) {
    const std::string symbol = status.image ? status.image->symbolName : std::string();
    // The 3 covers the two brackets and the space after them: a symbol of 3 code points and a
    // tooltip of 5 give 11.
    return codePoints(symbol) + 3 + codePoints(status.toolTip);
}

TerminalRenderer::Frame TerminalRenderer::frame(const StatusLine& status,
                                                const TerminalMenuNavigator* menu,
                                                const Alert* alert, const Layout& layout) {
    const bool zh = layout.chinese;
    std::vector<std::string> top;  // always shown
    if (status.shown) {
        std::string style;
        if (status.highlighted)
            style += inverse;
        if (status.disabled)
            style += dim;
        const std::string symbol =
            "[" + (status.image ? status.image->symbolName : std::string()) + "] ";
        std::vector<Line> statusLines;
        addWrapped(statusLines, " " + symbol, status.toolTip, layout.columns, false);
        // Each line begins with a space from the prefix or the indent, so the split is valid and
        // the style starts in the second column. Each line also resets it, so nothing spills into
        // the next.
        for (const Line& line : statusLines)
            top.push_back(line.text.substr(0, 1) + style + line.text.substr(1) + reset);
        if (!menu && !alert && status.clickable) {
            top.push_back(
                std::string(" ") + dim +
                text(zh, "Enter：打开菜单 · Ctrl-C：退出", "Enter: open the menu · Ctrl-C: quit") +
                reset);
        }
    }
    std::vector<Line> body;
    std::string prompt;
    if (alert) {
        addAlert(body, *alert, layout.columns, zh);
        prompt = alertPrompt(*alert, zh);
    } else if (menu) {
        body.push_back(Line{});
        addMenu(body, *menu, layout.columns);
        prompt = menuPrompt(*menu, zh);
    }

    Frame result;
    size_t first = 0;
    size_t shown = body.size();
    const size_t promptLines = prompt.empty() ? 0 : 2;
    if (layout.rows > 0 && top.size() + body.size() + promptLines > layout.rows) {
        const size_t room =
            layout.rows > top.size() + promptLines ? layout.rows - top.size() - promptLines : 0;
        result.maxScroll = body.size() > room ? body.size() - room : 0;
        first = std::min(layout.scroll, result.maxScroll);
        shown = std::min(room, body.size());
        prompt += text(zh, " · ↑↓：滚动", " · ↑↓: scroll");
    }

    std::vector<std::string> lines = top;
    for (size_t i = first; i < first + shown; ++i)
        lines.push_back(draw(body[i]));
    if (!prompt.empty()) {
        lines.push_back("");
        lines.push_back(" " + prompt);
    }
    // No line break after the last line: on a full screen it would push the top line off.
    result.text = "\x1b[H\x1b[2J";
    for (size_t i = 0; i < lines.size(); ++i) {
        // The carriage return starts each line at the left edge whether or not the terminal adds
        // one itself.
        if (i > 0)
            result.text += "\r\n";
        result.text += lines[i];
    }
    return result;
}

}  // namespace platform
