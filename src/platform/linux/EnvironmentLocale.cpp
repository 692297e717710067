/*
 * Derives language tags, in order of preference, from the locale variables. A LANGUAGE list that
 * yields a tag wins; otherwise the first non-empty single variable decides alone.
 */
#include "platform/linux/EnvironmentLocale.h"

namespace platform {

std::string EnvironmentLocale::languageTag(const std::string& localeName) {
    // Encoding and modifier are cut off: "de_DE.UTF-8@euro" becomes "de-DE".
    std::string tag = localeName.substr(0, localeName.find_first_of(".@"));
    for (char& c : tag) {
        if (c == '_')
            c = '-';
    }
    return tag;
}

std::vector<std::string> EnvironmentLocale::preferredLanguages() {
    std::vector<std::string> languages;
    if (auto list = env_("LANGUAGE"); list && !list->empty()) {
        size_t start = 0;
        while (start <= list->size()) {
            size_t end = list->find(':', start);
            if (end == std::string::npos)
                end = list->size();
            std::string tag = languageTag(list->substr(start, end - start));
            // Empty pieces are skipped, so "de_DE::en" gives "de-DE" and "en".
            if (!tag.empty())
                languages.push_back(std::move(tag));
            start = end + 1;
        }
        if (!languages.empty())
            return languages;
    }
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (auto value = env_(name); value && !value->empty()) {
            std::string tag = languageTag(*value);
            if (!tag.empty())
                languages.push_back(std::move(tag));
            // Returns even when the tag is empty: LC_ALL set to ".UTF-8" gives an empty list and
            // LANG is not consulted.
            return languages;
        }
    }
    return languages;
}

}  // namespace platform
