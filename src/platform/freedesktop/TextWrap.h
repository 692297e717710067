#pragma once

// Word wrapping by columns for text that a desktop draws in a box of fixed width: a Chinese
// character takes two columns, other characters one; line breaks in the text stay; a word
// longer than a line is cut where it must be. Spaces where a line is broken are dropped, so
// joining the lines with the right separators gives the text back.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform::TextWrap {

size_t displayWidth(std::string_view text);
std::vector<std::string> wrap(std::string_view text, size_t columns);

}  // namespace platform::TextWrap
