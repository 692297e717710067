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

}  // namespace platform
