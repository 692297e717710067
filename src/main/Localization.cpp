#include "main/Localization.h"

namespace Localization {

UILanguage languageFor(const std::vector<std::string>& preferredLanguages) {
    if (preferredLanguages.empty())
        return UILanguage::chinese;
    return preferredLanguages.front().starts_with("zh") ? UILanguage::chinese : UILanguage::english;
}

}  // namespace Localization
