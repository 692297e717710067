#pragma once

#include <string>
#include <string_view>
#include <vector>

enum class UILanguage { chinese, english };

namespace Localization {

// Chinese when the first preferred language begins with "zh", or when there is none.
UILanguage languageFor(const std::vector<std::string>& preferredLanguages);

inline std::string localized(UILanguage language, std::string_view zh, std::string_view en) {
    return std::string(language == UILanguage::chinese ? zh : en);
}

}  // namespace Localization
