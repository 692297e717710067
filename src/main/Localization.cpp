/*
 * Maps the user's language preferences to one of the two interface languages, leaving the test
 * itself to platform::prefersChinese.
 */
#include "main/Localization.h"

#include "platform/Locale.h"

namespace Localization {

UILanguage languageFor(const std::vector<std::string>& preferredLanguages) {
    return platform::prefersChinese(preferredLanguages) ? UILanguage::chinese
                                                        : UILanguage::english;
}

}  // namespace Localization
