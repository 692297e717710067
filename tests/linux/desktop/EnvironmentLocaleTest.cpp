/*
 * Checks how the user's languages are read from environment variables and how messages are then
 * chosen in Chinese or English. The tests replace the process environment with small lookup
 * functions, so the machine's own locale has no influence on language selection. The first test
 * covers order and spelling of the language list, the second the texts picked from it, including
 * those for errno values.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <map>

#include "platform/linux/desktop/EnvironmentLocale.h"

namespace {

TEST(EnvironmentLocaleTest, PreferredLanguagesFromTheEnvironment) {
    struct Case {
        std::map<std::string, std::string> env;
        std::vector<std::string> languages;
    };
    // LANGUAGE wins and may list several entries; LC_ALL, LC_MESSAGES and LANG follow in that
    // order. Empty entries are dropped, so "::fr" gives just "fr", and ":" holds nothing and falls
    // through to LANG. Codeset and modifier are cut and the underscore becomes a hyphen:
    // "zh_HK.Big5@x" ends as "zh-HK".
    const Case cases[] = {
        {{}, {}},
        {{{"LANGUAGE", ""}, {"LC_ALL", ""}, {"LANG", ""}}, {}},
        {{{"LANGUAGE", "zh_CN:en_US"}}, {"zh-CN", "en-US"}},
        {{{"LANGUAGE", "en_GB:zh_CN"}, {"LANG", "zh_CN.UTF-8"}}, {"en-GB", "zh-CN"}},
        {{{"LANGUAGE", "::fr"}}, {"fr"}},
        {{{"LANGUAGE", ":"}, {"LANG", "zh_TW.UTF-8"}}, {"zh-TW"}},
        {{{"LC_ALL", "en_US.UTF-8"}, {"LC_MESSAGES", "zh_CN"}, {"LANG", "zh_CN"}}, {"en-US"}},
        {{{"LC_MESSAGES", "zh_HK.Big5@x"}, {"LANG", "en_US"}}, {"zh-HK"}},
        {{{"LANG", "C"}}, {"C"}},
        {{{"LANG", "C.UTF-8"}}, {"C"}},
        {{{"LC_ALL", "POSIX"}}, {"POSIX"}},
    };
    for (const auto& c : cases) {
        auto env = c.env;
        platform::EnvironmentLocale locale([env](const char* name) -> std::optional<std::string> {
            auto it = env.find(name);
            if (it == env.end())
                return std::nullopt;
            return it->second;
        });
        const auto languages = locale.preferredLanguages();
        EXPECT_EQ(languages, c.languages);
    }
}

TEST(EnvironmentLocaleTest, PlatformTextsInBothLanguages) {
    // Answers for LANGUAGE alone; passing nullopt therefore leaves no variable set at all.
    auto envWith = [](std::optional<std::string> language) -> platform::EnvironmentLookup {
        return [language](const char* name) -> std::optional<std::string> {
            if (std::string(name) == "LANGUAGE")
                return language;
            return std::nullopt;
        };
    };
    using platform::EnvironmentLocale;
    EXPECT_EQ(EnvironmentLocale::pick(envWith("en"), "中", "en"), "en");
    // Any Chinese variant selects the Chinese text, not just plain "zh".
    EXPECT_EQ(EnvironmentLocale::pick(envWith("zh_TW"), "中", "en"), "中");
    EXPECT_EQ(EnvironmentLocale::pick(envWith(std::nullopt), "中", "en"), "中") << "none set";
    EXPECT_EQ(EnvironmentLocale::describeErrno(envWith("en"), EACCES), "Permission denied");
    EXPECT_EQ(EnvironmentLocale::describeErrno(envWith("zh"), EACCES), "权限不够");
    EXPECT_EQ(EnvironmentLocale::describeErrno(envWith("zh"), ENOTEMPTY), "目录非空");
    // A number without a text of its own still yields a message, which carries the number.
    EXPECT_EQ(EnvironmentLocale::describeErrno(envWith("zh"), 4095), "系统错误 4095");
}

}  // namespace
