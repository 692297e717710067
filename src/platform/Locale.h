#pragma once

#include <string>
#include <vector>

namespace platform {

// The user's preferred languages, most preferred first (language tags such as "zh-Hans",
// "en-US"); may be empty.
class Locale {
  public:
    virtual ~Locale() = default;
    virtual std::vector<std::string> preferredLanguages() = 0;
};

// Chinese texts when the first preferred language begins with "zh", or when there is none.
inline bool prefersChinese(const std::vector<std::string>& preferredLanguages) {
    return preferredLanguages.empty() || preferredLanguages.front().starts_with("zh");
}

}  // namespace platform
