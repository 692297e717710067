/*
 * Holds one group of a desktop entry as an ordered list of keys with unescaped values. parse()
 * decodes each value as it stores it and serialize() encodes it again, so code going through
 * value() and set() handles plain text. An Exec line carries two layers: quoteExecArgument()
 * quotes first and serialize() escapes the result, and reading undoes them in the opposite order,
 * parse() and then splitExec(). Comments and other groups are not kept, so serialize() does not
 * bring them back.
 */
#include "platform/linux/desktop/DesktopEntry.h"

namespace platform {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    // The carriage return is stripped at the end only, which lets parse() accept lines ending in
    // CRLF.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

}  // namespace

std::optional<DesktopEntry> DesktopEntry::parse(std::string_view text) {
    DesktopEntry entry;
    bool inGroup = false;
    bool found = false;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Without the npos case, end + 1 would wrap to 0 and a last line with no newline would be
        // read forever.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        line = trim(line);
        if (line.empty() || line.front() == '#')
            continue;
        if (line.front() == '[') {
            // Any other header closes the group. A second [Desktop Entry] header opens it again,
            // and keys not seen before join the same list.
            inGroup = line == "[Desktop Entry]";
            found = found || inGroup;
            continue;
        }
        if (!inGroup)
            continue;
        size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            continue;
        std::string key(trim(line.substr(0, eq)));
        std::string_view raw = line.substr(eq + 1);
        // Blanks after the equals sign go before unescaping, so a leading space written as \s
        // survives.
        while (!raw.empty() && (raw.front() == ' ' || raw.front() == '\t'))
            raw.remove_prefix(1);
        // The first occurrence of a key wins.
        if (!entry.value(key))
            entry.entries_.emplace_back(std::move(key), unescapeValue(raw));
    }
    if (!found)
        return std::nullopt;
    return entry;
}

std::optional<std::string> DesktopEntry::value(std::string_view key) const {
    for (const auto& [k, v] : entries_) {
        if (k == key)
            return v;
    }
    return std::nullopt;
}

// Replaces in place: a known key keeps its position in serialize(), a new one goes last.
void DesktopEntry::set(std::string key, std::string value) {
    for (auto& [k, v] : entries_) {
        if (k == key) {
            v = std::move(value);
            return;
        }
    }
    entries_.emplace_back(std::move(key), std::move(value));
}

std::string DesktopEntry::serialize() const {
    std::string out = "[Desktop Entry]\n";
    for (const auto& [k, v] : entries_)
        out += k + "=" + escapeValue(v) + "\n";
    return out;
}

std::string DesktopEntry::escapeValue(std::string_view raw) {
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case ' ':
                // Only a space at index 0 would be lost to the blank stripping in parse(), so " a
                // b" becomes "\sa b".
                out += i == 0 ? "\\s" : " ";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string DesktopEntry::unescapeValue(std::string_view escaped) {
    std::string out;
    for (size_t i = 0; i < escaped.size(); ++i) {
        const char c = escaped[i];
        // A backslash that ends the text has nothing to escape and is kept as it is.
        if (c != '\\' || i + 1 == escaped.size()) {
            out += c;
            continue;
        }
        const char next = escaped[++i];
        switch (next) {
            case 's':
                out += ' ';
                break;
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case '\\':
                out += '\\';
                break;
            default:
                // Not a string escape: kept for the Exec quoting rules.
                out += '\\';
                out += next;
        }
    }
    return out;
}

// The argument a$b 5% becomes "a\$b 5%%" with its quotes; escapeValue() later doubles that
// backslash for the file.
std::string DesktopEntry::quoteExecArgument(std::string_view argument) {
    std::string out = "\"";
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            out += '\\';
        if (c == '%')
            out += '%';
        out += c;
    }
    out += '"';
    return out;
}

// Scans once, with `quoted` switching the rules. Quotes may open in the middle of an argument, so
// a"b c"d is the single argument ab cd. An empty line gives an empty list, not nullopt.
std::optional<std::vector<std::string>> DesktopEntry::splitExec(std::string_view exec) {
    std::vector<std::string> args;
    std::string current;
    bool inArgument = false;
    bool quoted = false;
    bool dropFieldCode = false;
    for (size_t i = 0; i < exec.size(); ++i) {
        const char c = exec[i];
        if (quoted) {
            // Within quotes a backslash makes the next character literal; outside them it is an
            // ordinary character.
            if (c == '\\' && i + 1 < exec.size()) {
                current += exec[++i];
            } else if (c == '"') {
                quoted = false;
            } else if (c == '%' && i + 1 < exec.size() && exec[i + 1] == '%') {
                current += '%';
                ++i;
            } else {
                current += c;
            }
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n') {
            // An argument left empty by a field code vanishes: %U alone adds nothing, while
            // --file=%f adds --file= and a bare "" adds an empty argument.
            if (inArgument && !(dropFieldCode && current.empty()))
                args.push_back(current);
            current.clear();
            inArgument = false;
            dropFieldCode = false;
            continue;
        }
        inArgument = true;
        if (c == '"') {
            quoted = true;
        } else if (c == '%' && i + 1 < exec.size()) {
            if (exec[i + 1] == '%')
                current += '%';
            else
                dropFieldCode = true;
            ++i;
        } else {
            current += c;
        }
    }
    if (quoted)
        return std::nullopt;
    // The last argument has no blank after it to end it, so the same test is repeated here.
    if (inArgument && !(dropFieldCode && current.empty()))
        args.push_back(current);
    return args;
}

}  // namespace platform
