#pragma once

// The "[Desktop Entry]" group of a desktop entry file: its string escapes and the quoting of
// the Exec command line, read and written by the autostart login item and the
// desktop-entry database tool.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

class DesktopEntry {
  public:
    // Reads the "[Desktop Entry]" group; nullopt when the text has none.
    [[nodiscard]] static std::optional<DesktopEntry> parse(std::string_view text);

    // The unescaped value of `key` (no locale suffix), or nullopt.
    std::optional<std::string> value(std::string_view key) const;
    void set(std::string key, std::string value);
    // The group as file text, values escaped.
    std::string serialize() const;

    // The string escapes of values: backslash, newline, tab, carriage return, leading space.
    static std::string escapeValue(std::string_view raw);
    static std::string unescapeValue(std::string_view escaped);
    // One Exec argument, always quoted, `"` `` ` `` `$` `\` escaped and `%` doubled (before the
    // value escapes, which serialize() applies).
    static std::string quoteExecArgument(std::string_view argument);
    // The program and arguments of an (unescaped) Exec value; field codes are dropped.
    // nullopt for a malformed line (an unterminated quote).
    [[nodiscard]] static std::optional<std::vector<std::string>> splitExec(std::string_view exec);

    // A Boolean key that reads as "true" / "false".
    bool isTrue(std::string_view key) const {
        return value(key) == std::optional<std::string>("true");
    }
    bool isFalse(std::string_view key) const {
        return value(key) == std::optional<std::string>("false");
    }

  private:
    std::vector<std::pair<std::string, std::string>> entries_;  // unescaped values
};

}  // namespace platform
