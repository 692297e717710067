#pragma once

namespace platform {

// One key as the terminal delivered it: a plain byte, Esc on its own, or an arrow key.
// Other escape sequences (function keys, mouse reports) are not keys the helper reads.
struct TerminalKey {
    enum class Kind { character, escape, up, down, right, left };

    Kind kind = Kind::character;
    char character = 0;  // for Kind::character

    static TerminalKey of(char c) { return TerminalKey{Kind::character, c}; }
    static TerminalKey named(Kind kind) { return TerminalKey{kind, 0}; }

    bool operator==(const TerminalKey&) const = default;
};

}  // namespace platform
