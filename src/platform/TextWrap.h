#pragma once

// Word wrapping by columns for text that a desktop draws in a box of fixed width: a Chinese
// character takes two columns, other characters one; line breaks in the text stay; a word
// longer than a line is cut where it must be. Spaces where a line is broken are dropped, so
// joining the lines with the right separators gives the text back. Shared by every room that
// lays text out in columns (the desktop's boxes, the terminal).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform::TextWrap {

// The code point starting at byte `i` of `text`, and its length in bytes (1 for a byte that
// does not start a whole sequence).
char32_t decode(std::string_view text, size_t i, size_t& length);
// Whether `cp` takes two columns.
bool isWide(char32_t cp);

size_t displayWidth(std::string_view text);
std::vector<std::string> wrap(std::string_view text, size_t columns);

}  // namespace platform::TextWrap
