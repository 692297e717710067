/*
 * Builds the screen as one string, starting with a clear and appending the status line, then
 * either the menu or the alert. The drawing helpers append to the same string, and each styled
 * stretch ends with a reset so that its style does not run into the next. Item numbers come from
 * the navigator, so what is shown matches what a typed number chooses.
 */
#include "platform/linux/TerminalRenderer.h"

namespace platform {
namespace {

constexpr const char* dim = "\x1b[2m";
constexpr const char* bold = "\x1b[1m";
constexpr const char* inverse = "\x1b[7m";
constexpr const char* reset = "\x1b[0m";

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). "é" is C3 A9: C3 counts and
// A9 does not, which gives 1.
size_t codePoints(const std::string& text) {
    size_t n = 0;
    for (const char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++n;
    }
    return n;
}

// Pads on the left to three columns so titles line up: 7 becomes two spaces and "7", 12 one space
// and "12". Longer numbers are kept whole.
std::string numberLabel(size_t number) {
    std::string label = std::to_string(number);
    while (label.size() < 3)
        label.insert(label.begin(), ' ');
    return label;
}

// A `number` of 0 means the item cannot be chosen: blanks take the place of the label and the row
// is dim. `dimmed` dims a row whatever its number.
void drawItem(std::string& out, const MenuItem& item, size_t number, const std::string& indent,
              bool dimmed) {
    if (item.isSeparator) {
        out += indent + "     " + dim + "────────────────────────────" + reset + "\n";
        return;
    }
    const bool selectable = number > 0;
    out += indent + (selectable ? numberLabel(number) : std::string("   ")) + "  ";
    if (!selectable || dimmed)
        out += dim;
    out += item.checked ? "✓ " : "  ";
    out += item.title;
    if (item.submenu)
        out += " ▸";
    if (!item.keyEquivalent.empty())
        out += "   (" + item.keyEquivalent + ")";
    out += reset;
    // The tooltip is shown only for a disabled item. The reset before it has ended the row's
    // style, so dim is switched on again.
    if (!item.toolTip.empty() && !item.enabled)
        out += std::string(dim) + "  — " + item.toolTip + reset;
    out += "\n";
}

}  // namespace

// The 3 stands for the two brackets and the space after them: a symbol name of 4 code points and a
// tooltip of 5 give 12.
size_t TerminalRenderer::statusLineWidth(const StatusLine& status) {
    const std::string symbol = status.image ? status.image->symbolName : std::string();
    return codePoints(symbol) + 3 + codePoints(status.toolTip);
}

void TerminalRenderer::drawMenu(std::string& out, const TerminalMenuNavigator& menu) {
    out += "\n";
    const auto expanded = menu.expanded();
    const auto& items = menu.menu().items();
    for (size_t i = 0; i < items.size(); ++i) {
        // With a submenu expanded, numberOf counts the submenu's items, so asking it about a
        // top-level index would give a wrong label. The top level gets 0 instead.
        drawItem(out, items[i], expanded ? 0 : menu.numberOf(i), " ", expanded.has_value());
        if (expanded && *expanded == i && items[i].submenu) {
            const auto& sub = items[i].submenu->items();
            for (size_t j = 0; j < sub.size(); ++j)
                drawItem(out, sub[j], menu.numberOf(j), "       ", false);
        }
    }
    out += "\n ";
    out += expanded ? "Choose a position by its number · Esc: back"
                    : "Choose an item by its number · Esc: close";
    if (!menu.typed().empty())
        out += " › " + menu.typed();
    out += "\n";
}

void TerminalRenderer::drawAlert(std::string& out, const Alert& alert) {
    out += "\n " + std::string(bold) + alert.messageText + reset + "\n\n";
    if (!alert.informativeText.empty())
        out += " " + alert.informativeText + "\n\n";
    // An alert without buttons is drawn with a single "OK", so there is at least one number to
    // press.
    const size_t count = alert.buttons.empty() ? 1 : alert.buttons.size();
    for (size_t i = 0; i < count; ++i) {
        const std::string title =
            alert.buttons.empty() ? std::string("OK") : alert.buttons[i].title;
        out += " " + numberLabel(i + 1) + "  " + title + "\n";
    }
    out += "\n Press a number";
    // Esc stands for the last button, so its title is named here. With one button the hint is left
    // out.
    if (count > 1)
        out +=
            " · Esc: " + (alert.buttons.empty() ? std::string("OK") : alert.buttons.back().title);
    out += "\n";
}

std::string TerminalRenderer::screen(const StatusLine& status, const TerminalMenuNavigator* menu,
                                     const Alert* alert) {
    // Moves the cursor to the top left and clears the display, so each screen replaces the one
    // before.
    std::string out = "\x1b[H\x1b[2J";
    if (status.shown) {
        out += " ";
        if (status.highlighted)
            out += inverse;
        if (status.disabled)
            out += dim;
        out +=
            "[" + (status.image ? status.image->symbolName : std::string()) + "] " + status.toolTip;
        out += reset;
        out += "\n";
        if (!menu && !alert && status.clickable)
            out += std::string(" ") + dim + "Enter: open the menu · Ctrl-C: quit" + reset + "\n";
    }
    if (menu && !alert)
        drawMenu(out, *menu);
    if (alert)
        drawAlert(out, *alert);
    return out;
}

}  // namespace platform
