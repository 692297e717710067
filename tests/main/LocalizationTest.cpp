/*
 * Checks that the interface language follows the first entry of the preference list, and that
 * picking between two texts follows that language.
 */
#include <gtest/gtest.h>

#include "main/Localization.h"

namespace {

// Later entries have no say: "en-US" before "zh-CN" gives English. An empty list gives Chinese,
// while a list holding one empty string gives English.
TEST(LocalizationTest, ChineseForZhFirstOrNoPreference) {
    struct Case {
        std::vector<std::string> languages;
        UILanguage language;
    };
    const Case cases[] = {
        {{}, UILanguage::chinese},
        {{"zh-Hans"}, UILanguage::chinese},
        {{"zh-CN", "en-US"}, UILanguage::chinese},
        {{"zh"}, UILanguage::chinese},
        {{"en-US", "zh-CN"}, UILanguage::english},
        {{"C"}, UILanguage::english},
        {{"POSIX"}, UILanguage::english},
        {{"ZH-CN"}, UILanguage::english},  // case-sensitive
        {{""}, UILanguage::english},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Localization::languageFor(c.languages), c.language);
    EXPECT_EQ(Localization::localized(UILanguage::chinese, "中", "en"), "中");
    EXPECT_EQ(Localization::localized(UILanguage::english, "中", "en"), "en");
}

}  // namespace
