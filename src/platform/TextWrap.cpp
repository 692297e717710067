/*
 * Breaks UTF-8 text into lines that fit a number of columns, counting wide characters as two.
 * Measuring and wrapping both step through the bytes with the same decoder and width test, so
 * their counts agree. Wrapping collects a pending word, moves it to the current line at each break
 * opportunity, and emits the line when the next word would not fit.
 */
#include "platform/TextWrap.h"

namespace platform::TextWrap {
namespace {

// Full-width punctuation stays with the character before it.
bool isWidePunctuation(char32_t cp) {
    return (cp >= 0x3000 && cp <= 0x303F) || (cp >= 0xFF00 && cp <= 0xFF0F) ||
           (cp >= 0xFF1A && cp <= 0xFF20);
}

}  // namespace

char32_t decode(std::string_view s, size_t i, size_t& length) {
    const auto b = static_cast<unsigned char>(s[i]);
    length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off by the end of the text counts as one byte, so the loop below cannot read
    // past it.
    if (i + length > s.size())
        length = 1;
    if (length == 1)
        return b;
    // The shift leaves the lead byte's payload bits: for E4 B8 AD the mask is 0x0F, giving 4, then
    // 0x138, then 0x4E2D.
    char32_t cp = b & (0x7F >> length);
    for (size_t k = 1; k < length; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return cp;
}

bool isWide(char32_t cp) {
    return (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
           (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
           (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
           (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x20000 && cp <= 0x3FFFD);
}

size_t displayWidth(std::string_view text) {
    size_t width = 0;
    for (size_t i = 0; i < text.size();) {
        size_t length = 1;
        width += isWide(decode(text, i, length)) ? 2u : 1u;
        i += length;
    }
    return width;
}

std::vector<std::string> wrap(std::string_view text, size_t columns) {
    if (columns == 0)
        columns = 1;
    std::vector<std::string> lines;
    std::string line, word;
    size_t lineWidth = 0, wordWidth = 0;
    auto flushLine = [&] {
        while (!line.empty() && line.back() == ' ') {
            line.pop_back();
            --lineWidth;
        }
        lines.push_back(line);
        line.clear();
        lineWidth = 0;
    };
    auto placeWord = [&] {
        if (word.empty())
            return;
        if (lineWidth > 0 && lineWidth + wordWidth > columns)
            flushLine();
        // With 3 columns, "abcdefgh" emits "abc" and "def"; "gh" stays on the open line for later
        // words to join.
        while (wordWidth > columns) {
            size_t taken = 0, takenWidth = 0;
            while (taken < word.size()) {
                size_t length = 1;
                const size_t w = isWide(decode(word, taken, length)) ? 2u : 1u;
                if (takenWidth + w > columns)
                    break;
                taken += length;
                takenWidth += w;
            }
            // A wide character cannot fit in one column; without this exit the loop would never
            // end. It goes out overwide instead.
            if (taken == 0)
                break;
            line += word.substr(0, taken);
            flushLine();
            word.erase(0, taken);
            wordWidth -= takenWidth;
        }
        line += word;
        lineWidth += wordWidth;
        word.clear();
        wordWidth = 0;
    };
    for (size_t i = 0; i < text.size();) {
        size_t length = 1;
        const char32_t cp = decode(text, i, length);
        const std::string_view piece = text.substr(i, length);
        i += length;
        if (cp == '\n') {
            placeWord();
            flushLine();
        } else if (cp == ' ') {
            placeWord();
            if (lineWidth > 0 && lineWidth < columns) {
                line += ' ';
                ++lineWidth;
            }
        } else if (isWide(cp)) {
            // Wide punctuation joins the pending word: at 4 columns "中文。" becomes "中" and "文。".
            if (!isWidePunctuation(cp))
                placeWord();
            word += piece;
            wordWidth += 2;
        } else {
            word += piece;
            ++wordWidth;
        }
    }
    placeWord();
    // Empty text gives one empty line, and "a\n" gives "a" and an empty line.
    if (!line.empty() || lines.empty() || (!text.empty() && text.back() == '\n'))
        flushLine();
    return lines;
}

}  // namespace platform::TextWrap
